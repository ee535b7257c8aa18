// "sub_kin_data" on connections without transport (the first value at once, pacing, refused parameters, a
// disconnect ending only its own pumps), and the shared paced pump ending when its client leaves although
// nothing is due.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "area_helpers.hpp"
#include "engine.hpp"
#include "kin_feed.hpp"
#include "orvik/kinematic.pb.h"
#include "orvik/root.pb.h"
#include "paced.hpp"
#include "rc/error.hpp"

namespace file_kinematic_subscriptions_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;

std::string subscribe(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":"sub_kin_data","params":)" + params + "}";
}

TEST(KinDataSubscription, WithoutParamsTheCurrentValueComesAtOnce) {
  ready_arm();
  Client client;
  client.send(R"({"jsonrpc":"2.0","id":1,"method":"sub_kin_data"})");
  ASSERT_TRUE(client.wait_messages(2, 1min));
  const auto m = client.messages();
  EXPECT_NE(m[0].text.find(R"("result":)"), std::string::npos) << m[0].text;
  EXPECT_NE(m[1].text.find(R"("method":"sub_kin_data")"), std::string::npos) << m[1].text;
  EXPECT_NE(result_of(m[1].text).find(R"("actual_joint_pose":[)"), std::string::npos) << m[1].text;
  // The arm rests and no interval bounds the wait: a first value that waited for a change or an interval would
  // not have come within the minute. How soon it came is the machine's business, not the pacing's.
}

TEST(KinDataSubscription, AtRestEveryIntervalMaxWhileMovingNoSoonerThanIntervalMin) {
  ready_arm();
  Client rest;
  const auto rest_asked = std::chrono::steady_clock::now();
  rest.send(subscribe(R"({"args":{"interval_max":200}})"));
  ASSERT_TRUE(rest.wait_messages(5, 1min));
  auto m = rest.messages();
  expect_no_sooner(m, rest_asked, 200ms);
  for (std::size_t i = 2; i < m.size(); ++i) {
    EXPECT_EQ(result_of(m[i].text), result_of(m[1].text));  // the arm rests: the same value
  }

  Client moving;
  const auto moving_asked = std::chrono::steady_clock::now();
  moving.send(subscribe(R"([{"interval_min":300}])"));
  ok("move_joint", joint_move({0.4, 0, 0.4, 0, 0, 0}, 0.5, 1.0));
  ASSERT_TRUE(moving.wait_messages(5, 1min));
  m = moving.messages();
  expect_no_sooner(m, moving_asked, 300ms);
  ok("wait_move");
  ok("move_joint", joint_move({0, 0, 0, 0, 0, 0}));
  ok("wait_move");
}

TEST(KinDataSubscription, RefusedParamsCreateNoSubscription) {
  for (const char* params : {R"("x")", R"({"args":{"interval_min":"soon"}})", "[ ]"}) {
    SCOPED_TRACE(params);
    Client client;
    client.send(subscribe(params));
    ASSERT_TRUE(client.wait_messages(1));
    EXPECT_NE(client.messages()[0].text.find(R"("code":-32602)"), std::string::npos) << client.messages()[0].text;
    EXPECT_EQ(client.subscriptions(), 0u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client.messages().size(), 1u);
  }
}

TEST(KinDataSubscription, ADisconnectEndsOnlyItsOwnPumps) {
  ready_arm();
  Client stays;
  stays.send(subscribe(R"({"args":{"interval_max":100}})"));
  {
    Client leaves;
    leaves.send(subscribe(R"({"args":{"interval_max":100}})"));
    leaves.send(subscribe(R"({"args":{"interval_max":100}})"));
    ASSERT_TRUE(leaves.wait_messages(6));
  }
  const std::size_t seen = stays.messages().size();
  EXPECT_TRUE(stays.wait_messages(seen + 3, 1min));
}

TEST(KinDataSubscription, SubscribersShareTheTextTheMappingWrites) {
  ready_arm();
  Client client;
  for (int i = 0; i < 3; ++i) client.send(subscribe(R"({"args":{"interval_max":100}})"));
  ASSERT_TRUE(client.wait_messages(12, 1min));
  // The arm rests: every notification carries the value get_kin_data answers, byte for byte.
  const std::string current = ok("get_kin_data");
  std::size_t notifications = 0;
  for (const auto& m : client.messages()) {
    if (m.text.find(R"("method":"sub_kin_data")") == std::string::npos) continue;
    ++notifications;
    EXPECT_EQ(result_of(m.text), current);
  }
  EXPECT_GE(notifications, 9u);

  // Copies of a published value (what the cell hands to each pump) render once and share the text.
  const jsonrpc_server::kin_feed::Item item(parse<orvik::kinematic::KinData>(current));
  const jsonrpc_server::kin_feed::Item copy = item;
  ASSERT_TRUE(copy.json().ok);
  EXPECT_EQ(&item.json(), &copy.json());
  EXPECT_EQ(item.json().text, current);
}

// The shared pump, over a cell of its own: its task is gone (the item maker it owns is released) soon after
// the client unsubscribes or disconnects, although the cell never changes and interval_max is 0.
struct PumpRig {
  boost::asio::io_context io;
  std::thread thread;
  util::watch::Watch<orvik::SubscribeRequest> cell{orvik::SubscribeRequest{}};
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::shared_ptr<jsonrpc_server::detail::Connection> conn;

  PumpRig() {
    jsonrpc_server::rpc::Methods m;
    jsonrpc_server::common::add_subscription<orvik::SubscribeRequest>(
        m, "sub_probe", [this](jsonrpc_server::rpc::PendingSubscription p, std::optional<orvik::SubscribeRequest> r) {
          return jsonrpc_server::paced::subscribe(
              std::move(p), std::move(r), cell,
              [t = token](const orvik::SubscribeRequest& v) -> const orvik::SubscribeRequest& { return v; });
        });
    conn = std::make_shared<jsonrpc_server::detail::Connection>(
        std::make_shared<const jsonrpc_server::rpc::Methods>(std::move(m)), jsonrpc_server::ServerSettings{}, true);
    thread = std::thread([this] {
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });
  }
  ~PumpRig() {
    io.stop();
    thread.join();
  }
  std::string process(std::string text) {
    auto run = [](std::shared_ptr<jsonrpc_server::detail::Connection> c,
                  std::string t) -> boost::asio::awaitable<std::string> {
      co_return (co_await c->process(t)).value_or("");
    };
    return boost::asio::co_spawn(io, run(conn, std::move(text)), boost::asio::use_future).get();
  }
  /// The next message of the outbox.
  std::string pop() {
    auto pop = [](std::shared_ptr<jsonrpc_server::detail::Outbox> o) -> boost::asio::awaitable<std::string> {
      co_return (co_await o->pop()).value_or("");
    };
    return boost::asio::co_spawn(io, pop(conn->outbox()), boost::asio::use_future).get();
  }
  /// The subscription id of the first answer in the outbox.
  std::string subscription_id() {
    auto pop = [](std::shared_ptr<jsonrpc_server::detail::Outbox> o) -> boost::asio::awaitable<std::string> {
      co_return (co_await o->pop()).value_or("");
    };
    const std::string answer = boost::asio::co_spawn(io, pop(conn->outbox()), boost::asio::use_future).get();
    const auto at = answer.find(R"("result":)");
    return at == std::string::npos ? "" : answer.substr(at + 9, answer.find('}', at) - at - 9);
  }
};

TEST(PacedPump, EndsWhenTheClientUnsubscribesOrLeaves) {
  PumpRig rig;
  rig.process(R"({"jsonrpc":"2.0","id":1,"method":"sub_probe"})");
  const std::string id = rig.subscription_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return rig.token.use_count() == 2; }, 1min));  // the pump holds its maker
  rig.process(R"({"jsonrpc":"2.0","id":2,"method":"unsub_probe","params":[)" + id + "]}");
  EXPECT_TRUE(eventually([&] { return rig.token.use_count() == 1; }, 1min));

  rig.process(R"({"jsonrpc":"2.0","id":3,"method":"sub_probe","params":[{"interval_min":10}]})");
  ASSERT_TRUE(eventually([&] { return rig.token.use_count() == 2; }, 1min));
  rig.conn->close();
  EXPECT_TRUE(eventually([&] { return rig.token.use_count() == 1; }, 1min));
}

// A session's memory follows its subscriptions, not its length: pumps paced by interval_max over a cell that
// never changes (an arm at rest) leave the cell nothing per notification. Eight subscriptions, 3000
// notifications between them.
TEST(PacedPump, ASessionAtRestKeepsNothingPerNotification) {
  PumpRig rig;
  constexpr int kSubscriptions = 8;
  for (int k = 0; k < kSubscriptions; ++k)
    rig.process(R"({"jsonrpc":"2.0","id":1,"method":"sub_probe","params":[{"interval_max":1}]})");
  std::size_t most = 0;
  int notified = 0;
  while (notified < 3000) {
    const std::string m = rig.pop();
    ASSERT_FALSE(m.empty());
    notified += m.find(R"("method":"sub_probe")") != std::string::npos;
    most = std::max(most, rig.cell.registered_waits());
  }
  EXPECT_LE(most, 4u * kSubscriptions);
  rig.conn->close();
  EXPECT_TRUE(eventually([&] { return rig.token.use_count() == 1; }, 1min));
}

}  // namespace
}  // namespace file_kinematic_subscriptions_test
