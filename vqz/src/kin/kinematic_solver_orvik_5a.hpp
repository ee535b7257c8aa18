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

  bool computeAllIKPoses(const KDL::Frame& target, std::vector<std::vector<double>>& out) override;
  bool computeIKPoseAnalytical(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out) override;

  bool generateDHParamFromChain(const KDL::Chain& chain, std::vector<double>& out) const;
  static double normalizeAngle(double angle) noexcept { return wrapToPi(angle); }

 private:
  struct Solution {
    double q0 = 0;         // rail
    double qa[2]{}, qb[2]{}, qc[2]{};
    double alpha = 0;      // ZYZ alpha of the flange orientation
    double gamma_base = 0; // tool roll base angle
  };
  // Steps shared by both solving operations; false when the chain is too short or out of reach.
  bool solve(const KDL::Frame& target, Solution& s);
};

}  // namespace orvik
