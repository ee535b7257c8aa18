// Robot events: debug forms, the bounded queue, the broadcast and the forwarding thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <thread>

#include "controller/event/event.hpp"
#include "controller/event/event_async.hpp"
#include "guards.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/no_wait.hpp"
#include "test_support/temp_root.hpp"

namespace file_event_test {
namespace {

using namespace ::controller::event;
using ::controller::status::EstopReason;
using ::controller::status::RobotState;
using namespace std::chrono_literals;

// Exercises robot events from text form to delivery. A sender puts an event on a bounded queue, a
// forwarding thread takes it off, logs it and broadcasts it to the receivers subscribed at that
// moment, so a test about who sees what must first know that the forwarder has passed an event on.
// The tests get that from a receive that returned or from an awaited log line, and the long
// receive timeouts only bound a failing run. Overflow, lag and shutdown are each provoked on
// purpose.
TEST(EventText, DebugForms) {
  const struct {
    Event event;
    std::string_view text;
  } cases[] = {
      {ev::Estop{EstopReason::Manual}, "Estop(Manual)"},
      {ev::Stop{true}, "Stop { is_sys: true }"},
      {ev::RobotStateChange{RobotState::Idle}, "RobotStateChange(Idle)"},
      {ev::ErrTrajector{-1}, "ErrTrajector(-1)"},
      {ev::ErrJointVExceed{2, 3.2, 3.14}, "ErrJointVExceed { index: 2, target: 3.2, max: 3.14 }"},
      {ev::ErrReachJointLimit{0, 1.0}, "ErrReachJointLimit { index: 0, pose: 1.0 }"},
      {ev::ErrDriver{fault::JointHighTemp{1, 80.0}}, "ErrDriver(JointHighTemp { j: 1, temperature: 80.0 })"},
      {ev::ErrDriver{fault::EthercatFail{}}, "ErrDriver(EthercatFail)"},
      {ev::HardEstopLock{}, "HardEstopLock"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.event).view(), c.text);
  // Tags are stable.
  EXPECT_EQ(Event(ev::ErrOtaFailed{}).index(), 12u);
  EXPECT_EQ(Event(ev::RobotStateChange{}).index(), 5u);
}

TEST(Eventer, SubscribersGetEveryLaterEventInOrder) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  Eventer eventer = Eventer::create();
  auto early = eventer.get_receiver();
  eventer.send(ev::Estop{EstopReason::Manual});
  // Receiving the estop here proves it was already broadcast. Without this wait the second
  // receiver could subscribe while the estop was still queued and then get it as its first event.
  auto e1 = early.recv_for(60000);
  ASSERT_TRUE(e1);
  auto late = eventer.get_receiver();  // does not see the estop
  eventer.send(ev::Stop{false});
  auto e2 = early.recv_for(60000);
  auto l2 = late.recv_for(60000);
  ASSERT_TRUE(e2 && l2);
  // Compares the pointers, not the contents: a broadcast that copied the event per subscriber
  // would fail here.
  EXPECT_EQ(e2->get(), l2->get()) << "both subscribers share one immutable event";
  EXPECT_TRUE(std::holds_alternative<ev::Stop>(**l2));
  EXPECT_TRUE(log.wait_for("INFO controller::event - rc event: Estop(Manual)."));
}

TEST(Eventer, TheThirtyThirdEventOfAStalledQueueIsDropped) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  // Declared before the eventer, whose hook captures it by reference, so it is destroyed after the
  // eventer.
  std::latch go(1);
  // The hook blocks the forwarder until the latch opens, so nothing leaves the queue while the
  // events below are sent.
  Eventer eventer = Eventer::create([&go] { go.wait(); });
  auto rx = eventer.get_receiver();
  {
    // Both scopes close before the log wait and the receives, so only the sends are measured. Even
    // the send that finds the queue full must neither allocate nor wait.
    test_support::NoAllocScope alloc;
    test_support::NoWaitScope wait;
    // Codes 0 to 31 fill the 32 places; code 32 is the one dropped, as the warning shows. The
    // newest event is lost, not the oldest.
    for (int i = 0; i < 33; ++i) eventer.send(ev::ErrTrajector{i});
    EXPECT_TRUE(alloc.clean());
    EXPECT_EQ(wait.waits(), 0u);
  }
  EXPECT_EQ(eventer.dropped(), 1u);
  EXPECT_TRUE(log.wait_for("WARN controller::event - Failed to send robot event: Full(ErrTrajector(32))"));
  go.count_down();
  // Once the latch opens, the 32 queued events arrive in sending order, codes 0 to 31.
  for (int i = 0; i < 32; ++i) {
    auto e = rx.recv_for(60000);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(std::get<ev::ErrTrajector>(**e).code, i);
  }
}

TEST(Eventer, NobodySubscribedDropsTheEvent) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  Eventer eventer = Eventer::create();
  eventer.send(ev::HardEstopLock{});
  // The warning shows that the forwarder has already handled the event with no receiver present.
  // Subscribing earlier could let the new receiver catch it.
  EXPECT_TRUE(log.wait_for("WARN controller::event - Failed to broadcast event: "));
  auto rx = eventer.get_receiver();
  eventer.send(ev::Stop{true});
  auto first = rx.recv_for(60000);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<ev::Stop>(**first)) << "the dropped event was replayed";
}

TEST(Eventer, SlowSubscribersLearnWhatTheyLost) {
  test_support::TempRoot root;
  Eventer eventer = Eventer::create();
  auto rx = eventer.get_receiver();
  auto watcher = eventer.get_receiver();
  // The first receiver reads nothing during these 40 events. Receiving on the second one each
  // round keeps the queue from filling, so the loss happens in the broadcast and not in the
  // sender's queue.
  for (int i = 0; i < 40; ++i) {
    eventer.send(ev::ErrTrajector{i});
    ASSERT_TRUE(watcher.recv_for(60000));  // keeps pace, so the forwarder has passed each event on
  }
  auto first = rx.recv_for(60000);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, RecvError::Kind::Lagged);
  // The broadcast keeps 32 events for a slow receiver: 40 - 32 = 8 lost, codes 0 to 7. The loss is
  // reported once, then reading goes on at the oldest kept event, code 8.
  EXPECT_EQ(first.error().lost, 8u);
  auto next = rx.recv_for(60000);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<ev::ErrTrajector>(**next).code, 8);
}

TEST(Eventer, ForwardingEndsWithTheLastPublisher) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  std::optional<EventReceiver> rx;
  {
    Eventer eventer = Eventer::create();
    rx.emplace(eventer.get_receiver());
    Eventer copy = eventer;
    { auto gone = std::move(eventer); }
    // The moved-from eventer and its destroyed target must not end forwarding while this copy can
    // still publish.
    copy.send(ev::Stop{true});
    EXPECT_TRUE(rx->recv_for(60000));
    EXPECT_EQ(log.text().find("rc event exit"), std::string::npos);  // a copy is alive
  }
  EXPECT_TRUE(log.wait_for("WARN controller::event - rc event exit"));
  // With the last publisher gone, the receiver gets an error of kind Closed instead of waiting out
  // its timeout.
  EXPECT_EQ(rx->recv_for(60000).error().kind, RecvError::Kind::Closed);
}

TEST(Eventer, CoroutineSubscriber) {
  test_support::TempRoot root;
  Eventer eventer = Eventer::create();
  auto rx = eventer.get_receiver();
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, recv(rx), boost::asio::use_future);
  // Started after the spawn, because run() returns at once when the context has no work. It ends
  // by itself when the coroutine completes, which lets the join below return.
  std::thread runner([&] { io.run(); });
  // Gives the coroutine time to suspend in its receive, so that the send has to wake it from
  // another thread.
  std::this_thread::sleep_for(20ms);
  eventer.send(ev::Button{{12, 1}, {3, 100}});
  auto e = fut.get();
  runner.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<ev::Button>(**e).status.state, 3u);
}

}  // namespace
}  // namespace file_event_test
