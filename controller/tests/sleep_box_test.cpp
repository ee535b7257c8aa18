// The timed wait and the box test.
#include <gtest/gtest.h>

#include <limits>

#include "controller/executor/common_test.hpp"
#include "peripheral_fixture.hpp"

namespace file_sleep_box_test {
namespace {

using namespace controller_test;
using std::chrono::milliseconds;

// Both helpers hand the command straight to its executor's exec and return the receiver. Time then
// advances only through check_at, which is what ends a waiting command.
class SleepBoxTest : public PeripheralTest {
 protected:
  cmd::state::CmdStateReceiver sleep(milliseconds d) {
    return run(cmd::CommonCmd{cmd::common::Sleep{d}}, &executor::common_exec::CommonExecutor::exec);
  }
  cmd::state::CmdStateReceiver box() { return run(cmd::TestCmd{cmd::test::Box{}}, &executor::test_exec::TestExecutor::exec); }
};

TEST_F(SleepBoxTest, SleepEndsAtItsTimeEvenAcrossAPause) {
  auto zero = sleep(milliseconds(0));
  // The process time is 1000 here, so this sleep is due at 1000 + 1500 = 2500.
  auto s = sleep(milliseconds(1500));
  EXPECT_EQ(s.cur_state(), CmdState::running());
  check_at(1010);
  EXPECT_EQ(zero.cur_state(), CmdState::success());
  // A pause from 1200 on, never resumed: deadlines freeze, the sleep still ends at 2500.
  auto& st = ctx_->st();
  st.pause_until = std::numeric_limits<std::uint64_t>::max();
  st.paused = true;
  for (std::uint64_t t = 1020; t < 2500; t += 10) {
    check_at(t);
    ASSERT_EQ(s.cur_state(), CmdState::running()) << t;
  }
  check_at(2500);
  EXPECT_EQ(s.cur_state(), CmdState::success());

  // Nothing can expire while paused: a sleep that cannot end in time still ends at its time.
  auto long_sleep = sleep(milliseconds(5000));
  // This check comes 6100 ms after the start, 1100 ms later than the sleep was due, with the pause
  // still in force.
  check_at(2500 + 6100);
  EXPECT_EQ(long_sleep.cur_state(), CmdState::success());
}

TEST_F(SleepBoxTest, BoxTestPowersTheArmAndWaitsForTheBoard) {
  auto& st = ctx_->st();
  st.arm_power_wanted = false;
  st.pause_until = 5000;
  // Started at 1000, the test asks for power at once and until 1000 + 60000 = 61000. It also ends
  // the pause and empties test_value, so that any value found there later is the board's answer.
  auto rx = box();
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  EXPECT_FALSE(st.test_value);
  EXPECT_EQ(st.power_on_at, 1000u);
  EXPECT_EQ(st.power_off_at, 61000u);
  EXPECT_EQ(st.pause_until, 0u);
  EXPECT_TRUE(st.arm_power_wanted);
  check_at(2000);
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  st.test_value = 0xABCDEF;  // the board answers
  check_at(3000);
  EXPECT_EQ(rx.cur_state(), CmdState::success());
  // The check that finds the answer pulls both switching times to its own time, 3000, instead of
  // leaving the power-off time at 61000.
  EXPECT_EQ(st.power_on_at, 3000u);
  EXPECT_EQ(st.power_off_at, 3000u);
  EXPECT_TRUE(st.arm_power_wanted);  // stays wanted
}

TEST_F(SleepBoxTest, BoxTestWithoutAnswerTimesOutWithAllOnes) {
  auto rx = box();
  // The timeout is exclusive: at exactly 61000 the test still runs, and one millisecond later it
  // fails.
  check_at(61000);
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  check_at(61001);
  EXPECT_EQ(rx.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
  EXPECT_EQ(ctx_->st().test_value, std::optional<std::uint32_t>(0xFFFFFFFFu));
}

TEST_F(SleepBoxTest, BoxTestRefusedByTheHardEstopLockChangesNothing) {
  auto& st = ctx_->st();
  st.hard_estop_lock = true;
  st.arm_power_wanted = false;
  // Arbitrary distinct times, so that any write by the refused command would show.
  st.power_on_at = 7;
  st.power_off_at = 8;
  auto rx = box();
  EXPECT_EQ(rx.cur_state(), CmdState::faild(CmdError::Kind::HardEstop));
  EXPECT_EQ(st.test_value, std::optional<std::uint32_t>(0xFFFFFFFFu));  // no test is requested
  EXPECT_EQ(st.power_on_at, 7u);
  EXPECT_EQ(st.power_off_at, 8u);
  EXPECT_FALSE(st.arm_power_wanted);
  // A refused test leaves nothing behind for later checks to wait on.
  EXPECT_EQ(monitor_.size(), 0u);
  auto ev = events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::ev::HardEstopLock>(ev[0]));
}

}  // namespace
}  // namespace file_sleep_box_test
