#pragma once
// A controller on the simulated arm, driven by test ticks: the process clock is the test's, every cycle runs the
// work that follows the previous one, solves the simulated arm and runs the controller's cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "controller/controller.hpp"
#include "controller/event/event.hpp"
#include "controller/sim_arm/bus.hpp"
#include "fixture.hpp"
#include "guards.hpp"
#include "test_support/temp_root.hpp"

namespace controller_test {

using ::controller::cmd::command::Command;
using ::controller::cmd::state::CmdError;
using ::controller::cmd::state::CmdState;
using ::controller::cmd::state::CmdStateReceiver;
namespace mc = ::controller::cmd::motion::mc;
namespace mk = ::controller::cmd::motion::move_kind;

/// Every event `rx` has been sent so far, for a controller run on the test's thread: an empty event sent now as
/// a marker comes through the forwarding thread after all of them, however late that thread runs. A failure
/// when the marker is not through within a minute.
inline std::vector<::controller::event::Event> events_so_far(::controller::event::Eventer eventer,
                                                             ::controller::event::EventReceiver& rx) {
  namespace event = ::controller::event;
  const auto dropped = eventer.dropped();
  eventer.send(event::Event{event::ev::Empty{}});
  EXPECT_EQ(eventer.dropped(), dropped) << "the queue was full: the marker was dropped";
  std::vector<event::Event> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = rx.recv_for(1000);
    if (!e) {
      if (e.error().kind == event::RecvError::Kind::Empty) continue;
      ADD_FAILURE() << "events lost or the broadcast closed: " << static_cast<int>(e.error().kind) << " "
                    << e.error().lost;
      return out;
    }
    if (std::holds_alternative<event::ev::Empty>(**e)) return out;
    out.push_back(**e);
  }
  ADD_FAILURE() << "the marker event did not come through in a minute";
  return out;
}

class Rig {
 public:
  /// A controller of the x6p1 arm at process time 1000 ms, connected through the simulated bus.
  Rig() {
    FakeClock::set_ms(1000);
    ctl = ::controller::controller::Controller::create(arm_config(), /*simu=*/true, &FakeClock::now).value();
    ctl->ctx().st().connected = true;
    ctl->executors().motion.judging.set_clock(&FakeJudgeClock::now);
    status.emplace(ctl->get_status_watcher());
  }

  ::controller::common::context::Context& ctx() { return ctl->ctx(); }
  ::controller::status::Status& st() { return ctl->ctx().st(); }
  ::controller::executor::motion::MotionExecutor& motion() { return ctl->executors().motion; }

  /// Queues `c` and returns its receiver.
  CmdStateReceiver send(::controller::cmd::cmd::Cmd c) {
    Command cmd(std::move(c));
    auto rx = cmd.get_state_receiver();
    ctl->cmd_channel.send(std::move(cmd));
    return rx;
  }
  /// Queues and executes `c` (between cycles).
  CmdStateReceiver exec(::controller::cmd::cmd::Cmd c) {
    auto rx = send(std::move(c));
    drain();
    return rx;
  }
  /// Executes every queued command.
  void drain() {
    while (ctl->try_wait() == std::optional<bool>(false)) {
    }
  }
  /// One cycle `step_ms` after the last: the work after the previous cycle, queued commands, the simulated
  /// arm (unless `solve` is false) and the cycle.
  void cycle(bool solve = true) {
    now_ms += step_ms;
    FakeClock::set_ms(now_ms);
    drain();
    if (solve) sim.solve(ctx());
    keep_status_pace(*status);
    ctl->tick();
  }
  void cycles(int n, bool solve = true) {
    for (int i = 0; i < n; ++i) cycle(solve);
  }
  /// What one cycle's tick touched that a realtime cycle must not.
  struct Touched {
    std::size_t allocations = 0, frees = 0, waits = 0;
    std::size_t total() const { return allocations + frees + waits; }
  };
  /// One cycle as `cycle` runs it, its tick under the realtime guards (the work before it is not measured).
  Touched guarded_cycle() {
    now_ms += step_ms;
    FakeClock::set_ms(now_ms);
    drain();
    sim.solve(ctx());
    keep_status_pace(*status);
    test_support::NoAllocScope alloc;
    test_support::NoWaitScope wait;
    ctl->tick();
    return {alloc.allocations(), alloc.frees(), wait.waits()};
  }
  /// Cycles until `done` holds (at most `max` cycles); false when it never did.
  template <class F>
  bool cycle_until(F done, int max = 3000) {
    for (int i = 0; i < max; ++i) {
      if (done()) return true;
      cycle();
    }
    return done();
  }

  /// Arm power on, initialised, joints enabled and released, without the commands (settings as the simulated
  /// bus leaves them).
  void make_arm_ready() {
    auto& s = st();
    s.arm_power_wanted = true;
    cycle();  // the simulated supply switches on
    s.joint_enable_cmd.assign(s.joint_enable_cmd.size(), true);
    s.joint_brake_cmd.assign(s.joint_brake_cmd.size(), false);
    cycle();
  }

  /// A JOINT pose.
  static ::controller::cmd::pose::Pose joint_pose(const std::vector<double>& q) {
    ::controller::cmd::pose::Pose p;
    p.kind = ::controller::cmd::pose::pose_kind::JOINT;
    p.joint = ::controller::cmd::pose::JointPose{q};
    return p;
  }
  /// A motion command with the receiver of its motion id.
  struct Moving {
    ::controller::cmd::cmd::Cmd cmd;
    ::controller::cmd::reply::OneshotReceiver<std::uint32_t> id;
  };
  /// A MoveJ to `q` at `vel` rad/s.
  static Moving move_j(const std::vector<double>& q, double vel = 1.0) {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    const ::controller::cmd::motion::MoveParam param{vel, 2.0, 0, 0};
    return {::controller::cmd::motion::MotionCmd{mc::Move{mk::MoveJ{joint_pose(q)}, param, std::move(tx)}},
            std::move(rx)};
  }

  /// The measured joints.
  std::vector<double> joints() { return {st().joint_actual_pos.begin(), st().joint_actual_pos.end()}; }

  test_support::TempRoot root;
  std::unique_ptr<::controller::controller::Controller> ctl;
  std::optional<::controller::status::StatusWatcher> status;  // ctl's
  ::controller::net::simulation::Simulation sim;
  std::uint64_t now_ms = 1000;
  std::uint64_t step_ms = 10;
};

}  // namespace controller_test
