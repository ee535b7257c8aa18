// The controller object: construction, waiting, dispatch, the cycle, and a run on real threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "controller/controller.hpp"
#include "fixture.hpp"
#include "guards.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/no_wait.hpp"
#include "test_support/temp_root.hpp"
#include "util/clock.hpp"
#include "util/rt_thread.hpp"

namespace file_controller_test {
namespace {

using namespace ::controller;
using cmd::command::Command;
using cmd::state::CmdError;
using cmd::state::CmdState;
using Controller = ::controller::controller::Controller;
using controller_test::FakeClock;
using namespace std::chrono_literals;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::set_ms(1000);
    ctl_ = Controller::create(controller_test::arm_config(), /*simu=*/true, &FakeClock::now).value();
  }
  /// Queues `c` and returns its receiver.
  cmd::state::CmdStateReceiver send(cmd::cmd::Cmd c) {
    Command cmd(std::move(c));
    auto rx = cmd.get_state_receiver();
    ctl_->cmd_channel.send(std::move(cmd));
    return rx;
  }
  /// Executes every queued command.
  void drain() {
    while (ctl_->try_wait() == std::optional<bool>(false)) {
    }
  }
  /// One cycle at `ms` (after the work that follows the previous one).
  void cycle_at(std::uint64_t ms) {
    FakeClock::set_ms(ms);
    (void)ctl_->try_wait();
    controller_test::keep_status_pace(ctl_->get_status_watcher());
    ctl_->tick();
  }

  test_support::TempRoot root_;
  std::unique_ptr<Controller> ctl_;
  std::uint64_t stamp_ = 0;
};

TEST(ControllerCreate, RefusesConfigurationsBeyondTheStatusLimits) {
  test_support::TempRoot root;
  auto joints = controller_test::arm_config();
  joints.cfg.joint_num = 9;
  auto r = Controller::create(joints, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("joint_num 9"), std::string::npos);
  auto io = controller_test::arm_config();
  io.cfg.flange_di_num = 65;
  r = Controller::create(io, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("flange_di_num 65"), std::string::npos);
}

TEST_F(ControllerTest, ATickDueRunsBeforeAQueuedCommand) {
  auto rx = send(cmd::SystemCmd{cmd::system::PauseMove{}});
  auto tick = ctl_->get_tick_ch();
  (void)tick.tick(++stamp_);
  EXPECT_EQ(ctl_->try_wait(), std::optional<bool>(true));
  EXPECT_EQ(rx.cur_state(), CmdState::init());  // still queued
  ctl_->tick();
  EXPECT_EQ(ctl_->try_wait(), std::optional<bool>(false));
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  EXPECT_EQ(ctl_->try_wait(), std::nullopt);
  // The blocking wait: a command queued from another thread wakes it.
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    send(cmd::SystemCmd{cmd::system::ResumeMove{}});
  });
  EXPECT_FALSE(ctl_->wait());
  later.join();
  std::thread ticker([&] {
    std::this_thread::sleep_for(30ms);
    (void)tick.tick(++stamp_);
  });
  EXPECT_TRUE(ctl_->wait());
  ticker.join();
}

TEST_F(ControllerTest, FirstSnapshotAndRobotStateAnnouncedInTheNextCycle) {
  auto watcher = ctl_->get_status_watcher();
  EXPECT_EQ(watcher.get_status()->robot_state, status::RobotState::Disconnected);
  auto events = ctl_->eventer().get_receiver();
  ctl_->ctx().st().connected = true;  // the simulated bus is up
  cycle_at(1010);
  auto s = watcher.wait_status_for(60000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->robot_state, status::RobotState::RobotOff);
  EXPECT_EQ(s->clock_ms, 1010u);
  EXPECT_EQ(events.recv_for(100).error().kind, event::RecvError::Kind::Empty);  // not yet announced
  cycle_at(1020);
  auto e = events.recv_for(60000);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<event::ev::RobotStateChange>(**e).state, status::RobotState::RobotOff);
}

TEST_F(ControllerTest, PauseTwiceThenResume) {
  auto& st = ctl_->ctx().st();
  st.vel_scale = 0.7;
  auto p1 = send(cmd::SystemCmd{cmd::system::PauseMove{}});
  auto p2 = send(cmd::SystemCmd{cmd::system::PauseMove{}});
  drain();
  cycle_at(1010);  // the cycle holds the generator: paused
  EXPECT_TRUE(st.paused);
  cycle_at(1020);  // the monitor sees the pause
  EXPECT_EQ(p1.cur_state(), CmdState::success());
  EXPECT_EQ(p2.cur_state(), CmdState::success());
  auto r = send(cmd::SystemCmd{cmd::system::ResumeMove{}});
  drain();
  EXPECT_EQ(st.pause_until, 0u);
  cycle_at(1030);
  EXPECT_FALSE(st.paused);
  EXPECT_EQ(r.cur_state(), CmdState::success());
  EXPECT_EQ(st.vel_scale, 0.7);
}

TEST_F(ControllerTest, FamiliesOfLaterFeaturesAreRefused) {
  const std::function<cmd::cmd::Cmd()> refused[] = {
      [] { return cmd::OtaCmd{cmd::ota::SwitchPartition{8, 1}}; },
  };
  for (const auto& make : refused) {
    auto c = make();
    const std::string text = cmd::cmd::text(c);
    auto rx = send(std::move(c));
    drain();
    EXPECT_EQ(rx.cur_state(), CmdState::faild(CmdError::Kind::NotSupport)) << text;
  }
}

TEST_F(ControllerTest, SetForceAndSleep) {
  auto force = send(cmd::ForceCmd{cmd::force::SetForce{vqz_wrench{{1, 2, 3}, {4, 5, 6}}}});
  auto sleep = send(cmd::CommonCmd{cmd::common::Sleep{std::chrono::milliseconds(50)}});
  drain();
  EXPECT_EQ(ctl_->ctx().st().tcp_force.torque.z, 6.0);
  cycle_at(1010);
  EXPECT_EQ(force.cur_state(), CmdState::running());
  cycle_at(1011);
  EXPECT_EQ(force.cur_state(), CmdState::success());
  cycle_at(1049);
  EXPECT_EQ(sleep.cur_state(), CmdState::running());
  cycle_at(1050);
  EXPECT_EQ(sleep.cur_state(), CmdState::success());
}

TEST_F(ControllerTest, CyclesNeitherAllocateNorFreeNorWait) {
  test_support::LogCapture log(root_.path() / "log.txt");  // the cycle's log lines are formatted too
  auto& st = ctl_->ctx().st();
  st.connected = true;
  // Pending commands that finish during the measured cycles, and a state change to announce.
  auto sleep = send(cmd::CommonCmd{cmd::common::Sleep{std::chrono::milliseconds(200)}});
  auto pause = send(cmd::SystemCmd{cmd::system::PauseMove{}});
  drain();
  for (std::uint64_t ms = 1010; ms < 1050; ms += 10) cycle_at(ms);  // warm-up
  st.arm_power = true;
  std::size_t dirty = 0;
  for (std::uint64_t ms = 1050; ms < 2000; ms += 10) {
    FakeClock::set_ms(ms);
    if (ms == 1500) st.pause_until = 0;  // resume
    (void)ctl_->try_wait();               // between cycles: retired senders are dropped here
    controller_test::keep_status_pace(ctl_->get_status_watcher());
    test_support::NoAllocScope alloc;
    test_support::NoWaitScope wait;
    ctl_->tick();
    if (!alloc.clean() || wait.waits() != 0) ++dirty;
  }
  EXPECT_EQ(dirty, 0u);
  EXPECT_EQ(sleep.cur_state(), CmdState::success());
  EXPECT_EQ(pause.cur_state(), CmdState::success());
  EXPECT_FALSE(st.paused);
}

TEST_F(ControllerTest, DroppingTheControllerIgnoresPendingCommands) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  auto rx = send(cmd::SystemCmd{cmd::system::ArmPower{}});
  drain();
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  ctl_.reset();
  EXPECT_EQ(rx.cur_state(), CmdState::ignored());
  EXPECT_TRUE(log.wait_for("WARN controller::controller - Controller is destroyed"));
}

// The controller on its own thread, woken every 10 ms by a pacing thread, commands sent from a third thread.
// Without root the realtime priority is skipped (the threads still run).
TEST(ControllerThreads, RunsOnRealThreads) {
  test_support::TempRoot root;
  auto ctl = Controller::create(controller_test::arm_config(), /*simu=*/true).value();
  ctl->ctx().st().connected = true;
  const std::uint8_t priority = ::geteuid() == 0 ? 89 : 0;
  std::atomic<bool> stop{false};
  auto tick = ctl->get_tick_ch();
  std::thread pacer([&] {
    auto rt = rt_thread::RtThread::create(priority);
    ASSERT_TRUE(rt);
    (void)rt->start(10ms);
    while (!stop) {
      (void)rt->wait_period();
      (void)tick.tick(time_clock::clock());
    }
    (void)tick.tick(time_clock::clock());
  });
  std::thread runner([&] {
    while (!stop) {
      if (ctl->wait()) ctl->tick();
    }
  });
  auto watcher = ctl->get_status_watcher();
  Command sleep(cmd::CommonCmd{cmd::common::Sleep{std::chrono::milliseconds(100)}});
  auto sleep_rx = sleep.get_state_receiver();
  auto channel = ctl->cmd_channel;
  channel.send(std::move(sleep));
  EXPECT_EQ(sleep_rx.recv_final(), CmdState::success());
  // A minute without a status means none comes.
  auto a = watcher.wait_status_for(60000);
  auto b = watcher.wait_status_for(60000);
  // A late pacer catches up with cycles in the same millisecond: the clock advances over the next few.
  for (int i = 0; i < 10 && a && b && b->clock_ms == a->clock_ms; ++i) b = watcher.wait_status_for(60000);
  // The threads end before any check may return.
  stop = true;
  pacer.join();
  runner.join();
  ASSERT_TRUE(a && b);
  EXPECT_GT(b->clock_ms, a->clock_ms);
  EXPECT_EQ(b->robot_state, status::RobotState::RobotOff);
}

}  // namespace
}  // namespace file_controller_test
