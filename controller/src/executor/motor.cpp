// The motor executor: joint enable and disable, zero finding and setting, servo parameters, and the joint start
// and stop sequences of every cycle.
#include "controller/executor/motor.hpp"

#include <algorithm>
#include <cmath>

#include "controller/common/kinematics.hpp"
#include "controller/executor/motion_ops.hpp"
#include "util/log.hpp"

namespace controller::executor::motor {

using cmd::command::Command;
using cmd::state::CmdError;
using cmd::state::CmdState;
using common::context::Context;
using common::monitor::Monitor;
using status::EstopReason;
using status::JointFlags;
using status::JointList;
namespace mo = cmd::motor::mo;

namespace {

constexpr std::string_view kTarget = "controller::executor::motor";
constexpr std::uint64_t kAlreadyDone = 30;         ///< ms
constexpr std::uint64_t kEnableTimeout = 20000;    ///< ms
constexpr std::uint64_t kDisableTimeout = 8000;    ///< ms
constexpr std::uint64_t kZeroTimeout = 12000;      ///< ms
constexpr std::uint64_t kServoTimeout = 3000;      ///< ms
constexpr std::uint64_t kRepeat = 1300;            ///< ms between repeats of an enable, disable or brake command
constexpr std::uint64_t kReleaseRepeat = 5000;     ///< ms between repeats of a brake release
constexpr std::uint64_t kStartLimit = 18000;       ///< ms a start sequence may take
constexpr std::uint64_t kStopLimit = 6000;         ///< ms a stop sequence may take
constexpr std::uint64_t kZeroPowerOn = 10000;      ///< ms after a zero setting before the arm power may go on
constexpr std::uint64_t kZeroPowerOff = 6000;      ///< ms after a zero setting before the arm power may go off

bool all(const JointFlags& f, bool v) noexcept { return std::all_of(f.begin(), f.end(), [v](bool b) { return b == v; }); }
bool any(const JointFlags& f, bool v) noexcept { return std::any_of(f.begin(), f.end(), [v](bool b) { return b == v; }); }
/// Index of the first entry equal to `v`, or size.
std::size_t first(const JointFlags& f, bool v) noexcept {
  return static_cast<std::size_t>(std::find(f.begin(), f.end(), v) - f.begin());
}

JointFlags flags_of(const std::vector<bool>& v) noexcept {
  JointFlags out;
  for (std::size_t i = 0; i < v.size() && i < out.capacity(); ++i) out.push_back(v[i]);
  return out;
}

bool had_enable_joint(const Context& ctx) noexcept { return motion::arm_ready_to_move(ctx); }

bool had_disable_joint(const Context& ctx) noexcept {
  return all(ctx.st().joint_enabled, false) && all(ctx.st().joint_brake, true);
}

void start_marking(Context& ctx) noexcept {
  auto& st = ctx.st();
  if (st.is_starting()) st.stopping_since = 0;
  // Equal marks would leave both sequences waiting for each other (see Context::stop_marking).
  st.starting_since = st.stopping_since != 0 ? std::max(st.clock_ms, st.stopping_since + 1) : st.clock_ms;
}

/// Milliseconds from `mark` to `now`; 0 while a mark made a millisecond ahead has not been reached.
std::uint64_t since(std::uint64_t now, std::uint64_t mark) noexcept { return now > mark ? now - mark : 0; }

/// No start or stop sequence is pending.
bool settled(const Context& ctx) noexcept { return ctx.st().starting_since == 0 && ctx.st().stopping_since == 0; }

/// The completion of an enable: the start sequence it asked for (or joined) has run to its end, or nothing is
/// pending any more and the joints are enabled with their brakes off.
struct Started {
  std::uint32_t starts_done;
  bool operator()(Context& x, bool) const {
    return x.st().starts_done != starts_done || (settled(x) && had_enable_joint(x));
  }
};

/// The completion of a disable, as Started for the stop sequence: the joints disabled and their brakes on.
struct Stopped {
  std::uint32_t stops_done;
  bool operator()(Context& x, bool) const {
    return x.st().stops_done != stops_done || (settled(x) && had_disable_joint(x));
  }
};

/// True when refused (the arm is not ready).
bool enable_joint(Context& ctx) noexcept {
  auto& st = ctx.st();
  if (!st.arm_ready()) return true;
  ctx.sync_pose();
  if (st.teaching) {
    st.teaching = false;
    ctx.sync_pose();
  }
  st.motion_mode = 0;
  auto& lib = ctx.kdl.mc();
  if (lib.cartesian_admittance_is_activated()) {
    lib.cartesian_admittance_request_end();
    ctx.sync_pose();
  }
  lib.set_vel_scale(st.vel_scale);
  start_marking(ctx);
  return false;
}

void disable_joint(Context& ctx, bool is_sys) noexcept {
  ctx.eventer.send(event::ev::Stop{is_sys});
  ctx.st().stop_motion = true;
  ctx.stop_marking();
}

void find_zero(Context& ctx) noexcept {
  auto& st = ctx.st();
  for (std::size_t i = 0; i < ctx.joint_count && i < st.joint_actual_pos.size(); ++i) {
    if (i < ctx.is_linear.size() && ctx.is_linear[i]) st.joint_actual_pos[i] = 0.0;
  }
  ctx.sync_pose();
  st.joint_inited.assign(ctx.joint_count, false);
  st.joint_init_cmd = ctx.is_linear;
  st.joint_init_send = JointFlags(ctx.joint_count, true);
}

std::optional<CmdError> joint_set_zero(Context& ctx, const JointList& values, const JointFlags& flags) noexcept {
  if (motion::motion_active(ctx)) return CmdError::Kind::Moving;
  auto& st = ctx.st();
  st.set_zero_values = values;
  st.set_zero_flags = flags;
  st.power_on_at = st.clock_ms + kZeroPowerOn;
  st.power_off_at = st.clock_ms + kZeroPowerOff;
  return std::nullopt;
}

/// Completion of a zero setting: once the bus has taken the request and the power may come on again, the
/// measured positions of the flagged joints become their new zero values.
struct ZeroSet {
  JointList values;
  JointFlags flags;
  bool operator()(Context& c, bool) const {
    auto& st = c.st();
    if (st.clock_ms < st.power_on_at || st.set_zero_flags.has_value()) return false;
    for (std::size_t i = 0; i < flags.size() && i < values.size() && i < st.joint_actual_pos.size(); ++i) {
      if (flags[i]) st.joint_actual_pos[i] = values[i];
    }
    c.sync_pose();
    return true;
  }
};

}  // namespace

void MotorExecutor::exec(Command c, Context& ctx, Monitor& monitor) {
  auto* motor = std::get_if<cmd::MotorCmd>(&c.cmd());
  if (motor == nullptr) return;
  c.set_state(CmdState::running());
  auto& st = ctx.st();
  const std::size_t n = ctx.joint_count;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, mo::Enable>) {
          // Done already only when no sequence is pending: a stop under way disables joints that are enabled
          // now, and a start under way enables joints that are still disabled. Otherwise the request runs after
          // the pending sequence of the other kind and ends with its own sequence.
          if (m.enable) {
            if (settled(ctx) && had_enable_joint(ctx)) {
              monitor.push_success(c.take_sender(), kAlreadyDone);
            } else if (enable_joint(ctx)) {
              c.set_state(CmdState::faild(CmdError::Kind::PowerOff));
            } else {
              const std::uint64_t wait = st.is_stopping() ? kStopLimit + kEnableTimeout : kEnableTimeout;
              monitor.push(c.take_sender(), Started{st.starts_done}, wait);
            }
          } else if (settled(ctx) && had_disable_joint(ctx)) {
            monitor.push_success(c.take_sender(), kAlreadyDone);
          } else {
            const std::uint64_t wait = st.is_starting() ? kStartLimit + kDisableTimeout : kDisableTimeout;
            disable_joint(ctx, false);
            monitor.push(c.take_sender(), Stopped{st.stops_done}, wait);
          }
        } else if constexpr (std::is_same_v<T, mo::FindZero>) {
          find_zero(ctx);
          monitor.push(
              c.take_sender(),
              [](Context& x, bool) { return !x.st().joint_init_send.has_value() && x.st().joint_inited == x.is_linear; },
              kZeroTimeout);
        } else if constexpr (std::is_same_v<T, mo::SetZero>) {
          JointList values = JointList(std::span<const double>(m.pose));
          if (values.size() < n) values.resize(n, 0.0);
          const JointFlags flags = flags_of(m.flags);
          // The last guard behind the robot handle's: a zero that is not a number would reach the bus as 0.
          for (std::size_t i = 0; i < flags.size() && i < values.size(); ++i) {
            if (flags[i] && !std::isfinite(values[i])) {
              c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
              return;
            }
          }
          if (auto e = joint_set_zero(ctx, values, flags)) {
            c.set_state(CmdState::faild(*e));
            return;
          }
          monitor.push(c.take_sender(), ZeroSet{values, flags}, kZeroTimeout);
        } else if constexpr (std::is_same_v<T, mo::SetServo>) {
          st.servo_params.target.assign(std::span<const status::ServoParam>(m.params));
          st.servo_send = JointFlags(n, true);
          monitor.push(c.take_sender(), [](Context& x, bool) { return !x.st().servo_send.has_value(); }, kServoTimeout);
        } else if constexpr (std::is_same_v<T, mo::SetExtraServoParams>) {
          st.extra_servo_params.target.assign(std::span<const status::ExtraServoParam>(m.params));
          st.extra_servo_send = flags_of(m.flags);
          monitor.push(
              c.take_sender(), [](Context& x, bool) { return !x.st().extra_servo_send.has_value(); }, kServoTimeout);
        } else if constexpr (std::is_same_v<T, mo::ResetExtraServoParams>) {
          st.extra_servo_reset = flags_of(m.flags);
          monitor.push(
              c.take_sender(), [](Context& x, bool) { return !x.st().extra_servo_reset.has_value(); }, kServoTimeout);
        }
      },
      *motor);
}

void MotorExecutor::tick(Context& ctx, Monitor&) noexcept {
  auto& st = ctx.st();
  const std::uint64_t now = st.clock_ms;
  const std::size_t n = ctx.joint_count;

  // 1. The sequences need a ready arm.
  if (!st.arm_ready()) {
    st.starting_since = 0;
    st.stopping_since = 0;
  }

  // 2. An arm that cannot move keeps no motion: a stop is requested, and the generator is cleared right after
  //    the cycle (clearing frees; see MotionExecutor::after_tick).
  if (motion::motion_left_unready(ctx)) st.stop_motion = true;

  // 3. Start sequence: drives on, then brakes off.
  if (st.is_starting()) {
    ctx.sync_pose();
    if (const std::size_t i = first(st.joint_enabled, false); i < st.joint_enabled.size()) {
      if (now - last_enable_at > kRepeat || any(st.joint_enable_cmd, false)) {
        util::log::info(kTarget, "enable joint {}", i);
        st.joint_enable_cmd.assign(n, true);
        st.joint_enable_send = JointFlags(n, true);
        last_enable_at = now;
      }
    } else if (const std::size_t b = first(st.joint_brake, true); b < st.joint_brake.size()) {
      if (now - last_release_at > kReleaseRepeat || any(st.joint_brake_cmd, true)) {
        util::log::info(kTarget, "disable brake {}", b);
        st.joint_brake_cmd.assign(n, false);
        st.joint_brake_send = JointFlags(n, true);
        last_release_at = now;
      }
    }
    if (motion::arm_ready_to_move(ctx)) {
      st.arm_stopped = false;
      st.starting_since = 0;
      ++st.starts_done;
      ctx.sync_pose();
    } else if (since(now, st.starting_since) > kStartLimit) {
      util::log::info(kTarget, "arm starting failed");
      ctx.estop(EstopReason::System);
      st.starting_since = 0;
    }
  }

  // 4. Stop sequence: brakes on, then drives off, once no motion is left.
  if (st.is_stopping()) {
    if (motion::motion_active(ctx)) {
      st.stop_motion = true;
      return;
    }
    if (const std::size_t b = first(st.joint_brake, false); b < st.joint_brake.size()) {
      if (now - last_brake_at > kRepeat || any(st.joint_brake_cmd, false)) {
        util::log::info(kTarget, "enable brake {}", b);
        st.joint_brake_cmd.assign(n, true);
        st.joint_brake_send = JointFlags(n, true);
        last_brake_at = now;
      }
    } else if (const std::size_t i = first(st.joint_enabled, true); i < st.joint_enabled.size()) {
      if (now - last_disable_at > kRepeat || any(st.joint_enable_cmd, true)) {
        util::log::info(kTarget, "disable joint {}", i);
        st.joint_enable_cmd.assign(n, false);
        st.joint_enable_send = JointFlags(n, true);
        last_disable_at = now;
      }
    }
    if (had_disable_joint(ctx)) {
      common::kinematics::cache_joint_pose(ctx, st.joint_actual_pos.span());
      st.arm_stopped = true;
      st.stopping_since = 0;
      ++st.stops_done;
    } else if (since(now, st.stopping_since) > kStopLimit) {
      util::log::info(kTarget, "arm stoping failed");
      ctx.estop(EstopReason::System);
      st.stopping_since = 0;
    }
  }
}

}  // namespace controller::executor::motor
