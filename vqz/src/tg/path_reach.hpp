#pragma once
// The joint positions a common-group move takes the arm through, as the cycles will solve them: a Cartesian line
// or circle (each pose solved from the solution before it), and the corner where a move blends into the next (the
// two moves' steps added, cycle by cycle). Queueing judges them against the joint position limits before it takes
// the move, so a path that leaves the limits is refused instead of being ended by the controller's limit watch.
//
// A path is walked in steps in which no joint moves more than kJointStep, each pose solved from the one before
// (the inverse kinematics keep the branch the cycles keep); between two samples a joint can pass the larger of
// them by at most an eighth of its second derivative times the square of the step, which the second differences
// of the samples around give (taken four times over). Where that bound could carry a joint past a limit, the
// stretch is searched for the joint's true extreme, and that is what is judged and reported; elsewhere the reach
// is the samples' and the turns of the parabolas through them.
// Thread: the generator's owner, when queueing (between cycles). Allocates nothing, never throws.
#include <cstddef>

#include "vqz/traj/limit_param.hpp"
#include "vqz/traj/types.hpp"

namespace orvik {

class TgKinematics;
class TPDestTrajectory;
class TPTrajectoryCartesian;

/// What a walk found: the lowest and highest position of each joint, and where the path first leaves the limits.
struct PathReach {
  JointArray low, high;
  bool walked = false;  ///< some path was walked
  bool beyond = false;  ///< the path leaves the limits: joint, value and limit say where
  std::size_t joint = 0;
  double value = 0.0;  ///< the farthest position the joint reaches beyond its limit
  double limit = 0.0;  ///< the limit it passes
  /// Nothing walked yet, for `n` joints.
  void reset(std::size_t n) noexcept;
};

/// Judges paths against the position limits `limits` for a move that starts with the joints at `start` (a joint
/// that starts beyond a limit may only head back: it must not go further out than where it starts). A joint
/// without limits (upper not above lower) is not judged; its reach is still recorded. A position beyond a limit by
/// no more than VQZ_TG_POSITION_TOLERANCE of the larger magnitude of the joint's limits counts as on it.
class PathJudge {
 public:
  PathJudge(const TgKinematics& kin, const LimitParam& limits, const JointArray& start, PathReach& reach) noexcept;

  /// Walks Cartesian move `t` (path complete) from path parameter `from` to its end, the first pose solved from
  /// `seed`. False when the path leaves the limits (the reach says where). A pose without a solution ends the walk
  /// there: the cycle will stop on it as before.
  bool cartesian(const TPTrajectoryCartesian& t, double from, const JointArray& seed) noexcept;
  /// Walks the corner where `first` blends into `second` (both timed, path complete, at least one of them
  /// Cartesian): from `first`'s profile time `at`, with `second` from its start, until `first` reaches its end;
  /// `end` is the joint position where `first` ends and `second` starts. False when the corner leaves the limits.
  bool blend(const TPDestTrajectory& first, const TPDestTrajectory& second, double at, const JointArray& end) noexcept;

  /// The most any joint moves between two samples of a walk (rad).
  static constexpr double kJointStep = 0.04;

 private:
  const TgKinematics& kin_;
  const LimitParam& limits_;
  const JointArray& start_;
  PathReach& reach_;
};

}  // namespace orvik
