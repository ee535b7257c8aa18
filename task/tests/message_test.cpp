// The message log: the texts made from robot events, the bound of 30, and the recorder on the simulated arm
// (the stored log is shown at once, trimmed to 30; each new message is stored and published).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kvdb/room.hpp"
#include "kvdb/testing/disk.hpp"
#include "kvdb/writers.hpp"
#include "orvik/message.pb.h"
#include "rc/instance.hpp"
#include "rc/testing/stalled_disk.hpp"
#include "task/testing/services.hpp"
#include "task/message.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_message_test {
namespace {

namespace msg = velmar::app::message;
namespace ev = controller::event::ev;
using orvik::message::Message;

TEST(MessageLog, EventTexts) {
  struct Case {
    controller::event::Event event;
    orvik::message::MessageLevel level;
    orvik::message::MessageKind kind;
    std::string detail;
  };
  const Case cases[] = {
      {ev::Estop{controller::status::EstopReason::Collision}, orvik::message::INFO, orvik::message::ESTOP, "Collision"},
      {ev::Estop{controller::status::EstopReason::JointLimit}, orvik::message::INFO, orvik::message::ESTOP,
       "JointLimit"},
      {ev::HardEstopLock{}, orvik::message::INFO, orvik::message::HARD_ESTOP_LOCK, ""},
      {ev::ErrDriver{controller::event::fault::JointHighVoltage{3}}, orvik::message::ERROR,
       orvik::message::DRIVER_ERROR,
       std::string(
           controller::event::debug_text(controller::event::DriverFault{controller::event::fault::JointHighVoltage{3}})
               .view())},
      {ev::ErrReachJointLimit{1, 3.5}, orvik::message::ERROR, orvik::message::REACH_JOINT_LIMIT, "joint[1] reach 3.5"},
      {ev::ErrCollisionDetected{2, 1.5}, orvik::message::ERROR, orvik::message::COLLISION_DETECTED,
       "joint[2] collision 1.5"},
      {ev::ErrJointVExceed{0, 3.2, 3}, orvik::message::ERROR, orvik::message::JONIT_SPEED_EXCEED,
       "joint[0] speed: 3.2/3"},
      {ev::ErrTrajector{-4}, orvik::message::ERROR, orvik::message::TRAJECTOR_ERROR, "trajector error code: -4"},
      {ev::ErrOtaFailed{}, orvik::message::ERROR, orvik::message::OTA_FAILED, ""},
  };
  for (const auto& c : cases) {
    const auto m = msg::event2message(c.event);
    ASSERT_TRUE(m) << c.detail;
    EXPECT_EQ(m->level(), c.level);
    EXPECT_EQ(m->kind(), c.kind);
    EXPECT_EQ(m->detail(), c.detail);
    EXPECT_TRUE(m->has_time());
  }
  EXPECT_NE(msg::event2message(ev::ErrDriver{controller::event::fault::JointHighVoltage{3}})->detail(), "");
  const controller::event::Event silent[] = {ev::Empty{}, ev::HardEstop{}, ev::Stop{true},
                                             ev::RobotStateChange{controller::status::RobotState::Idle},
                                             ev::Button{}};
  for (const auto& e : silent) EXPECT_FALSE(msg::event2message(e));
}

Message numbered(int i) {
  Message m;
  m.set_detail("m" + std::to_string(i));
  return m;
}

TEST(MessageLog, KeepsTheNewestThirty) {
  std::deque<Message> queue;
  for (int i = 0; i < 31; ++i) msg::insert_message(queue, numbered(i));
  ASSERT_EQ(queue.size(), 30u);
  EXPECT_EQ(queue.front().detail(), "m1");
  EXPECT_EQ(queue.back().detail(), "m30");
}

TEST(MessageLog, RecorderShowsTheStoredLogAndAddsEvents) {
  task_test::SimRobot sim;
  auto db = sim.rc->tmp_db();
  ASSERT_TRUE(db);
  orvik::message::Messages stored;
  for (int i = 0; i < 35; ++i) *stored.add_messages() = numbered(i);
  ASSERT_TRUE((*db)->save_messages(stored));

  task_test::Runtime rt;
  const auto server = msg::start(*sim.rc, rt.io, std::chrono::milliseconds(0));
  // Shown at once after loading, the newest 30.
  ASSERT_TRUE(task_test::eventually([&] { return !server->get_messages()->empty(); }));
  auto list = server->get_messages();
  ASSERT_EQ(list->size(), 30u);
  EXPECT_EQ(list->front().detail(), "m5");
  EXPECT_EQ(list->back().detail(), "m34");

  // Repeated until the recorder listens.
  ASSERT_TRUE(task_test::eventually([&] {
    sim.send_event(ev::ErrCollisionDetected{2, 1.5});
    sim.send_event(ev::RobotStateChange{controller::status::RobotState::Idle});  // makes no message
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server->get_messages()->back().detail() == "joint[2] collision 1.5";
  }));
  list = server->get_messages();
  EXPECT_EQ(list->size(), 30u);
  ASSERT_TRUE(task_test::eventually([&] {  // stored beside the publication
    const auto saved = (*db)->load_messages();
    return saved && saved->messages_size() == 30 && saved->messages(29).detail() == "joint[2] collision 1.5";
  }));
  const auto saved = (*db)->load_messages();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->messages_size(), 30);
  EXPECT_EQ(saved->messages(29).detail(), "joint[2] collision 1.5");
  EXPECT_EQ(saved->messages(29).kind(), orvik::message::COLLISION_DETECTED);
}

// The list is stored after a wait for room in the stores' backlog, beside the recorder: while the disk takes
// nothing, a new message is published at once and the save waits; the list stored once the disk takes it is the
// newest, with the messages that came while the save waited.
TEST(MessageLog, RecorderPublishesWhileItsSaveWaitsForRoom) {
  task_test::SimRobot sim;
  auto db = sim.rc->tmp_db();
  ASSERT_TRUE(db);
  task_test::Runtime rt;
  const auto server = msg::start(*sim.rc, rt.io, std::chrono::milliseconds(0));
  ASSERT_TRUE(task_test::eventually([&] {  // repeated until the recorder listens
    sim.send_event(ev::ErrTrajector{-1});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !server->get_messages()->empty();
  }));
  ASSERT_TRUE(task_test::eventually([&] {
    const auto saved = (*db)->load_messages();
    return saved && saved->messages_size() == static_cast<int>(server->get_messages()->size());
  }));
  const auto newest = [&] {
    const auto list = server->get_messages();
    return list->empty() ? std::string() : list->back().detail();
  };

  rc_test::StalledDisk disk;
  sim.send_event(ev::ErrCollisionDetected{3, 2.5});
  EXPECT_TRUE(task_test::eventually([&] { return newest() == "joint[3] collision 2.5"; }));
  const bool waited = task_test::eventually([] { return orvik_kvdb::testing::room_waiters() == 1; });
  EXPECT_TRUE(waited) << "the save never waited for room";
  sim.send_event(ev::ErrReachJointLimit{4, 1.25});
  EXPECT_TRUE(task_test::eventually([&] { return newest() == "joint[4] reach 1.25"; }))
      << "the recorder waited for the save";
  if (waited) {
    EXPECT_NE((*db)->load_messages()->messages().rbegin()->detail(), "joint[3] collision 2.5")
        << "stored before there was room";
  }

  disk.release();
  EXPECT_TRUE(task_test::eventually([&] {
    const auto saved = (*db)->load_messages();
    return saved && saved->messages_size() > 0 && saved->messages().rbegin()->detail() == "joint[4] reach 1.25";
  }));
}


// A list the store refuses (the stores held for a restore) is kept and stored once the stores take changes again,
// though no message comes after: the list stored is the newest, with the message that came while it was refused.
TEST(MessageLog, ARefusedListIsStoredOnceTheStoresTakeIt) {
  task_test::SimRobot sim;
  auto db = sim.rc->tmp_db();
  ASSERT_TRUE(db);
  task_test::Runtime rt;
  const auto server = msg::start(*sim.rc, rt.io, std::chrono::milliseconds(0));
  // Repeated until the recorder listens (the log it shows first may hold what earlier cases stored).
  ASSERT_TRUE(task_test::eventually([&] {
    sim.send_event(ev::ErrTrajector{-7});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto list = server->get_messages();
    return !list->empty() && list->back().detail() == "trajector error code: -7";
  }));
  const auto stored_last = [&] {
    const auto saved = (*db)->load_messages();
    return saved && saved->messages_size() > 0 ? saved->messages().rbegin()->detail() : std::string();
  };
  ASSERT_TRUE(task_test::eventually([&] { return stored_last() == "trajector error code: -7"; }));

  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  orvik_kvdb::HeldWriters held;
  ASSERT_TRUE(held.wrote_everything());
  const std::string refused = "WARN velmar::app::message - message not saved: error: the stores are being restored";
  sim.send_event(ev::ErrCollisionDetected{5, 0.5});
  EXPECT_TRUE(log.wait_for(refused)) << log.text();
  sim.send_event(ev::ErrReachJointLimit{6, 0.75});
  EXPECT_TRUE(task_test::eventually([&] { return server->get_messages()->back().detail() == "joint[6] reach 0.75"; }));
  EXPECT_TRUE(task_test::eventually([&] {  // the newer list is refused as well
    const std::string text = log.text();
    return text.find(refused) != text.rfind(refused);
  })) << log.text();
  EXPECT_EQ(stored_last(), "trajector error code: -7");
  held.resume();
  EXPECT_TRUE(task_test::eventually([&] { return stored_last() == "joint[6] reach 0.75"; }))
      << "the refused list was never stored: " << stored_last();
}

}  // namespace
}  // namespace file_message_test
