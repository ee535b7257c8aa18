#pragma once
// Closed-form inverse kinematics of the six-axis arm (model type 0): joints 2, 3 and 4 parallel, offset
// wrist. Up to eight candidates per target; the one nearest the seed is returned in the seed's turns.
#include "kin/kinematic_solver.hpp"

namespace orvik {

class KinematicSolverOrvikRobot final : public KinematicSolver {
 public:
  static constexpr int kRows = 8;
  static constexpr int kJoints = 6;
  using Table = std::array<std::array<double, kJoints>, kRows>;
  using Status = std::array<int, kRows>;  // 0 valid, -2 invalid

  explicit KinematicSolverOrvikRobot(const KDL::Chain& chain);

  bool computeAllIKPoses(const KDL::Frame& target, std::vector<std::vector<double>>& out) override;
  bool computeIKPoseAnalytical(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out) override;
  // Bit 0 elbow (joint 3 at 0 mod pi), bit 1 shoulder (flange within 0.2 m of the base axis),
  // bit 2 wrist (joint 5 at 0 mod pi); joint angles taken with their links' theta added.
  int ComputeSingularityType(const KDL::JntArray& q) override;

  // Fills P0..P7 from the chain; false when the chain is too short.
  bool generateDHParamFromChain(const KDL::Chain& chain, std::vector<double>& out) const;
  // All eight candidates; false when the target has no wrist solution at all.
  bool internalCompute(const KDL::Frame& target, int& count, Table& table, Status& status);
  static double fixAngle(double angle) noexcept { return wrapToPi(angle); }

 private:
  Table table_{};
  Status status_{};
};

}  // namespace orvik
