#pragma once
// Layout of the robot-model handle, for the motion library's own sources (kinematics, dynamics,
// controllers, trajectory generator). Never included by users of the flat interface.
#include <kdl/jntarray.hpp>

#include <cstdint>
#include <memory>

#include "model/robot_model.hpp"
#include "vqz/types.h"

// Scratch of the dynamics functions, sized to the joint count by vqz_rm_init.
struct vqz_dyn_data {
  KDL::JntArray q, qdot, qdotdot, torque;
};

struct vqz_robot_model {
  std::uint64_t joint_count = 0;  // of the last model built
  std::int32_t type = 0;          // last type passed to vqz_rm_init
  std::shared_ptr<orvik::RobotModelInterface> model;
  vqz_dyn_data dyn;
  // Scratch of the kinematics functions, sized with the model, so per-cycle calls allocate nothing.
  KDL::JntArray kin_in, kin_out;
};

namespace orvik {
// The handle's model when there is one; null for a null handle or one without a model.
inline RobotModelInterface* model_of(const vqz_robot_model* h) noexcept { return h ? h->model.get() : nullptr; }
}  // namespace orvik
