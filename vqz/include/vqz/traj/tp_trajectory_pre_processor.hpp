#pragma once
// Turns a common-group move's parameters and the robot's limit set into the limits of its
// one-dimensional velocity profile, then joins it to the move before it when that one blends.
// A joint move is one profile along the straight joint-space line, so the most constrained joint
// sets the path limits and all joints start and stop together.
#include <expected>

#include "vqz/traj/limit_param.hpp"
#include "vqz/traj/robot_kinematics.hpp"
#include "vqz/traj/tp_trajectory_blend_helper.hpp"
#include "vqz/traj/traj_error.hpp"
#include "vqz/traj/types.hpp"

namespace orvik {

class Trajectory;
class TPTrajectoryJoint;
class TPTrajectoryCartesian;
class TPDirTrajectoryJoint;
class TPDirTrajectoryCartesian;

/// Thread: planning side (command handling or move activation); allocation-free, never throws.
/// Errors: InvalidLimit (cycle time, ramp count or a used limit not finite and positive),
/// InvalidParam (a move parameter not finite, or blending with a radius not finite and positive),
/// IncompletePath (start not known yet), UnknownKind (a destination move of no known space).
/// The least acceleration scale (of the joints' limits) a joint move, a toward move and a hybrid move's joint stretch
/// are planned with, and that of a joint speed move: an acceleration asked above 0, however small, is raised to
/// it, never planned as the whole limit.
inline constexpr double kMinJointAccScale = 0.001;
inline constexpr double kMinSpeedAccScale = 0.01;

/// The share of `limit` that a request `asked` stands for (an acceleration over the joint's limit), as the scales of
/// TPTrajectoryJoint::Param, TPDirTrajectoryJoint::Param and the toward move take it: the request is judged, not
/// the quotient. One above 0 gives a share above 0 however small it is (a quotient that underflows to 0 would read
/// as "the whole limit"; the pre-processor raises it to its least); 0 or less gives 0, as does a limit not above 0.
double requestedShare(double asked, double limit) noexcept;

class TPTrajectoryPreProcessor {
 public:
  virtual ~TPTrajectoryPreProcessor() = default;

  /// Times `trajectory` (dt: control period in s) and, when `previous` is a destination move that
  /// blends, computes previous's blend data. `kin` may be null (joint moves then do not blend).
  std::expected<void, TrajError> processTPTrajectory(double dt, const LimitParam& limits, const ForwardKinematics* kin,
                                                     Trajectory& trajectory, Trajectory* previous) noexcept;

  std::expected<void, TrajError> processTPTrajectoryJoint(double dt, const LimitParam& limits, TPTrajectoryJoint& trajectory) noexcept;
  std::expected<void, TrajError> processTPTrajectoryCartesian(double dt, const LimitParam& limits,
                                                              TPTrajectoryCartesian& trajectory) noexcept;
  std::expected<void, TrajError> processTPDirTrajectoryJoint(double dt, const LimitParam& limits,
                                                             TPDirTrajectoryJoint& trajectory) noexcept;
  std::expected<void, TrajError> processTPDirTrajectoryCartesian(double dt, const LimitParam& limits,
                                                                 TPDirTrajectoryCartesian& trajectory) noexcept;

 private:
  JointArray vel_limits_;
  JointArray acc_limits_;
  TPTrajectoryBlendHelper blend_helper_;
};

}  // namespace orvik
