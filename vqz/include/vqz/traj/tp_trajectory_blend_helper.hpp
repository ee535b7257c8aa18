#pragma once
// Decides how early the next destination move may start while the previous one decelerates: the time
// the tool centre point spends within the blend radius at the end of the first move, bounded by the
// time it spends within it at the start of the second. Only positions enter the radius.
#include "vqz/traj/robot_kinematics.hpp"
#include "vqz/traj/tp_dest_trajectory.hpp"

namespace orvik {

class TPTrajectoryJoint;
class TPTrajectoryCartesian;

class TPTrajectoryBlendHelper {
 public:
  virtual ~TPTrajectoryBlendHelper() = default;

  /// Fills `first`'s blend data from its blend radius. Both profiles must already be timed.
  /// `kin` gives tool positions of joint moves; without it joint moves are not blended.
  /// Thread: planning side; allocation-free.
  void preProcess(TPDestTrajectory& first, TPDestTrajectory& second, const ForwardKinematics* kin) const noexcept;

  /// Span (s) at one end of a joint move during which the tool stays within `radius` of that end's
  /// tool position: the first sample outside. False when the path is incomplete or kinematics fail.
  bool computeJoint(const TPTrajectoryJoint& move, double radius, const ForwardKinematics* kin, bool atEnd, double* time) const noexcept;
  /// The same for a line or circle move: the last sample still inside.
  bool computeCartesian(const TPTrajectoryCartesian& move, double radius, bool atEnd, double* time) const noexcept;

 private:
  double min_radius_ = 1e-6;
  double remain_fraction_ = 0.9;  ///< share of its remaining time a running move may give to the overlap
  unsigned max_steps_ = 100;
  double min_step_ = 0.01;  ///< s
};

}  // namespace orvik
