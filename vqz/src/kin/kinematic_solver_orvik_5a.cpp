#include "kin/kinematic_solver_orvik_5a.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kin/frame_checks.hpp"

namespace orvik {

KinematicSolverOrvik5A::KinematicSolverOrvik5A(const KDL::Chain& chain) : KinematicSolver(chain, true) {}

bool KinematicSolverOrvik5A::generateDHParamFromChain(const KDL::Chain& chain, std::vector<double>& out) const {
  const unsigned f = firstJointSegment();
  if (chain.getNrOfSegments() < f + 6) return false;
  auto pos = [&](unsigned k) { return chain.getSegment(f + k).getFrameToTip().p; };
  out.clear();
  out.push_back(pos(0).z());   // P0 height of the arm's base plane
  out.push_back(-pos(2).y());  // P1 (not used by the solution)
  out.push_back(pos(3).z());   // P2 (not used by the solution)
  out.push_back(pos(4).z());   // P3 offset between rail position and target x
  out.push_back(-pos(5).y());  // P4 wrist to flange
  out.push_back(pos(3).x());   // P5 upper arm
  out.push_back(pos(4).x());   // P6 forearm
  return true;
}

bool KinematicSolverOrvik5A::solve(const KDL::Frame& target, std::array<Branch, 2>& branches) {
  constexpr double kPi = std::numbers::pi;
  if (!finite_frame(target)) return false;
  if (!generateDHParamFromChain(chain_, params_) || !has_offsets_) return false;
  const double P0 = params_[0], P3 = params_[3], P4 = params_[4], P5 = params_[5], P6 = params_[6];
  // Solve for the flange: the tool frame is removed first, as the other arm families do.
  const KDL::Frame T = target * getTCPFrame().Inverse();
  const KDL::Rotation& R = T.M;
  const KDL::Vector& p = T.p;

  double alpha = 0, beta = 0, gamma = 0;
  R.GetEulerZYZ(alpha, beta, gamma);
  const KDL::Vector w = p - P4 * R.UnitZ() - KDL::Vector(0, 0, P0);
  double c = (w.y() * w.y() + w.z() * w.z() - P5 * P5 - P6 * P6) / (2.0 * P5 * P6);
  if (!(std::fabs(c) <= kRangeTolerance)) return false;
  c = std::clamp(c, -1.0, 1.0);

  // Tool roll. With the approach axis in the arm's plane (every reachable orientation) the ZYZ alpha is
  // +-pi/2 and the roll follows from the third row (gamma'). With a vertical approach axis the ZYZ split
  // puts the whole turn about z into alpha (beta 0 or pi, gamma 0): the roll is alpha - pi/2 pointing up
  // and pi/2 - alpha pointing down, exactly, also next to +-pi/2.
  const bool vertical = std::fabs(R(2, 2)) > 1.0 - 1e-12;  // GetEulerZYZ's own test
  double roll;
  if (vertical) {
    roll = R(2, 2) > 0 ? alpha - kPi / 2 : kPi / 2 - alpha;
  } else {
    const double gamma_base =
        (std::fabs(R(2, 1)) < 1e-6 && std::fabs(R(2, 0)) < 1e-6) ? 0.0 : std::atan2(R(2, 1), -R(2, 0));
    if (alpha > 1.5706963267948966 && alpha < 1.5708963267948965) {
      roll = gamma_base;
    } else if (alpha > -1.5708963267948965 && alpha < -1.5706963267948966) {
      roll = kPi + gamma_base;
    } else {
      roll = kPi / 2 - alpha;
    }
  }

  const double s0 = std::sin(std::acos(c));
  const double sines[2] = {s0, -s0};
  const double sigma = alpha > 0 ? beta - kPi : kPi - beta;
  for (int i = 0; i < 2; ++i) {
    const double qb = std::atan2(sines[i], c);
    const double qa = std::atan2(P6 * sines[i], -(P6 * c + P5)) - std::atan2(w.z(), w.y());
    const double qc = sigma - qa - qb;
    // Geometric angles to joint values (the rail's offset is 0).
    Branch& b = branches[i];
    b[0] = p.x() + P3;
    b[1] = normalizeAngle(qa - offsets_[1]);
    b[2] = normalizeAngle(qb - offsets_[2]);
    b[3] = normalizeAngle(qc - offsets_[3]);
    b[4] = normalizeAngle(roll - offsets_[4]);
  }
  return true;
}

bool KinematicSolverOrvik5A::branchReaches(const Branch& b, const KDL::Frame& target) {
  if (!all_finite(b)) return false;
  for (int j = 0; j < kJoints; ++j) candidate_.data[j] = b[j];
  return reaches(candidate_, target);
}

bool KinematicSolverOrvik5A::computeIKPoseAnalytical(const KDL::JntArray& seed, const KDL::Frame& target,
                                                     KDL::JntArray& out) {
  if (seed.rows() != kJoints || out.rows() != kJoints || chain_.getNrOfJoints() != kJoints) return false;
  for (unsigned i = 0; i < kJoints; ++i) {
    if (!std::isfinite(seed(i))) return false;
  }
  std::array<Branch, 2> branches;
  if (!solve(target, branches)) return false;
  double cost[2];
  for (int i = 0; i < 2; ++i) {
    cost[i] = std::fabs(seed(1) - branches[i][1]) + std::fabs(seed(2) - branches[i][2]) +
              std::fabs(seed(3) - branches[i][3]);
  }
  // Equal costs choose branch 1, the negative-sine elbow.
  const int nearer = cost[1] <= cost[0] ? 1 : 0;
  for (const int k : {nearer, 1 - nearer}) {
    if (!branchReaches(branches[k], target)) continue;
    for (int j = 0; j < kJoints; ++j) out(j) = branches[k][j];
    return true;
  }
  return false;
}

bool KinematicSolverOrvik5A::computeAllIKPoses(const KDL::Frame& target, std::vector<std::vector<double>>& out) {
  if (chain_.getNrOfJoints() != kJoints) return false;
  std::array<Branch, 2> branches;
  if (!solve(target, branches)) return false;
  out.clear();
  for (const Branch& b : branches) {
    if (branchReaches(b, target)) out.emplace_back(b.begin(), b.end());
  }
  return true;
}

}  // namespace orvik
