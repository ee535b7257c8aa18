#include "controller/executor/motion_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "controller/cmd/command.hpp"
#include "controller/common/motion_checks.hpp"
#include "vqz/vqz_tg.h"
#include "motion_names.hpp"
#include "motion_shared.hpp"
#include "util/log.hpp"

namespace controller::executor::motion {

using status::EstopReason;

namespace {

using shared::kLimitMargin;
using shared::kTarget;
/// What move_pvat answers for a sample that is not one entry per joint of the model.
constexpr std::int32_t kSampleRefused = -1;
/// Allowance of the commanded speed over a joint's limit (rad/s); the generator's point-stream check takes half
/// of it (vqz_tg.h).
constexpr double kSpeedAllowance = VQZ_TG_SPEED_ALLOWANCE;

/// Share of a joint's speed and acceleration limits that the return of force mode's offsets takes: the rest is
/// left to the motion under way.
constexpr double kReturnShare = 0.5;
/// Peak speed and acceleration of the minimum-jerk profile over a distance of 1 in a time of 1.
constexpr double kMinJerkPeakSpeed = 1.875;
constexpr double kMinJerkPeakAcc = 5.773502691896258;  // 10 / sqrt(3)

/// The minimum-jerk profile: 0 at 0, 1 at 1, with no speed and no acceleration at either end.
double min_jerk(double tau) noexcept { return tau * tau * tau * (10.0 - tau * (15.0 - 6.0 * tau)); }

bool positive(double v) noexcept { return std::isfinite(v) && v > 0; }

/// Time (s) in which the return of `from` takes each joint within its share of the joint's limits; at least one
/// cycle.
double return_duration(const Context& ctx, std::span<const double> from) noexcept {
  const auto& limits = ctx.st().joint_limits;
  double t = ctx.cycle_time;
  for (std::size_t i = 0; i < from.size() && i < limits.size(); ++i) {
    const double d = std::abs(from[i]);
    if (positive(limits[i].max_v)) t = std::max(t, kMinJerkPeakSpeed * d / (kReturnShare * limits[i].max_v));
    if (positive(limits[i].max_a)) t = std::max(t, std::sqrt(kMinJerkPeakAcc * d / (kReturnShare * limits[i].max_a)));
  }
  return t;
}

/// Time (s) in which the return's rate goes from 1 to 0: its speed, at most the share of max_v, falls within the
/// share of max_a on every joint.
double brake_time(const Context& ctx) noexcept {
  double t = ctx.cycle_time;
  for (const auto& l : ctx.st().joint_limits) {
    if (positive(l.max_v) && positive(l.max_a)) t = std::max(t, l.max_v / l.max_a);
  }
  return t;
}

/// The rate the return heads for: the speed factor (at most 1, as the generator takes it), 0 while a stop or a
/// pause is under way or the arm cannot move.
double return_rate(const Context& ctx) noexcept {
  const auto& st = ctx.st();
  if (st.stop_motion || st.is_paused() || !arm_ready_to_move(ctx)) return 0.0;
  return st.vel_scale >= 1.0 ? 1.0 : st.vel_scale > 0.0 ? st.vel_scale : 0.0;
}

/// One cycle of the return of force mode's offsets toward zero: the offsets of this cycle's command.
JointOffsets return_step(Context& ctx, std::span<const vqz_joint_point> points) noexcept {
  auto& f = ctx.force_offsets;
  const auto& st = ctx.st();
  const double cycle = ctx.cycle_time;
  const double wanted = return_rate(ctx);
  const double step = cycle / brake_time(ctx);
  f.rate = wanted > f.rate ? std::min(wanted, f.rate + step) : std::max(wanted, f.rate - step);
  f.progress = std::min(1.0, f.progress + f.rate * cycle / f.duration);
  const double left = 1.0 - min_jerk(f.progress);
  JointOffsets out;
  bool returned = true;
  const std::size_t n = std::min({f.now.size(), f.from.size(), points.size(), out.capacity()});
  for (std::size_t i = 0; i < n; ++i) {
    double o = f.from[i] * left;
    // The motion under way takes its share first: the command never steps further than the speed limit allows.
    if (i < st.joint_limits.size() && i < st.joint_cmd_pos.size() && positive(st.joint_limits[i].max_v)) {
      const double still = st.joint_cmd_pos[i] - points[i].pos;  // the offset that leaves the command where it is
      const double room = st.joint_limits[i].max_v * cycle;
      o = std::clamp(o, still - room, still + room);
    }
    f.now[i] = o;
    out.push_back(o);
    returned = returned && o == 0.0;
  }
  if (f.progress >= 1.0 && returned) f = common::context::ForceOffsets{};
  return out;
}

/// Distance from b forward to a on the circle of motion ids.
std::int64_t id_distance(std::uint32_t a, std::uint32_t b) noexcept {
  constexpr std::int64_t kIds = cmd::command::kMaxSn;
  std::int64_t d = (static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b)) % kIds;
  if (d < 0) d += kIds;
  return d;
}

template <class List>
auto at_or(const List& l, std::size_t i, decltype(l[0]) fallback) noexcept {
  return i < l.size() ? l[i] : fallback;
}

JointPoints points_of(const status::JointList& pos, const status::JointList& vel, const status::JointList& acc,
                      const status::JointList& torque, std::size_t n) noexcept {
  JointPoints out;
  n = std::min(n, out.capacity());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(vqz_joint_point{at_or(pos, i, 0.0), at_or(vel, i, 0.0), at_or(acc, i, 0.0), at_or(torque, i, 0.0)});
  }
  return out;
}

std::size_t model_joints(Context& ctx) noexcept { return static_cast<std::size_t>(ctx.kdl.mc().joint_dof()); }

template <class Range>
std::int32_t queue_sample(Context& ctx, std::uint32_t id, const Range& joints, double duration) {
  // Never padded: a missing joint would be driven to 0 rad.
  if (std::size(joints) != model_joints(ctx)) return kSampleRefused;
  JointPoints points;
  for (const auto& j : joints) {
    if (points.size() == points.capacity()) break;
    points.push_back(vqz_joint_point{j.pose, j.velocity.value_or(0.0), j.acc.value_or(0.0), 0});
  }
  auto& mc = ctx.kdl.mc();
  std::expected<void, std::int32_t> r;
  switch (common::motion_checks::point_kind(joints)) {
    case POINT_PVAT: r = mc.buffer_move_joint_pvat(id, points, duration); break;
    case POINT_PVT: r = mc.buffer_move_joint_pvt(id, points, duration); break;
    default: r = mc.buffer_move_joint_pt(id, points, duration); break;
  }
  return r ? 0 : r.error();
}

}  // namespace

bool id_after(std::uint32_t a, std::uint32_t b) noexcept {
  if (a == 0) return false;
  if (b == 0) return true;
  const std::int64_t d = id_distance(a, b);
  return d != 0 && d < cmd::command::kMaxSn / 2;
}

bool id_reached(std::uint32_t done, std::uint32_t id) noexcept { return done == id || id_after(done, id); }

bool arm_ready_to_move(const Context& ctx) noexcept {
  const auto& st = ctx.st();
  return st.arm_ready() && std::all_of(st.joint_enabled.begin(), st.joint_enabled.end(), [](bool b) { return b; }) &&
         std::none_of(st.joint_brake.begin(), st.joint_brake.end(), [](bool b) { return b; });
}

bool kdl_idle(Context& ctx) noexcept {
  return ctx.kdl.mc().get_buffer_empty() && ctx.st().motion_running_id == ctx.st().motion_done_id;
}

bool motion_active(Context& ctx) noexcept {
  return ctx.st().teaching || ctx.kdl.mc().cartesian_admittance_is_activated() || !kdl_idle(ctx);
}

bool is_moving(Context& ctx) noexcept { return motion_active(ctx) && !ctx.st().is_paused(); }

bool motion_done(Context& ctx, std::uint32_t id) noexcept {
  const auto& st = ctx.st();
  return id_reached(st.motion_done_id, id) ||
         (ctx.kdl.mc().get_buffer_empty() && st.motion_done_id == st.motion_running_id);
}

std::optional<CmdError> assert_motion_mode(Context& ctx, std::int32_t mode, std::int32_t group) noexcept {
  if (!arm_ready_to_move(ctx)) return CmdError::Kind::ArmDisable;
  if (ctx.st().motion_mode != mode) return CmdError::Kind::MotorMode;
  if (ctx.st().tg_group != group) return CmdError::Kind::TgGroup;
  return std::nullopt;
}

std::optional<CmdError> assert_idle(Context& ctx) noexcept {
  if (!arm_ready_to_move(ctx)) return CmdError::Kind::ArmDisable;
  if (motion_active(ctx)) return CmdError::Kind::Moving;
  return std::nullopt;
}

std::optional<CmdError> skip_motion(Context& ctx) noexcept {
  if (!arm_ready_to_move(ctx)) return CmdError::Kind::ArmDisable;
  ctx.st().skip_request = true;
  return std::nullopt;
}

std::optional<CmdError> set_tg_group(Context& ctx, std::int32_t group) noexcept {
  auto& st = ctx.st();
  st.tg_group_request = group;
  if (group == st.tg_group) return std::nullopt;
  if (!kdl_idle(ctx) || ctx.kdl.mc().judging().any()) return CmdError::Kind::Moving;
  if (auto r = ctx.kdl.mc().set_group(group); !r) {
    util::log::warn(kTarget, "failed to set tg group: {}", r.error());
    return CmdError::kdl("set_group", r.error());
  }
  util::log::info(kTarget, "success to set tg group: {}", names::group(group));
  st.tg_group = group;
  return std::nullopt;
}

bool motion_left_unready(Context& ctx) noexcept {
  return !arm_ready_to_move(ctx) && motion_active(ctx);
}

void stop_motion_finish(Context& ctx) noexcept {
  ctx.st().stop_motion = false;
  ctx.st().pause_until = 0;
  ctx.sync_pose();
}

std::int32_t move_pvat(Context& ctx, std::uint32_t id, std::span<const cmd::motion::JointMove> joints,
                       double duration) {
  return queue_sample(ctx, id, joints, duration);
}

JointPoints get_joint_actual(const Context& ctx) noexcept {
  const auto& st = ctx.st();
  return points_of(st.joint_actual_pos, st.joint_actual_vel, st.joint_actual_acc, st.joint_actual_torque,
                   ctx.joint_count);
}

JointPoints get_joint_cmd(const Context& ctx) noexcept {
  const auto& st = ctx.st();
  return points_of(st.joint_cmd_pos, st.joint_cmd_vel, st.joint_cmd_acc, st.joint_cmd_torque, ctx.joint_count);
}

JointPoints get_joint_state(Context& ctx) noexcept {
  JointPoints points = get_joint_actual(ctx);
  const std::size_t n = std::min(model_joints(ctx), points.capacity());
  while (points.size() < n) points.push_back(vqz_joint_point{});
  return points;
}

void write_joint_pose_raw(Context& ctx, std::span<const std::uint16_t> raw) noexcept {
  auto& pos = ctx.st().joint_actual_pos;
  const std::size_t n = std::min({raw.size(), ctx.joint_count, pos.size()});
  bool changed = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < ctx.is_linear.size() && ctx.is_linear[i]) {
      const double v = static_cast<std::int16_t>(raw[i]) / 10000.0;
      if (!(v == pos[i])) {
        pos[i] = v;
        changed = true;
      }
      continue;
    }
    // The counter position the stored value stands for (NaN 0, saturating), and the shortest step from it to
    // the counter's reading: the position follows the counter over any number of turns.
    const double counts = std::trunc(pos[i] * 32768.0 / std::numbers::pi);
    std::int64_t c = 0;
    if (counts >= 9.2233720368547758e18) {
      c = std::numeric_limits<std::int64_t>::max();
    } else if (counts <= -9.2233720368547758e18) {
      c = std::numeric_limits<std::int64_t>::min();
    } else if (counts == counts) {
      c = static_cast<std::int64_t>(counts);
    }
    if (raw[i] == static_cast<std::uint16_t>(c & 0xffff)) continue;
    std::int64_t d = static_cast<std::int64_t>(raw[i]) - (c & 0xffff);
    if (d >= 32768) d -= 65536;
    if (d < -32767) d += 65536;
    pos[i] = static_cast<double>(c + d) * std::numbers::pi / 32768.0;
    changed = true;
  }
  if (changed) {
    ctx.my_status.save_db("joint_pose");
    ctx.update_tcp();
  }
}

std::optional<JointPoints> exec_motion_tg(Context& ctx) noexcept {
  auto& st = ctx.st();
  auto& mc = ctx.kdl.mc();
  (void)mc.update_joint_state(get_joint_state(ctx));
  const auto running = mc.update();
  auto data = mc.get_updated_data();
  if (!running) {
    util::log::error(kTarget, "kdl update error: {}.", names::update_error(running.error()));
    ctx.eventer.send(event::ev::ErrTrajector{running.error()});
    ctx.estop(EstopReason::TrajectoryError);
    return std::nullopt;
  }
  if (!data) {
    // Only an unbound generator fails here; nothing is commanded.
    util::log::error(kTarget, "failed to run kdl tg: {}", data.error());
    return std::nullopt;
  }
  if (*running) {
    const auto id = static_cast<std::uint32_t>(data->data.id);
    if (id_after(id, st.motion_running_id)) {
      st.motion_done_id = st.motion_running_id;
      st.motion_running_id = id;
    }
  } else if (st.motion_done_id != st.motion_running_id && !force_offsets_held(ctx)) {
    // The last motion has finished: report a joint resting at (or within the margin of) a limit.
    st.motion_done_id = st.motion_running_id;
    const std::size_t n = std::min({ctx.joint_count, st.joint_limits.size(), st.joint_actual_pos.size()});
    for (std::size_t i = 0; i < n; ++i) {
      const auto& l = st.joint_limits[i];
      const double a = st.joint_actual_pos[i];
      if (l.max_position > l.min_position && (a <= l.min_position + kLimitMargin || a >= l.max_position - kLimitMargin)) {
        ctx.eventer.send(event::ev::ErrReachJointLimit{static_cast<std::uint8_t>(i), a});
        break;
      }
    }
  }
  return std::move(data->joints);
}

void exec_motion_teaching(Context& ctx) noexcept {
  ctx.sync_pose();
  if (auto torques = ctx.kdl.mc().gravity_compensate(get_joint_state(ctx))) {
    ctx.st().joint_cmd_torque.assign(std::span<const double>(torques->data(), torques->size()));
  }
}

std::optional<JointOffsets> exec_motion_force_mode(Context& ctx, std::span<const vqz_joint_point> points) noexcept {
  auto& mc = ctx.kdl.mc();
  auto& f = ctx.force_offsets;
  if (!mc.cartesian_admittance_is_activated()) {
    if (f.ending) {
      // The admittance has come to rest: its last offsets go back to zero from here.
      f.ending = false;
      f.from = f.now;
      f.duration = return_duration(ctx, f.from.span());
      f.progress = 0;
      f.rate = return_rate(ctx);
    }
    if (f.now.empty()) return JointOffsets{};
    return return_step(ctx, points);
  }
  auto offsets = mc.cartesian_admittance_update(get_joint_state(ctx), points, ctx.st().tcp_force);
  if (!offsets) {
    util::log::warn(kTarget, "failed cartesian_admittance_update: {}", offsets.error());
    ctx.eventer.send(event::ev::ErrTrajector{offsets.error()});
    ctx.estop(EstopReason::TrajectoryError);
    return std::nullopt;
  }
  if (f.ending) f.now.assign(std::span<const double>(offsets->data(), offsets->size()));
  return std::move(*offsets);
}

bool force_offsets_held(const Context& ctx) noexcept {
  const auto& f = ctx.force_offsets;
  if (!f.engaged() || !arm_ready_to_move(ctx)) return false;
  return f.ending || !(ctx.st().stop_motion && f.rate == 0.0);
}

bool update_joint_cmd(Context& ctx, std::span<const vqz_joint_point> points, std::span<const double> offsets) noexcept {
  auto& st = ctx.st();
  status::JointList pos;
  status::JointList vel;
  status::JointList acc;
  for (std::size_t i = 0; i < points.size() && i < pos.capacity(); ++i) {
    pos.push_back(points[i].pos + (i < offsets.size() ? offsets[i] : 0.0));
    vel.push_back(points[i].vel);
    acc.push_back(points[i].acc);
  }
  // Either direction counts; a velocity that is not a number never passes.
  const std::size_t n = std::min({ctx.joint_count, st.joint_limits.size(), vel.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const double max = st.joint_limits[i].max_v;
    if (!(std::abs(vel[i]) <= max + kSpeedAllowance)) {
      util::log::error(kTarget, "joint speed exceed");
      ctx.eventer.send(event::ev::ErrJointVExceed{static_cast<std::uint8_t>(i), vel[i], max});
      ctx.estop(EstopReason::Exceed);
      return false;
    }
  }
  // The step from the previous command, whatever the set-point's own velocity says: a joint that would move
  // further in one cycle than its speed limit allows is never commanded (its speed shows in the event).
  const double cycle = ctx.cycle_time > 0 ? ctx.cycle_time : 0.01;
  const std::size_t steps = std::min({n, pos.size(), st.joint_cmd_pos.size()});
  for (std::size_t i = 0; i < steps; ++i) {
    const double max = st.joint_limits[i].max_v;
    const double step = pos[i] - st.joint_cmd_pos[i];
    if (!(std::abs(step) <= (max + kSpeedAllowance) * cycle)) {
      util::log::error(kTarget, "joint {} would step {} in one cycle, beyond its speed limit {}", i + 1, step, max);
      ctx.eventer.send(event::ev::ErrJointVExceed{static_cast<std::uint8_t>(i), step / cycle, max});
      ctx.estop(EstopReason::Exceed);
      return false;
    }
  }
  auto& mc = ctx.kdl.mc();
  if (auto t = mc.fk_pose(pos.span())) {
    st.cmd_tcp_pose = status::CartesianPose::from_transform(*t);
  } else {
    util::log::error(kTarget, "kdl fk err: {}", t.error());
  }
  st.joint_cmd_pos = pos;
  st.joint_cmd_vel = vel;
  st.joint_cmd_acc = acc;
  if (auto torque = mc.computed_torque_control(get_joint_state(ctx), points)) {
    st.joint_cmd_torque.assign(std::span<const double>(torque->torques.data(), torque->torques.size()));
  }
  return true;
}

}  // namespace controller::executor::motion
