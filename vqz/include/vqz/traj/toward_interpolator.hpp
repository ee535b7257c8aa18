#pragma once
// The online group's per-cycle logic: activation check, one step of the head toward move, the stop
// test and the remaining time. The interpolation cycle calls these for group 2 (toward moves); the
// speed-factor ramp and the set-point record are the cycle's own.
// Thread: the generator's thread. No allocation, no throw.
#include <cstdint>

#include "vqz/traj/toward_trajectory.hpp"
#include "vqz/traj/trajectory.hpp"
#include "vqz/traj/types.hpp"

namespace orvik {

class InterpolatorForTPOnlineTrajectory {
 public:
  /// What one step yields for the cycle's new set-point.
  struct Step {
    std::int32_t id = 0;
    int group = static_cast<int>(Trajectory::GroupType::Online);
    int space = kSpaceJoint;
    JointArray q;            ///< joint positions reached (rad)
    bool completed = false;  ///< the head's in-target flag
    bool stopped = true;     ///< the head's zero-velocity flag
    double time = 0.0;       ///< the head's elapsed (unscaled) time (s)
  };

  /// Activation check of a toward move whose start does not match the current position.
  static constexpr int kStartMismatch = -3;

  explicit InterpolatorForTPOnlineTrajectory(double cycle_time) noexcept : cycle_time_(cycle_time) {}

  /// 0, or kStartMismatch when `head` is a joint toward move whose start differs from `current` by more
  /// than 0.001 on some joint (or has another number of joints).
  int checkTrajectory(const JointArray& current, const Trajectory& head) const noexcept;

  /// Advances `head` by one cycle at `speed_factor` and fills `out`. `out.id` and `out.group` are
  /// always set; a head that is not a joint toward move leaves the rest of `out` unchanged. Returns 0.
  int updateTrajectory(double speed_factor, Trajectory& head, Step& out) const noexcept;

  /// The head stands still (zero-velocity flag or in target).
  bool isTrajectoryStopped(const Trajectory& head) const noexcept { return head.inZeroVelState(); }

  /// Cycles the cycle waits for joint smoothing after the move: none, toward moves are not smoothed.
  std::uint32_t getJointSmoothTimeConstant() const noexcept { return 0; }

  /// Remaining time of the head's current plan (s): its total time minus its trajectory time; 0
  /// without a head.
  double computeTotalMoveTime(const Trajectory* head) const noexcept;

 private:
  double cycle_time_;
};

}  // namespace orvik
