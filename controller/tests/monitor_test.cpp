// The monitor of pending commands: delays, deadlines, pauses, visiting order, capacity, realtime behaviour.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "controller/common/monitor.hpp"
#include "fixture.hpp"
#include "guards.hpp"
#include "test_support/no_wait.hpp"
#include "test_support/temp_root.hpp"

namespace file_monitor_test {
namespace {

using ::controller::cmd::state::CmdError;
using ::controller::cmd::state::CmdState;
using ::controller::cmd::state::new_state_cell;
using ::controller::common::context::Context;
using ::controller::common::monitor::kNever;
using ::controller::common::monitor::Monitor;
using controller_test::FakeClock;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeClock::set_ms(1000); }
  /// One monitor check at clock_ms `ms` (the process clock follows).
  void check_at(std::uint64_t ms) {
    FakeClock::set_ms(ms);
    ctx_->st().clock_ms = ms;
    monitor_.check(*ctx_);
    monitor_.retire();
  }

  test_support::TempRoot root_;
  std::unique_ptr<Context> ctx_ = controller_test::make_context();
  Monitor monitor_{&FakeClock::now};
};

TEST_F(MonitorTest, DelayedSuccessAfterItsDelay) {
  const struct {
    std::uint64_t delay;
    std::uint64_t first_success;  // ms after registration
  } cases[] = {{10, 11}, {0, 1}, {30, 31}};
  for (const auto& c : cases) {
    FakeClock::set_ms(1000);
    auto [tx, rx] = new_state_cell();
    monitor_.push_success(std::move(tx), c.delay);
    check_at(1000 + c.first_success - 1);
    EXPECT_EQ(rx.cur_state(), CmdState::init()) << c.delay;
    check_at(1000 + c.first_success);
    EXPECT_EQ(rx.cur_state(), CmdState::success()) << c.delay;
    EXPECT_EQ(monitor_.size(), 0u);
  }
}

TEST_F(MonitorTest, ExpiryFailsWithTimeoutButATrueTestWinsAtTheDeadline) {
  auto [late_tx, late_rx] = new_state_cell();
  auto [last_tx, last_rx] = new_state_cell();
  monitor_.push(std::move(late_tx), [](Context&, bool) { return false; }, 100);
  monitor_.push(std::move(last_tx), [](Context& c, bool) { return c.st().clock_ms >= 1101; }, 100);
  check_at(1100);
  EXPECT_EQ(late_rx.cur_state(), CmdState::init());
  check_at(1101);
  EXPECT_EQ(late_rx.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
  EXPECT_EQ(last_rx.cur_state(), CmdState::success());
}

// A test may give the outcome the command ends with: Init while it is not complete, then, say, a failure; the
// deadline still fails it with Timeout while it gives Init.
TEST_F(MonitorTest, ATestGivingAnOutcomeEndsTheCommandWithIt) {
  auto [tx, rx] = new_state_cell();
  auto [late_tx, late_rx] = new_state_cell();
  const auto refused = CmdState::faild(CmdError::Kind::Stopped);
  monitor_.push(std::move(tx), [refused](Context& c, bool) { return c.st().clock_ms >= 1020 ? refused : CmdState::init(); },
                kNever);
  monitor_.push(std::move(late_tx), [](Context&, bool) { return CmdState::init(); }, 10);
  check_at(1010);
  EXPECT_EQ(rx.cur_state(), CmdState::init());
  EXPECT_EQ(late_rx.cur_state(), CmdState::init());
  check_at(1020);
  EXPECT_EQ(rx.cur_state(), refused);
  EXPECT_EQ(late_rx.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
  EXPECT_EQ(monitor_.size(), 0u);
}

TEST_F(MonitorTest, OutcomesAreWrittenOnlyOnceTheCycleIsPublished) {
  // A caller woken by its command's outcome reads the status snapshot next; check() runs before the cycle
  // publishes it, so the outcomes it decides wait for deliver() (or the retire that follows the cycle).
  auto [done_tx, done_rx] = new_state_cell();
  auto [late_tx, late_rx] = new_state_cell();
  monitor_.push(std::move(done_tx), [](Context& c, bool) { return c.st().clock_ms >= 1010; }, kNever);
  monitor_.push(std::move(late_tx), [](Context&, bool) { return false; }, 5);
  FakeClock::set_ms(1010);
  ctx_->st().clock_ms = 1010;
  monitor_.check(*ctx_);
  EXPECT_EQ(monitor_.size(), 0u);
  EXPECT_EQ(done_rx.cur_state(), CmdState::init());
  EXPECT_EQ(late_rx.cur_state(), CmdState::init());
  monitor_.deliver();
  EXPECT_EQ(done_rx.cur_state(), CmdState::success());
  EXPECT_EQ(late_rx.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
  monitor_.retire();  // written once: the retire that follows changes nothing
  EXPECT_EQ(done_rx.cur_state(), CmdState::success());
}

TEST_F(MonitorTest, PauseFreezesDeadlinesButNotTests) {
  auto& st = ctx_->st();
  auto [sleep_tx, sleep_rx] = new_state_cell();
  auto [wait_tx, wait_rx] = new_state_cell();
  // A sleep of 5 s (test on the time, deadline sleep + 1 s) and a command that never completes (deadline 2 s).
  monitor_.push(std::move(sleep_tx), [](Context& c, bool) { return c.st().clock_ms >= 6000; }, 6000);
  monitor_.push(std::move(wait_tx), [](Context&, bool) { return false; }, 2000);
  check_at(1500);
  st.pause_until = std::numeric_limits<std::uint64_t>::max();
  st.paused = true;
  check_at(2000);  // the pause starts
  EXPECT_EQ(monitor_.pause_start(), 2000u);
  check_at(6000);  // the sleep's own test still completes
  EXPECT_EQ(sleep_rx.cur_state(), CmdState::success());
  check_at(9000);  // nothing expires while paused
  EXPECT_EQ(wait_rx.cur_state(), CmdState::init());
  st.pause_until = 0;
  st.paused = false;
  check_at(9500);  // resumed: deadlines move by 7500 ms
  EXPECT_EQ(monitor_.pause_start(), 0u);
  EXPECT_EQ(monitor_.item(0).deadline, 3000u + 7500u);
  check_at(10500);
  EXPECT_EQ(wait_rx.cur_state(), CmdState::init());
  check_at(10501);
  EXPECT_EQ(wait_rx.cur_state(), CmdState::faild(CmdError::Kind::Timeout));
}

// A setting taken while the arm is paused is answered after its settle time, not when the arm resumes.
TEST_F(MonitorTest, ADelayedSuccessSettlesThroughAPause) {
  auto& st = ctx_->st();
  st.pause_until = std::numeric_limits<std::uint64_t>::max();
  st.paused = true;
  check_at(1000);
  auto [tx, rx] = new_state_cell();
  monitor_.push_success(std::move(tx), 10);
  check_at(1010);
  EXPECT_EQ(rx.cur_state(), CmdState::init());
  check_at(1011);
  EXPECT_EQ(rx.cur_state(), CmdState::success());
  EXPECT_EQ(monitor_.size(), 0u);
}

TEST_F(MonitorTest, NewestFirstAndEveryItemOnce) {
  static std::vector<int> order;
  order.clear();
  auto visit = [](int id, bool done) {
    return [id, done](Context&, bool) {
      order.push_back(id);
      return done;
    };
  };
  monitor_.push_silent(visit(1, true), kNever);
  monitor_.push_silent(visit(2, false), kNever);
  monitor_.push_silent(visit(3, true), kNever);
  monitor_.push_silent(visit(4, true), kNever);
  check_at(1001);
  // Backwards; a finished item is replaced by the last one, already visited.
  EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(monitor_.size(), 1u);
}

TEST_F(MonitorTest, SaturatingDeadlinesAndAFullPool) {
  auto [tx, rx] = new_state_cell();
  monitor_.push(std::move(tx), [](Context&, bool) { return false; }, kNever);
  EXPECT_EQ(monitor_.item(0).deadline, kNever);
  for (std::size_t i = 1; i < Monitor::kCapacity; ++i) monitor_.push_silent([](Context&, bool) { return false; }, 10);
  auto [over_tx, over_rx] = new_state_cell();
  EXPECT_FALSE(monitor_.push(std::move(over_tx), [](Context&, bool) { return false; }, 10));
  EXPECT_EQ(over_rx.cur_state(), CmdState::faild(CmdError::Kind::MemoryOverflow));
}

TEST_F(MonitorTest, WaitsKeepRoomForActionsAndLeaveOnceTheirCallersHaveGone) {
  using Rx = decltype(new_state_cell().second);
  const auto never = [](Context&, bool) { return false; };
  std::vector<Rx> waiting;
  for (std::size_t i = 0; i < Monitor::kCapacity - Monitor::kActionReserve; ++i) {
    auto [tx, rx] = new_state_cell();
    ASSERT_TRUE(monitor_.push_wait(std::move(tx), never, kNever));
    waiting.push_back(std::move(rx));
  }
  // One more wait is refused; a command that acts (a stop) still finds room, up to the reserve.
  auto [wait_tx, wait_rx] = new_state_cell();
  EXPECT_FALSE(monitor_.push_wait(std::move(wait_tx), never, kNever));
  EXPECT_EQ(wait_rx.cur_state(), CmdState::faild(CmdError::Kind::MemoryOverflow));
  auto [stop_tx, stop_rx] = new_state_cell();
  EXPECT_TRUE(monitor_.push(std::move(stop_tx), [](Context&, bool) { return true; }, 100));
  check_at(1001);
  EXPECT_EQ(stop_rx.cur_state(), CmdState::success());

  // Callers that leave take their waits with them at the next check; the others keep waiting, untouched.
  waiting.erase(waiting.begin(), waiting.begin() + 100);
  check_at(1002);
  EXPECT_EQ(monitor_.size(), Monitor::kCapacity - Monitor::kActionReserve - 100);
  for (const auto& rx : waiting) EXPECT_EQ(rx.cur_state(), CmdState::init());
  waiting.clear();
  check_at(1003);
  EXPECT_EQ(monitor_.size(), 0u);
}

TEST_F(MonitorTest, ChecksNeitherAllocateNorFreeNorWait) {
  std::vector<::controller::cmd::state::CmdStateReceiver> receivers;
  for (int i = 0; i < 50; ++i) {
    auto [tx, rx] = new_state_cell();
    receivers.push_back(std::move(rx));
    monitor_.push(std::move(tx), [i](Context& c, bool) { return c.st().clock_ms >= 1000u + 10u * i; }, 1000 + i);
  }
  // Waits whose callers have gone leave at the first check, under the same rules.
  for (int i = 0; i < 20; ++i) {
    auto [tx, rx] = new_state_cell();
    monitor_.push_wait(std::move(tx), [](Context&, bool) { return false; }, kNever);
  }
  // Drop half of the receivers: their senders find nobody when they finish.
  receivers.erase(receivers.begin() + 25, receivers.end());
  for (std::uint64_t ms = 1001; ms < 1600; ms += 10) {
    FakeClock::set_ms(ms);
    ctx_->st().clock_ms = ms;
    test_support::NoAllocScope alloc;
    test_support::NoWaitScope wait;
    monitor_.check(*ctx_);
    EXPECT_TRUE(alloc.clean()) << ms;
    EXPECT_EQ(wait.waits(), 0u) << ms;
    monitor_.retire();  // between cycles: here the cells may be freed
  }
  EXPECT_EQ(monitor_.size(), 0u);
  for (auto& r : receivers) EXPECT_EQ(r.cur_state(), CmdState::success());
}

TEST_F(MonitorTest, DroppingTheMonitorIgnoresPendingCommands) {
  auto [tx, rx] = new_state_cell();
  {
    Monitor m(&FakeClock::now);
    m.push(std::move(tx), [](Context&, bool) { return false; }, kNever);
  }
  EXPECT_EQ(rx.cur_state(), CmdState::ignored());
}

}  // namespace
}  // namespace file_monitor_test
