#pragma once
// The judgement of the moves whose path the generator walks before it lets them run (tg/path_reach.hpp), from its
// beginning to its verdict, in one place. Two kinds:
//  - a move being queued (a line, a circle, a corner with a Cartesian move, a singularity-robust line's chain),
//    judged from the end of what is queued before it is queued: the judge holds it (staged) meanwhile, and nothing
//    else is queued (kBufferJudgeBusy); cleared, the generator queues it where its walk ended;
//  - the head whose start was not known when it was queued (behind a speed move, an until move, or a Cartesian move
//    queued so), judged from where the arm stands when the cycle takes it, the arm holding meanwhile (the generator's
//    state Judge); refused, the generator discards everything queued.
// The judge walks either whole within the call that begins it, or in slices between cycles (sliced), holds what was
// walked against limits set meanwhile, and gives the one verdict every queueing call and every judging call answers
// with. The generator owns the queue, the arm and the limits: the judge reads them, and tells it what to queue or
// discard.
// Thread: the generator's owner. Allocates nothing and never throws; the calls the cycle makes free nothing either
// (a move the judge drops is freed by its next call between cycles).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "tg/interpolator.hpp"
#include "tg/path_reach.hpp"
#include "vqz/traj/limit_param.hpp"
#include "vqz/traj/tp_dest_trajectory.hpp"
#include "vqz/traj/types.hpp"
#include "vqz/vqz_tg.h"

namespace orvik {

/// Queueing results (the interface translates them).
enum BufferCode : int {
  kBufferOk = 0,
  kBufferFull = 1,
  kBufferIgnore = 2,
  kBufferJudging = 3,  ///< sliced judging: taken for judging, decided by Judge walks between cycles
  kBufferInternal = -1,
  kBufferCompute = -3,
  kBufferCircleAfterUndetermined = -4,
  kBufferCircleError = -5,
  kBufferUntilBlendConflict = -6,
  kBufferIkError = -7,
  kBufferMismatchGroup = -8,
  kBufferVelExceed = -9,
  kBufferErrorState = -11,
  kBufferStopPending = -12,
  kBufferOnlineCartUnreachable = -13,
  kBufferPtError = -10,
  kBufferInvalidInput = -14,
  kBufferPosExceed = -15,
  kBufferJudgeBusy = -16,
  kBufferTooLong = -17,
  kBufferPushError = -1000,
};

/// The queueing code a judgement that found `fault` answers (kBufferOk for none), and whether the fault names a
/// joint (PathReach::joint, value and limit: a position or a speed). One table holds both: a new path fault is its
/// name in vqz_tg_path_fault and a row there.
int faultCode(vqz_tg_path_fault fault) noexcept;
bool faultNamesJoint(vqz_tg_path_fault fault) noexcept;

/// What a queueing or judging call decided about its move: the move (its id), judged as it was queued or when it was
/// taken (its start not known before), the code the call answers (kBufferOk: queued or cleared; kBufferJudging: being
/// judged; a refusal: kBufferPosExceed, kBufferVelExceed, kBufferIkError for a pose without a solution,
/// kBufferTooLong; or any other queueing code) and what the walk found. reach.walked is false, and nothing else of
/// the reach is set, unless the call decided a path it walked.
struct Verdict {
  std::uint32_t id = 0;
  bool at_take = false;
  int code = kBufferOk;
  PathReach reach;
};

class Judge {
 public:
  /// Judges moves against `limits` (the limits in force), `queue` (what is queued, its tail the move a staged one
  /// blends out of), `queue_end` (where what is queued ends) and `arm` (where the arm stands: the raw set-point), for
  /// `dof` joints and a cycle of `dt` s. Each is the generator's and lives as long as the judge.
  Judge(const TgKinematics& kin, const LimitParam& limits, const TrajectoryBuffer& queue, const JointArray& queue_end,
        const JointArray& arm, std::size_t dof, double dt) noexcept;
  Judge(const Judge&) = delete;
  Judge& operator=(const Judge&) = delete;

  /// Sliced: a judgement begun by a queueing call or at a take only begins its walk, which walk calls go on with
  /// between cycles; whole (the default), it is walked to its verdict where it begins.
  void setSliced(bool sliced) noexcept { sliced_ = sliced; }
  bool sliced() const noexcept { return sliced_; }
  /// The budget a judgement walks with where it begins: none sliced, everything whole.
  std::size_t beginBudget() const noexcept { return sliced_ ? 0 : std::numeric_limits<std::size_t>::max(); }

  // ---- verdicts ----

  /// A queueing call of move `id` begins: its verdict so far (nothing walked).
  void open(std::uint32_t id) noexcept;
  /// It ends with `code`: the verdict it answers (what a judgement it decided found, with that code).
  const Verdict& answer(int code) noexcept;
  /// The verdict of the last call that answered.
  const Verdict& verdict() const noexcept { return verdict_; }
  /// The vqz_tg_judging_bits of what is being judged; 0 when nothing is.
  int judging() const noexcept;

  // ---- a move being queued ----

  /// A move is held for its judgement: nothing else may be queued (kBufferJudgeBusy).
  bool staging() const noexcept { return staged_.move && !staged_.dropped; }
  /// Frees a staged move that was dropped or refused (between cycles; the move before it, which its judgement read,
  /// may be freed after it).
  void freeDropped() noexcept;
  /// Begins judging `move` (planned from queue_end, path complete), queued behind `before` (the queue's tail, whose
  /// blend into it planning set; `kept` is that blend as it was before), and takes it when it has a path to walk: a
  /// common-group destination move, which ends at `end` unless its walk finds where it ends; `mark`: the path
  /// parameter of a circle's via point (NaN: none). False (the move left with the caller) when nothing is walked.
  bool stage(std::unique_ptr<Trajectory>& move, bool until, const JointArray& end, TPDestTrajectory* before,
             const TPDestTrajectory::BlendData& kept, double mark) noexcept;
  /// The same for singularity-robust line `line`, planned: its chain is judged from where it starts.
  bool stageChain(std::unique_ptr<Trajectory>& line, const JointArray& end) noexcept;
  /// Walks the staged move on with at most `budget` poses (the number solved to `used` when given): kBufferJudging
  /// while undecided; decided, kBufferOk (cleared: the generator queues release()) or the refusal, with the verdict
  /// set (a refused move blends out of the move before it as before, and is freed by the next call); kBufferIgnore
  /// when no move is staged. A move whose blend out of the move before it can no longer be taken (that move has
  /// passed the blend's start meanwhile) is judged again from its start, unblended.
  int walkStaged(std::size_t budget, std::size_t* used = nullptr) noexcept;
  /// A cleared move, for the queue: its end is where its walk ended (or where it was given to end).
  struct Cleared {
    std::unique_ptr<Trajectory> move;
    bool until = false;
    JointArray end;
  };
  Cleared release() noexcept;
  /// Drops the staged move (it can no longer be queued: its start moved, or the queue it was judged behind was
  /// cleared): refused, the move before it blending as before. Frees nothing, so the cycle may call it.
  void dropStaged() noexcept;
  /// Drops the staged move and frees it (between cycles).
  void cancelStaged() noexcept;

  // ---- the head at its take ----

  /// The head's path became known only now (completed when the cycle took it): it is judged before it runs.
  void markTake(const Trajectory& head) noexcept;
  /// Whether the arm holds for `head`'s judgement: true when `head` (not running yet) was marked and not yet
  /// cleared, and its judgement has a path to walk, which begins here, from where the arm stands. False: `head`
  /// runs, and nothing is judged at its take.
  bool holdForTake(const Trajectory& head) noexcept;
  /// The arm is held for a judgement at the take that has not cleared its head yet (being walked, or refused and
  /// not yet answered).
  bool takeUnsettled() const noexcept { return take_held_ && take_head_ != nullptr && !take_cleared_; }
  /// The head judged at its take; null when none is.
  const Trajectory* takeHead() const noexcept { return take_head_; }
  /// The head held for was cleared: it runs from the next cycle.
  bool takeCleared() const noexcept { return take_held_ && take_cleared_; }
  /// Walks the judgement at the take on with at most `budget` poses: kBufferJudging while undecided; decided,
  /// kBufferOk (cleared) or the refusal, with the verdict set (at_take). The generator then acts on it.
  int walkTake(std::size_t budget, std::size_t* used = nullptr) noexcept;
  /// The arm is released before the head was cleared: its walk is dropped, and begins again from where the arm is
  /// taken back to once control is regained (the head stays marked).
  void releaseTake() noexcept;
  /// The head is no longer judged (a stop, the queue discarded).
  void endTake() noexcept;

  // ---- limits ----

  /// The limits in force changed (in place), from `before`. A judgement goes on under them from where its walk is:
  /// what it walked so far is held against them (a joint beyond a narrowed position limit refuses it, settled by
  /// its next walk), and a head cleared at its take and not yet running is held against them the same way. Only a
  /// speed, acceleration or Cartesian limit lowered below what its move was planned with (which the generator's
  /// owner refuses while a move is pending) plans it again with `planner` (from queue_end, or for a
  /// singularity-robust line from `robust_start`, null when not known) and walks it from its start.
  void limitsSet(const LimitParam& before, Interpolator& planner, const JointArray* robust_start);

 private:
  /// A move planned and being judged, not yet queued. The move queued before it keeps the blend into it (which its
  /// planning set) while the judgement goes on; refused or dropped, it blends as it did before.
  struct Staged {
    std::unique_ptr<Trajectory> move;
    bool until = false;
    JointArray end;                      ///< where it ends unless its walk finds that (a joint move's target)
    TPDestTrajectory* before = nullptr;  ///< the move queued before it
    TPDestTrajectory::BlendData kept{};  ///< that move's blend as it was
    double mark = std::numeric_limits<double>::quiet_NaN();
    bool dropped = false;
    int failed = kBufferOk;  ///< planned again, it could not be
  };

  /// The staged move's verdict, once its walk has decided it.
  int settleStaged() noexcept;
  /// The move before the staged one has not yet passed the start of its blend into it.
  bool blendAhead() const noexcept;
  void restoreBlend() noexcept;
  /// Plans the staged move again under the limits in force and judges it from its start.
  void restartStaged(Interpolator& planner, const JointArray* robust_start);
  /// Begins walking `head` at its take, from where the arm stands; false when it has no path to walk.
  bool beginTake(const Trajectory& head) noexcept;
  /// Walks `walk` on with at most `budget` poses; the number solved.
  static std::size_t walkOn(PathJudge& walk, std::size_t budget) noexcept;

  const LimitParam& limits_;
  const TrajectoryBuffer& queue_;
  const JointArray& queue_end_;
  const JointArray& arm_;
  std::size_t dof_;
  double dt_;
  bool sliced_ = false;
  Verdict verdict_{};
  Staged staged_;
  PathJudge staged_walk_;
  /// The head whose path became known at its take, whether the arm holds for it (the generator's state Judge) and
  /// whether its judgement cleared it.
  PathJudge take_walk_;
  const Trajectory* take_head_ = nullptr;
  bool take_held_ = false;
  bool take_cleared_ = false;
};

}  // namespace orvik
