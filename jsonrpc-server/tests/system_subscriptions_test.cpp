// The paced subscriptions of the system area on a connection without transport: the first notification, the
// repeat on interval_max at rest, the least gap interval_min while the state changes, the repeat a new
// subscriber causes, and refused parameters.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "motion_rig.hpp"
#include "orvik/system.pb.h"
#include "proto/json_mapping.hpp"

namespace file_system_subscriptions_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string subscribe(const char* method, const char* params) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":)" + params + "}";
}

TEST(SystemSubscriptions, AtRestTheValueComesAtOnceThenEveryIntervalMax) {
  ready_arm();
  Client client;
  const auto asked = Clock::now();
  client.send(subscribe("sub_robot_state", R"({"args":{"interval_min":0,"interval_max":"200"}})"));
  ASSERT_TRUE(client.wait_messages(1));
  EXPECT_NE(client.messages()[0].text.find(R"("result":)"), std::string::npos) << client.messages()[0].text;
  EXPECT_EQ(client.subscriptions(), 1u);

  ASSERT_TRUE(client.wait_messages(6, 1min));
  const auto m = client.messages();
  for (std::size_t i = 1; i < m.size(); ++i) {
    EXPECT_NE(m[i].text.find(R"("method":"sub_robot_state")"), std::string::npos) << m[i].text;
    EXPECT_EQ(result_of(m[i].text), R"({"state":"IDLE"})") << m[i].text;
  }
  expect_no_sooner(m, asked, 200ms);

  // The current value comes without waiting for interval_max: with an hour's interval, it comes at all.
  Client hourly;
  hourly.send(subscribe("sub_robot_state", R"({"args":{"interval_min":0,"interval_max":3600000}})"));
  ASSERT_TRUE(hourly.wait_messages(2, 1min));
  EXPECT_EQ(result_of(hourly.messages()[1].text), R"({"state":"IDLE"})");
}

TEST(SystemSubscriptions, ChangesAreSentNoSoonerThanIntervalMin) {
  ready_arm();
  ok("move_joint", joint_move({0, 0, 0, 0, 0, 0}));
  ok("wait_move");

  // Without bounds: the current value, then each change once.
  Client every;
  every.send(subscribe("sub_robot_state", "[]"));
  ASSERT_TRUE(every.wait_messages(2));

  Client paced;
  const auto subscribed = Clock::now();
  paced.send(subscribe("sub_robot_state", R"({"args":{"interval_min":600}})"));
  ASSERT_TRUE(paced.wait_messages(2, 1min));
  // The new subscriber republished the value: the other one got it once more.
  ASSERT_TRUE(every.wait_messages(3));

  const std::size_t seen = every.messages().size();
  const std::size_t paced_seen = paced.messages().size();
  ok("move_joint", joint_move({0.3, 0.2, -0.2, 0.2, 0.2, 0.2}, 1.0, 3.0));
  ok("wait_move");
  ASSERT_TRUE(eventually([] { return robot_state() == 5; }));
  // Both subscribers are sent something after the move and end with the state the arm came to rest in (the paced
  // one once its period is over).
  const auto ends_idle = [](const Client& c, std::size_t before) {
    return [&c, before] {
      const auto m = c.messages();
      return m.size() > before && result_of(m.back().text) == R"({"state":"IDLE"})";
    };
  };
  ASSERT_TRUE(eventually(ends_idle(every, seen)));
  ASSERT_TRUE(eventually(ends_idle(paced, paced_seen)));

  const auto all = every.messages();
  std::vector<std::string> states;
  for (std::size_t i = seen; i < all.size(); ++i) states.push_back(result_of(all[i].text));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states, (std::vector<std::string>{R"({"state":"MOVING"})", R"({"state":"IDLE"})"}));

  const auto p = paced.messages();
  expect_no_sooner(p, subscribed, 600ms, /*first_waits=*/true);
  EXPECT_EQ(result_of(p.back().text), R"({"state":"IDLE"})");  // the value current when the period ended
}

TEST(SystemSubscriptions, PhysicalDataIsPacedLikeTheState) {
  (void)robot_state();
  Client client;
  client.send(subscribe("sub_phy_data", R"([{"interval_max":150}, "ignored"])"));
  ASSERT_TRUE(client.wait_messages(4, 1min));
  for (const auto& m : client.messages()) {
    if (m.text.find(R"("method":"sub_phy_data")") == std::string::npos) continue;
    EXPECT_TRUE(orvik_proto::json::from_json<orvik::system::PhyData>(result_of(m.text))) << m.text;
  }
}

TEST(SystemSubscriptions, UnreadableParamsCreateNoSubscription) {
  (void)robot_state();
  for (const char* method : {"sub_robot_state", "sub_phy_data"}) {
    for (const char* params : {R"({"args":{"interval_min":"soon"}})", "[ ]", "7", R"({"args":{},"args":{}})"}) {
      Client client;
      client.send(subscribe(method, params));
      ASSERT_TRUE(client.wait_messages(1)) << method << " " << params;
      const auto text = client.messages()[0].text;
      EXPECT_NE(text.find(R"("code":-32602)"), std::string::npos) << text;
      EXPECT_NE(text.find(R"("message":"Invalid params")"), std::string::npos) << text;
      EXPECT_EQ(client.subscriptions(), 0u);
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(client.messages().size(), 1u) << "a notification without a subscription";
    }
  }
}

}  // namespace
}  // namespace file_system_subscriptions_test
