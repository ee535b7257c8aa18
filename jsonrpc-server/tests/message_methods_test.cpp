// The message area: the log as the message app publishes it, and the subscription that turns each robot event
// raised while it is open into one notification (events without a message send nothing).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "area_helpers.hpp"
#include "controller/event/event.hpp"
#include "orvik/message.pb.h"
#include "rc/instance.hpp"
#include "task/apps.hpp"

namespace file_message_methods_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;
namespace ev = controller::event::ev;
using controller::event::Event;

void start_apps() {
  static const bool started = [] {
    static auto* io = new boost::asio::io_context();
    velmar::app::start_apps(robot(), /*simu=*/true, *io);
    return true;
  }();
  (void)started;
}

void raise(const Event& e) {
  controller::event::Eventer eventer = robot().eventer;
  eventer.send(e);
}

/// The notifications of `client` (after the answer) as messages.
std::vector<orvik::message::Message> notified(const Client& client) {
  std::vector<orvik::message::Message> out;
  const auto all = client.messages();
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_NE(all[i].text.find(R"("method":"sub_message")"), std::string::npos) << all[i].text;
    out.push_back(parse<orvik::message::Message>(result_of(all[i].text)));
  }
  return out;
}

TEST(MessageArea, LogIsTheAppsPublishedList) {
  start_apps();
  // The app publishes only after its first message (it starts listening 30 s after start): empty until then.
  EXPECT_EQ(ok("get_messages"), R"({"messages":[]})");
  EXPECT_EQ(ok("get_messages", "[]"), R"({"messages":[]})");
}

TEST(MessageArea, SubscriptionSendsTheMessageOfEachEvent) {
  start_apps();
  Client client;
  // Raised before the subscription: never replayed.
  raise(Event{ev::ErrTrajector{-7}});
  std::this_thread::sleep_for(100ms);
  client.send(R"({"jsonrpc":"2.0","id":1,"method":"sub_message"})");
  ASSERT_TRUE(client.wait_messages(1));
  EXPECT_NE(client.messages()[0].text.find(R"("result":)"), std::string::npos) << client.messages()[0].text;

  raise(Event{ev::Button{{12, 1}, {3, 0}}});
  raise(Event{ev::RobotStateChange{}});
  raise(Event{ev::Stop{true}});
  raise(Event{ev::ErrCollisionDetected{2, 1.5}});
  raise(Event{ev::ErrJointVExceed{0, 3.0, 2.5}});
  raise(Event{ev::HardEstopLock{}});
  ASSERT_TRUE(client.wait_messages(4));
  std::this_thread::sleep_for(100ms);
  const auto got = notified(client);
  ASSERT_EQ(got.size(), 3u) << client.messages().back().text;
  EXPECT_EQ(got[0].level(), orvik::message::ERROR);
  EXPECT_EQ(got[0].kind(), orvik::message::COLLISION_DETECTED);
  EXPECT_EQ(got[0].detail(), "joint[2] collision 1.5");
  EXPECT_GT(got[0].time().seconds(), 0);
  EXPECT_EQ(got[1].kind(), orvik::message::JONIT_SPEED_EXCEED);
  EXPECT_EQ(got[1].detail(), "joint[0] speed: 3/2.5");
  EXPECT_EQ(got[2].level(), orvik::message::INFO);
  EXPECT_EQ(got[2].kind(), orvik::message::HARD_ESTOP_LOCK);
  EXPECT_EQ(got[2].detail(), "");

  // Unsubscribed: nothing more.
  const std::string answer = client.messages()[0].text;
  const std::string id = answer.substr(answer.find(R"("result":)") + 9, answer.rfind('}') - answer.find(R"("result":)") - 9);
  client.send(R"({"jsonrpc":"2.0","id":2,"method":"unsub_message","params":[)" + id + "]}");
  EXPECT_TRUE(eventually([&] { return client.subscriptions() == 0u; }, 1min)) << client.messages().back().text;
}

}  // namespace
}  // namespace file_message_methods_test
