#pragma once
// The planner's forward kinematics on a robot model of the motion library (tool centre point over the
// whole chain). Private to the motion library: it needs the model's KDL solver.
#include <kdl/jntarray.hpp>
#include <memory>

#include "vqz/traj/robot_kinematics.hpp"

namespace orvik {

class RobotModelInterface;

/// Thread: the model's owner thread (the solver keeps scratch state). computeFKPose allocates nothing.
class RobotModelForwardKinematics final : public ForwardKinematics {
 public:
  explicit RobotModelForwardKinematics(std::shared_ptr<RobotModelInterface> model);
  ~RobotModelForwardKinematics() override;

  /// False when `q` holds fewer values than the model has joints, or the solver fails.
  bool computeFKPose(const JointArray& q, Frame& out) const noexcept override;

 private:
  std::shared_ptr<RobotModelInterface> model_;
  mutable KDL::JntArray q_;  // sized once to the model's joints
};

}  // namespace orvik
