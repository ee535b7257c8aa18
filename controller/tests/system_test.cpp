// Power and estop bookkeeping and the system commands.
#include <gtest/gtest.h>

#include <vector>

#include "controller/cmd/command.hpp"
#include "controller/executor/system.hpp"
#include "fixture.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_system_test {
namespace {

using namespace ::controller;
using cmd::command::Command;
using cmd::state::CmdError;
using cmd::state::CmdState;
using controller_test::FakeClock;
using event::Event;
using status::EstopReason;

// Commands run here without real time passing: exec() starts one at the current fake time, a test
// then edits the status as the board would, and check_at() moves time on and lets the monitor
// settle what is still running.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clock is shared by all tests, so each one sets it back to 1000. Times such as 1000u
    // in the checks below count from here.
    FakeClock::set_ms(1000);
    ctx_->st().clock_ms = 1000;
    controller_test::make_ready(ctx_->st());
  }
  /// Executes `c` as the dispatch does (clock_ms set first) and returns its receiver.
  cmd::state::CmdStateReceiver exec(cmd::SystemCmd c) {
    Command cmd(cmd::cmd::Cmd{std::move(c)});
    // The receiver has to be taken before the command is moved into the executor.
    auto rx = cmd.get_state_receiver();
    ctx_->st().clock_ms = FakeClock::ms();
    executor_.exec(std::move(cmd), *ctx_, monitor_);
    return rx;
  }
  void check_at(std::uint64_t ms) {
    // The monitor reads FakeClock while the status carries its own clock_ms; both must show the
    // same time before the check runs.
    FakeClock::set_ms(ms);
    ctx_->st().clock_ms = ms;
    monitor_.check(*ctx_);
    monitor_.retire();
  }
  /// The events published so far, in order (waits briefly for the forwarding thread).
  std::vector<Event> events(std::size_t n) {
    // Events are consumed, so a second call returns only later ones. The result is shorter than
    // `n` when the wait runs out, which is why callers assert the size before indexing.
    std::vector<Event> out;
    while (out.size() < n) {
      auto e = rx_.recv_for(60000);
      if (!e) break;
      out.push_back(**e);
    }
    return out;
  }

  test_support::TempRoot root_;
  // Members are built in declaration order, and both rx_ and ctx_ are initialised from eventer_,
  // so it must stay above them.
  event::Eventer eventer_ = event::Eventer::create();
  event::EventReceiver rx_ = eventer_.get_receiver();
  std::unique_ptr<common::context::Context> ctx_ = controller_test::make_context(eventer_);
  common::monitor::Monitor monitor_{&FakeClock::now};
  executor::system::SystemExecutor executor_;
};

TEST_F(SystemTest, UserEstopStopsAndSucceedsWhenThePowerIsOff) {
  ctx_->st().starting_since = 900;
  auto rx = exec(cmd::system::Estop{});
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  const auto& st = ctx_->st();
  EXPECT_FALSE(st.arm_power_wanted);
  EXPECT_TRUE(st.stop_motion);
  EXPECT_EQ(st.estop_reason, EstopReason::Manual);
  // The mark is the clock_ms of the request. With starting_since at 900 the start is older, and
  // both marks stand side by side.
  EXPECT_EQ(st.stopping_since, 1000u);
  EXPECT_EQ(st.starting_since, 900u);  // the older start runs first
  const auto ev = events(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<event::ev::Estop>(ev[0]).reason, EstopReason::Manual);
  EXPECT_FALSE(std::get<event::ev::Stop>(ev[1]).is_sys);
  check_at(1100);
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  // The request only clears arm_power_wanted. Success waits for arm_power, the reported state,
  // which the test changes in place of the board.
  ctx_->st().arm_power = false;  // the board reports it
  check_at(1110);
  EXPECT_EQ(rx.cur_state(), CmdState::success());
}

TEST_F(SystemTest, SystemEstopsAreSystemStops) {
  for (EstopReason r : {EstopReason::CanError, EstopReason::Collision, EstopReason::System}) {
    // No reset happens between rounds, so each reason must replace the previous one. Reading both
    // events per round keeps the next round from seeing old ones.
    ctx_->estop(r);
    const auto ev = events(2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<event::ev::Estop>(ev[0]).reason, r);
    EXPECT_TRUE(std::get<event::ev::Stop>(ev[1]).is_sys);
    EXPECT_EQ(ctx_->st().estop_reason, r);
  }
}

TEST_F(SystemTest, ArmPowerRefusedByTheHardEstopLock) {
  auto& st = ctx_->st();
  // Cleared first, so that a false value after the command shows that the refused request did not
  // switch it on.
  st.arm_power_wanted = false;
  st.hard_estop_lock = true;
  auto rx = exec(cmd::system::ArmPower{});
  // The refusal is final within exec(), so no check_at() is needed and the monitor holds nothing
  // afterwards.
  EXPECT_EQ(rx.recv_final(), CmdState::faild(CmdError::Kind::HardEstop));
  EXPECT_FALSE(st.arm_power_wanted);
  const auto ev = events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::ev::HardEstopLock>(ev[0]));
  EXPECT_EQ(monitor_.size(), 0u);
}

TEST_F(SystemTest, ArmPowerCompletesWhenTheArmIsReadyOrTimesOut) {
  auto& st = ctx_->st();
  st.arm_power = false;
  st.arm_power_wanted = false;
  // A pause that would last until 5000 is cancelled by the request itself, before the power is on.
  st.pause_until = 5000;
  auto rx = exec(cmd::system::ArmPower{});
  EXPECT_TRUE(st.arm_power_wanted);
  EXPECT_EQ(st.pause_until, 0u);
  check_at(2000);
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  st.arm_power = true;
  check_at(2010);
  EXPECT_EQ(rx.cur_state(), CmdState::success());

  st.arm_power = false;
  auto late = exec(cmd::system::ArmPower{});
  // The limit is exclusive: the command was issued at 2010, still runs after exactly 10000 ms and
  // fails at 10001.
  check_at(2010 + 10000);
  EXPECT_EQ(late.cur_state(), CmdState::running());
  check_at(2010 + 10001);
  EXPECT_EQ(late.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
  EXPECT_TRUE(st.arm_power_wanted);  // the wanted state stays
}

TEST_F(SystemTest, PowerOffReportsWhatTheBoardDid) {
  auto& st = ctx_->st();
  // The board switches the power off: success once the request's wait is over.
  auto off = exec(cmd::system::PowerOff{});
  EXPECT_FALSE(st.arm_power_wanted);
  EXPECT_EQ(st.power_off_requested_at, 1000u);
  EXPECT_FALSE(st.arm_ready());
  const auto ev = events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(std::get<event::ev::Stop>(ev[0]).is_sys);
  st.arm_power = false;
  // Only 1500 ms of the 2000 ms wait have passed, so even the reported power-off does not end the
  // command early.
  check_at(2500);
  EXPECT_EQ(off.cur_state(), CmdState::running());  // the request stands for the whole wait
  check_at(3001);
  EXPECT_EQ(off.cur_state(), CmdState::success());
  // The mark has to be cleared, since arm_ready() stays false while it is set.
  EXPECT_EQ(st.power_off_requested_at, 0u);

  // The board keeps the power on: the command fails instead of reporting success.
  st.arm_power = true;
  // The first command cleared the wanted state, so it is restored to begin again from a powered
  // arm.
  st.arm_power_wanted = true;
  auto stuck = exec(cmd::system::PowerOff{});
  // The second request dates from 3001, which puts this check 2001 ms later, just past the wait.
  // Failure clears the mark as success does.
  check_at(3001 + 2001);
  EXPECT_EQ(stuck.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
  EXPECT_EQ(st.power_off_requested_at, 0u);
}

TEST_F(SystemTest, InitRobotStoresTheIdentity) {
  cmd::system::RobotInfo info;
  info.name = "arm-7";
  info.arm_model = 11;
  auto rx = exec(cmd::system::InitRobot{info});
  EXPECT_EQ(ctx_->st().robot_info.name, std::string_view("arm-7"));
  EXPECT_EQ(ctx_->st().robot_info.arm_model, 11);
  // The identity is stored at once, but success comes only after more than 30 ms: 1030 is still
  // too early, 1031 is enough.
  check_at(1030);
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  check_at(1031);
  EXPECT_EQ(rx.cur_state(), CmdState::success());
}

TEST_F(SystemTest, PowerGoingOffResetsTheJoints) {
  auto& st = ctx_->st();
  // Set beforehand so that the reset below is visible.
  st.claw_settled = true;
  ctx_->disable_arm_power_abnormal();
  EXPECT_FALSE(st.arm_power_wanted);
  EXPECT_FALSE(st.arm_initialised);
  EXPECT_FALSE(st.claw_settled);
  EXPECT_EQ(st.joint_enabled, status::JointFlags(6, false));
  // These are the brake commands, not the reported joint_brake flags: all six joints are told to
  // engage while their enable flags drop.
  EXPECT_EQ(st.joint_brake_cmd, status::JointFlags(6, true));
  const auto ev = events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::get<event::ev::Stop>(ev[0]).is_sys);
}

TEST_F(SystemTest, StartUpStateChangesAreLoggedByVariantOnly) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  using namespace common::state;
  ctx_->set_state(st::ConnectDevice{Address::Joint1, 10});
  ctx_->set_state(st::ConnectDevice{Address::Joint1, 9});  // fields only: stored silently
  EXPECT_EQ(std::get<st::ConnectDevice>(ctx_->state).retry, 9);
  ctx_->set_state(st::Running{});
  EXPECT_TRUE(log.wait_for(
      "INFO controller::common::context - robot state from Init(0) to ConnectDevice { device: Joint1, retry: 10 }"));
  // The retry count of 9 appears here as the old state, which shows that the unlogged change was
  // really stored.
  EXPECT_TRUE(log.wait_for(
      "INFO controller::common::context - robot state from ConnectDevice { device: Joint1, retry: 9 } to Running { "
      "joints: Empty }"));
  // Checked only after the line for the later Running change has arrived, so an unwanted line for
  // the retry change would already be in the text.
  EXPECT_EQ(log.text().find("retry: 10 } to ConnectDevice"), std::string::npos);
}

}  // namespace
}  // namespace file_system_test
