#pragma once
// The forward kinematics the planner needs from the robot model (blend radii of joint moves).
#include "vqz/traj/types.hpp"

namespace orvik {

/// Tool-centre-point pose of a joint position, over the whole chain.
/// Thread: the owner's (controller) thread; must not allocate.
class ForwardKinematics {
 public:
  virtual ~ForwardKinematics() = default;
  /// Writes the pose of the tool centre point in the base frame; false when it cannot be computed.
  virtual bool computeFKPose(const JointArray& q, Frame& out) const noexcept = 0;
};

}  // namespace orvik
