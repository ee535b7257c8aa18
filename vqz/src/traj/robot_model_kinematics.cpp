/*
 * Computes the tool pose by copying the joint values into a KDL array sized once to the model's
 * chain and passing it to the model's solver; without a model the array is empty and computeFKPose
 * returns false.
 */
#include "traj/robot_model_kinematics.hpp"

#include "kin/kinematic_solver.hpp"
#include "model/robot_model.hpp"
#include "traj/kdl_bridge.hpp"

namespace orvik {

RobotModelForwardKinematics::RobotModelForwardKinematics(std::shared_ptr<RobotModelInterface> model)
    : model_(std::move(model)), q_(model_ ? model_->chain().getNrOfJoints() : 0) {}

RobotModelForwardKinematics::~RobotModelForwardKinematics() = default;

bool RobotModelForwardKinematics::computeFKPose(const JointArray& q, Frame& out) const noexcept {
  if (!model_) return false;
  const unsigned n = q_.rows();
  // Surplus values in `q` are ignored. `out` stays untouched on failure.
  if (q.size() < n) return false;
  for (unsigned i = 0; i < n; ++i) q_(i) = q[i];
  KDL::Frame f;
  if (!model_->kinematic_solver().computeFKPose(q_, f, -1)) return false;
  out = detail::fromKdl(f);
  return true;
}

}  // namespace orvik
