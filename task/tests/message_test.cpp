// The message log: the texts made from robot events, the bound of 30, and the recorder on the simulated arm
// (the stored log is shown at once, trimmed to 30; each new message is stored and published).
#include <gtest/gtest.h>

#include "orvik/message.pb.h"
#include "rc/instance.hpp"
#include "task/testing/services.hpp"
#include "task/message.hpp"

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
  const auto saved = (*db)->load_messages();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->messages_size(), 30);
  EXPECT_EQ(saved->messages(29).detail(), "joint[2] collision 1.5");
  EXPECT_EQ(saved->messages(29).kind(), orvik::message::COLLISION_DETECTED);
}

}  // namespace
}  // namespace file_message_test
