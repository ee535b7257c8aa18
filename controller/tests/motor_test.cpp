// The motor executor: the joint start and stop sequences with their repeats and time limits, and the zero,
// servo and enable commands.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "controller/executor/motion_ops.hpp"
#include "rig.hpp"
#include "test_support/log_capture.hpp"

namespace file_motor_test {
namespace {

using namespace controller_test;
using ::controller::event::Event;
using ::controller::status::EstopReason;
using ::controller::status::JointFlags;
namespace ev = ::controller::event::ev;
namespace mo = ::controller::cmd::motor::mo;

::controller::cmd::cmd::Cmd motor(::controller::cmd::motor::MotorCmd m) { return m; }

/// An arm with its power on and initialised, joints disabled and braked; the joints' replies are the test's.
class MotorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.st().arm_power_wanted = true;
    rig_.cycle();
    ASSERT_TRUE(rig_.st().arm_ready());
  }
  /// One cycle of `ms` in which the joints answer as `reply` says (the bus takes the requests it sent).
  void cycle(std::uint64_t ms, const std::function<void(::controller::status::Status&)>& reply) {
    rig_.step_ms = ms;
    rig_.cycle(/*solve=*/false);
    auto& st = rig_.st();
    if (st.joint_enable_send) ++enable_sends_, enable_send_times_.push_back(rig_.now_ms);
    if (st.joint_brake_send) ++brake_sends_;
    st.joint_enable_send.reset();
    st.joint_brake_send.reset();
    reply(st);
  }
  /// Joints that obey at once, except those listed.
  static std::function<void(::controller::status::Status&)> obey(std::vector<std::size_t> stuck_enable = {},
                                                               std::vector<std::size_t> stuck_brake = {}) {
    return [=](::controller::status::Status& st) {
      for (std::size_t i = 0; i < st.joint_enabled.size(); ++i) {
        if (std::find(stuck_enable.begin(), stuck_enable.end(), i) == stuck_enable.end()) {
          st.joint_enabled[i] = st.joint_enable_cmd[i];
        }
        if (std::find(stuck_brake.begin(), stuck_brake.end(), i) == stuck_brake.end()) {
          st.joint_brake[i] = st.joint_brake_cmd[i];
        }
      }
    };
  }
  std::vector<Event> events(::controller::event::EventReceiver& rx) {
    return events_so_far(rig_.ctl->eventer(), rx);
  }

  Rig rig_;
  int enable_sends_ = 0;
  int brake_sends_ = 0;
  std::vector<std::uint64_t> enable_send_times_;
};

TEST_F(MotorTest, EnableRunsDrivesOnThenBrakesOff) {
  auto enable = rig_.exec(motor(mo::Enable{true}));
  EXPECT_TRUE(rig_.st().is_starting());
  std::vector<std::pair<JointFlags, JointFlags>> seen;  // (enabled, brake) after each cycle
  for (int i = 0; i < 5; ++i) {
    cycle(10, obey());
    seen.emplace_back(rig_.st().joint_enabled, rig_.st().joint_brake);
  }
  EXPECT_EQ(seen[0], std::make_pair(JointFlags(6, true), JointFlags(6, true)));   // drives first
  EXPECT_EQ(seen[1], std::make_pair(JointFlags(6, true), JointFlags(6, false)));  // then the brakes
  EXPECT_EQ(enable.cur_state(), CmdState::success());
  EXPECT_EQ(rig_.st().starting_since, 0u);
  EXPECT_FALSE(rig_.st().arm_stopped);
  EXPECT_EQ(enable_sends_, 1);
  EXPECT_EQ(brake_sends_, 1);

  // Enabled already: success without a joint command.
  auto again = rig_.exec(motor(mo::Enable{true}));
  for (int i = 0; i < 4; ++i) cycle(10, obey());
  EXPECT_EQ(again.cur_state(), CmdState::success());
  EXPECT_EQ(enable_sends_, 1);
  EXPECT_EQ(brake_sends_, 1);
}

TEST_F(MotorTest, AJointThatNeverEnablesIsAskedAgainThenStopsTheArmAfter18s) {
  test_support::LogCapture log(rig_.root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  auto rx = rig_.ctl->eventer().get_receiver();
  auto enable = rig_.exec(motor(mo::Enable{true}));
  const std::uint64_t start = rig_.now_ms;
  while (rig_.st().estop_reason == EstopReason::None && rig_.now_ms < start + 20000) cycle(100, obey({3}));
  EXPECT_EQ(rig_.st().estop_reason, EstopReason::System);
  EXPECT_GT(rig_.now_ms, start + 18000);
  EXPECT_LE(rig_.now_ms, start + 18100);
  EXPECT_FALSE(rig_.st().arm_power_wanted);
  EXPECT_EQ(rig_.st().starting_since, 0u);
  // The enable command went out again whenever 1300 ms had passed without joint 3 answering.
  // (The last send is the stop sequence's, which follows the estop in the same cycle: drives off.)
  EXPECT_EQ(rig_.st().joint_enable_cmd, JointFlags(6, false));
  ASSERT_EQ(enable_send_times_.size(), 14u);
  for (std::size_t i = 1; i + 1 < enable_send_times_.size(); ++i) {
    EXPECT_GT(enable_send_times_[i] - enable_send_times_[i - 1], 1300u);
    EXPECT_LE(enable_send_times_[i] - enable_send_times_[i - 1], 1400u);
  }
  EXPECT_TRUE(log.wait_for("INFO controller::executor::motor - enable joint 3"));
  const auto all = events(rx);
  const auto estop = std::find_if(all.begin(), all.end(), [](const Event& e) {
    const auto* s = std::get_if<ev::Estop>(&e);
    return s && s->reason == EstopReason::System;
  });
  ASSERT_NE(estop, all.end());
  ASSERT_NE(estop + 1, all.end());
  ASSERT_TRUE(std::holds_alternative<ev::Stop>(*(estop + 1)));
  EXPECT_TRUE(std::get<ev::Stop>(*(estop + 1)).is_sys);
  while (!enable.cur_state().is_final() && rig_.now_ms < start + 21000) cycle(100, obey({3}));
  EXPECT_EQ(enable.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
}

TEST_F(MotorTest, StopRunsBrakesOnThenDrivesOffAndGivesUpAfter6s) {
  rig_.exec(motor(mo::Enable{true}));
  for (int i = 0; i < 3; ++i) cycle(10, obey());
  ASSERT_TRUE(::controller::executor::motion::arm_ready_to_move(rig_.ctx()));

  auto disable = rig_.exec(motor(mo::Enable{false}));
  cycle(10, obey());
  EXPECT_EQ(rig_.st().joint_brake, JointFlags(6, true));  // brakes first
  EXPECT_EQ(rig_.st().joint_enabled, JointFlags(6, true));
  cycle(10, obey());
  EXPECT_EQ(rig_.st().joint_enabled, JointFlags(6, false));
  cycle(10, obey());
  EXPECT_TRUE(rig_.st().arm_stopped);
  EXPECT_EQ(rig_.st().stopping_since, 0u);
  cycle(10, obey());
  EXPECT_EQ(disable.cur_state(), CmdState::success());

  // A brake that never engages: the stop fails after 6 s with a system estop.
  rig_.exec(motor(mo::Enable{true}));
  for (int i = 0; i < 3; ++i) cycle(10, obey());
  rig_.exec(motor(mo::Enable{false}));
  const std::uint64_t start = rig_.now_ms;
  while (rig_.st().estop_reason == EstopReason::None && rig_.now_ms < start + 8000) cycle(100, obey({}, {2}));
  EXPECT_EQ(rig_.st().estop_reason, EstopReason::System);
  EXPECT_GT(rig_.now_ms, start + 6000);
  EXPECT_LE(rig_.now_ms, start + 6100);
  EXPECT_EQ(rig_.st().stopping_since, 0u);
  EXPECT_EQ(rig_.st().joint_enabled, JointFlags(6, true));  // never disabled while a brake is off
}

TEST_F(MotorTest, AStopDuringTheStartWaitsForIt) {
  rig_.exec(motor(mo::Enable{true}));
  cycle(10, obey({}, {0, 1, 2, 3, 4, 5}));  // drives on, brakes still engaged
  auto disable = rig_.exec(motor(mo::Enable{false}));
  EXPECT_TRUE(rig_.st().is_starting());  // the older sequence goes first
  cycle(10, obey());
  EXPECT_EQ(rig_.st().joint_brake, JointFlags(6, false));  // the start goes on: brakes off
  cycle(10, obey());
  EXPECT_EQ(rig_.st().starting_since, 0u);  // the start completed, then the stop began: brakes on
  EXPECT_TRUE(rig_.st().is_stopping());
  EXPECT_EQ(rig_.st().joint_brake, JointFlags(6, true));
  for (int i = 0; i < 4; ++i) cycle(10, obey());
  EXPECT_TRUE(rig_.st().arm_stopped);
  EXPECT_EQ(disable.cur_state(), CmdState::success());
}

// A request that meets the opposite sequence before it has changed a joint is not done already: a disable taken
// before the start has enabled a drive would be answered at once while the start goes on to enable them all (a
// power-down then cut the power under enabled joints), and an enable taken before the stop has engaged a brake
// likewise. Each runs after the pending sequence, also when both are taken in the same millisecond, and both
// commands end Success once their own sequences have run.
TEST_F(MotorTest, ARequestMeetingTheOppositeSequenceRunsAfterIt) {
  struct Case {
    const char* what;
    bool first;  // the pending sequence: true a start, false a stop
  };
  for (const Case& c : {Case{"disable during a start", true}, Case{"enable during a stop", false}}) {
    SCOPED_TRACE(c.what);
    // The arm in the state the first request leaves.
    rig_.exec(motor(mo::Enable{!c.first}));
    for (int i = 0; i < 5; ++i) cycle(10, obey());
    ASSERT_EQ(::controller::executor::motion::arm_ready_to_move(rig_.ctx()), !c.first);
    const auto [starts, stops] = std::pair{rig_.st().starts_done, rig_.st().stops_done};

    auto first = rig_.exec(motor(mo::Enable{c.first}));
    auto second = rig_.exec(motor(mo::Enable{!c.first}));  // the same millisecond, before any cycle
    for (int i = 0; i < 10 && !(first.cur_state().is_final() && second.cur_state().is_final()); ++i) {
      cycle(10, obey());
    }
    EXPECT_EQ(first.cur_state(), CmdState::success());
    EXPECT_EQ(second.cur_state(), CmdState::success());
    EXPECT_EQ(rig_.st().starts_done, starts + 1);
    EXPECT_EQ(rig_.st().stops_done, stops + 1);
    // The later request decides where the joints end.
    EXPECT_EQ(rig_.st().joint_enabled, JointFlags(6, c.first ? false : true));
    EXPECT_EQ(rig_.st().joint_brake, JointFlags(6, c.first ? true : false));
    EXPECT_EQ(rig_.st().arm_stopped, c.first);
    EXPECT_EQ(rig_.st().starting_since, 0u);
    EXPECT_EQ(rig_.st().stopping_since, 0u);
  }
}

TEST_F(MotorTest, StopWaitsForTheMotionToEnd) {
  rig_.exec(motor(mo::Enable{true}));
  for (int i = 0; i < 3; ++i) cycle(10, obey());
  auto m = Rig::move_j({0.5, 0, 0, 0, 0, 0});
  rig_.exec(std::move(m.cmd));
  rig_.cycles(10);
  auto disable = rig_.exec(motor(mo::Enable{false}));
  cycle(10, obey());
  EXPECT_TRUE(rig_.st().stop_motion);
  EXPECT_EQ(rig_.st().joint_brake, JointFlags(6, false));  // not while the arm moves
  ASSERT_TRUE(rig_.cycle_until([&] { return disable.cur_state().is_final(); }));
  EXPECT_EQ(disable.cur_state(), CmdState::success());
  EXPECT_LT(rig_.st().joint_actual_pos[0], 0.5);
  EXPECT_TRUE(rig_.st().arm_stopped);
}

TEST_F(MotorTest, EnableNeedsArmPower) {
  rig_.st().arm_power_wanted = false;
  rig_.cycle();
  EXPECT_EQ(rig_.exec(motor(mo::Enable{true})).cur_state(), CmdState::faild(CmdError::Kind::PowerOff));
  EXPECT_EQ(rig_.st().starting_since, 0u);
}

TEST_F(MotorTest, SetZeroPadsTheValuesAndAppliesThemOnceTaken) {
  auto& st = rig_.st();
  st.joint_actual_pos.assign(6, 0.4);
  const std::vector<double> pose{0.1, 0.2};
  auto zero = rig_.exec(motor(mo::SetZero{pose, {true, false, true}}));
  ASSERT_EQ(zero.cur_state(), CmdState::running());
  ASSERT_TRUE(st.set_zero_values);
  EXPECT_EQ(*st.set_zero_values, (::controller::status::JointList{0.1, 0.2, 0, 0, 0, 0}));
  EXPECT_EQ(st.power_on_at, rig_.now_ms + 10000);
  EXPECT_EQ(st.power_off_at, rig_.now_ms + 6000);
  rig_.cycle();  // the simulated bus applies and takes the request
  EXPECT_FALSE(st.set_zero_flags);
  rig_.cycles(900);
  EXPECT_EQ(zero.cur_state(), CmdState::running());  // the power may come back only after 10 s
  rig_.cycles(110);
  EXPECT_EQ(zero.cur_state(), CmdState::success());
  EXPECT_EQ(st.joint_actual_pos[0], 0.1);
  EXPECT_EQ(st.joint_actual_pos[1], 0.4);  // not flagged
  EXPECT_EQ(st.joint_actual_pos[2], 0.0);
  EXPECT_EQ(st.joint_cmd_pos, st.joint_actual_pos);

  // Refused while anything moves.
  rig_.exec(motor(mo::Enable{true}));
  rig_.cycles(3);
  auto m = Rig::move_j({0.5, 0.4, 0, 0.4, 0.4, 0.4});
  rig_.exec(std::move(m.cmd));
  EXPECT_EQ(rig_.exec(motor(mo::SetZero{pose, {true}})).cur_state(), CmdState::faild(CmdError::Kind::Moving));
}

// A zero that is not a number never reaches the bus (a NaN went out as 0 and became the joint's position); a
// joint not selected may hold anything.
TEST_F(MotorTest, SetZeroRefusesValuesThatAreNotFinite) {
  auto& st = rig_.st();
  st.joint_actual_pos.assign(6, 0.4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double bad : {nan, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(rig_.exec(motor(mo::SetZero{{bad, 0.2}, {true, false}})).cur_state(),
              CmdState::faild(CmdError::Kind::InvalidData));
    EXPECT_FALSE(st.set_zero_flags);
    EXPECT_FALSE(st.set_zero_values);
  }
  EXPECT_EQ(rig_.exec(motor(mo::SetZero{{0.1, nan}, {true, false}})).cur_state(), CmdState::running());
  EXPECT_TRUE(st.set_zero_flags);
}

TEST_F(MotorTest, FindZeroAndServoRequestsCompleteWhenTaken) {
  auto& st = rig_.st();
  auto& ctx = rig_.ctx();
  ctx.is_linear.assign(6, false);
  ctx.is_linear[5] = true;
  st.joint_actual_pos.assign(6, 0.3);
  auto find = rig_.exec(motor(mo::FindZero{}));
  EXPECT_EQ(st.joint_actual_pos[5], 0.0);
  EXPECT_EQ(st.joint_actual_pos[4], 0.3);
  EXPECT_EQ(st.joint_init_cmd, ctx.is_linear);
  ASSERT_TRUE(st.joint_init_send);
  rig_.cycles(3);
  EXPECT_EQ(find.cur_state(), CmdState::running());
  st.joint_init_send.reset();  // the bus sent it
  st.joint_inited = ctx.is_linear;
  rig_.cycle();
  EXPECT_EQ(find.cur_state(), CmdState::success());

  std::vector<::controller::status::ServoParam> params(6);
  params[2].position_kp = 55;
  auto servo = rig_.exec(motor(mo::SetServo{params}));
  EXPECT_EQ(st.servo_params.target[2].position_kp, 55);
  ASSERT_TRUE(st.servo_send);
  EXPECT_EQ(*st.servo_send, JointFlags(6, true));
  rig_.cycle();
  st.servo_send.reset();
  rig_.cycle();
  EXPECT_EQ(servo.cur_state(), CmdState::success());
  auto reset = rig_.exec(motor(mo::ResetExtraServoParams{{true, false}}));
  rig_.step_ms = 1000;
  rig_.cycles(4, /*solve=*/false);  // no bus takes it
  EXPECT_EQ(reset.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
}

}  // namespace
}  // namespace file_motor_test
