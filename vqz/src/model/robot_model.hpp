#pragma once
// A robot model: the chain of RobotModelBase plus the kinematic solver of its arm family and the
// dynamic solver, both built on the model's own chain. Immutable apart from the tool segment
// (setTCPFrame, setToolPayload), which every solver sees at once.
#include <memory>

#include "model/robot_model_base.hpp"
#include "vqz/types.h"

namespace orvik {

class KinematicSolver;
class DynamicSolver;

class RobotModelInterface : public RobotModelBase {
 public:
  using RobotModelBase::RobotModelBase;
  ~RobotModelInterface() override;
  // Non-owning views, valid while the model lives.
  virtual KinematicSolver& kinematic_solver() = 0;
  virtual DynamicSolver& dynamic_solver() = 0;
};

// Creators; empty when the link count does not fit the model type.
std::shared_ptr<RobotModelInterface> vqz_robot_model_create_61(const vqz_robot_model_config& config);  // type 0
std::shared_ptr<RobotModelInterface> vqz_robot_model_create_51(const vqz_robot_model_config& config);  // type 1
std::shared_ptr<RobotModelInterface> vqz_robot_model_create_5a(const vqz_robot_model_config& config);  // type 2

}  // namespace orvik
