#pragma once
// The joint positions a common-group move takes the arm through, as the cycles will solve them: a Cartesian line
// or circle (each pose solved from the solution before it), the corner where a move blends into the next (the two
// moves' steps added, cycle by cycle) and the chain of a singularity-robust line. A move is judged by them before it
// moves: a path that leaves the position limits, that has no solution somewhere or whose joints would need more
// than their speed limits at the move's own speed profile is refused instead of being ended by the controller's
// watches, and the walk's last sample is where the move really ends (what is queued behind it starts there).
//
// A path is walked in steps in which no joint moves more than kJointStep, each pose solved from the one before
// (the inverse kinematics keep the branch the cycles keep); between two samples a joint can pass the larger of
// them by at most an eighth of its second derivative times the square of the step, which the second differences
// of the samples around give (taken four times over). Where that bound could carry a joint past a limit, the
// stretch is searched for the joint's true extreme, and that is what is judged and reported; elsewhere the reach
// is the samples' and the turns of the parabolas through them. The speed a stretch needs is its joints' change
// over the stretch times the fastest the move's profile runs along it.
//
// A walk is resumable: step() solves at most the poses it is given, so that a long path is judged in slices
// between control cycles (the searches for an extreme count in the same budget). A path that needs more than
// PathJudge::kMaxSolves poses is not judged: it is refused as too long. That is known before the costly part of the
// walk: a judgement first scouts its path, taking the walk's steps alone and counting the searches they call for
// (each a fixed number of poses), and refuses a path whose count passes the bound there, having solved its samples
// only (about a seventh of the poses of a path that hugs a limit, where the searches cost the rest). A path whose
// scout called for no search is judged by the scout's walk alone (the walk proper would take the same samples).
//
// Limits set while a path is judged do not send the walk back to its start: what was walked is held against them
// by the reach recorded so far (PathJudge::limitsChanged), and the walk goes on under them.
// Thread: the generator's owner, between cycles. Allocates nothing, never throws.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "vqz/traj/limit_param.hpp"
#include "vqz/traj/types.hpp"
#include "vqz/vqz_tg.h"

namespace orvik {

class TgKinematics;
class TPDestTrajectory;
class TPTrajectoryCartesian;
class TPTrajectoryJoint;
class TPSingularityRobustTrajectory;

/// What judging a path found.
struct PathReach {
  /// Why a path was refused (vqz_tg_path_fault), the first found: a joint beyond a position limit outranks the rest,
  /// a pose without a solution the speeds that lead to it. A position fault names the joint, the farthest it goes
  /// (value) and the limit; a speed fault the joint, the speed it would need (rad/s) and its max_v.
  using Fault = vqz_tg_path_fault;
  JointArray low, high;  ///< the lowest and highest position of each joint
  bool walked = false;   ///< some path was walked
  Fault fault = PATH_FAULT_NONE;
  std::size_t joint = 0;
  double value = 0.0;
  double limit = 0.0;
  bool ended = false;  ///< the walk reached the path's end: `end` holds the joints there
  JointArray end;
  bool via_found = false;  ///< the walk passed the parameter it was to mark: `via` holds the joints there
  JointArray via;
  std::size_t solves = 0;  ///< poses solved so far
  /// Nothing walked yet, for `n` joints.
  void reset(std::size_t n) noexcept;
  bool beyond() const noexcept { return fault == PATH_FAULT_POSITION; }
};

/// A curve of joint positions u -> q(u) a walk follows.
class PathCurve {
 public:
  /// The joints at `u`, solved from `seed`; false when there is no solution.
  virtual bool solve(double u, const JointArray& seed, JointArray& q) const noexcept = 0;
  /// The most the parameter advances per second, at a speed factor of 1, between `u0` and `u1`.
  virtual double rate(double u0, double u1) const noexcept = 0;
  /// A bound of rate() over the whole curve.
  virtual double fastest() const noexcept = 0;

 protected:
  ~PathCurve() = default;
};

/// One curve walked from u0 to u1, judged against position and speed limits. Resumable.
class PathWalk {
 public:
  /// Begins walking `curve` from `u0` to `u1`, the first pose solved from `seed`, for a move that starts with the
  /// joints at `start` (a joint that starts beyond a limit may only head back), into `reach`. `mark`: a parameter
  /// the walk lands on, its joints kept in reach.via (NaN: none). At most `cap` poses are solved in all (counted in
  /// reach.solves): beyond that the walk ends as too long.
  /// Scouting (`scout`), the walk takes its samples alone: a stretch that would call for a search is counted
  /// (owed()) instead of searched, and the walk ends as too long once the samples and the searches owed pass `cap`.
  void begin(const PathCurve& curve, const LimitParam& limits, const JointArray& start, PathReach& reach, double u0,
             double u1, const JointArray& seed, double mark, std::size_t cap, bool scout = false) noexcept;
  /// The limits it was begun with changed (in place): the bounds judged from here on are theirs.
  void rebound() noexcept;
  /// The bounds judged now for joint `j` (the limit, the start beyond it and the rounding allowance included);
  /// infinite for a joint without limits.
  double upperBound(std::size_t j) const noexcept;
  double lowerBound(std::size_t j) const noexcept;
  /// Walks on, solving at most `budget` poses; the number solved. done() once the curve is walked or a fault ended
  /// it.
  std::size_t step(std::size_t budget) noexcept;
  bool done() const noexcept { return phase_ == Phase::Done; }
  /// The joints of the last sample taken.
  const JointArray& last() const noexcept { return b_.q; }
  /// The walk took a sample at the curve's end.
  bool reachedEnd() const noexcept { return count_ > 0 && b_.u >= u1_; }
  /// Scouting: the poses the searches counted so far would solve.
  std::size_t owed() const noexcept { return owed_; }
  /// The poses one search solves.
  static constexpr std::size_t kSearchPoses = 36;

  /// The most any joint moves between two samples of a walk (rad).
  static constexpr double kJointStep = 0.04;

 private:
  struct Sample {
    double u = 0.0;
    JointArray q;
  };
  /// The golden-section search for the highest (`sign` 1) or lowest (`sign` -1) position of a joint between two
  /// samples, each pose solved from the first; one pose per call of next().
  struct Search {
    Sample a;
    double lo = 0.0, hi = 0.0, x1 = 0.0, x2 = 0.0, f1 = 0.0, f2 = 0.0, best = 0.0, sign = 1.0;
    std::size_t joint = 0;
    int stage = 0;
    void start(const Sample& from, const Sample& to, std::size_t j, double s) noexcept;
    /// True once the search is over: result() is the extreme.
    bool next(const PathCurve& curve) noexcept;
    double result() const noexcept { return sign * best; }
  };
  /// The joint found beyond a limit and the farthest it goes: refined (searched between samples) or the best sample,
  /// with the samples around it.
  struct Chase {
    bool on = false;
    std::size_t joint = 0;
    double sign = 1.0;
    double best = 0.0;
    bool refined = true;
    bool after_due = false;
    Sample before, at, after;
  };
  enum class Phase : std::uint8_t { Start, Advance, Judge, Finish, Refine, Done };

  void take(const Sample& s) noexcept;
  /// Ends the take of the sample `in_`, once the stretch before it is judged.
  void taken() noexcept;
  void follow(const Sample& s) noexcept;
  void takeIn(const JointArray& q) noexcept;
  JointArray bendAt(const Sample& a, const Sample& b, const Sample& c) noexcept;
  void judgeSpeed(const Sample& a, const Sample& b) noexcept;
  /// Starts judging the stretch from `a` to `b`, whose joints bend by at most `bend`.
  void startJudge(const Sample& a, const Sample& b, const JointArray& bend) noexcept;
  /// Moves the stretch's judgement on to its next search, or ends it; no pose solved.
  void advanceJudge() noexcept;
  /// Searches the stretch being judged for joint `j`'s extreme on the side of `sign`; scouting, counts the search
  /// instead. True when the stretch's judgement waits for it (or the scout ended as too long).
  bool search(std::size_t j, double sign) noexcept;
  void searched() noexcept;
  void beyond(std::size_t j, double sign, double value, double limit) noexcept;
  void judgedStretch() noexcept;
  void fail(PathReach::Fault f) noexcept;
  void finish() noexcept;
  void finished() noexcept;

  const PathCurve* curve_ = nullptr;
  const LimitParam* limits_ = nullptr;
  PathReach* reach_ = nullptr;
  JointArray upper_, lower_;  ///< the bounds judged, slack and the start included
  std::array<bool, kMaxJoints> limited_{};
  double u0_ = 0.0, u1_ = 0.0, mark_ = 0.0, longest_ = 0.0, finest_ = 0.0, h_ = 0.0;
  JointArray seed_;
  JointArray start_;
  std::size_t cap_ = 0;
  bool scout_ = false;
  std::size_t owed_ = 0;
  Phase phase_ = Phase::Done;
  Sample a_, b_, in_;  ///< the two samples taken last, and the one being taken
  JointArray bend_before_, bend_;
  std::size_t count_ = 0;
  Chase chase_;
  // The stretch being judged.
  Sample ja_, jb_;
  JointArray jbend_;
  std::size_t jjoint_ = 0;
  int jside_ = 0;
  bool searching_ = false;
  bool judged_ = false;     ///< the sample being taken waits for the stretch before it to be judged
  bool finishing_ = false;  ///< the last stretch is being judged
  Phase then_ = Phase::Advance;  ///< what follows the sample being taken
  Search search_;
};

/// A Cartesian path by its parameter s, each pose solved from the seed given (the cycle's: the pose before).
class AlongPath final : public PathCurve {
 public:
  AlongPath() noexcept = default;
  AlongPath(const TgKinematics& kin, const TPTrajectoryCartesian& t) noexcept : kin_(&kin), t_(&t) {}
  bool solve(double s, const JointArray& seed, JointArray& q) const noexcept override;
  double rate(double s0, double s1) const noexcept override;
  double fastest() const noexcept override;

 private:
  double timeAt(double s) const noexcept;
  const TgKinematics* kin_ = nullptr;
  const TPTrajectoryCartesian* t_ = nullptr;
};

/// A joint move (of a singularity-robust chain) by its parameter s: its joints move in proportion, nothing solved.
class JointPath final : public PathCurve {
 public:
  JointPath() noexcept = default;
  explicit JointPath(const TPTrajectoryJoint& t) noexcept : t_(&t) {}
  bool solve(double s, const JointArray& seed, JointArray& q) const noexcept override;
  double rate(double, double) const noexcept override { return fastest(); }
  double fastest() const noexcept override;

 private:
  const TPTrajectoryJoint* t_ = nullptr;
};

/// The corner where `first` blends into `second` from `first`'s profile time `at`, by the second's profile time u:
/// two Cartesian moves as the cycle's updateBlendCartesian solves them (the first's pose moved by the second's
/// displacement from its start), or a joint and a Cartesian move as updateBlendJoint adds their steps from where
/// the first ends (`end`).
class Corner final : public PathCurve {
 public:
  Corner() noexcept = default;
  Corner(const TgKinematics& kin, const TPDestTrajectory& first, const TPDestTrajectory& second, double at,
         const JointArray& end) noexcept;
  bool solve(double u, const JointArray& seed, JointArray& q) const noexcept override;
  double rate(double, double) const noexcept override { return 1.0; }
  double fastest() const noexcept override { return 1.0; }

 private:
  bool part(const TPDestTrajectory& t, double time, const JointArray& seed, JointArray& q) const noexcept;
  const TgKinematics* kin_ = nullptr;
  const TPDestTrajectory* first_ = nullptr;
  const TPDestTrajectory* second_ = nullptr;
  double at_ = 0.0;
  JointArray end_;
  bool cartesian_ = false;
  Frame second_start_{};  ///< the second's start frame (Cartesian corners)
};

/// The judgement of one move: its corner (from the blend's start and from one cycle after it) and its own path, or
/// each segment of a singularity-robust line's chain, walked one after the other into one reach. Resumable.
class PathJudge {
 public:
  /// Poses one judgement solves at most (about 2 us each; a line across the arm takes some 120, a circle of thirty
  /// turns some 900, and some 7,000 with a joint held to its own swing, which the searches near its limits cost): a
  /// path that needs more is refused as too long rather than taken with a part unjudged.
  static constexpr std::size_t kMaxSolves = VQZ_TG_JUDGE_MAX_POSES;

  explicit PathJudge(const TgKinematics& kin) noexcept : kin_(kin) {}
  PathJudge(const PathJudge&) = delete;
  PathJudge& operator=(const PathJudge&) = delete;

  /// Begins judging common-group destination move `move` (timed, path complete), starting with the joints at
  /// `start`, queued behind `before` (the move queued before it, or null): the corner where `before` blends into it
  /// when either is Cartesian (a blend of two joint moves stays between their targets), and its own path when it is
  /// Cartesian, from where the blend ends. `dt`: the cycle time. `mark`: a path parameter whose joints are kept
  /// (NaN: none). False when there is nothing to walk (a joint move alone): the reach is then empty.
  bool begin(const LimitParam& limits, const JointArray& start, const TPDestTrajectory& move,
             const TPDestTrajectory* before, double dt, double mark) noexcept;
  /// Begins judging the chain of singularity-robust line `line` (path complete) from where it starts.
  bool beginChain(const LimitParam& limits, const TPSingularityRobustTrajectory& line) noexcept;
  /// Walks on with at most `budget` poses (at least 1); the number solved.
  std::size_t step(std::size_t budget) noexcept;
  /// Something was begun and is not yet judged whole.
  bool pending() const noexcept { return stage_ < stages_; }
  /// The position limits it was begun with changed (in place, the new ones in force): the path walked so far is held
  /// against them by what it reached (a joint beyond one refuses the path here, its value the farthest the walk
  /// found), and the walk goes on under them; a judgement already decided is held against them the same way. Speed
  /// limits are read as the walk goes (a raise leaves what was judged sound; a move whose plan a lowering breaks is
  /// planned and judged again by its owner). True when this refused the path (reach().fault set).
  bool limitsChanged() noexcept;
  /// Scouting: the first pass, which only counts the poses (no verdict yet but too long).
  bool scouting() const noexcept { return scouting_; }
  /// What the judgement found; once it is over, reach().ended says the path was walked to its end, reach().end
  /// where it ends.
  const PathReach& reach() const noexcept { return reach_; }
  /// Drops what was begun.
  void clear() noexcept;

 private:
  /// Sets up the walk of stage `stage_` of the judgement, or of the first after it that has something to walk.
  void enter() noexcept;
  /// Takes in the stage whose walk is done, and sets up the next.
  void advance() noexcept;
  /// A position fault for the first joint of `q` beyond the limits (a fault of the way found first stays).
  void judgeTarget(const JointArray& q) noexcept;
  /// Ends the judgement with `r`'s fault (too long, or what a change of the limits found); a position fault found
  /// before stays.
  void refuse(const PathReach& r) noexcept;

  const TgKinematics& kin_;
  const LimitParam* limits_ = nullptr;
  JointArray start_;
  const TPDestTrajectory* move_ = nullptr;
  const TPDestTrajectory* before_ = nullptr;
  const TPSingularityRobustTrajectory* chain_ = nullptr;
  double dt_ = 0.0;
  double mark_ = std::numeric_limits<double>::quiet_NaN();
  double blend_start_ = 0.0;
  bool corner_ = false;
  std::size_t stage_ = 0, stages_ = 0;
  JointArray seed_;  ///< where the next stage starts
  PathReach reach_;
  bool scouting_ = false;
  PathReach scout_;        ///< what the scouting pass took in (its samples)
  std::size_t owed_ = 0;   ///< the poses the searches the scout counted in the stages before would solve
  bool narrowed_ = false;  ///< a bound was narrowed while the path was judged
  PathWalk walk_;
  // The curve of the stage under way.
  AlongPath along_;
  Corner corner_curve_;
  JointPath joint_curve_;
};

}  // namespace orvik
