#pragma once
// Closed-form inverse kinematics of the five-axis arm (model type 1): a base joint, three parallel pitch
// joints and a tool roll. The target's approach axis is turned into the arm's vertical plane (keeping
// its angle to the base z axis) before the planar three-link problem is solved, so a target whose axis
// leaves that plane gets candidates that miss it: the arm cannot take it, and the solve fails.
#include "kin/kinematic_solver.hpp"

namespace orvik {

class KinematicSolverQV7B final : public KinematicSolver {
 public:
  static constexpr int kRows = 4;
  static constexpr int kJoints = 5;
  using Table = std::array<std::array<double, kJoints>, kRows>;
  using Status = std::array<int, kRows>;  // 1 valid, 0 invalid

  explicit KinematicSolverQV7B(const KDL::Chain& chain);

  bool computeAllIKPoses(const KDL::Frame& target, std::vector<std::vector<double>>& out) override;
  bool computeIKPoseAnalytical(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out) override;
  // This arm has no LMA solver: always false.
  bool computeIKPoseLMA(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out) override;

  bool generateDHParamFromChain(const KDL::Chain& chain, std::vector<double>& out) const;
  bool internalCompute(const KDL::Frame& target, int& count, Table& table, Status& status);
  // The rotation that turns unit vector a onto unit vector b.
  static KDL::Rotation rotateAlign(const KDL::Vector& a, const KDL::Vector& b);
  static double fixAngle(double angle) noexcept { return wrapToPi(angle); }

 private:
  Table table_{};
  Status status_{};
};

}  // namespace orvik
