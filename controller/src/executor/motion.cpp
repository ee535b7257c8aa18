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

using shared::kArcEnd;
using shared::kTarget;
using shared::refuse_beyond;
/// Queued trajectories from which new moves are held back (the buffer holds 32).
constexpr std::int32_t kDeferFill = 26;
/// Queued trajectories at or below which the next playback sample is queued.
constexpr std::int32_t kPlayFill = 25;
using shared::kSettled;
constexpr std::uint64_t kStopTimeout = 10000;       ///< ms
constexpr std::uint64_t kSkipTimeout = 10000;       ///< ms
constexpr std::uint64_t kSampleTimeout = 30000;     ///< ms per queued point-stream sample
constexpr std::uint32_t kMaxSensitivity = 150;      ///< percent: the collision factor reaches 0
/// What a replay whose sample the generator refused answers, with the generator's code.
constexpr const char* kReplaySample = "a sample of the replay";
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

using Stage = PendingMotions::Stage;
using Entry = PendingMotions::Entry;
constexpr double kInf = std::numeric_limits<double>::infinity();

/// The entry of motion `id` at `stage`, planned with the limits in force (the Cartesian ones too when
/// `cartesian`), reaching nothing yet.
Entry planned_entry(const Context& ctx, std::uint32_t id, Stage stage, bool cartesian) noexcept {
  const auto& st = ctx.st();
  Entry e;
  e.id = id;
  e.stage = stage;
  const std::size_t n = std::min(ctx.joint_count, st.joint_limits.size());
  e.low.assign(n, kInf);
  e.high.assign(n, -kInf);
  e.target_low.assign(n, kInf);
  e.target_high.assign(n, -kInf);
  for (std::size_t i = 0; i < n; ++i) {
    (void)e.max_v.push_back(st.joint_limits[i].max_v);
    (void)e.max_a.push_back(st.joint_limits[i].max_a);
  }
  if (cartesian) e.cart = common::motion_checks::planned_with(st.cart_limit);
  return e;
}

/// An unconstrained speed move runs on without end in the direction of each joint's speed (`speeds`, one per
/// joint), or of every joint (`speeds` empty: a Cartesian speed, whose joints may turn either way).
void runs_on(Entry& e, std::span<const double> speeds) noexcept {
  for (std::size_t i = 0; i < e.low.size() && i < e.high.size(); ++i) {
    const double v = speeds.empty() ? std::numeric_limits<double>::quiet_NaN() : i < speeds.size() ? speeds[i] : 0.0;
    if (!(v >= 0)) e.low[i] = e.target_low[i] = -kInf;  // negative, or either way
    if (!(v <= 0)) e.high[i] = e.target_high[i] = kInf;  // positive, or either way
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

/// The entry of a playback summed up in `summary`: it reaches its samples, the lowest and highest of each block.
Entry playback_entry(const Context& ctx, std::uint32_t id, Stage stage, const cmd::motion::ReplaySummary& summary) noexcept {
  Entry e = planned_entry(ctx, id, stage, false);
  const std::size_t n = std::min(summary.joints, status::kMaxJoints);
  for (const auto& block : summary.blocks) {
    status::JointList low, high;
    for (std::size_t j = 0; j < n; ++j) {
      (void)low.push_back(block[j].low);
      (void)high.push_back(block[j].high);
    }
    e.take_in(low.span());
    e.take_in(high.span());
  }
  return e;
}

/// The entry of a deferred command: what it is known to reach before it is dispatched (a joint target, a point, a
/// playback's samples; an unconstrained speed move's directions) and the limits in force. A Cartesian target is
/// solved at its dispatch, and refused there when the limits then in force do not hold it.
Entry deferred_entry(const Context& ctx, std::uint32_t id, const MotionCmd& m) noexcept {
  if (const auto* move = std::get_if<mc::Move>(&m)) {
    const bool joint_space =
        std::holds_alternative<move_kind::MoveJ>(move->kind) || std::holds_alternative<move_kind::TowardJ>(move->kind);
    Entry e = planned_entry(ctx, id, Stage::Deferred, !joint_space);
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, move_kind::MoveJ> || std::is_same_v<K, move_kind::TowardJ>) {
            if (k.pose.kind == cmd::pose::pose_kind::JOINT && k.pose.joint) e.take_in(k.pose.joint->joint);
          }
        },
        move->kind);
    return e;
  }
  if (const auto* p = std::get_if<mc::MoveP>(&m)) {
    Entry e = planned_entry(ctx, id, Stage::Deferred, false);
    const auto q = positions_of(p->data);
    e.take_in(q.span());
    return e;
  }
  if (const auto* t = std::get_if<mc::MoveTrajectory>(&m)) return playback_entry(ctx, id, Stage::Deferred, t->summary);
  if (const auto* sj = std::get_if<mc::SpeedJoint>(&m)) {
    Entry e = planned_entry(ctx, id, Stage::Deferred, false);
    if (!sj->param.constrained) runs_on(e, sj->jnt_speed);
    return e;
  }
  const auto* sl = std::get_if<mc::SpeedLine>(&m);
  Entry e = planned_entry(ctx, id, Stage::Deferred, true);
  if (sl != nullptr && !sl->param.constrained) runs_on(e, {});
  return e;
}

std::int32_t code_of(const std::expected<void, std::int32_t>& r) noexcept { return r ? 0 : r.error(); }

/// Completion of a motion: done (wrap-aware) or everything done, and no playback of it under way; or its failure,
/// refused when it was taken (Judging::refused_when_taken), or, once done, a replay's sample the generator refused
/// (Judging::replay_refusal; kept with the refusals at the take from the next cycle on).
struct MotionDone {
  const MotionExecutor* exec;
  std::uint32_t id;
  CmdState operator()(Context& c, bool) const {
    if (const auto e = exec->judging.refused_when_taken(id)) return CmdState::faild(*e);
    if (exec->playing_id(id) || !motion_done(c, id)) return CmdState::init();
    if (const auto e = exec->judging.replay_refusal(id)) return CmdState::faild(*e);
    return CmdState::success();
  }
};

/// Sends the motion id and checks the mode and group; false when the command has failed. While a stop or a skip
/// ramps the arm down (the generator refuses anything queued then, and its clean-up would drop it) the motion is
/// refused as Stopping.
bool start_moving(Command& c, IdChannel& id_ch, Context& ctx, std::int32_t group) {
  if (!id_ch.send(c.sn())) {
    c.set_state(CmdState::faild(CmdError::Kind::ChClose));
    return false;
  }
  if (auto e = assert_motion_mode(ctx, 0, group)) {
    c.set_state(CmdState::faild(*e));
    return false;
  }
  if (ctx.st().stop_motion || ctx.st().skip_request) {
    c.set_state(CmdState::faild(CmdError::Kind::Stopping));
    return false;
  }
  return true;
}

/// The entry of a queued move to `target` (one position per joint), planned as a Cartesian move or not.
Entry target_entry(const Context& ctx, std::uint32_t id, bool cartesian, std::span<const double> target) noexcept {
  Entry e = planned_entry(ctx, id, Stage::Queued, cartesian);
  e.take_in(target);
  return e;
}

/// The outcome of queueing: registered, ignored by the library (a success: a move of no length, done as soon
/// as what was queued before it is), or refused.
/// `entry` is what the queued motion reaches and was planned with: the pending motions take it in.
template <class Test>
void queued(MotionExecutor& ex, Command& c, Context& ctx, Monitor& monitor, std::int32_t r, std::string_view prefix,
            const char* text, Test test, std::uint64_t timeout, const Entry& entry) {
  if (r == BUFFER_RET_SUCCESS) {
    ex.pending_motions.add(entry);
    ex.pending_motions.publish(ctx.st());
    ex.judging.note_queued(c.sn());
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

/// The refusal (BeyondLimit naming `what`, and `sample` for a trajectory's sample) of joint positions `q`, one per
/// joint, beyond the joint position limits in force, with the robot handle's comparison and text; none when the
/// limits hold them. Never allocates.
std::optional<CmdError> beyond_limits(const Context& ctx, const char* what, std::span<const double> q,
                                      std::uint32_t sample = 0) noexcept {
  const auto beyond = common::motion_checks::beyond_position_limits(q, ctx.st().joint_limits.span());
  if (!beyond) return std::nullopt;
  return CmdError::beyond_limit(what, *beyond, sample);
}

/// Refuses (logged, nothing cached, sent or queued) the joint solution of a Cartesian target that lies beyond
/// the joint position limits in force (`what` names the target: "the target", "pose_via"). The path between the
/// ends the generator judges as it queues the move (Judging::answer_move).
template <class Joints>
bool refuse_beyond_limits(Command& c, Context& ctx, const char* what, const Joints& joints) {
  // Solved, so judged with the round-off allowance of a solution: a pose taught on a limit is reached again.
  const auto beyond = common::motion_checks::solved_beyond_position_limits(
      std::span<const double>(joints.data(), joints.size()), ctx.st().joint_limits.span());
  if (beyond) refuse_beyond(c, CmdError::beyond_limit(what, *beyond));
  return beyond.has_value();
}

// The targets given as joints: the controller judges each against the limits in force when it takes the motion,
// wherever the motion waited before (in the robot handle behind the motion gate or a switch of the trajectory
// group, here behind a playback or a full buffer). The handle's check of the same targets on its snapshot is an
// early answer only: limits narrowed after it (by another client, while the move waited) are the ones the arm
// obeys. Targets given as Cartesian poses are judged the same way once solved, where they are queued.

/// A joint pose's joints beyond the limits in force; none for any other pose.
std::optional<CmdError> joint_pose_beyond(const Context& ctx, const char* what, const cmd::pose::Pose& pose) noexcept {
  if (pose.kind != cmd::pose::pose_kind::JOINT || !pose.joint) return std::nullopt;
  return beyond_limits(ctx, what, pose.joint->joint);
}

/// A move's joint target ("the target"); a circle's joint via point ("pose_via") and its joint end, unless it runs
/// by an angle (it ends where the angle takes it, judged once solved).
std::optional<CmdError> targets_beyond(const Context& ctx, const mc::Move& m) noexcept {
  return std::visit(
      [&](const auto& k) -> std::optional<CmdError> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, move_kind::MoveC>) {
          if (auto e = joint_pose_beyond(ctx, "pose_via", k.pose_via)) return e;
          if (k.rad != 0.0) return std::nullopt;
        }
        return joint_pose_beyond(ctx, "the target", k.pose);
      },
      m.kind);
}

/// A point's positions ("the point").
std::optional<CmdError> targets_beyond(const Context& ctx, const mc::MoveP& m) noexcept {
  const auto q = positions_of(m.data);
  return beyond_limits(ctx, "the point", q.span());
}

/// The first of a playback's samples beyond the limits ("sample K", from 1), or of its segments' positions or steps
/// (common::motion_checks::replay_beyond): judged by the summary of its blocks, not sample by sample.
std::optional<CmdError> targets_beyond(const Context& ctx, const mc::MoveTrajectory& m) noexcept {
  return common::motion_checks::replay_beyond(m.trajectory.data, m.summary, ctx.st().joint_limits.span());
}

/// Makes the summary of a replay that comes without one that fits it (a caller that did not make it where it
/// received the samples): the work in proportion to its samples then falls here, between cycles. Refuses (logged)
/// one whose samples the generator would refuse as input.
bool refuse_unsummarised(Command& c, const Context& ctx, mc::MoveTrajectory& m) {
  if (common::motion_checks::summary_fits(m.summary, m.trajectory.data, ctx.cycle_time)) return false;
  const auto fault = common::motion_checks::summarise_replay(m.trajectory.data, ctx.cycle_time, m.summary);
  if (!fault) return false;
  util::log::error(kTarget, "replay refused: sample {} is refused by the trajectory generator ({})", fault->index + 1,
                   names::buffer_ret(fault->code));
  c.set_state(CmdState::faild(fault->code == BUFFER_RET_INVALID_INPUT ? CmdError(CmdError::Kind::InvalidData)
                                                                      : CmdError::kdl("move_trajectory", fault->code)));
  return true;
}

/// Refuses (logged, nothing cached, sent or queued) a motion with a joint target beyond the limits in force.
template <class M>
bool refuse_targets_beyond(Command& c, const Context& ctx, const M& m) {
  const auto e = targets_beyond(ctx, m);
  if (e) refuse_beyond(c, *e);
  return e.has_value();
}

/// The same for any motion command (a speed move has no target).
bool refuse_targets_beyond(Command& c, const Context& ctx, const MotionCmd& m) {
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, mc::Move> || std::is_same_v<T, mc::MoveP> ||
                      std::is_same_v<T, mc::MoveTrajectory>) {
          return refuse_targets_beyond(c, ctx, x);
        } else {
          return false;
        }
      },
      m);
}

/// The joint solution and Cartesian pose of a Cartesian target, checked against the joint position limits
/// before the caches take it; nothing (the command has failed) when refused.
std::optional<kin::CachedPose> cartesian_target(Command& c, Context& ctx, const cmd::pose::Pose& pose) {
  kin::CachedPose target = kin::solve_target(ctx, pose);
  if (target.joints && refuse_beyond_limits(c, ctx, "the target", *target.joints)) return std::nullopt;
  kin::cache_target(ctx, target);
  return target;
}

void exec_move(MotionExecutor& ex, Command& c, mc::Move& m, Context& ctx, Monitor& monitor) {
  const std::uint32_t id = c.sn();
  std::int32_t group = COMMON;
  if (std::holds_alternative<move_kind::TowardJ>(m.kind)) group = TOWARD;
  if (std::holds_alternative<move_kind::MoveHybrid>(m.kind)) group = SINGROBUST;
  if (refuse_unfit(c, targets_fit(ctx, m.kind))) return;
  if (refuse_not_finite(c, ctx, m)) return;
  if (refuse_targets_beyond(c, ctx, m)) return;
  if (!start_moving(c, m.id_ch, ctx, group)) return;

  auto& lib = ctx.kdl.mc();
  const vqz_tg_move_param param = move_param(m.param);
  const auto done = MotionDone{&ex, id};
  const KeptTarget kept(ctx);
  if (auto* j = std::get_if<move_kind::MoveJ>(&m.kind)) {
    vqz_tg_verdict v{};
    // A joint target needs no inverse kinematics: kept on plain records (the commonest move).
    if (j->pose.kind == cmd::pose::pose_kind::JOINT) {
      const auto joints = kin::cached_joint_target(ctx, j->pose);
      if (!joints) return target_failed(c, ctx, joints.error());
      const auto r = code_of(lib.buffer_move_joint(id, joints->span(), param, &v));
      return ex.judging.answer_move(ex, c, ctx, monitor, r, v, "kdl MoveJ err: ", "buffer_move_joint", kept,
                                    target_entry(ctx, id, false, ctx.st().joint_cached_pos.span()));
    }
    auto target = cartesian_target(c, ctx, j->pose);
    if (!target) return;
    if (!target->joints) return target_failed(c, ctx, target->joints.error());
    const auto r = code_of(lib.buffer_move_joint(id, *target->joints, param, &v));
    return ex.judging.answer_move(ex, c, ctx, monitor, r, v, "kdl MoveJ err: ", "buffer_move_joint", kept,
                                  target_entry(ctx, id, false, ctx.st().joint_cached_pos.span()));
  }
  if (auto* t = std::get_if<move_kind::TowardJ>(&m.kind)) {
    c.set_state(CmdState::running());
    const vqz_tg_toward_param toward{m.param.velocity, m.param.acc};
    if (t->pose.kind == cmd::pose::pose_kind::JOINT) {
      const auto joints = kin::cached_joint_target(ctx, t->pose);
      if (!joints) return target_failed(c, ctx, joints.error());
      const auto r = code_of(lib.set_toward_joint(id, joints->span(), toward));
      return queued(ex, c, ctx, monitor, r, "kdl TowardJ err: ", "set_toward_joint", done, kNever,
                    target_entry(ctx, id, false, ctx.st().joint_cached_pos.span()));
    }
    auto target = cartesian_target(c, ctx, t->pose);
    if (!target) return;
    if (!target->joints) return target_failed(c, ctx, target->joints.error());
    const auto r = code_of(lib.set_toward_joint(id, *target->joints, toward));
    return queued(ex, c, ctx, monitor, r, "kdl TowardJ err: ", "set_toward_joint", done, kNever,
                  target_entry(ctx, id, false, ctx.st().joint_cached_pos.span()));
  }
  if (auto* h = std::get_if<move_kind::MoveHybrid>(&m.kind)) {
    // Its chain is judged like a line (by the joints it reaches); planned only once the line before it is, it is
    // judged when it is taken.
    const kin::CachedPose target = kin::solve_target(ctx, h->pose);
    if (!target.cart) return target_failed(c, ctx, target.cart.error());
    vqz_tg_verdict v{};
    const auto r = code_of(lib.buffer_move_hybrid(id, kin::to_transform(*target.cart), param, &v));
    const bool walked = v.walked || r == BUFFER_RET_JUDGING;
    if (!walked) kin::cache_target(ctx, target);
    return ex.judging.answer_move(ex, c, ctx, monitor, r, v, "kdl MoveHybrid err: ", "buffer_move_hybrid", kept,
                                  walked ? planned_entry(ctx, id, Stage::Queued, true)
                                         : target_entry(ctx, id, true, ctx.st().joint_cached_pos.span()),
                                  "the target");
  }
  // A line or a circle is judged by the joints its path reaches, not by a solution of its target seeded from where
  // it starts (the path may turn the wrist over, or a joint through a full turn, on its way): the generator walks
  // it, and it ends where the walk ends. By an angle the arc ends where the angle takes it, not at the given pose
  // (its position is a point of the circle, its rotation the end's).
  const kin::CachedPose target = kin::solve_target(ctx, std::holds_alternative<move_kind::MoveL>(m.kind)
                                                            ? std::get<move_kind::MoveL>(m.kind).pose
                                                            : std::get<move_kind::MoveC>(m.kind).pose);
  if (!target.cart) return target_failed(c, ctx, target.cart.error());
  const vqz_transform end = kin::to_transform(*target.cart);
  vqz_tg_verdict v{};
  std::int32_t r = 0;
  const char* end_what = "the target";
  if (std::holds_alternative<move_kind::MoveL>(m.kind)) {
    r = code_of(lib.buffer_move_line(id, end, param, &v));
  } else {
    const auto& circle = std::get<move_kind::MoveC>(m.kind);
    const auto via = kin::kinematics_forward(ctx, circle.pose_via);
    if (!via) return target_failed(c, ctx, via.error());
    const vqz_translation via_point = kin::to_transform(*via).pose;
    // An angle that is not a number is not 0: the circle by angle.
    if (circle.rad != 0.0) {
      end_what = kArcEnd;
      r = code_of(lib.buffer_move_circle_by_angle(id, via_point, end.pose, end.rotation, param, circle.rad, &v));
    } else {
      r = code_of(lib.buffer_move_circle(id, via_point, end, param, &v));
    }
  }
  // A move of no length ends where the queue ends: a target there beyond the limits is refused like any other.
  if (r == BUFFER_RET_IGNORE && refuse_beyond_limits(c, ctx, end_what, ctx.st().joint_cached_pos)) return;
  // Not walked (its start is not known yet, behind a speed move): its target solved from the end of the queue.
  const bool walked = v.walked || r == BUFFER_RET_JUDGING;
  if (!walked) kin::cache_target(ctx, target);
  const bool line = std::holds_alternative<move_kind::MoveL>(m.kind);
  ex.judging.answer_move(ex, c, ctx, monitor, r, v, line ? "kdl MoveL err: " : "kdl MoveC err: ",
                         line ? "buffer_move_line" : "buffer_move_circle", kept,
                         walked ? planned_entry(ctx, id, Stage::Queued, true)
                                : target_entry(ctx, id, true, ctx.st().joint_cached_pos.span()),
                         end_what);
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
  if (refuse_targets_beyond(c, ctx, m)) return;
  if (!start_moving(c, m.id_ch, ctx, PIECEWISE)) return;
  const std::int32_t r = move_pvat(ctx, c.sn(), std::span<const cmd::motion::JointMove>(m.data), m.duration);
  const auto size = static_cast<std::uint64_t>(std::max(ctx.kdl.mc().get_buffer_size(), 0));
  const auto point = positions_of(m.data);
  queued(ex, c, ctx, monitor, r, "kdl MoveP err: ", "buffer_move_p", MotionDone{&ex, c.sn()}, size * kSampleTimeout,
         target_entry(ctx, c.sn(), false, point.span()));
}

/// The speed move of `p` for the generator: a time above 0.1 s is how long the speed is held, after which the
/// generator ramps it down and runs what is queued behind it; a shorter one does not count: the speed runs until it
/// is stopped (or, with a move queued behind it, until it is reached).
vqz_tg_speed_param speed_param(const cmd::motion::SpeedParam& p) noexcept {
  return vqz_tg_speed_param{p.acc, p.time > 0.1 ? p.time : 0.0, p.constrained ? 1 : 0};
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
  const auto r = code_of(lib.buffer_speed_joint(c.sn(), speeds, speed_param(m.param)));
  Entry entry = planned_entry(ctx, c.sn(), Stage::Queued, false);
  if (!m.param.constrained) runs_on(entry, speeds);
  queued(ex, c, ctx, monitor, r, "kdl SpeedJoint err: ", "buffer_speed_joint", MotionDone{&ex, c.sn()}, kNever, entry);
}

void exec_speed_line(MotionExecutor& ex, Command& c, mc::SpeedLine& m, Context& ctx, Monitor& monitor) {
  if (refuse_bad_speed(c, m.param)) return;
  if (!start_moving(c, m.id_ch, ctx, COMMON)) return;
  const auto r = code_of(
      ctx.kdl.mc().buffer_speed_line(c.sn(), vqz_twist{m.trans_speed, m.rot_speed}, speed_param(m.param)));
  Entry entry = planned_entry(ctx, c.sn(), Stage::Queued, true);
  if (!m.param.constrained) runs_on(entry, {});
  queued(ex, c, ctx, monitor, r, "kdl SpeedLine err: ", "buffer_speed_line", MotionDone{&ex, c.sn()}, kNever, entry);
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

void exec_set_dh(const MotionExecutor& ex, Command& c, const mc::SetDH& m, Context& ctx, Monitor& monitor) {
  auto& st = ctx.st();
  if (m.dh.size() != ctx.joint_count || !finite_dh(m.dh)) {
    c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
    return;
  }
  // Rebuilding the generator drops everything queued, and the rest of a pending path would be solved with the new
  // model: not while a motion is pending.
  if (ex.motion_pending(ctx)) {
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

/// Logs and fails a setting that a pending motion forbids.
void refuse_for_pending(Command& c, const char* what, const CmdError& e) {
  if (e.kind == CmdError::Kind::BeyondLimit) {
    util::log::error(kTarget, "{} refused: {}", what, cmd::state::beyond_text(e).view());
  } else if (e.kind == CmdError::Kind::BelowPlanned) {
    util::log::error(kTarget, "{} refused: {}", what, cmd::state::text(e.below()).view());
  }
  c.set_state(CmdState::faild(e));
}

void exec_joint_limit(MotionExecutor& ex, Command& c, const mc::JointLimit& m, Context& ctx, Monitor& monitor) {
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
  // Position limits that the pending motion would pass stop the arm on the limit watch on its way there; speeds
  // below those it was planned with trip the speed watch: refused (what a pending motion forbids).
  if (const auto e = common::motion_checks::joint_limits_refusal(st, limits.span())) {
    return refuse_for_pending(c, "joint limits", *e);
  }
  st.joint_limits = limits;
  if (auto r = ctx.kdl.set_limit(st.joint_limits.span(), st.cart_limit); !r) {
    c.set_state(CmdState::faild(CmdError::kdl("set_limit", r.error())));
    return;
  }
  ex.pending_motions.raise(st.joint_limits.span());
  ex.pending_motions.publish(st);
  monitor.push_success(c.take_sender(), kSettled);
}

void exec_cartesian_limit(MotionExecutor& ex, Command& c, const mc::CartesianLimit& m, Context& ctx,
                          Monitor& monitor) {
  auto& st = ctx.st();
  // Like the joint limits: never above the configured ones (a NaN stays NaN and is refused below).
  const status::CartesianLimit limit =
      common::motion_checks::applied_cartesian_limit(m.limit, st.cart_limit, ctx.config.cfg.vqz_limit);
  if (!common::kdl::usable_cartesian_limit(limit)) {
    c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
    return;
  }
  // A Cartesian motion keeps the plan it was queued with: lowered below it, the limit would be answered as taken
  // and not obeyed.
  if (const auto e = common::motion_checks::cartesian_limit_refusal(st, limit)) {
    return refuse_for_pending(c, "Cartesian limit", *e);
  }
  if (auto r = ctx.kdl.set_limit(st.joint_limits.span(), limit); !r) {
    c.set_state(CmdState::faild(CmdError::kdl("set_limit", r.error())));
    return;
  }
  st.cart_limit = limit;
  ex.pending_motions.raise(common::motion_checks::planned_with(limit));
  ex.pending_motions.publish(st);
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

namespace shared {

void refuse_beyond(Command& c, const CmdError& e) {
  util::log::error(kTarget, "move refused: {}", cmd::state::beyond_text(e).view());
  c.set_state(CmdState::faild(e));
}

void answer_queued(MotionExecutor& ex, Command& c, Context& ctx, Monitor& monitor, std::int32_t r,
                   std::string_view prefix, const char* text, const PendingMotions::Entry& entry) {
  queued(ex, c, ctx, monitor, r, prefix, text, MotionDone{&ex, c.sn()}, kNever, entry);
}

}  // namespace shared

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

// Pending motions.

void PendingMotions::Entry::take_in(std::span<const double> q) noexcept {
  for (std::size_t i = 0; i < q.size() && i < low.size() && i < high.size(); ++i) {
    // NaN never gets this far: the handle and refuse_not_finite refuse it first.
    low[i] = std::min(low[i], q[i]);
    high[i] = std::max(high[i], q[i]);
  }
  for (std::size_t i = 0; i < q.size() && i < target_low.size() && i < target_high.size(); ++i) {
    target_low[i] = std::min(target_low[i], q[i]);
    target_high[i] = std::max(target_high[i], q[i]);
  }
}

void PendingMotions::Entry::take_in_way(std::span<const double> l, std::span<const double> h) noexcept {
  for (std::size_t i = 0; i < l.size() && i < low.size(); ++i) {
    if (std::isfinite(l[i])) low[i] = std::min(low[i], l[i]);
  }
  for (std::size_t i = 0; i < h.size() && i < high.size(); ++i) {
    if (std::isfinite(h[i])) high[i] = std::max(high[i], h[i]);
  }
}

PendingMotions::PendingMotions(std::size_t capacity) { entries_.reserve(std::max<std::size_t>(capacity, 1)); }

void PendingMotions::add(const Entry& e) noexcept {
  if (entries_.size() < entries_.capacity()) {
    entries_.push_back(e);
    return;
  }
  // Full: the newest entry of the stage takes this one in, and stays as long as the later of the two.
  Entry* into = nullptr;
  for (Entry& x : entries_) {
    if (x.stage == e.stage && (into == nullptr || id_after(x.id, into->id))) into = &x;
  }
  if (into == nullptr) into = &entries_.back();
  if (id_after(e.id, into->id)) into->id = e.id;
  into->take_in_way(e.low.span(), e.high.span());
  for (std::size_t i = 0; i < into->target_low.size() && i < e.target_low.size(); ++i) {
    into->target_low[i] = std::min(into->target_low[i], e.target_low[i]);
  }
  for (std::size_t i = 0; i < into->target_high.size() && i < e.target_high.size(); ++i) {
    into->target_high[i] = std::max(into->target_high[i], e.target_high[i]);
  }
  for (std::size_t i = 0; i < into->max_v.size() && i < e.max_v.size(); ++i) {
    into->max_v[i] = std::max(into->max_v[i], e.max_v[i]);
  }
  for (std::size_t i = 0; i < into->max_a.size() && i < e.max_a.size(); ++i) {
    into->max_a[i] = std::max(into->max_a[i], e.max_a[i]);
  }
  into->cart = {std::max(into->cart.max_v, e.cart.max_v), std::max(into->cart.max_a, e.cart.max_a),
                std::max(into->cart.max_rot_v, e.cart.max_rot_v), std::max(into->cart.max_rot_a, e.cart.max_rot_a)};
}

namespace {

/// Drops the entries for which `gone` holds; the order of the rest does not matter. Frees nothing.
template <class F>
void drop_if(std::vector<PendingMotions::Entry>& entries, F gone) noexcept {
  for (std::size_t i = 0; i < entries.size();) {
    if (gone(entries[i])) {
      if (i + 1 != entries.size()) entries[i] = entries.back();
      entries.pop_back();
    } else {
      ++i;
    }
  }
}

}  // namespace

void PendingMotions::widen(std::uint32_t id, std::span<const double> low, std::span<const double> high,
                           std::span<const double> end) noexcept {
  for (Entry& e : entries_) {
    if (e.id != id) continue;
    e.take_in_way(low, high);
    e.take_in(end);
  }
}

void PendingMotions::remove(std::uint32_t id) noexcept {
  drop_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void PendingMotions::remove_stage(Stage stage) noexcept {
  drop_if(entries_, [stage](const Entry& e) { return e.stage == stage; });
}

void PendingMotions::restage(Stage from, Stage to) noexcept {
  for (Entry& e : entries_) {
    if (e.stage == from) e.stage = to;
  }
}

void PendingMotions::prune_queued(std::uint32_t done_id, bool idle) noexcept {
  drop_if(entries_, [&](const Entry& e) { return e.stage == Stage::Queued && (idle || id_reached(done_id, e.id)); });
}

void PendingMotions::raise(std::span<const status::JointLimit> limits) noexcept {
  for (Entry& e : entries_) {
    for (std::size_t i = 0; i < limits.size() && i < e.max_v.size() && i < e.max_a.size(); ++i) {
      e.max_v[i] = std::max(e.max_v[i], limits[i].max_v);
      e.max_a[i] = std::max(e.max_a[i], limits[i].max_a);
    }
  }
}

void PendingMotions::raise(const status::PlannedCartesian& cart) noexcept {
  for (Entry& e : entries_) {
    if (e.cart == status::PlannedCartesian{}) continue;  // joint-space motion
    e.cart = {std::max(e.cart.max_v, cart.max_v), std::max(e.cart.max_a, cart.max_a),
              std::max(e.cart.max_rot_v, cart.max_rot_v), std::max(e.cart.max_rot_a, cart.max_rot_a)};
  }
}

void PendingMotions::publish(status::Status& st) const noexcept {
  st.pending_low.clear();
  st.pending_high.clear();
  st.pending_target_low.clear();
  st.pending_target_high.clear();
  st.pending_max_v.clear();
  st.pending_max_a.clear();
  st.pending_cart = {};
  if (entries_.empty()) return;
  const Entry& first = entries_.front();
  st.pending_low = first.low;
  st.pending_high = first.high;
  st.pending_target_low = first.target_low;
  st.pending_target_high = first.target_high;
  st.pending_max_v = first.max_v;
  st.pending_max_a = first.max_a;
  for (const Entry& e : entries_) {
    for (std::size_t i = 0; i < st.pending_low.size() && i < e.low.size(); ++i) {
      st.pending_low[i] = std::min(st.pending_low[i], e.low[i]);
    }
    for (std::size_t i = 0; i < st.pending_high.size() && i < e.high.size(); ++i) {
      st.pending_high[i] = std::max(st.pending_high[i], e.high[i]);
    }
    for (std::size_t i = 0; i < st.pending_target_low.size() && i < e.target_low.size(); ++i) {
      st.pending_target_low[i] = std::min(st.pending_target_low[i], e.target_low[i]);
    }
    for (std::size_t i = 0; i < st.pending_target_high.size() && i < e.target_high.size(); ++i) {
      st.pending_target_high[i] = std::max(st.pending_target_high[i], e.target_high[i]);
    }
    for (std::size_t i = 0; i < st.pending_max_v.size() && i < e.max_v.size(); ++i) {
      st.pending_max_v[i] = std::max(st.pending_max_v[i], e.max_v[i]);
    }
    for (std::size_t i = 0; i < st.pending_max_a.size() && i < e.max_a.size(); ++i) {
      st.pending_max_a[i] = std::max(st.pending_max_a[i], e.max_a[i]);
    }
    st.pending_cart = {std::max(st.pending_cart.max_v, e.cart.max_v), std::max(st.pending_cart.max_a, e.cart.max_a),
                       std::max(st.pending_cart.max_rot_v, e.cart.max_rot_v),
                       std::max(st.pending_cart.max_rot_a, e.cart.max_rot_a)};
  }
}

// Commands.

MotionExecutor::MotionExecutor() {
  spent_targets.reserve(kSpentTargets);
  spent_samples.reserve(kSpentReplays);
}

bool MotionExecutor::motion_queued(Context& ctx) const noexcept {
  return !kdl_idle(ctx) || judging.holds() || !pending.empty() || playing.has_value() || zero_move.has_value();
}

bool MotionExecutor::motion_pending(Context& ctx) const noexcept {
  const auto& st = ctx.st();
  return motion_queued(ctx) || st.stop_motion || st.skip_request || st.teaching ||
         ctx.kdl.mc().cartesian_admittance_is_activated();
}

std::optional<CmdError> MotionExecutor::assert_nothing_pending(Context& ctx) const noexcept {
  if (!arm_ready_to_move(ctx)) return CmdError::Kind::ArmDisable;
  if (motion_pending(ctx)) return CmdError::Kind::Moving;
  return std::nullopt;
}

void MotionExecutor::drop_waiting(Context& ctx) {
  // The samples a playback queued so far ramp down with the rest of the generator's.
  if (playing) end_playing(ctx);
  judging.drop(*this, ctx, CmdError::Kind::Stopped);
  if (!pending.empty()) {
    util::log::info(kTarget, "stop: {} deferred move(s) dropped", pending.size());
    for (Command& c : pending) c.set_state(CmdState::faild(CmdError::Kind::Stopped));
    pending.clear();
    pending_motions.remove_stage(Stage::Deferred);
  }
  pending_motions.publish(ctx.st());
}

void MotionExecutor::retire_target(Command& c) noexcept {
  // The client's pose holds memory of the client's thread: dropped after the next cycle, as any move's target.
  if (auto* motion = std::get_if<cmd::MotionCmd>(&c.cmd())) {
    if (auto* move = std::get_if<mc::Move>(motion); move != nullptr && spent_targets.size() < spent_targets.capacity()) {
      spent_targets.push_back(std::move(move->kind));
    }
  }
}

void MotionExecutor::retire(std::vector<cmd::motion::TrajectoryPoint>&& samples) noexcept {
  if (samples.empty()) return;
  if (spent_samples.size() < spent_samples.capacity()) spent_samples.push_back(std::move(samples));
  // Otherwise they are freed with `samples`' owner, at once.
}

void MotionExecutor::exec(Command c, Context& ctx, Monitor& monitor) {
  exec_taken(c, ctx, monitor);
  // The samples of a replay refused here are freed between the next cycles, a few thousand at a time.
  if (auto* motion = std::get_if<cmd::MotionCmd>(&c.cmd())) {
    if (auto* t = std::get_if<mc::MoveTrajectory>(motion)) retire(std::move(t->trajectory.data));
  }
}

void MotionExecutor::exec_taken(Command& c, Context& ctx, Monitor& monitor) {
  auto* motion = std::get_if<cmd::MotionCmd>(&c.cmd());
  if (motion == nullptr) return;
  auto& st = ctx.st();
  auto& lib = ctx.kdl.mc();
  if (auto* t = std::get_if<mc::MoveTrajectory>(motion); t && refuse_unsummarised(c, ctx, *t)) return;

  // Deferral: while a playback runs, a move is being judged or the buffer is nearly full, moves wait here in order.
  if (deferrable(*motion) && (playing.has_value() || judging.holds() || lib.get_buffer_size() >= kDeferFill)) {
    // A target the limits in force do not hold is refused now, not after its wait (judged again when it runs).
    if (refuse_targets_beyond(c, ctx, *motion)) return;
    if (pending.size() >= kMaxPending) {
      c.set_state(CmdState::faild(CmdError::Kind::MemoryOverflow));
      return;
    }
    pending_motions.add(deferred_entry(ctx, c.sn(), *motion));
    pending_motions.publish(st);
    pending.push_back(std::move(c));
    return;
  }

  // A move is answered running once it is taken: one whose path is judged in slices is taken only once judged.
  if (!std::holds_alternative<mc::Move>(*motion)) c.set_state(CmdState::running());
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
          // Every sample has the summary's joint count (summarise_replay).
          if (refuse_unfit(c, kin::fits_model(ctx, m.summary.joints))) return;
          if (refuse_targets_beyond(c, ctx, m)) return;
          if (!start_moving(c, m.id_ch, ctx, PIECEWISE)) return;
          play_id = c.sn();
          pending_motions.add(playback_entry(ctx, play_id, Stage::Playback, m.summary));
          pending_motions.publish(st);
          playing = std::move(m.trajectory);
          play_index = 0;
          monitor.push(c.take_sender(), MotionDone{this, play_id}, kNever);
        } else if constexpr (std::is_same_v<T, mc::WaitMoveBufLen>) {
          const std::int32_t size = lib.get_buffer_size();
          if (size > kDeferFill) util::log::info(kTarget, "vqz buffer is {} will full", size);
          const std::uint32_t n = m.len;
          if (n == 0) {
            monitor.push_wait(c.take_sender(), [this](Context& x, bool) { return !motion_queued(x); }, kNever);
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
          // Everything waiting goes now; what the generator holds ramps down and is discarded by the cycle. The
          // stop is done once nothing is pending.
          st.stop_motion = true;
          ++st.motion_stops;
          drop_waiting(ctx);
          monitor.push(c.take_sender(), [this](Context& x, bool) { return !motion_pending(x); }, kStopTimeout);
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
          exec_set_dh(*this, c, m, ctx, monitor);
        } else if constexpr (std::is_same_v<T, mc::JointLimit>) {
          exec_joint_limit(*this, c, m, ctx, monitor);
        } else if constexpr (std::is_same_v<T, mc::CartesianLimit>) {
          exec_cartesian_limit(*this, c, m, ctx, monitor);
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
  judging.begin_gap();
  const bool admittance = lib.cartesian_admittance_is_activated();
  const bool paused = st.is_paused();

  // 1. Moving flag.
  st.moving = is_moving(ctx);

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
          ++st.motion_stops;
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

  // 5. Stop. What waits (the playback, the deferred moves) is dropped right after the cycle, and leaves the
  //    pending motions now.
  if (st.stop_motion) {
    if (playing || judging.holds() || !pending.empty()) {
      after.drop_waiting = true;
      pending_motions.restage(Stage::Playback, Stage::Queued);
      pending_motions.remove_stage(Stage::Deferred);
    }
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

  // 7 to 9: motion gate, motion step and joint-limit watch.
  motion_step(ctx);

  // 10. The pending motions are what is still to come: a motion the step above reported finished (or that a stop,
  //     skip or clean-up discarded) leaves them in this cycle, before the status is published. A replay whose
  //     sample the generator refused, ended and done, has its refusal kept for the waits that come later.
  pending_motions.prune_queued(st.motion_done_id, kdl_idle(ctx));
  pending_motions.publish(st);
  if (const auto id = judging.refused_replay(); id && !playing_id(*id) && motion_done(ctx, *id)) judging.replay_done();
  // 11 and 12 (playback and re-dispatch) plan in the library: after_tick.
}

void MotionExecutor::motion_step(Context& ctx) noexcept {
  auto& st = ctx.st();

  // 7. Motion gate.
  if (!(arm_ready_to_move(ctx) || motion_active(ctx))) return;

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
}

void MotionExecutor::end_playing(Context& ctx) noexcept {
  if (playing) retire(std::move(playing->data));
  playing.reset();
  // What it queued is the generator's now: it leaves the pending motions when the generator is done with it.
  pending_motions.restage(Stage::Playback, Stage::Queued);
  pending_motions.publish(ctx.st());
}

void MotionExecutor::after_tick(Context& ctx, Monitor& monitor) {
  auto& lib = ctx.kdl.mc();
  spent_targets.clear();
  // Spent replays' samples: a bounded number per cycle, the last first.
  for (std::size_t budget = kSamplesFreedPerCycle; budget > 0 && !spent_samples.empty();) {
    auto& samples = spent_samples.back();
    const std::size_t k = std::min(budget, samples.size());
    samples.erase(samples.end() - static_cast<std::ptrdiff_t>(k), samples.end());
    budget -= k;
    if (samples.empty()) spent_samples.pop_back();
  }
  if (after.skip_cleanup) {
    after.skip_cleanup = false;
    judging.drop(*this, ctx, CmdError::Kind::Stopped);
    // The playback is among what the skip discards: its samples left would start again from where the arm stands.
    if (playing) end_playing(ctx);
    lib.cleanup();
  }
  if (after.drop_waiting) {
    after.drop_waiting = false;
    drop_waiting(ctx);
  }

  // Playback: at most one sample per cycle while the buffer has room. While a skip ramps the arm down it waits (the
  // generator refuses what is queued then), and the skip ends it. A sample the generator refuses is skipped; the
  // first such refusal is the replay's answer once it is done.
  if (playing && lib.get_buffer_size() <= kPlayFill && play_index < playing->data.size() && !ctx.st().skip_request) {
    if (!arm_ready_to_move(ctx)) {
      end_playing(ctx);
    } else {
      const auto& entry = playing->data[play_index];
      const std::int32_t r =
          move_pvat(ctx, play_id, std::span<const cmd::motion::JointMove>(entry.joints), entry.duration);
      ++play_index;
      if (r != BUFFER_RET_SUCCESS && r != BUFFER_RET_IGNORE) {
        util::log::error(kTarget, "kdl MoveP err: {}", names::buffer_ret(r));
        ctx.eventer.send(event::ev::ErrTrajector{r});
        judging.sample_refused(play_id, CmdError::kdl(kReplaySample, r));
      }
    }
  }
  if (playing && play_index >= playing->data.size()) end_playing(ctx);

  redispatch(ctx, monitor);

  // The motor step's request: the arm cannot move, so nothing may stay queued.
  if (motion_left_unready(ctx)) {
    judging.drop(*this, ctx, CmdError::Kind::ArmDisable);
    lib.cleanup();
  }
}

void MotionExecutor::redispatch(Context& ctx, Monitor& monitor) {
  // Each is taken again as it is queued (its entry, a Cartesian target solved now).
  auto& lib = ctx.kdl.mc();
  while (!pending.empty() && !playing && !judging.holds() && lib.get_buffer_size() < kDeferFill) {
    Command c = std::move(pending.front());
    pending.pop_front();
    pending_motions.remove(c.sn());
    pending_motions.publish(ctx.st());
    exec(std::move(c), ctx, monitor);
  }
}

}  // namespace controller::executor::motion
