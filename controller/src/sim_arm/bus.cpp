#include "controller/sim_arm/bus.hpp"

#include <fmt/format.h>

#include <utility>

#include "util/log.hpp"

namespace controller::net::simulation {

namespace {
constexpr std::string_view kTarget = "controller::net::simulation";
/// Claw opening change (claw units) that restarts the settle time.
constexpr double kClawStep = 2.0;
constexpr std::uint64_t kSettleFrom = 500;  ///< ms after a change: settled (exclusive)
constexpr std::uint64_t kSettleTo = 800;    ///< ms after a change: too late, the settle time restarts
constexpr std::uint32_t kNoFan = 3;
constexpr std::uint32_t kNoVolume = 4;
}  // namespace

Simulation::Simulation() : Simulation(util::channel::bounded<SimuField>(kPoseQueue)) {}

void Simulation::solve(common::context::Context& ctx) noexcept {
  auto& st = ctx.st();

  // 1. Pose messages, in order; each makes the command follow.
  while (auto m = rx_.try_recv()) {
    util::log::info(kTarget, "set simu joint_pose: [{}]", fmt::join(m->joint_pose, ", "));
    for (std::size_t i = 0; i < m->joint_pose.size() && i < st.joint_actual_pos.size(); ++i) {
      st.joint_actual_pos[i] = m->joint_pose[i];
      ctx.sync_pose();
    }
  }

  // 2. The supply switches at the earliest times the board would be told to.
  if (st.arm_power != st.arm_power_wanted) {
    if (st.arm_power_wanted && st.clock_ms >= st.power_on_at) {
      st.arm_power = true;
      st.arm_power_changed_at = st.clock_ms;
      st.estop_reason = status::EstopReason::None;
      ctx.sync_pose();
      st.arm_initialised = true;
    } else if (!st.arm_power_wanted && st.clock_ms >= st.power_off_at) {
      st.arm_power = false;
      st.arm_power_changed_at = st.clock_ms;
      ctx.disable_arm_power_finish();
    }
  }

  // 3. Drives and brakes obey at once.
  st.joint_enabled.assign_if_differs(st.joint_enable_cmd.span());
  st.joint_brake.assign_if_differs(st.joint_brake_cmd.span());

  // 4. Servo gains reach the joints at once: applied, and the send marks cleared as the real bus does once sent.
  if (std::exchange(st.servo_send, std::nullopt)) st.servo_params.actual = st.servo_params.target;
  if (std::exchange(st.extra_servo_send, std::nullopt)) st.extra_servo_params.actual = st.extra_servo_params.target;
  st.extra_servo_reset.reset();

  // 5. A requested box test is answered at once, on the same terms as the board link asks the real board.
  if (!st.test_value && st.arm_power_wanted && st.power_off_requested_at == 0) st.test_value = kBoxTestAnswer;

  // 6. A zero setting takes this tick.
  if (auto flags = std::exchange(st.set_zero_flags, std::nullopt)) {
    const std::size_t values = st.set_zero_values ? st.set_zero_values->size() : 0;
    for (std::size_t i = 0; i < flags->size() && i < values; ++i) {
      if ((*flags)[i] && i < st.joint_actual_pos.size()) st.joint_actual_pos[i] = (*st.set_zero_values)[i];
    }
    ctx.sync_pose();
    return;
  }

  // 7. The measured state is the commanded one.
  st.joint_actual_pos.assign_if_differs(st.joint_cmd_pos.span());
  st.joint_actual_vel.assign_if_differs(st.joint_cmd_vel.span());
  st.joint_actual_acc.assign_if_differs(st.joint_cmd_acc.span());
  st.joint_actual_torque.assign_if_differs(st.joint_cmd_torque.span());

  // 8.
  ctx.update_tcp();

  // 9. Claw opening: reached at once, settled 500 to 800 ms after a change.
  if (!st.claw_settled) {
    if (st.claw_amplitude != st.claw_amplitude_cmd) {
      st.claw_amplitude = st.claw_amplitude_cmd;
      if (std::abs(st.claw_amplitude_cmd - st.claw_amplitude_ref) > kClawStep) {
        st.claw_changed_at = st.clock_ms;
        st.claw_amplitude_ref = st.claw_amplitude_cmd;
      }
    }
    const std::uint64_t d = st.clock_ms > st.claw_changed_at ? st.clock_ms - st.claw_changed_at : 0;
    if (d > kSettleFrom && d < kSettleTo) {
      st.claw_settled = true;
    } else if (d > kSettleTo) {
      st.claw_changed_at = st.clock_ms;
    }
  }

  // 10.
  if (st.claw_force_sent != st.claw_force_cmd) st.claw_force_sent = st.claw_force_cmd;

  // 11. LED, fan and voice requests, as if the LED board had taken them.
  if (st.pending_led) {
    st.current_led = *st.pending_led;
    st.pending_led.reset();
  }
  if (st.pending_fan != kNoFan) {
    st.current_fan = st.pending_fan;
    st.pending_fan = kNoFan;
  }
  if (st.pending_volume != kNoVolume) {
    st.current_voice = st.pending_voice;
    st.current_volume = st.pending_volume;
    st.pending_volume = kNoVolume;
  }
}

}  // namespace controller::net::simulation
