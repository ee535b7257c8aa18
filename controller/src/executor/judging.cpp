// The controller's half of the judgement of a path: the move held while the generator walks its path in slices, the
// gap's budget, the answer once decided and the refusals at the take.
#include "controller/executor/judging.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include "controller/common/kinematics.hpp"
#include "controller/common/motion_checks.hpp"
#include "controller/executor/motion.hpp"
#include "controller/executor/motion_ops.hpp"
#include "motion_names.hpp"
#include "motion_shared.hpp"
#include "util/log.hpp"

namespace controller::executor::motion {

using cmd::command::Command;
using cmd::state::CmdState;
using common::monitor::Monitor;

namespace {

std::uint64_t steady_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

/// The refusal (BeyondLimit) of a move whose path the generator refused with `v` for a position or a speed
/// (vqz_tg.h, Queueing), in the robot handle's words: a Cartesian target where the path ends beyond the position
/// limits (`end_what`: "the target", "the arc's end"; null for a move whose target was judged as given), a circle's
/// via point where the arc passes it ("pose_via"), else the way to the target ("joint 3 of the way to the target
/// reaches 1.7103, beyond its limit 1.575"); a way a joint would run faster than its max_v ("joint 4 of the speed on
/// the way to the target is 5.2, beyond its limit 3.14"). None for any other verdict.
std::optional<CmdError> path_refusal(const Context& ctx, const vqz_tg_verdict& v, const char* end_what) noexcept {
  if (v.code == BUFFER_RET_VEL_EXCEED) {
    return CmdError::beyond_limit(common::motion_checks::kSpeedOnTheWay, {v.where.joint, v.where.value, v.where.limit});
  }
  if (v.code != BUFFER_RET_POS_EXCEED) return std::nullopt;
  const auto limits = ctx.st().joint_limits.span();
  const std::size_t n = std::min<std::size_t>(ctx.joint_count, 16);
  const auto end = v.ended && end_what != nullptr
                       ? common::motion_checks::solved_beyond_position_limits({v.end, n}, limits)
                       : std::nullopt;
  const auto via = v.via_found ? common::motion_checks::solved_beyond_position_limits({v.via, n}, limits) : std::nullopt;
  // A target given is named first; an arc by angle passes its via point before it reaches the end it makes.
  if (end && !(via && end_what == shared::kArcEnd)) return CmdError::beyond_limit(end_what, *end);
  if (via) return CmdError::beyond_limit("pose_via", *via);
  return CmdError::beyond_limit(common::motion_checks::kWayToTarget, {v.where.joint, v.where.value, v.where.limit});
}

/// Hands a common-group move the generator answered `r` for to shared::answer_queued, with what the generator decided
/// about its path (`v`, given with the answer; vqz_tg.h, Queueing): Judging::answer_move once the answer is decided.
void queued_move(MotionExecutor& ex, Command& c, Context& ctx, Monitor& monitor, std::int32_t r,
                 const vqz_tg_verdict& v, const char* prefix, const char* text, const KeptTarget& kept,
                 PendingMotions::Entry entry, const char* end_what) {
  if (r != BUFFER_RET_SUCCESS && r != BUFFER_RET_IGNORE) kept.restore(ctx);
  if (v.walked && r == v.code) {
    if (const auto e = path_refusal(ctx, v, end_what)) return shared::refuse_beyond(c, *e);
    if (r == BUFFER_RET_PATH_TOO_LONG) text = "the way to the target is too long to judge";
  }
  if (r == BUFFER_RET_SUCCESS && v.walked) {
    const std::size_t n = std::min<std::size_t>(entry.low.size(), 16);
    if (v.ended && end_what != nullptr) {
      const std::span<const double> end(v.end, n);
      common::kinematics::cache_joint_pose(ctx, end);
      entry.take_in(end);
    }
    entry.take_in_way(std::span<const double>(v.low, n), std::span<const double>(v.high, n));
  }
  shared::answer_queued(ex, c, ctx, monitor, r, prefix, text, entry);
}

}  // namespace

KeptTarget::KeptTarget(const Context& ctx) noexcept
    : joints(ctx.st().joint_cached_pos), tcp(ctx.st().last_tcp_pose), flange(ctx.st().last_flange_pose) {}

void KeptTarget::restore(Context& ctx) const noexcept {
  auto& st = ctx.st();
  st.joint_cached_pos = joints;
  st.last_tcp_pose = tcp;
  st.last_flange_pose = flange;
}

bool Judging::Urgent::cycle_due() const noexcept { return tick != nullptr && tick->latest() > tick->consumed(); }

bool Judging::Urgent::command_waiting() const noexcept { return commands != nullptr && commands->queued() > 0; }

Judging::Judging() : clock_(&steady_ns) {}

// The move being judged for queueing.

void Judging::answer_move(MotionExecutor& ex, Command& c, Context& ctx, Monitor& monitor, std::int32_t r,
                          const vqz_tg_verdict& v, const char* prefix, const char* text, const KeptTarget& kept,
                          PendingMotions::Entry entry, const char* end_what) {
  if (r == BUFFER_RET_JUDGING) {
    // Pending from now on: what it was planned with holds while it is judged.
    PendingMotions::Entry judged = entry;
    judged.stage = PendingMotions::Stage::Deferred;
    ex.pending_motions.add(judged);
    ex.pending_motions.publish(ctx.st());
    held_.emplace(Held{std::move(c), kept, prefix, text, end_what, entry});
    return;
  }
  c.set_state(CmdState::running());
  queued_move(ex, c, ctx, monitor, r, v, prefix, text, kept, entry, end_what);
}

void Judging::drop(MotionExecutor& ex, Context& ctx, const CmdError& e) {
  if (!held_) return;
  ctx.kdl.mc().cancel_judging();
  ex.pending_motions.remove(held_->command.sn());
  ex.pending_motions.publish(ctx.st());
  held_->kept.restore(ctx);
  held_->command.set_state(CmdState::faild(e));
  ex.retire_target(held_->command);
  held_.reset();
}

void Judging::judge(MotionExecutor& ex, Context& ctx, Monitor& monitor) { judge(ex, ctx, monitor, Urgent{}); }

void Judging::judge(MotionExecutor& ex, Context& ctx, Monitor& monitor, const Urgent& urgent) {
  auto& lib = ctx.kdl.mc();
  // What the generator judges as this call begins. Since the last call it may have dropped the move held here (a
  // clean-up, a new joint position, set by the cycle or a command): never queued. From here on its answers tell.
  const auto being = lib.judging();
  if (held_ && !being.queueing) drop(ex, ctx, CmdError::Kind::Stopped);
  bool more = being.any();
  while (more) {
    if (spent_ >= kBudgetNs || urgent.cycle_due()) break;
    if (spent_ >= kShareNs && urgent.command_waiting()) break;
    const std::uint64_t began = clock_();
    const auto j = lib.judge(kStep);
    const std::uint64_t ended = clock_();
    spent_ += ended > began ? ended - began : 0;
    if (spent_ > longest_.load(std::memory_order_relaxed)) longest_.store(spent_, std::memory_order_relaxed);
    if (j.code == BUFFER_RET_JUDGING) continue;
    if (j.code == BUFFER_RET_IGNORE) {
      // Nothing is being judged: a move still held here was dropped.
      drop(ex, ctx, CmdError::Kind::Stopped);
      break;
    }
    if (j.verdict.at_take) {
      judged_when_taken(ex, ctx, j.code, j.verdict);
      // Refused, the generator discarded the move being judged with everything queued (dropped here with what
      // waits); cleared, that move's walk goes on.
      more = holds();
      continue;
    }
    // The move being judged for queueing is decided (the head at its take was not being judged, or it was answered).
    if (!held_) break;
    Held held = std::move(*held_);
    held_.reset();
    ex.pending_motions.remove(held.command.sn());
    ex.pending_motions.publish(ctx.st());
    Command& c = held.command;
    c.set_state(CmdState::running());
    queued_move(ex, c, ctx, monitor, j.code, j.verdict, held.prefix, held.text, held.kept, held.entry, held.end_what);
    ex.retire_target(c);
    // Those that waited behind it go on (one of them may be judged in turn).
    ex.redispatch(ctx, monitor);
    more = holds();
  }
  ex.redispatch(ctx, monitor);
}

// The refusals at the take.

void Judging::judged_when_taken(MotionExecutor& ex, Context& ctx, std::int32_t code, const vqz_tg_verdict& v) {
  if (code == BUFFER_RET_SUCCESS) {
    // What it reaches is known now: its pending reach takes it in.
    const std::size_t n = std::min<std::size_t>(ctx.joint_count, 16);
    ex.pending_motions.widen(v.id, std::span<const double>(v.low, n), std::span<const double>(v.high, n),
                             std::span<const double>(v.end, v.ended ? n : 0));
    ex.pending_motions.publish(ctx.st());
    return;
  }
  // The generator has discarded it and everything queued behind it: their commands fail (MotionDone), it for why,
  // the rest as stopped, and what waits here goes as at a stop. It counts as a stop, so the robot handle refuses
  // what it was asked for before and still holds (for the motion gate, or for a group switch behind it).
  const CmdError e = path_refusal(ctx, v, "the target").value_or(CmdError::kdl("move taken", code));
  ++ctx.st().motion_stops;
  // A replay's refusal still held is of an earlier id: kept first, the refusals stay in the order of their ids.
  replay_done();
  refused_.record(v.id, id_after(last_queued_, v.id) ? last_queued_ : v.id, e);
  if (e.kind == CmdError::Kind::BeyondLimit) {
    util::log::error(shared::kTarget, "move {} refused when taken: {}", v.id, cmd::state::beyond_text(e).view());
  } else {
    util::log::error(shared::kTarget, "move {} refused when taken: {}", v.id, names::buffer_ret(code));
  }
  ctx.eventer.send(event::ev::ErrTrajector{code});
  ex.drop_waiting(ctx);
}

void Judging::note_queued(std::uint32_t id) noexcept {
  last_queued_ = id;
  refused_.forget_behind(last_queued_);
}

std::optional<CmdError> Judging::refused_when_taken(std::uint32_t id) const noexcept { return refused_.find(id); }

// The samples of a replay the generator refused.

void Judging::sample_refused(std::uint32_t id, const CmdError& e) noexcept {
  if (replay_ && replay_->id == id) return;  // its first refusal is the answer
  replay_done();
  replay_ = ReplayRefusal{id, e};
}

std::optional<std::uint32_t> Judging::refused_replay() const noexcept {
  return replay_ ? std::optional<std::uint32_t>(replay_->id) : std::nullopt;
}

std::optional<CmdError> Judging::replay_refusal(std::uint32_t id) const noexcept {
  return replay_ && replay_->id == id ? std::optional<CmdError>(replay_->error) : std::nullopt;
}

void Judging::replay_done() noexcept {
  if (!replay_) return;
  refused_.record(replay_->id, replay_->id, replay_->error);
  replay_.reset();
}

}  // namespace controller::executor::motion
