// The simulated arm: its emulation step, a whole session through the controller's queue, watcher and events,
// and the two threads that run it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "controller/sim_arm/arm.hpp"
#include "rig.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/no_wait.hpp"

namespace file_simulation_test {
namespace {

using namespace controller_test;
using ::controller::event::Event;
using ::controller::net::simulation::SimuField;
using ::controller::status::EstopReason;
using ::controller::status::JointList;
using ::controller::status::RobotState;
namespace ev = ::controller::event::ev;
namespace sc = ::controller::cmd::system;
namespace mo = ::controller::cmd::motor::mo;
using namespace std::chrono_literals;

/// Every event `rig`'s controller published so far (the broadcast forwards them from its own thread).
std::vector<Event> drain_events(Rig& rig, ::controller::event::EventReceiver& rx) {
  // The call reads rx as it goes, so a second call on the same receiver returns only what was sent
  // after the first one.
  return events_so_far(rig.ctl->eventer(), rx);
}

// Order and repeats are kept: a session that moves once gives Idle, Moving, Idle, so a check on
// the result sees the path taken and not just the set of states.
std::vector<RobotState> state_changes(const std::vector<Event>& events) {
  std::vector<RobotState> out;
  for (const auto& e : events) {
    if (const auto* c = std::get_if<ev::RobotStateChange>(&e)) out.push_back(c->state);
  }
  return out;
}

// Each step waits for its command's final state before the next one is sent, because enabling
// needs the power and moving needs the enabled joints. The order of the sends therefore fixes the
// order of state changes checked at the end.
TEST(SimulatedArm, PowerOnEnableMoveArriveAndPowerOff) {
  Rig rig;
  // The event receiver and the watcher are taken before the first cycle, since the expected list
  // of changes starts with the one to RobotOff.
  auto events = rig.ctl->eventer().get_receiver();
  auto watcher = rig.ctl->get_status_watcher();
  // Runs cycles until the command has ended, at most 3000 of them, which is 30 s of process time
  // at 10 ms each. The state is returned even when that limit is hit, so the caller's comparison
  // shows where the command stayed.
  const auto final_of = [&](CmdStateReceiver& rx) {
    EXPECT_TRUE(rig.cycle_until([&] { return rx.cur_state().is_final(); }));
    return rx.cur_state();
  };

  rig.cycle();
  auto power = rig.send(::controller::cmd::SystemCmd{sc::ArmPower{}});
  EXPECT_EQ(final_of(power), CmdState::success());
  EXPECT_TRUE(rig.st().arm_initialised);

  auto enable = rig.send(::controller::cmd::motor::MotorCmd{mo::Enable{true}});
  EXPECT_EQ(final_of(enable), CmdState::success());
  EXPECT_FALSE(rig.st().arm_stopped);

  const std::vector<double> target{0.2, -0.3, 0.4, 0.1, 0.5, -0.2};
  auto move = Rig::move_j(target, 1.5);
  auto moving = rig.send(std::move(move.cmd));
  // Executes the move now, between cycles, because the motion id is answered during execution and
  // the try_recv below does not wait for it.
  rig.drain();
  const auto id = move.id.try_recv();
  ASSERT_TRUE(id.has_value());
  // A single cycle starts the motion. The moving flag has to be checked here, since final_of runs
  // on until the motion is over.
  rig.cycle();
  EXPECT_TRUE(rig.st().moving);
  EXPECT_EQ(final_of(moving), CmdState::success());
  for (std::size_t i = 0; i < target.size(); ++i) EXPECT_NEAR(rig.joints()[i], target[i], 1e-6) << i;
  // The id answered when the move was executed is the one reported as done on arrival, which ties
  // the status to this command and not to some other motion.
  EXPECT_EQ(rig.st().motion_done_id, *id);

  auto off = rig.send(::controller::cmd::SystemCmd{sc::PowerOff{}});
  EXPECT_EQ(final_of(off), CmdState::success());
  rig.cycles(2);

  // The test's cycles outrun the forwarding thread, whose queue then drops the newest records: one more cycle
  // at a time, each given a moment, until the forwarder has caught up and the latest snapshot is published.
  std::shared_ptr<const ::controller::status::Status> last;
  // The limit is in real time because the forwarding thread runs in real time, while the rig's
  // process clock advances only when a cycle is run.
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  // Every cycle moves clock_ms on by 10, so an equal clock_ms identifies the snapshot of the last
  // cycle and not an older one still in the queue.
  while (!(last && last->clock_ms == rig.st().clock_ms) && std::chrono::steady_clock::now() < deadline) {
    rig.cycle();
    // Takes whatever has been forwarded until nothing arrives for 200 ms. The break skips that
    // last wait once the snapshot of the latest cycle is in hand.
    while (auto s = watcher.wait_status_for(200)) {
      last = s;
      if (last->clock_ms == rig.st().clock_ms) break;
    }
  }
  // No snapshot at all within the minute leaves the pointer null, and the checks below dereference
  // it.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->robot_state, RobotState::RobotOff);
  EXPECT_FALSE(last->arm_power);
  // Switching the power off leaves the measured joints where the move ended.
  for (std::size_t i = 0; i < target.size(); ++i) EXPECT_NEAR(last->joint_actual_pos[i], target[i], 1e-6) << i;

  const auto all = drain_events(rig, events);
  // The cycles added while waiting for the snapshot ran with the robot off, so the single RobotOff
  // at the end also shows that staying in a state publishes no further change.
  EXPECT_EQ(state_changes(all), (std::vector<RobotState>{RobotState::RobotOff, RobotState::RobotOn, RobotState::Starting,
                                                         RobotState::Idle, RobotState::Moving, RobotState::Idle,
                                                         RobotState::RobotOff}));
  // Only stops not marked is_sys are counted, and the whole session from power on to power off
  // gives exactly one. None of it may appear as an emergency stop.
  const auto stops = std::count_if(all.begin(), all.end(), [](const Event& e) {
    const auto* s = std::get_if<ev::Stop>(&e);
    return s && !s->is_sys;
  });
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Event& e) { return std::holds_alternative<ev::Estop>(e); }),
            0);
}

TEST(SimulatedArm, PoseMessagesSetTheExistingJointsInOrder) {
  Rig rig;
  auto ch = rig.sim.get_ch();
  // A copy, because the cycle below overwrites the measured joints in place.
  const JointList before = rig.st().joint_actual_pos;
  // A message sets joints from the first one on and leaves the rest alone. Both are taken in the
  // same cycle: {0.1, 0.2} and then {0.3} give 0.3 and 0.2, and the third joint keeps its value.
  ASSERT_TRUE(ch.try_send(SimuField{JointList{0.1, 0.2}}));
  ASSERT_TRUE(ch.try_send(SimuField{JointList{0.3}}));
  rig.cycle();
  EXPECT_EQ(rig.st().joint_actual_pos[0], 0.3);  // the second message wins where they overlap
  EXPECT_EQ(rig.st().joint_actual_pos[1], 0.2);
  EXPECT_EQ(rig.st().joint_actual_pos[2], before[2]);
  EXPECT_EQ(rig.st().joint_cmd_pos, rig.st().joint_actual_pos);  // the command follows

  // Eight values for six joints: the surplus 7 and 8 are dropped and the list keeps its size, so
  // the last joint reads 6.
  ASSERT_TRUE(ch.try_send(SimuField{JointList{1, 2, 3, 4, 5, 6, 7, 8}}));
  rig.cycle();
  EXPECT_EQ(rig.st().joint_actual_pos.size(), 6u);
  EXPECT_EQ(rig.st().joint_actual_pos[5], 6.0);
}

TEST(SimulatedArm, PowerSwitchesAtTheEarliestTime) {
  Rig rig;
  auto& st = rig.st();
  // Sets the status clock and solves the simulated arm without the controller's tick, so the
  // wanted power and the switching times stay as the test wrote them.
  const auto solve_at = [&](std::uint64_t ms) {
    st.clock_ms = ms;
    rig.sim.solve(rig.ctx());
  };
  st.estop_reason = EstopReason::Manual;
  st.power_on_at = 2000;
  st.arm_power_wanted = true;
  // The switching time is inclusive: nothing happens at 1999, and at 2000 the power comes on, the
  // manual emergency stop is cleared and the arm counts as initialised.
  solve_at(1999);
  EXPECT_FALSE(st.arm_power);
  EXPECT_EQ(st.estop_reason, EstopReason::Manual);
  solve_at(2000);
  EXPECT_TRUE(st.arm_power);
  EXPECT_EQ(st.arm_power_changed_at, 2000u);
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  EXPECT_TRUE(st.arm_initialised);

  st.joint_enable_cmd.assign(6, true);
  st.joint_brake_cmd.assign(6, false);
  // With the power on, the enable and brake commands reach the reported joint states in the next
  // solve.
  solve_at(2010);
  EXPECT_EQ(st.joint_enabled, st.joint_enable_cmd);
  EXPECT_EQ(st.joint_brake, st.joint_brake_cmd);
  st.power_off_at = 3000;
  st.arm_power_wanted = false;
  // Power is no longer wanted, but it stays on until power_off_at: still on at 2990, off at 3000.
  solve_at(2990);
  EXPECT_TRUE(st.arm_power);
  solve_at(3000);
  EXPECT_FALSE(st.arm_power);
  EXPECT_EQ(st.arm_power_changed_at, 3000u);
  EXPECT_FALSE(st.arm_initialised);
  // Losing the power disables all joints and sets their brakes, although the test has left its
  // commands at enabled and released.
  EXPECT_EQ(st.joint_enabled, ::controller::status::JointFlags(6, false));
  EXPECT_EQ(st.joint_brake, ::controller::status::JointFlags(6, true));
}

TEST(SimulatedArm, AZeroSettingTakesItsTickAlone) {
  Rig rig;
  auto& st = rig.st();
  rig.cycle();
  st.joint_cmd_pos[0] = 0.7;  // as if commanded: normally copied to the measured state
  // A joint is set only when it has both a flag and a value. Three values meet four flags here:
  // joints 0 and 2 take 1.0 and 3.0, joint 1 lacks the flag and joint 3 lacks a value.
  st.set_zero_values = JointList{1.0, 2.0, 3.0};
  st.set_zero_flags = ::controller::status::JointFlags{true, false, true, true};
  rig.sim.solve(rig.ctx());
  EXPECT_FALSE(st.set_zero_flags.has_value());
  EXPECT_EQ(st.joint_actual_pos[0], 1.0);
  EXPECT_EQ(st.joint_actual_pos[1], 0.0);  // not flagged
  EXPECT_EQ(st.joint_actual_pos[2], 3.0);
  EXPECT_EQ(st.joint_actual_pos[3], 0.0);  // flagged, but no value
  EXPECT_EQ(st.joint_cmd_pos[0], 1.0);     // synchronised, not copied
  st.joint_cmd_pos[0] = 0.5;
  rig.sim.solve(rig.ctx());
  EXPECT_EQ(st.joint_actual_pos[0], 0.5);  // the next tick copies again
}

TEST(SimulatedArm, ClawSettlesBetween500And800MsAfterAChange) {
  Rig rig;
  auto& st = rig.st();
  const auto solve_at = [&](std::uint64_t ms) {
    st.clock_ms = ms;
    rig.sim.solve(rig.ctx());
  };
  st.claw_amplitude_cmd = 50.0;
  solve_at(2000);
  EXPECT_EQ(st.claw_amplitude, 50.0);
  EXPECT_EQ(st.claw_changed_at, 2000u);
  // The lower bound is exclusive: 500 ms after the change at 2000 the claw is not settled yet, 510
  // ms after it is.
  solve_at(2500);
  EXPECT_FALSE(st.claw_settled);
  solve_at(2510);
  EXPECT_TRUE(st.claw_settled);
  st.claw_amplitude_cmd = 10.0;  // not applied while settled
  solve_at(2520);
  EXPECT_EQ(st.claw_amplitude, 50.0);

  // No tick inside the window: the settle time restarts.
  st.claw_settled = false;
  // The 10.0 ignored while settled is still commanded, and 1000 ms have passed since the last
  // change, so the time stamp moves to 3000.
  solve_at(3000);
  EXPECT_EQ(st.claw_changed_at, 3000u);
  // 801 ms after 3000 is just past the window, so the stamp moves again, to 3801. The solve at
  // 4400 then falls 599 ms after it and settles the claw.
  solve_at(3801);
  EXPECT_FALSE(st.claw_settled);
  EXPECT_EQ(st.claw_changed_at, 3801u);
  solve_at(4400);
  EXPECT_TRUE(st.claw_settled);

  // A small change is applied without restarting the settle time.
  st.claw_settled = false;
  // This is 1.5 away from the 10.0 commanded before. The amplitude follows, but the stamp stays at
  // 3801.
  st.claw_amplitude_cmd = 11.5;
  solve_at(4410);
  EXPECT_EQ(st.claw_amplitude, 11.5);
  EXPECT_EQ(st.claw_changed_at, 3801u);
}

TEST(SimulatedArm, DeviceRequestsAreTakenAtOnce) {
  Rig rig;
  auto& st = rig.st();
  ::controller::status::LedData led;
  led.mode = 3;
  st.pending_led = led;
  st.pending_fan = 2;
  st.pending_voice = 5;
  st.pending_volume = 1;
  st.claw_force_cmd = 40.0;
  // One solve moves each request to its current value. The optional LED request is emptied, while
  // pending_fan and pending_volume read 3 and 4 afterwards.
  rig.sim.solve(rig.ctx());
  EXPECT_FALSE(st.pending_led.has_value());
  EXPECT_EQ(st.current_led.mode, 3u);
  EXPECT_EQ(st.current_fan, 2u);
  EXPECT_EQ(st.pending_fan, 3u);
  EXPECT_EQ(st.current_voice, 5u);
  EXPECT_EQ(st.current_volume, 1u);
  EXPECT_EQ(st.pending_volume, 4u);
  EXPECT_EQ(st.claw_force_sent, 40.0);
}

// The commands that wait for the board's answer end as on the real arm, within a few cycles, with the values
// the board would have applied or reported.
TEST(SimulatedArm, ServoParametersAndTheBoxTestAreAnswered) {
  Rig rig;
  rig.cycle();
  // The limit is tight on purpose of the check: the state is looked at before each cycle and once
  // after the last, so 3 allows three cycles for the answer.
  const auto final_within = [&](CmdStateReceiver& rx, int cycles) {
    EXPECT_TRUE(rig.cycle_until([&] { return rx.cur_state().is_final(); }, cycles));
    return rx.cur_state();
  };
  namespace cs = ::controller::status;
  using ::controller::cmd::motor::MotorCmd;

  std::vector<cs::ServoParam> gains;
  // The first gain differs per joint, from 1.0 to 6.0, so the comparison of the last entry fails
  // if another joint's gains end up there.
  for (int i = 0; i < 6; ++i) gains.push_back({1.0 + i, 2.0, 3.0, 4.0});
  auto servo = rig.send(MotorCmd{mo::SetServo{gains}});
  EXPECT_EQ(final_within(servo, 3), CmdState::success());
  EXPECT_FALSE(rig.st().servo_send);
  ASSERT_EQ(rig.st().servo_params.actual.size(), 6u);
  EXPECT_EQ(rig.st().servo_params.actual[5], gains[5]);

  cs::ExtraServoParam extra;
  extra.acc_position_kp = 7;
  auto extra_set = rig.send(MotorCmd{mo::SetExtraServoParams{std::vector<cs::ExtraServoParam>(6, extra),
                                                              std::vector<bool>(6, true)}});
  EXPECT_EQ(final_within(extra_set, 3), CmdState::success());
  ASSERT_EQ(rig.st().extra_servo_params.actual.size(), 6u);
  EXPECT_EQ(rig.st().extra_servo_params.actual[0], extra);
  auto extra_reset = rig.send(MotorCmd{mo::ResetExtraServoParams{std::vector<bool>(6, true)}});
  EXPECT_EQ(final_within(extra_reset, 3), CmdState::success());

  // The box test powers the arm, gets the board's answer and keeps the arm power wanted.
  ASSERT_EQ(rig.st().test_value, std::optional<std::uint32_t>(0xFFFFFFFFu));
  auto box = rig.send(::controller::cmd::TestCmd{::controller::cmd::test::Box{}});
  EXPECT_EQ(final_within(box, 3), CmdState::success());
  EXPECT_EQ(rig.st().test_value, std::optional<std::uint32_t>(::controller::net::simulation::kBoxTestAnswer));
  EXPECT_TRUE(rig.st().arm_power_wanted);
  // The command only asks for the power. The simulated arm switches it when it is solved, hence
  // one more cycle before the check.
  rig.cycle();
  EXPECT_TRUE(rig.st().arm_power);
}

TEST(SimulatedArm, SolvingNeitherAllocatesNorWaits) {
  Rig rig;
  auto ch = rig.sim.get_ch();
  rig.make_arm_ready();
  rig.cycle();
  ASSERT_TRUE(ch.try_send(SimuField{JointList{0.1, 0.2, 0.3}}));
  rig.st().set_zero_flags = ::controller::status::JointFlags{true};
  rig.st().set_zero_values = JointList{0.5};
  // The guards start after the message and the zero setting are in place, since building their
  // lists may allocate. Two solves are measured because a zero setting takes its tick alone and
  // the second one covers the ordinary copying.
  test_support::NoAllocScope alloc;
  test_support::NoWaitScope wait;
  rig.sim.solve(rig.ctx());
  rig.sim.solve(rig.ctx());
  EXPECT_TRUE(alloc.clean()) << alloc.allocations() << " " << alloc.frees();
  EXPECT_EQ(wait.waits(), 0u);
}

// "simu" and "executor-simu" for real: the first tick after the delay, then a 10 ms rhythm; commands from this
// thread go through the queue. Without root the realtime priorities are skipped (priority 0): the threads run
// with the default scheduling.
TEST(SimulationThreads, RunTheArmOnRealThreads) {
  test_support::TempRoot root;
  auto ctl = ::controller::controller::Controller::create(arm_config(), /*simu=*/true).value();
  // The channel and the watcher have to be taken before the controller is moved into
  // start_simulation.
  auto channel = ctl->cmd_channel;
  auto watcher = ctl->get_status_watcher();
  std::atomic<bool> exiting{false};
  ::controller::SimuOptions options;
  if (::geteuid() != 0) {
    options.executor_priority = 0;
    options.simu_priority = 0;
  }
  // The threads keep using this flag through the pointer, so it must outlive them. Both are joined
  // before the test returns.
  options.exiting = &exiting;
  auto threads = ::controller::start_simulation(std::move(ctl), options);

  const auto run = [&](::controller::cmd::cmd::Cmd c) {
    Command cmd(std::move(c));
    auto rx = cmd.get_state_receiver();
    channel.send(std::move(cmd));
    return rx.recv_final();
  };
  EXPECT_EQ(run(::controller::cmd::SystemCmd{sc::ArmPower{}}), CmdState::success());
  EXPECT_EQ(run(::controller::cmd::motor::MotorCmd{mo::Enable{true}}), CmdState::success());
  const std::vector<double> target{0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
  // The temporary holding the command also holds the receiver of the motion id. It lives to the
  // end of the full expression, so that receiver still exists while run waits.
  EXPECT_EQ(run(Rig::move_j(target, 2.0).cmd), CmdState::success());
  ASSERT_TRUE(threads.ch.try_send(SimuField{JointList{0.3}}));
  const auto moved = watcher.wait_status_for(60000);
  ASSERT_TRUE(moved);
  std::shared_ptr<const ::controller::status::Status> s;
  // Snapshots published before the pose message was taken can still arrive, so up to 100 are read
  // until one shows 0.3. The value is stored and not computed, which makes the exact comparison
  // sound.
  for (int i = 0; i < 100 && !(s && s->joint_actual_pos[0] == 0.3); ++i) s = watcher.wait_status_for(60000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->joint_actual_pos[0], 0.3);
  EXPECT_NEAR(s->joint_actual_pos[1], 0.1, 1e-6);
  EXPECT_EQ(s->robot_state, RobotState::Idle);

  // Has to be set before the joins, which wait for the threads to end.
  exiting = true;
  threads.simu.join();
  threads.executor.join();
}

}  // namespace
}  // namespace file_simulation_test
