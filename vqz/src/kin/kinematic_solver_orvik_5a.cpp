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

bool KinematicSolverOrvik5A::solve(const KDL::Frame& target, Solution& s) {
  constexpr double kPi = std::numbers::pi;
  if (!finite_frame(target)) return false;
  if (!generateDHParamFromChain(chain_, params_)) return false;
  const double P0 = params_[0], P3 = params_[3], P4 = params_[4], P5 = params_[5], P6 = params_[6];
  // Solve for the flange: the tool frame is removed first, as the other arm families do.
  const KDL::Frame T = target * getTCPFrame().Inverse();
  const KDL::Rotation& R = T.M;
  const KDL::Vector& p = T.p;

  s.q0 = p.x() + P3;
  double alpha = 0, beta = 0, gamma = 0;
  R.GetEulerZYZ(alpha, beta, gamma);
  const KDL::Vector w = p - P4 * R.UnitZ() - KDL::Vector(0, 0, P0);
  double c = (w.y() * w.y() + w.z() * w.z() - P5 * P5 - P6 * P6) / (2.0 * P5 * P6);
  if (!(std::fabs(c) <= kRangeTolerance)) return false;
  c = std::clamp(c, -1.0, 1.0);
  const double s0 = std::sin(std::acos(c));
  const double sines[2] = {s0, -s0};
  const double sigma = alpha > 0 ? beta - kPi : kPi - beta;
  for (int i = 0; i < 2; ++i) {
    s.qb[i] = std::atan2(sines[i], c);
    s.qa[i] = normalizeAngle(std::atan2(P6 * sines[i], -(P6 * c + P5)) - std::atan2(w.z(), w.y()));
    s.qc[i] = normalizeAngle(sigma - s.qa[i] - s.qb[i]);
  }
  s.alpha = alpha;
  s.gamma_base = (std::fabs(R(2, 1)) < 1e-6 && std::fabs(R(2, 0)) < 1e-6) ? 0.0 : std::atan2(R(2, 1), -R(2, 0));
  return true;
}

bool KinematicSolverOrvik5A::computeIKPoseAnalytical(const KDL::JntArray& seed, const KDL::Frame& target,
                                                     KDL::JntArray& out) {
  constexpr double kPi = std::numbers::pi;
  if (seed.rows() != kJoints || out.rows() != kJoints || chain_.getNrOfJoints() != kJoints) return false;
  for (unsigned i = 0; i < kJoints; ++i) {
    if (!std::isfinite(seed(i))) return false;
  }
  Solution s;
  if (!solve(target, s)) return false;
  double cost[2];
  for (int i = 0; i < 2; ++i) {
    cost[i] = std::fabs(seed(1) - s.qa[i]) + std::fabs(seed(2) - s.qb[i]) + std::fabs(seed(3) - s.qc[i]);
  }
  const int k = cost[1] <= cost[0] ? 1 : 0;
  double roll;
  if (s.alpha > 1.5706963267948966 && s.alpha < 1.5708963267948965) {
    roll = s.gamma_base;
  } else if (s.alpha > -1.5708963267948965 && s.alpha < -1.5706963267948966) {
    roll = kPi + s.gamma_base;
  } else {
    roll = kPi / 2 - s.alpha;
  }
  const double q[kJoints] = {s.q0, s.qa[k], s.qb[k], s.qc[k], normalizeAngle(roll)};
  if (!all_finite(q)) return false;
  for (unsigned i = 0; i < kJoints; ++i) out(i) = q[i];
  return true;
}

bool KinematicSolverOrvik5A::computeAllIKPoses(const KDL::Frame& target, std::vector<std::vector<double>>& out) {
  constexpr double kPi = std::numbers::pi;
  Solution s;
  if (!solve(target, s)) return false;
  const double roll = s.alpha < 0 ? normalizeAngle(kPi + s.gamma_base) : normalizeAngle(s.gamma_base);
  out.assign(2, std::vector<double>(kJoints));
  for (int i = 0; i < 2; ++i) out[i] = {s.q0, s.qa[i], s.qb[i], s.qc[i], roll};
  return true;
}

}  // namespace orvik
