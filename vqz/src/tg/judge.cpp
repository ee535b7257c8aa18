/*
 * Walks planned paths against the limits in slices of a given budget, so that a long path can be
 * judged over several calls. One walk serves the move being queued: it is staged, walked until the
 * answer is no longer kBufferJudging, and released if accepted. The other serves the head just
 * before it starts. Both report through the shared verdict_. A staged move may have changed the
 * blend of the queue's tail, so the earlier blend data is kept and put back when the move is
 * refused or dropped. After a change of limits, limitsSet decides how much has to be judged again.
 */
#include "tg/judge.hpp"

#include <algorithm>

#include "tg/tp_singularity_robust_trajectory.hpp"

namespace orvik {
namespace {

/// Each way a judgement refuses a path: the code its queueing answers, and whether it names a joint.
struct PathFaultRow {
  vqz_tg_path_fault fault;
  int code;
  bool names_joint;
};
constexpr PathFaultRow kPathFaults[] = {
    {PATH_FAULT_NONE, kBufferOk, false},
    {PATH_FAULT_POSITION, kBufferPosExceed, true},
    {PATH_FAULT_SPEED, kBufferVelExceed, true},
    {PATH_FAULT_NO_SOLUTION, kBufferIkError, false},
    {PATH_FAULT_TOO_LONG, kBufferTooLong, false},
};

const PathFaultRow* faultRow(vqz_tg_path_fault fault) noexcept {
  for (const PathFaultRow& row : kPathFaults) {
    if (row.fault == fault) return &row;
  }
  return nullptr;
}

/// A limit a move is planned with is lower in `after` than in `before` (a speed, an acceleration, or a longer jerk
/// ramp): a plan made under `before` may break `after`.
bool lowersPlan(const LimitParam& before, const LimitParam& after, std::size_t dof) noexcept {
  // Negated so that a NaN limit counts as lowered and leads to a new plan.
  const auto lower = [](double was, double is) { return !(is >= was); };
  for (std::size_t j = 0; j < dof; ++j) {
    if (lower(before.maxVel()[j], after.maxVel()[j]) || lower(before.maxAcc()[j], after.maxAcc()[j])) return true;
  }
  return lower(before.max_trans_vel, after.max_trans_vel) || lower(before.max_trans_acc, after.max_trans_acc) ||
         lower(before.max_rot_vel, after.max_rot_vel) || lower(before.max_rot_acc, after.max_rot_acc) ||
         after.smooth_cycles > before.smooth_cycles;
}

}  // namespace

// A fault without a row in kPathFaults is answered as kBufferInternal, so a new fault needs its
// row there.
int faultCode(vqz_tg_path_fault fault) noexcept {
  const PathFaultRow* row = faultRow(fault);
  return row != nullptr ? row->code : kBufferInternal;
}

bool faultNamesJoint(vqz_tg_path_fault fault) noexcept {
  const PathFaultRow* row = faultRow(fault);
  return row != nullptr && row->names_joint;
}

Judge::Judge(const TgKinematics& kin, const LimitParam& limits, const TrajectoryBuffer& queue,
             const JointArray& queue_end, const JointArray& arm, std::size_t dof, double dt) noexcept
    : limits_(limits),
      queue_(queue),
      queue_end_(queue_end),
      arm_(arm),
      dof_(dof),
      dt_(dt),
      staged_walk_(kin),
      take_walk_(kin) {
  verdict_.reach.reset(dof_);
}

// ---- verdicts ----

void Judge::open(std::uint32_t id) noexcept {
  verdict_.id = id;
  verdict_.at_take = false;
  verdict_.code = kBufferOk;
  verdict_.reach.walked = false;
}

const Verdict& Judge::answer(int code) noexcept {
  // Only a decision carries what its walk found.
  if (code == kBufferJudging || code == kBufferJudgeBusy || code == kBufferIgnore) verdict_.reach.walked = false;
  verdict_.code = code;
  return verdict_;
}

// Combines two independent bits, as a queueing and a take can be under judgement at the same time.
int Judge::judging() const noexcept {
  return (staging() ? VQZ_TG_JUDGING_QUEUEING : 0) | (takeUnsettled() ? VQZ_TG_JUDGING_TAKE : 0);
}

// Spends at most the budget and returns what was used. After 40 of 100, the next step is offered
// 60.
std::size_t Judge::walkOn(PathJudge& walk, std::size_t budget) noexcept {
  std::size_t n = 0;
  while (walk.pending() && n < budget) {
    const std::size_t k = walk.step(budget - n);
    // A walk that is pending but makes no progress would otherwise keep this loop running forever.
    if (k == 0) break;
    n += k;
  }
  return n;
}

// ---- a move being queued ----

void Judge::freeDropped() noexcept {
  // Refused moves are only marked as dropped; destroying them is left to this call, so the caller
  // chooses when that happens.
  if (staged_.dropped) staged_ = Staged{};
}

// Takes ownership of the move only on success. After false the caller still holds it and staged_
// is unchanged. kept is the blend data that before had earlier, needed to undo the blend if the
// move is not accepted.
bool Judge::stage(std::unique_ptr<Trajectory>& move, bool until, const JointArray& end, TPDestTrajectory* before,
                  const TPDestTrajectory::BlendData& kept, double mark) noexcept {
  if (move->getGroupType() != Trajectory::GroupType::Common || move->getObjectType() != kObjectDestination) return false;
  if (!staged_walk_.begin(limits_, queue_end_, static_cast<const TPDestTrajectory&>(*move), before, dt_, mark)) {
    return false;
  }
  staged_ = Staged{std::move(move), until, end, before, kept, mark, false, kBufferOk};
  return true;
}

// Stages a singularity-robust line. It never blends with the tail, so there is no earlier move and
// no blend data to put back.
bool Judge::stageChain(std::unique_ptr<Trajectory>& line, const JointArray& end) noexcept {
  if (!line->isPathComplete() ||
      !staged_walk_.beginChain(limits_, static_cast<const TPSingularityRobustTrajectory&>(*line))) {
    return false;
  }
  staged_ = Staged{std::move(line), false, end, nullptr, {}, std::numeric_limits<double>::quiet_NaN(), false,
                   kBufferOk};
  return true;
}

int Judge::walkStaged(std::size_t budget, std::size_t* used) noexcept {
  if (used != nullptr) *used = 0;
  if (!staging()) return kBufferIgnore;
  verdict_.id = staged_.move->getID();
  verdict_.at_take = false;
  // A move whose replanning failed has nothing to walk, so it goes straight to its refusal.
  if (staged_.failed == kBufferOk) {
    const std::size_t n = walkOn(staged_walk_, budget);
    if (used != nullptr) *used = n;
    if (staged_walk_.pending()) return kBufferJudging;
  }
  // A repeat happens at most once: settleStaged clears staged_.before ahead of answering
  // kBufferJudging, and without it no second repeat can be asked for.
  const int code = settleStaged();
  // Judged again from its start (unblended): walked on as a judgement that begins.
  return code == kBufferJudging ? walkStaged(beginBudget()) : code;
}

int Judge::settleStaged() noexcept {
  const PathReach& r = staged_walk_.reach();
  const int code = staged_.failed != kBufferOk ? staged_.failed : faultCode(r.fault);
  verdict_.code = code;
  verdict_.reach = r;
  // The tail gets its earlier blend back, since this move will not follow it. The move itself
  // stays until freeDropped.
  if (code != kBufferOk) {
    restoreBlend();
    staged_.dropped = true;
    return code;
  }
  if (staged_.before != nullptr && staged_.before->getBlendData().flag && !blendAhead()) {
    // The corner walked is no longer the one the cycles would take: judged again from its start, unblended.
    restoreBlend();
    // Cleared only after restoreBlend, which writes through this pointer.
    staged_.before = nullptr;
    const auto& move = static_cast<const TPDestTrajectory&>(*staged_.move);
    if (staged_walk_.begin(limits_, queue_end_, move, nullptr, dt_, staged_.mark)) {
      verdict_.reach.walked = false;
      return kBufferJudging;
    }
  }
  return kBufferOk;
}

// Hands the judged move to the caller and leaves the stage empty for the next one.
Judge::Cleared Judge::release() noexcept {
  const PathReach& r = staged_walk_.reach();
  // Where the walk ended is where the cycles take the arm: what is queued behind starts there.
  Cleared c{std::move(staged_.move), staged_.until, r.ended ? r.end : staged_.end};
  staged_ = Staged{};
  return c;
}

// Tells whether the tail can still blend into the staged move. The pointer is compared with the
// queue's last item before it is followed, because the earlier move may be gone by now. With a
// blend start of 0.80, profile time 0.80 is still ahead and 0.804 is too late.
bool Judge::blendAhead() const noexcept {
  const TPDestTrajectory* b = staged_.before;
  // Finished, or discarded: nothing blends into the staged move any more.
  if (queue_.isEmpty() || queue_.item(queue_.size() - 1) != b) return false;
  // The cycles blend from the first cycle whose profile time is past the blend's start.
  return !b->getActive() || !(b->getState().profile_time > b->getBlendData().start_time);
}

void Judge::restoreBlend() noexcept {
  if (staged_.before != nullptr) staged_.before->getBlendData() = staged_.kept;
}

void Judge::dropStaged() noexcept {
  if (!staging()) return;
  restoreBlend();
  staged_walk_.clear();
  staged_.dropped = true;
}

// Unlike dropStaged alone, this also destroys the move at once.
void Judge::cancelStaged() noexcept {
  dropStaged();
  staged_ = Staged{};
}

// Plans the staged move again under the present limits and walks it from its start. A failed plan
// is not reported here but stored in staged_.failed, which the next walkStaged answers. A
// singularity-robust line needs its start joints from the caller and fails without them.
void Judge::restartStaged(Interpolator& planner, const JointArray* robust_start) {
  if (!staging()) return;
  if (staged_.move->getGroupType() == Trajectory::GroupType::SingularityRobust) {
    auto& line = static_cast<TPSingularityRobustTrajectoryLine&>(*staged_.move);
    if (robust_start == nullptr || planner.preProcessTrajectory(*robust_start, limits_, line, nullptr) != 0 ||
        !staged_walk_.beginChain(limits_, line)) {
      staged_.failed = kBufferCompute;
      staged_walk_.clear();
    }
    return;
  }
  // The old blend is taken back first, so that the copy kept below is the tail's own data and not
  // the result of the plan being replaced.
  restoreBlend();
  Trajectory* tail = queue_.isEmpty() ? nullptr : queue_.item(queue_.size() - 1);
  // The queue may have moved on since staging; a move that is no longer the tail cannot be blended
  // with.
  if (tail != staged_.before) staged_.before = nullptr;
  if (staged_.before != nullptr) staged_.kept = staged_.before->getBlendData();
  if (planner.preProcessTrajectory(queue_end_, limits_, *staged_.move, staged_.before) != 0) {
    staged_.failed = kBufferCompute;
    staged_walk_.clear();
    return;
  }
  const auto& move = static_cast<const TPDestTrajectory&>(*staged_.move);
  if (!staged_walk_.begin(limits_, queue_end_, move, staged_.before, dt_, staged_.mark)) staged_walk_.clear();
}

// ---- the head at its take ----

void Judge::markTake(const Trajectory& head) noexcept {
  take_head_ = &head;
  take_cleared_ = false;
}

// Holds back a marked head that has not started and is not yet cleared. The order of the tests
// matters, since beginTake comes last and starts the walk as a side effect. In any other case the
// take is forgotten and the head may go.
bool Judge::holdForTake(const Trajectory& head) noexcept {
  if (!head.getActive() && take_head_ == &head && !take_cleared_ && beginTake(head)) {
    take_held_ = true;
    return true;
  }
  endTake();
  return false;
}

bool Judge::beginTake(const Trajectory& head) noexcept {
  if (head.getGroupType() == Trajectory::GroupType::SingularityRobust) {
    return take_walk_.beginChain(limits_, static_cast<const TPSingularityRobustTrajectory&>(head));
  }
  if (head.getGroupType() != Trajectory::GroupType::Common || head.getObjectType() != kObjectDestination) return false;
  // Walks from the arm's joints and not from the queue's end, with no earlier move to blend from.
  return take_walk_.begin(limits_, arm_, static_cast<const TPDestTrajectory&>(head), nullptr, dt_,
                          std::numeric_limits<double>::quiet_NaN());
}

int Judge::walkTake(std::size_t budget, std::size_t* used) noexcept {
  verdict_.id = take_head_ != nullptr ? take_head_->getID() : 0;
  verdict_.at_take = true;
  const std::size_t n = walkOn(take_walk_, budget);
  if (used != nullptr) *used = n;
  if (take_walk_.pending()) return kBufferJudging;
  const PathReach& r = take_walk_.reach();
  verdict_.code = faultCode(r.fault);
  verdict_.reach = r;
  // Only a passed walk clears the head; a refused one stays uncleared, and a later holdForTake
  // begins the walk again.
  if (verdict_.code == kBufferOk) take_cleared_ = true;
  return verdict_.code;
}

// Ends the hold but keeps the head and its clearance, so the next holdForTake lets a cleared head
// through. endTake forgets those as well.
void Judge::releaseTake() noexcept {
  take_walk_.clear();
  take_held_ = false;
}

void Judge::endTake() noexcept {
  take_walk_.clear();
  take_head_ = nullptr;
  take_held_ = false;
  take_cleared_ = false;
}

// ---- limits ----

void Judge::limitsSet(const LimitParam& before, Interpolator& planner, const JointArray* robust_start) {
  // A lowered speed or acceleration can break the plan itself, so the staged move is planned anew.
  // A held head is only walked again here, without a new plan. Position limits play no part in
  // this test: changing them alone, or raising a speed from 2.0 to 2.5, leads to the lighter path
  // below.
  if (lowersPlan(before, limits_, dof_)) {
    restartStaged(planner, robust_start);
    if (take_held_) {
      if (!beginTake(*take_head_)) take_walk_.clear();
      take_cleared_ = false;
    }
    return;
  }
  if (staging()) (void)staged_walk_.limitsChanged();
  // The clearance is withdrawn only if the walk reports that the change affects it.
  if (take_held_ && take_walk_.limitsChanged()) take_cleared_ = false;
}

}  // namespace orvik
