// The motion executor: the commands that queue, wait for and end motion, the settings the motion cycle depends
// on, and the motion part of every cycle.
#include "controller/executor/motion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "controller/common/kinematics.hpp"
#include "controller/common/motion_checks.hpp"
#include "controller/executor/motion_ops.hpp"
#include "controller/executor/motion_settings.hpp"
#include "motion_names.hpp"
#include "motion_shared.hpp"
#include "util/log.hpp"

namespace controller::executor::motion {

using cmd::command::Command;
using cmd::motion::IdChannel;
using cmd::motion::MotionCmd;
using cmd::state::CmdState;
using common::monitor::kNever;
using common::monitor::Monitor;
using status::EstopReason;
namespace kin = common::kinematics;
namespace mc = cmd::motion::mc;
namespace move_kind = cmd::motion::move_kind;

namespace {

using shared::kTarget;
/// Queued trajectories from which new moves are held back (the buffer holds 32).
constexpr std::int32_t kDeferFill = 26;
/// Queued trajectories at or below which the next playback sample is queued.
constexpr std::int32_t kPlayFill = 25;
using shared::kSettled;
constexpr std::uint64_t kStopTimeout = 10000;       ///< ms
constexpr std::uint64_t kSkipTimeout = 10000;       ///< ms
constexpr std::uint64_t kSampleTimeout = 30000;     ///< ms per queued point-stream sample
constexpr std::uint32_t kMaxSensitivity = 150;      ///< percent: the collision factor reaches 0
constexpr std::int32_t kPvt = 1;                    ///< orvik.motion.PvatKind PVT
constexpr std::int32_t kPvat = 2;                   ///< orvik.motion.PvatKind PVAT
constexpr std::int32_t kCollisionNone = 99;
constexpr std::int32_t kCollisionPause = 1;
constexpr std::int32_t kCollisionStopMove = 2;
constexpr std::uint32_t kVoiceCollision = 3;        ///< orvik.led.VoiceKind COLLISION_DETECTED
using shared::kLimitMargin;
constexpr double kCount = std::numbers::pi / 32768.0;

/// The whole cycles of `cycle_time` s that cover a sampling interval of `interval` s (at least one; a rounding
/// error of the division does not add a cycle).
std::uint32_t cycles_per_sample(double interval, double cycle_time) noexcept {
  if (!(cycle_time > 0) || !(interval > 0)) return 1;
  const double n = std::ceil(interval / cycle_time - 1e-6);
  if (!(n < static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return n < 1 ? 1 : static_cast<std::uint32_t>(n);
}

bool deferrable(const MotionCmd& m) noexcept {
  return std::holds_alternative<mc::Move>(m) || std::holds_alternative<mc::MoveP>(m) ||
         std::holds_alternative<mc::SpeedJoint>(m) || std::holds_alternative<mc::SpeedLine>(m) ||
         std::holds_alternative<mc::MoveTrajectory>(m);
}

vqz_tg_move_param move_param(const cmd::motion::MoveParam& p) noexcept {
  return vqz_tg_move_param{p.velocity, p.acc, p.time, p.radius > 0 ? 1 : 0, p.radius, 0};
}

/// Widens the pending reach (Status::pending_low and pending_high) to take in the positions `q`, one per joint.
void reach(status::Status& st, std::span<const double> q) noexcept {
  if (q.empty()) return;
  if (st.pending_low.empty() || st.pending_high.empty()) {
    st.pending_low.assign(q);
    st.pending_high.assign(q);
    return;
  }
  for (std::size_t i = 0; i < q.size() && i < st.pending_low.size() && i < st.pending_high.size(); ++i) {
    // NaN never gets this far: the handle and refuse_not_finite refuse it first.
    st.pending_low[i] = std::min(st.pending_low[i], q[i]);
    st.pending_high[i] = std::max(st.pending_high[i], q[i]);
  }
}

/// The positions of a point-stream sample, one per joint.
status::JointList positions_of(std::span<const cmd::motion::JointMove> joints) noexcept {
  status::JointList q;
  for (const auto& j : joints) {
    if (q.size() == q.capacity()) break;
    (void)q.push_back(j.pose);
  }
  return q;
}

/// Widens the pending reach by what a deferred command is known to reach before it is dispatched: a joint
/// target, a point, a playback's samples. A Cartesian target is solved at its dispatch, and refused there when
/// the limits then in force do not hold it.
void reach_deferred(status::Status& st, const MotionCmd& m) noexcept {
  if (const auto* move = std::get_if<mc::Move>(&m)) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, move_kind::MoveJ> || std::is_same_v<K, move_kind::TowardJ>) {
            if (k.pose.kind == cmd::pose::pose_kind::JOINT && k.pose.joint) reach(st, k.pose.joint->joint);
          }
        },
        move->kind);
  } else if (const auto* p = std::get_if<mc::MoveP>(&m)) {
    const auto q = positions_of(p->data);
    reach(st, q.span());
  } else if (const auto* t = std::get_if<mc::MoveTrajectory>(&m)) {
    for (const auto& sample : t->trajectory.data) {
      const auto q = positions_of(sample.joints);
      reach(st, q.span());
    }
  }
}

std::int32_t code_of(const std::expected<void, std::int32_t>& r) noexcept { return r ? 0 : r.error(); }

/// Completion of a motion: done (wrap-aware) or everything done, and no playback of it under way.
struct MotionDone {
  const MotionExecutor* exec;
  std::uint32_t id;
  bool operator()(Context& c, bool) const { return !exec->playing_id(id) && motion_done(c, id); }
};

/// Completion of a speed move; a held speed (time > 0.1 s) is ended by a stop request once it has run that
/// long.
struct SpeedDone {
  const MotionExecutor* exec;
  std::uint32_t id;
  std::uint64_t hold_ms;
  bool timed;
  bool started = false;
  bool stop_sent = false;
  std::uint64_t start = 0;
  bool operator()(Context& c, bool) {
    auto& st = c.st();
    if (timed && st.motion_running_id == id) {
      if (!started) {
        started = true;
        start = st.clock_ms;
      } else if (!stop_sent && st.clock_ms > start + hold_ms) {
        stop_sent = true;
        st.stop_motion = true;
      }
    }
    return !exec->playing_id(id) && motion_done(c, id);
  }
};

/// Sends the motion id and checks the mode and group; false when the command has failed.
bool start_moving(Command& c, IdChannel& id_ch, Context& ctx, std::int32_t group) {
  if (!id_ch.send(c.sn())) {
    c.set_state(CmdState::faild(CmdError::Kind::ChClose));
    return false;
  }
  if (auto e = assert_motion_mode(ctx, 0, group)) {
    c.set_state(CmdState::faild(*e));
    return false;
  }
  return true;
}

/// The outcome of queueing: registered, ignored by the library (a success: a move of no length, done as soon
/// as what was queued before it is), or refused.
/// `target` is where the queued motion ends (the pending reach takes it in; none for a speed move).
template <class Test>
void queued(MotionExecutor& ex, Command& c, Context& ctx, Monitor& monitor, std::int32_t r, std::string_view prefix,
            const char* text, Test test, std::uint64_t timeout, std::span<const double> target) {
  if (r == BUFFER_RET_SUCCESS) {
    reach(ctx.st(), target);
    monitor.push(c.take_sender(), test, timeout);
  } else if (r == BUFFER_RET_IGNORE) {
    ex.zero_move = c.sn();
    monitor.push_success(c.take_sender(), kSettled);
  } else {
    util::log::error(kTarget, "{}{}", prefix, names::buffer_ret(r));
    ctx.eventer.send(event::ev::ErrTrajector{r});
    c.set_state(CmdState::faild(CmdError::kdl(text, r)));
  }
}

/// A target that cannot be solved.
void target_failed(Command& c, Context& ctx, const CmdError& e) {
  ctx.eventer.send(event::ev::ErrTrajector{-1});
  c.set_state(CmdState::faild(e));
}

/// Every joint pose of the move holds one value per joint of the model.
bool targets_fit(Context& ctx, const cmd::motion::MoveKind& kind) noexcept {
  return std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, move_kind::MoveC>) {
          return kin::fits_model(ctx, k.pose_via) && kin::fits_model(ctx, k.pose);
        } else {
          return kin::fits_model(ctx, k.pose);
        }
      },
      kind);
}

/// Refuses (InvalidData, nothing sent or queued) a command whose joint lists do not match the model: the last
/// guard behind the robot handle's own check.
bool refuse_unfit(Command& c, bool fits) {
  if (!fits) c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
  return !fits;
}

/// Refuses (logged, nothing sent or queued) a move with a parameter or a target that is not a finite number, or
/// a Cartesian target without a rotation: the last guard behind the robot handle's own checks. Without it the
/// generator would be handed a target it cannot move to (a rotation taken for the identity, a move of no
/// length answered as done).
bool refuse_not_finite(Command& c, Context& ctx, const mc::Move& m) {
  const cmd::motion::MoveParam& p = m.param;
  const std::pair<const char*, double> params[] = {
      {"velocity", p.velocity}, {"acceleration", p.acc}, {"time", p.time}, {"blend radius", p.radius}};
  for (const auto& [name, value] : params) {
    if (std::isfinite(value)) continue;
    util::log::error(kTarget, "move refused: its {} is {}, not a finite number", name, value);
    c.set_state(CmdState::faild(CmdError::kdl("move parameter not finite", BUFFER_RET_INVALID_INPUT)));
    return true;
  }
  const cmd::pose::Pose* via = nullptr;
  const cmd::pose::Pose* target = nullptr;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, move_kind::MoveC>) via = &k.pose_via;
        target = &k.pose;
      },
      m.kind);
  for (const auto& [name, pose] : {std::pair{"target", target}, std::pair{"via point", via}}) {
    if (pose == nullptr || kin::check_motion_target(ctx, *pose)) continue;
    // Finite numbers that still give no target: a rotation of none (a quaternion of no length, a zero matrix).
    if (kin::finite_numbers(*pose)) {
      util::log::error(kTarget, "move refused: its {} has a rotation of none", name);
      c.set_state(CmdState::faild(CmdError::kdl("target without a rotation", BUFFER_RET_INVALID_INPUT)));
    } else {
      util::log::error(kTarget, "move refused: its {} holds a number that is not finite", name);
      c.set_state(CmdState::faild(CmdError::kdl("target not finite", BUFFER_RET_INVALID_INPUT)));
    }
    return true;
  }
  return false;
}

/// Refuses (logged, nothing cached, sent or queued) the joint solution of a Cartesian target that lies beyond
/// the joint position limits in force, with the robot handle's comparison and text (`what` names the target:
/// "the target", "pose_via"). The joint-limit watch of the cycle stays as the guard of the path between the
/// ends.
template <class Joints>
bool refuse_beyond_limits(Command& c, Context& ctx, const char* what, const Joints& joints) {
  const std::span<const double> q(joints.data(), joints.size());
  const auto beyond = common::motion_checks::beyond_position_limits(q, ctx.st().joint_limits.span());
  if (!beyond) return false;
  util::log::error(kTarget, "move refused: {}", cmd::state::text(what, *beyond).view());
  c.set_state(CmdState::faild(CmdError::beyond_limit(what, *beyond)));
  return true;
}

/// The joint solution and Cartesian pose of a Cartesian target, checked against the joint position limits
/// before the caches take it; nothing (the command has failed) when refused.
std::optional<kin::CachedPose> cartesian_target(Command& c, Context& ctx, const cmd::pose::Pose& pose) {
  kin::CachedPose target = kin::solve_target(ctx, pose);
  if (target.joints && refuse_beyond_limits(c, ctx, "the target", *target.joints)) return std::nullopt;
  kin::cache_target(ctx, target);
  return target;
}

/// Refuses (as refuse_beyond_limits, "pose_via") a Cartesian via point where the arc passes it with a joint
/// beyond the position limits: the joint solution the generator finds there, from where the arc starts. An arc
/// the generator cannot build, or a via point it cannot solve, is left to its queueing, as before.
bool refuse_via_beyond_limits(Command& c, Context& ctx, const move_kind::MoveC& circle, const vqz_translation& via,
                              const vqz_transform& end) {
  if (circle.pose_via.kind == cmd::pose::pose_kind::JOINT) return false;  // the handle checked its joints
  auto& lib = ctx.kdl.mc();
  const auto joints = circle.rad != 0.0 ? lib.circle_by_angle_via_joints(via, end.pose, end.rotation, circle.rad)
                                        : lib.circle_via_joints(via, end);
  return joints && refuse_beyond_limits(c, ctx, "pose_via", *joints);
}

/// Refuses (as refuse_beyond_limits, "the arc's end") a circle by `angle` through `p1` and the position of `p2`
/// whose end lies beyond the position limits: the joint solution the generator finds where the arc ends (the
/// point the angle gives, with `p2`'s rotation, the orientation the arc ends with), from where the arc starts.
/// An arc the generator cannot build, or an end it cannot solve, is left to its queueing. `end` takes the arc's
/// end when it was solved (the pending reach takes it in rather than the given pose, which the arc may not reach).
bool refuse_arc_end_beyond_limits(Command& c, Context& ctx, double angle, const vqz_translation& p1,
                                  const vqz_transform& p2, status::JointList& end) {
  const auto joints = ctx.kdl.mc().circle_by_angle_end_joints(p1, p2.pose, p2.rotation, angle);
  if (!joints) return false;
  end.assign(std::span<const double>(joints->data(), joints->size()));
  return refuse_beyond_limits(c, ctx, "the arc's end", *joints);
}

void exec_move(MotionExecutor& ex, Command& c, mc::Move& m, Context& ctx, Monitor& monitor) {
  const std::uint32_t id = c.sn();
  std::int32_t group = COMMON;
  if (std::holds_alternative<move_kind::TowardJ>(m.kind)) group = TOWARD;
  if (std::holds_alternative<move_kind::MoveHybrid>(m.kind)) group = SINGROBUST;
  if (refuse_unfit(c, targets_fit(ctx, m.kind))) return;
  if (refuse_not_finite(c, ctx, m)) return;
  if (!start_moving(c, m.id_ch, ctx, group)) return;

  auto& lib = ctx.kdl.mc();
  const vqz_tg_move_param param = move_param(m.param);
  const auto done = MotionDone{&ex, id};
  if (auto* j = std::get_if<move_kind::MoveJ>(&m.kind)) {
    // A joint target needs no inverse kinematics: kept on plain records (the commonest move).
    if (j->pose.kind == cmd::pose::pose_kind::JOINT) {
      const auto joints = kin::cached_joint_target(ctx, j->pose);
      if (!joints) return target_failed(c, ctx, joints.error());
      const auto r = code_of(lib.buffer_move_joint(id, joints->span(), param));
      return queued(ex, c, ctx, monitor, r, "kdl MoveJ err: ", "buffer_move_joint", done, kNever,
                    ctx.st().joint_cached_pos.span());
    }
    auto target = cartesian_target(c, ctx, j->pose);
    if (!target) return;
    if (!target->joints) return target_failed(c, ctx, target->joints.error());
    const auto r = code_of(lib.buffer_move_joint(id, *target->joints, param));
    return queued(ex, c, ctx, monitor, r, "kdl MoveJ err: ", "buffer_move_joint", done, kNever,
                  ctx.st().joint_cached_pos.span());
  }
  if (auto* t = std::get_if<move_kind::TowardJ>(&m.kind)) {
    const vqz_tg_toward_param toward{m.param.velocity, m.param.acc};
    if (t->pose.kind == cmd::pose::pose_kind::JOINT) {
      const auto joints = kin::cached_joint_target(ctx, t->pose);
      if (!joints) return target_failed(c, ctx, joints.error());
      const auto r = code_of(lib.set_toward_joint(id, joints->span(), toward));
      return queued(ex, c, ctx, monitor, r, "kdl TowardJ err: ", "set_toward_joint", done, kNever,
                    ctx.st().joint_cached_pos.span());
    }
    auto target = cartesian_target(c, ctx, t->pose);
    if (!target) return;
    if (!target->joints) return target_failed(c, ctx, target->joints.error());
    const auto r = code_of(lib.set_toward_joint(id, *target->joints, toward));
    return queued(ex, c, ctx, monitor, r, "kdl TowardJ err: ", "set_toward_joint", done, kNever,
                  ctx.st().joint_cached_pos.span());
  }
  if (auto* l = std::get_if<move_kind::MoveL>(&m.kind)) {
    auto target = cartesian_target(c, ctx, l->pose);
    if (!target) return;
    if (!target->cart) return target_failed(c, ctx, target->cart.error());
    const auto r = code_of(lib.buffer_move_line(id, kin::to_transform(*target->cart), param));
    return queued(ex, c, ctx, monitor, r, "kdl MoveL err: ", "buffer_move_line", done, kNever,
                  ctx.st().joint_cached_pos.span());
  }
  if (auto* h = std::get_if<move_kind::MoveHybrid>(&m.kind)) {
    auto target = cartesian_target(c, ctx, h->pose);
    if (!target) return;
    if (!target->cart) return target_failed(c, ctx, target->cart.error());
    const auto r = code_of(lib.buffer_move_hybrid(id, kin::to_transform(*target->cart), param));
    return queued(ex, c, ctx, monitor, r, "kdl MoveHybrid err: ", "buffer_move_hybrid", done, kNever,
                  ctx.st().joint_cached_pos.span());
  }
  auto& circle = std::get<move_kind::MoveC>(m.kind);
  // An angle that is not a number is not 0: the circle by angle.
  const bool by_angle = circle.rad != 0.0;
  // Both ends are checked before the caches take the target. By an angle the arc ends where the angle takes it,
  // not at the given pose (its position is a point of the circle, its rotation the end's): the arc's own end is
  // checked.
  kin::CachedPose target = kin::solve_target(ctx, circle.pose);
  if (!by_angle && target.joints && refuse_beyond_limits(c, ctx, "the target", *target.joints)) return;
  auto via = kin::kinematics_forward(ctx, circle.pose_via);
  status::JointList arc_end;  // by an angle: where the arc ends, when solved
  if (target.cart && via) {
    const vqz_translation p1 = kin::to_transform(*via).pose;
    const vqz_transform p2 = kin::to_transform(*target.cart);
    if (refuse_via_beyond_limits(c, ctx, circle, p1, p2)) return;
    if (by_angle && refuse_arc_end_beyond_limits(c, ctx, circle.rad, p1, p2, arc_end)) return;
  }
  kin::cache_target(ctx, target);
  if (!target.cart) return target_failed(c, ctx, target.cart.error());
  if (!via) return target_failed(c, ctx, via.error());
  const vqz_translation via_point = kin::to_transform(*via).pose;
  const vqz_transform end = kin::to_transform(*target.cart);
  const auto r = by_angle
                     ? code_of(lib.buffer_move_circle_by_angle(id, via_point, end.pose, end.rotation, param, circle.rad))
                     : code_of(lib.buffer_move_circle(id, via_point, end, param));
  queued(ex, c, ctx, monitor, r, "kdl MoveC err: ", "buffer_move_circle", done, kNever,
         arc_end.empty() ? ctx.st().joint_cached_pos.span() : arc_end.span());
}

/// Refuses (logged, nothing queued) a point with a duration of 0 or below, or a number that is not finite: the
/// generator would refuse it too, this names the value.
bool refuse_bad_point(Command& c, const mc::MoveP& m) {
  if (!(std::isfinite(m.duration) && m.duration > 0)) {
    util::log::error(kTarget, "point refused: its duration is {} s, not a finite number above 0", m.duration);
    c.set_state(CmdState::faild(CmdError::kdl("point duration not above 0", BUFFER_RET_INVALID_INPUT)));
    return true;
  }
  for (std::size_t i = 0; i < m.data.size(); ++i) {
    const cmd::motion::JointMove& j = m.data[i];
    const std::pair<const char*, double> values[] = {
        {"position", j.pose}, {"velocity", j.velocity.value_or(0.0)}, {"acceleration", j.acc.value_or(0.0)}};
    for (const auto& [name, value] : values) {
      if (std::isfinite(value)) continue;
      util::log::error(kTarget, "point refused: the {} of joint {} is {}, not a finite number", name, i + 1, value);
      c.set_state(CmdState::faild(CmdError::kdl("point not finite", BUFFER_RET_INVALID_INPUT)));
      return true;
    }
  }
  return false;
}

void exec_move_p(MotionExecutor& ex, Command& c, mc::MoveP& m, Context& ctx, Monitor& monitor) {
  if (refuse_unfit(c, kin::fits_model(ctx, m.data.size()))) return;
  if (refuse_bad_point(c, m)) return;
  if (!start_moving(c, m.id_ch, ctx, PIECEWISE)) return;
  const std::int32_t r = move_pvat(ctx, c.sn(), std::span<const cmd::motion::JointMove>(m.data), m.duration);
  const auto size = static_cast<std::uint64_t>(std::max(ctx.kdl.mc().get_buffer_size(), 0));
  const auto point = positions_of(m.data);
  queued(ex, c, ctx, monitor, r, "kdl MoveP err: ", "buffer_move_p", MotionDone{&ex, c.sn()}, size * kSampleTimeout,
         point.span());
}

SpeedDone speed_done(const MotionExecutor& ex, std::uint32_t id, const cmd::motion::SpeedParam& p) noexcept {
  const double time = p.time;
  const bool timed = time > 0.1;
  const auto hold = timed && time < 1.0e12 ? static_cast<std::uint64_t>(time * 1000.0)
                                           : std::numeric_limits<std::uint64_t>::max() / 2;
  return SpeedDone{&ex, id, hold, timed};
}

/// Refuses (logged) a speed move whose acceleration or hold time is not a finite number; its speeds the
/// generator refuses (BUFFER_RET_INVALID_INPUT).
bool refuse_bad_speed(Command& c, const cmd::motion::SpeedParam& p) {
  const std::pair<const char*, double> params[] = {{"acceleration", p.acc}, {"time", p.time}};
  for (const auto& [name, value] : params) {
    if (std::isfinite(value)) continue;
    util::log::error(kTarget, "speed move refused: its {} is {}, not a finite number", name, value);
    c.set_state(CmdState::faild(CmdError::kdl("move parameter not finite", BUFFER_RET_INVALID_INPUT)));
    return true;
  }
  return false;
}

void exec_speed_joint(MotionExecutor& ex, Command& c, mc::SpeedJoint& m, Context& ctx, Monitor& monitor) {
  if (refuse_unfit(c, kin::fits_model(ctx, m.jnt_speed.size()))) return;
  if (refuse_bad_speed(c, m.param)) return;
  if (!start_moving(c, m.id_ch, ctx, COMMON)) return;
  auto& lib = ctx.kdl.mc();
  const std::vector<double>& speeds = m.jnt_speed;
  // The hold time is the completion test's: the library runs the speed until it is stopped.
  const vqz_tg_speed_param param{m.param.acc, 0.0, m.param.constrained ? 1 : 0};
  const auto r = code_of(lib.buffer_speed_joint(c.sn(), speeds, param));
  queued(ex, c, ctx, monitor, r, "kdl SpeedJoint err: ", "buffer_speed_joint", speed_done(ex, c.sn(), m.param),
         kNever, {});
}

void exec_speed_line(MotionExecutor& ex, Command& c, mc::SpeedLine& m, Context& ctx, Monitor& monitor) {
  if (refuse_bad_speed(c, m.param)) return;
  if (!start_moving(c, m.id_ch, ctx, COMMON)) return;
  const vqz_tg_speed_param param{m.param.acc, 0.0, m.param.constrained ? 1 : 0};
  const auto r = code_of(ctx.kdl.mc().buffer_speed_line(c.sn(), vqz_twist{m.trans_speed, m.rot_speed}, param));
  queued(ex, c, ctx, monitor, r, "kdl SpeedLine err: ", "buffer_speed_line", speed_done(ex, c.sn(), m.param), kNever,
         {});
}

/// Binds the robot model and a fresh generator to `dh`, then hands the generator what is in force: limits,
/// group, speed factor (0 while paused) and the measured joint position.
std::expected<void, std::int32_t> rebind(Context& ctx, std::span<const vqz_link_dh_config> dh) {
  auto& st = ctx.st();
  auto& lib = ctx.kdl.mc();
  lib.cleanup();
  if (auto r = ctx.kdl.init_kdl(common::kdl::model_type_of(ctx.arm_model), dh, ctx.link_dyn.span()); !r) return r;
  if (auto r = ctx.kdl.init_kdl_tg(ctx.cycle_time); !r) return r;
  (void)ctx.kdl.set_limit(st.joint_limits.span(), st.cart_limit);
  if (st.tg_group != COMMON && !lib.set_group(st.tg_group)) st.tg_group = COMMON;
  lib.set_vel_scale(st.is_paused() ? 0.0 : st.vel_scale);
  ctx.sync_pose();
  return {};
}

bool finite_dh(std::span<const vqz_link_dh_config> dh) noexcept {
  return std::all_of(dh.begin(), dh.end(), [](const vqz_link_dh_config& l) {
    return std::isfinite(l.a) && std::isfinite(l.alpha) && std::isfinite(l.d) && std::isfinite(l.theta);
  });
}

void exec_set_dh(Command& c, const mc::SetDH& m, Context& ctx, Monitor& monitor) {
  auto& st = ctx.st();
  if (m.dh.size() != ctx.joint_count || !finite_dh(m.dh)) {
    c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
    return;
  }
  // Rebuilding the generator drops everything queued: not while the arm moves.
  if (!had_stop_motion(ctx)) {
    c.set_state(CmdState::faild(CmdError::Kind::Moving));
    return;
  }
  const status::PerJoint<vqz_link_dh_config> previous = st.dh_params;
  if (auto r = rebind(ctx, m.dh); !r) {
    // Back to the model in force, so the arm stays usable.
    (void)rebind(ctx, previous.span());
    c.set_state(CmdState::faild(CmdError::kdl("init", r.error())));
    return;
  }
  st.dh_params.assign(std::span<const vqz_link_dh_config>(m.dh));
  monitor.push_success(c.take_sender(), kSettled);
}

void exec_joint_limit(Command& c, const mc::JointLimit& m, Context& ctx, Monitor& monitor) {
  auto& st = ctx.st();
  if (m.limits.size() != ctx.joint_count || !common::kdl::usable_joint_limits(m.limits)) {
    c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
    return;
  }
  // Speeds and accelerations never above the configured ones; positions as given.
  status::PerJoint<status::JointLimit> limits(std::span<const status::JointLimit>(m.limits));
  for (std::size_t i = 0; i < limits.size() && i < ctx.config_joint_limits.size(); ++i) {
    limits[i].max_v = std::min(limits[i].max_v, ctx.config_joint_limits[i].max_v);
    limits[i].max_a = std::min(limits[i].max_a, ctx.config_joint_limits[i].max_a);
  }
  // Position limits that a pending move's target or point lies beyond would stop the arm on the limit watch
  // on its way there: refused. A narrowing the pending motion stays within, and any widening, is taken.
  if (const auto b = common::motion_checks::beyond_pending_reach(st.pending_low.span(), st.pending_high.span(),
                                                                 limits.span())) {
    util::log::error(kTarget, "joint limits refused: {}",
                     cmd::state::text(common::motion_checks::kPendingTarget, *b).view());
    c.set_state(CmdState::faild(CmdError::beyond_limit(common::motion_checks::kPendingTarget, *b)));
    return;
  }
  st.joint_limits = limits;
  if (auto r = ctx.kdl.set_limit(st.joint_limits.span(), st.cart_limit); !r) {
    c.set_state(CmdState::faild(CmdError::kdl("set_limit", r.error())));
    return;
  }
  monitor.push_success(c.take_sender(), kSettled);
}

void exec_cartesian_limit(Command& c, const mc::CartesianLimit& m, Context& ctx, Monitor& monitor) {
  auto& st = ctx.st();
  status::CartesianLimit limit = st.cart_limit;
  // Like the joint limits: never above the configured ones (a NaN stays NaN and is refused below).
  const status::CartesianLimit& configured = ctx.config.cfg.vqz_limit;
  limit.max_a = m.limit.max_a > configured.max_a ? configured.max_a : m.limit.max_a;
  limit.max_v = m.limit.max_v > configured.max_v ? configured.max_v : m.limit.max_v;
  if (m.limit.eq_radius != 0.0) limit.eq_radius = m.limit.eq_radius;
  if (!common::kdl::usable_cartesian_limit(limit)) {
    c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
    return;
  }
  if (auto r = ctx.kdl.set_limit(st.joint_limits.span(), limit); !r) {
    c.set_state(CmdState::faild(CmdError::kdl("set_limit", r.error())));
    return;
  }
  st.cart_limit = limit;
  monitor.push_success(c.take_sender(), kSettled);
}

void exec_collision_detector(Command& c, const mc::CollisionDetector& m, Context& ctx, Monitor& monitor) {
  // Above 150 % the collision factor would be negative: every joint would trip at once.
  if (m.detector.sensitivity > kMaxSensitivity) {
    c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
    return;
  }
  auto& st = ctx.st();
  st.collision_action = m.detector.action;
  st.collision_pause_time = m.detector.pause_time;
  st.collision_sensitivity = m.detector.sensitivity;
  monitor.push_success(c.take_sender(), kSettled);
}

void exec_torque_diff(Command& c, const mc::CollisionTorqueDiff& m, Context& ctx, Monitor& monitor) {
  const bool usable = std::all_of(m.diff.begin(), m.diff.end(), [](double d) { return std::isfinite(d) && d >= 0; });
  if (m.diff.size() != ctx.joint_count || !usable) {
    c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
    return;
  }
  ctx.st().collision_torque_diff.assign(std::span<const double>(m.diff));
  monitor.push_success(c.take_sender(), kSettled);
}

}  // namespace

// Recording.

Recording::Recording(std::int32_t kind, std::size_t joints, std::size_t cap)
    : kind_(kind), joints_(joints), cap_(std::max<std::size_t>(cap, 1)) {
  const std::size_t per_joint = kind == kPvat ? 3 : kind == kPvt ? 2 : 1;
  stride_ = 1 + joints_ * per_joint;
  // Value-initialised: the pages are touched here, not in the cycle.
  data_.assign(cap_ * stride_, 0.0);
}

bool Recording::append(std::span<const vqz_joint_point> points, double duration) noexcept {
  if (count_ == cap_) return false;
  double* out = data_.data() + count_ * stride_;
  *out++ = duration;
  for (std::size_t j = 0; j < joints_; ++j) {
    const vqz_joint_point p = j < points.size() ? points[j] : vqz_joint_point{};
    *out++ = p.pos;
    if (kind_ == kPvt || kind_ == kPvat) *out++ = p.vel;
    if (kind_ == kPvat) *out++ = p.acc;
  }
  ++count_;
  return true;
}

cmd::motion::Trajectory Recording::build() const {
  cmd::motion::Trajectory t;
  t.kind = kind_;
  t.data.resize(count_);
  for (std::size_t s = 0; s < count_; ++s) {
    const double* in = data_.data() + s * stride_;
    cmd::motion::TrajectoryPoint& sample = t.data[s];
    sample.duration = *in++;
    sample.joints.resize(joints_);
    for (cmd::motion::JointMove& joint : sample.joints) {
      joint.pose = *in++;
      if (kind_ == kPvt || kind_ == kPvat) joint.velocity = *in++;
      if (kind_ == kPvat) joint.acc = *in++;
    }
  }
  return t;
}

// Commands.

MotionExecutor::MotionExecutor() { spent_targets.reserve(kSpentTargets); }

void MotionExecutor::exec(Command c, Context& ctx, Monitor& monitor) {
  auto* motion = std::get_if<cmd::MotionCmd>(&c.cmd());
  if (motion == nullptr) return;
  auto& st = ctx.st();
  auto& lib = ctx.kdl.mc();

  // Deferral: while a playback runs or the buffer is nearly full, moves wait here in order.
  if (deferrable(*motion) && (playing.has_value() || lib.get_buffer_size() >= kDeferFill)) {
    if (pending.size() >= kMaxPending) {
      c.set_state(CmdState::faild(CmdError::Kind::MemoryOverflow));
      return;
    }
    reach_deferred(st, *motion);
    pending.push_back(std::move(c));
    return;
  }

  c.set_state(CmdState::running());
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, mc::Move>) {
          exec_move(*this, c, m, ctx, monitor);
          // Moving a pose hands over its storage: it is freed after the next cycle.
          if (spent_targets.size() < spent_targets.capacity()) spent_targets.push_back(std::move(m.kind));
        } else if constexpr (std::is_same_v<T, mc::MoveP>) {
          exec_move_p(*this, c, m, ctx, monitor);
        } else if constexpr (std::is_same_v<T, mc::SpeedJoint>) {
          exec_speed_joint(*this, c, m, ctx, monitor);
        } else if constexpr (std::is_same_v<T, mc::SpeedLine>) {
          exec_speed_line(*this, c, m, ctx, monitor);
        } else if constexpr (std::is_same_v<T, mc::MoveTrajectory>) {
          const bool fits = std::all_of(m.trajectory.data.begin(), m.trajectory.data.end(),
                                        [&](const auto& sample) { return kin::fits_model(ctx, sample.joints.size()); });
          if (refuse_unfit(c, fits)) return;
          if (!start_moving(c, m.id_ch, ctx, PIECEWISE)) return;
          play_id = c.sn();
          for (const auto& sample : m.trajectory.data) {
            const auto q = positions_of(sample.joints);
            reach(st, q.span());
          }
          playing = std::move(m.trajectory);
          play_index = 0;
          monitor.push(c.take_sender(), MotionDone{this, play_id}, kNever);
        } else if constexpr (std::is_same_v<T, mc::WaitMoveBufLen>) {
          const std::int32_t size = lib.get_buffer_size();
          if (size > kDeferFill) util::log::info(kTarget, "vqz buffer is {} will full", size);
          const std::uint32_t n = m.len;
          if (n == 0) {
            monitor.push_wait(c.take_sender(), [](Context& x, bool) { return kdl_idle(x); }, kNever);
          } else if (static_cast<std::int64_t>(n) >= size) {
            monitor.push_success(c.take_sender(), kSettled);
          } else {
            monitor.push_wait(
                c.take_sender(),
                [n](Context& x, bool) { return static_cast<std::int64_t>(x.kdl.mc().get_buffer_size()) <= n; },
                kNever);
          }
        } else if constexpr (std::is_same_v<T, mc::WaitMove>) {
          monitor.push_wait(c.take_sender(), MotionDone{this, m.motion_id}, kNever);
        } else if constexpr (std::is_same_v<T, mc::SkipMove>) {
          // The id is not consulted: everything queued is discarded.
          if (auto e = skip_motion(ctx)) {
            c.set_state(CmdState::faild(*e));
            return;
          }
          monitor.push(c.take_sender(), [](Context& x, bool) { return !x.st().skip_request; }, kSkipTimeout);
        } else if constexpr (std::is_same_v<T, mc::StopMove>) {
          st.stop_motion = true;
          monitor.push(c.take_sender(), [](Context& x, bool) { return had_stop_motion(x); }, kStopTimeout);
        } else if constexpr (std::is_same_v<T, mc::SetTgGroup>) {
          const std::int32_t group = m.group;
          if (group < COMMON || group > SINGROBUST) {
            c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
            return;
          }
          if (!set_tg_group(ctx, group)) {
            monitor.push_success(c.take_sender(), kSettled);
          } else {
            // Not switched now: the cycle retries until the group is reached.
            monitor.push(c.take_sender(), [group](Context& x, bool) { return x.st().tg_group == group; }, kNever);
          }
        } else if constexpr (std::is_same_v<T, mc::SetDH>) {
          exec_set_dh(c, m, ctx, monitor);
        } else if constexpr (std::is_same_v<T, mc::JointLimit>) {
          exec_joint_limit(c, m, ctx, monitor);
        } else if constexpr (std::is_same_v<T, mc::CartesianLimit>) {
          exec_cartesian_limit(c, m, ctx, monitor);
        } else if constexpr (std::is_same_v<T, mc::CollisionDetector>) {
          exec_collision_detector(c, m, ctx, monitor);
        } else if constexpr (std::is_same_v<T, mc::CollisionTorqueDiff>) {
          exec_torque_diff(c, m, ctx, monitor);
        } else if constexpr (std::is_same_v<T, mc::StartRecordTrajectory>) {
          Recording r(m.kind, ctx.joint_count, m.cap == 0 ? record_cap : std::min(m.cap, record_cap));
          // The first sample's duration is the sampling interval (at least 10 ms); later samples come every
          // whole number of cycles that covers it.
          const double interval = m.duration >= 0.01 ? m.duration : 0.1;
          r.append(get_joint_actual(ctx), interval);
          recording.emplace(std::move(r));
          record_every = cycles_per_sample(interval, ctx.cycle_time);
          record_cycles = 0;
          monitor.push_success(c.take_sender(), kSettled);
        } else if constexpr (std::is_same_v<T, mc::EndRecordTrajectory>) {
          if (!recording) {
            c.set_state(CmdState::faild(CmdError::Kind::Unknown));
            return;
          }
          cmd::motion::Trajectory t = recording->build();
          recording.reset();
          if (!m.tx.send(std::move(t))) {
            c.set_state(CmdState::faild(CmdError::Kind::ChClose));
            return;
          }
          monitor.push_success(c.take_sender(), kSettled);
        } else {
          // Teach and force modes, the remaining settings and the kinematic queries.
          if (!exec_setting(*this, c, *motion, ctx, monitor)) c.set_state(CmdState::faild(CmdError::Kind::NotSupport));
        }
      },
      *motion);
}

// The cycle.

void MotionExecutor::tick(Context& ctx, Monitor&) noexcept {
  auto& st = ctx.st();
  auto& lib = ctx.kdl.mc();
  const bool admittance = lib.cartesian_admittance_is_activated();
  const bool paused = st.is_paused();

  // 1. Moving flag; the pending reach is gathered afresh once nothing is pending.
  st.moving = (!kdl_idle(ctx) || admittance || st.teaching) && !paused;
  if (kdl_idle(ctx) && pending.empty() && !playing) {
    st.pending_low.clear();
    st.pending_high.clear();
  }

  // 2. Recording: one sample per interval into the storage reserved at the start. The interval is counted in
  // cycles, not on the clock: a late cycle still moved the arm by one cycle only.
  if (recording && ++record_cycles >= record_every) {
    const double duration = static_cast<double>(record_cycles) * ctx.cycle_time;
    if (!recording->append(get_joint_actual(ctx), duration) && !recording->full_reported) {
      recording->full_reported = true;
      util::log::warn(kTarget, "recording is full: {} samples kept, later samples are dropped",
                      recording->capacity());
    }
    record_cycles = 0;
  }

  // 3. Collision watch.
  if (!kdl_idle(ctx) && !admittance && !st.teaching && !paused && st.clock_ms >= st.collision_hold_until &&
      !st.skip_request && collision_enabled && st.collision_action != kCollisionNone) {
    const double s = st.collision_sensitivity / 100.0;
    const double f = s < 0.5 ? 2.0 - 2.0 * s : 1.5 - s;
    const std::size_t n = std::min({ctx.joint_count, st.collision_torque_diff.size(), st.joint_cmd_torque.size(),
                                    st.joint_actual_torque.size()});
    for (std::size_t i = 0; i < n; ++i) {
      if (i < ctx.is_linear.size() && ctx.is_linear[i]) continue;
      const double target = st.joint_cmd_torque[i];
      const double actual = st.joint_actual_torque[i];
      const double diff = std::abs(target - actual);
      const double threshold = st.collision_torque_diff[i];
      if (!(diff > threshold * f)) continue;
      util::log::warn(kTarget, "collision_detector joint{}: diff: {}/({}*{}), target: {}, actual: {}", i, diff,
                      threshold, f, target, actual);
      ctx.eventer.send(event::ev::ErrCollisionDetected{static_cast<std::uint8_t>(i), diff});
      if (st.collision_action == kCollisionPause || st.collision_action == kCollisionStopMove) {
        if (st.arm_ready()) {
          st.pending_voice = kVoiceCollision;
          st.pending_volume = st.current_volume;
        }
        st.collision_hold_until = st.clock_ms + 500;
        lib.release_control(0.5);
        if (st.collision_action == kCollisionPause) {
          st.pause_until = st.collision_pause_time == 0 ? std::numeric_limits<std::uint64_t>::max()
                                                        : st.clock_ms + st.collision_pause_time * 1000ull;
        } else {
          st.stop_motion = true;
        }
      } else {
        ctx.estop(EstopReason::Collision);
      }
      break;
    }
  }

  // 4. Skip: ramp the motion down like a stop; once the generator stands, it is cleared after the cycle
  //    (clearing frees) and the request ends.
  if (st.skip_request) {
    lib.stop_trajectory();
    if (kdl_idle(ctx)) {
      after.skip_cleanup = true;
      st.skip_request = false;
    }
  }

  // 5. Stop.
  if (st.stop_motion) {
    if (playing) after.drop_playing = true;
    lib.stop_trajectory();
    if (kdl_idle(ctx)) {
      if (st.teaching) {
        st.teaching = false;
        ctx.sync_pose();
      }
      st.motion_mode = 0;
      if (lib.cartesian_admittance_is_activated()) {
        lib.cartesian_admittance_request_end();
        ctx.sync_pose();
      }
      stop_motion_finish(ctx);
      motion_limit_enabled = true;
      collision_enabled = true;
    }
  }

  // 6. Group retry.
  if (st.tg_group_request != st.tg_group) (void)set_tg_group(ctx, st.tg_group_request);

  // A move of no length is done once the generator has nothing left before it (never behind a later move).
  if (zero_move && kdl_idle(ctx)) {
    if (id_after(*zero_move, st.motion_done_id)) st.motion_running_id = st.motion_done_id = *zero_move;
    zero_move.reset();
  }

  // A refused command holds the arm at the last one sent until the generator has come to rest (the stop the
  // refusal started then starts the generator again from where the arm stands).
  if (cmd_held && kdl_idle(ctx)) cmd_held = false;

  // 7. Motion gate.
  if (!(arm_ready_to_move(ctx) || st.teaching || lib.cartesian_admittance_is_activated() || !kdl_idle(ctx))) return;

  // 8. Motion step.
  if (st.teaching) {
    exec_motion_teaching(ctx);
    return;
  }
  if (auto points = exec_motion_tg(ctx)) {
    if (auto offsets = exec_motion_force_mode(ctx, *points); offsets && !cmd_held) {
      cmd_held = !update_joint_cmd(ctx, *points, std::span<const double>(offsets->data(), offsets->size()));
    }
  }

  // 9. Joint-limit watch: a joint beyond a limit whose command drives it further out.
  if (motion_limit_enabled && !kdl_idle(ctx) && !st.teaching && !st.is_paused()) {
    const std::size_t n =
        std::min({ctx.joint_count, st.joint_limits.size(), st.joint_actual_pos.size(), st.joint_cmd_pos.size()});
    for (std::size_t i = 0; i < n; ++i) {
      const auto& l = st.joint_limits[i];
      if (!(l.max_position > l.min_position)) continue;
      const double a = st.joint_actual_pos[i];
      const double c = st.joint_cmd_pos[i];
      if ((a <= l.min_position - kLimitMargin && c <= a - kCount) ||
          (a >= l.max_position + kLimitMargin && c >= a + kCount)) {
        ctx.eventer.send(event::ev::ErrReachJointLimit{static_cast<std::uint8_t>(i), a});
        ctx.estop(EstopReason::JointLimit);
      }
    }
  }
  // 10 and 11 (playback and re-dispatch) plan in the library: after_tick.
}

void MotionExecutor::after_tick(Context& ctx, Monitor& monitor) {
  auto& lib = ctx.kdl.mc();
  spent_targets.clear();
  if (after.skip_cleanup) {
    after.skip_cleanup = false;
    lib.cleanup();
  }
  if (after.drop_playing) {
    after.drop_playing = false;
    playing.reset();
  }

  // Playback: at most one sample per cycle while the buffer has room.
  if (playing && lib.get_buffer_size() <= kPlayFill && play_index < playing->data.size()) {
    if (!arm_ready_to_move(ctx)) {
      playing.reset();
    } else {
      const auto& entry = playing->data[play_index];
      const std::int32_t r =
          move_pvat(ctx, play_id, std::span<const cmd::motion::JointMove>(entry.joints), entry.duration);
      ++play_index;
      if (r != BUFFER_RET_SUCCESS && r != BUFFER_RET_IGNORE) {
        util::log::error(kTarget, "kdl MoveP err: {}", names::buffer_ret(r));
        ctx.eventer.send(event::ev::ErrTrajector{r});
      }
    }
  }
  if (playing && play_index >= playing->data.size()) playing.reset();

  // Re-dispatch of held-back moves, in order, while nothing blocks them.
  while (!pending.empty() && !playing && lib.get_buffer_size() < kDeferFill) {
    Command c = std::move(pending.front());
    pending.pop_front();
    exec(std::move(c), ctx, monitor);
  }

  // The motor step's request: the arm cannot move, so nothing may stay queued.
  if (motion_left_unready(ctx)) lib.cleanup();
}

}  // namespace controller::executor::motion
