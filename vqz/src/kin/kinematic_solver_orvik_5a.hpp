#pragma once
// Closed-form inverse kinematics of the rail-mounted five-axis arm (model type 2): a prismatic rail
// along x, then three parallel pitch joints and a tool roll. Joint vector: rail (m), then four angles.
// Two candidates (elbow branches); the seed only chooses the branch.
#include "kin/kinematic_solver.hpp"

namespace orvik {

class KinematicSolverOrvik5A final : public KinematicSolver {
 public:
  static constexpr int kJoints = 5;

  explicit KinematicSolverOrvik5A(const KDL::Chain& chain);

  // Both elbow branches that reach the target (the tool roll taken as computeIKPoseAnalytical takes it).
  bool computeAllIKPoses(const KDL::Frame& target, std::vector<std::vector<double>>& out) override;
  // The branch nearest the seed's pitch joints; the other one when the nearer misses the target.
  bool computeIKPoseAnalytical(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out) override;

  bool generateDHParamFromChain(const KDL::Chain& chain, std::vector<double>& out) const;
  static double normalizeAngle(double angle) noexcept { return wrapToPi(angle); }

 private:
  using Branch = std::array<double, kJoints>;
  // Steps shared by both solving operations: the joint values of both elbow branches. False when the
  // chain is too short or the wrist point is out of reach.
  bool solve(const KDL::Frame& target, std::array<Branch, 2>& branches);
  // True when the branch's forward pose meets the target.
  bool branchReaches(const Branch& b, const KDL::Frame& target);
};

}  // namespace orvik
