/*
 * Solves a five-axis arm in closed form by reducing it to a planar problem for each of two base
 * angles. internalCompute turns the target's approach axis into the arm's plane, fills four rows
 * and marks the usable ones 1; the public solvers then check each usable row against the original
 * target by forward kinematics, which drops the rows that only fit the turned one. Table, statuses
 * and candidate buffer are members reused by every solve, so calls on one instance must not
 * overlap.
 */
#include "kin/kinematic_solver_qv7b.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kin/frame_checks.hpp"

namespace orvik {

KinematicSolverQV7B::KinematicSolverQV7B(const KDL::Chain& chain) : KinematicSolver(chain, false) {}

bool KinematicSolverQV7B::computeIKPoseLMA(const KDL::JntArray&, const KDL::Frame&, KDL::JntArray&) { return false; }

// internalCompute unpacks these values by position as P0 to P4. A chain with fewer than five
// segments from the first joint on leaves `out` untouched.
bool KinematicSolverQV7B::generateDHParamFromChain(const KDL::Chain& chain, std::vector<double>& out) const {
  const unsigned f = firstJointSegment();
  if (chain.getNrOfSegments() < f + 5) return false;
  auto pos = [&](unsigned k) { return chain.getSegment(f + k).getFrameToTip().p; };
  out.clear();
  out.push_back(pos(0).z());   // P0 base height
  out.push_back(pos(3).z());   // P1 lateral offset of the pitch plane
  out.push_back(-pos(4).y());  // P2 wrist to flange
  out.push_back(pos(2).x());   // P3 upper arm
  out.push_back(pos(3).x());   // P4 forearm
  return true;
}

// Builds the matrix from the cross product v (KDL's * on two vectors) and the cosine c, without
// computing an angle. Both inputs must have unit length, and they must not be opposite, because 1
// + c is then 0.
KDL::Rotation KinematicSolverQV7B::rotateAlign(const KDL::Vector& a, const KDL::Vector& b) {
  const KDL::Vector v = a * b;
  const double c = KDL::dot(a, b);
  const double k = 1.0 / (1.0 + c);
  return KDL::Rotation(v.x() * v.x() * k + c, v.x() * v.y() * k - v.z(), v.x() * v.z() * k + v.y(),
                       v.x() * v.y() * k + v.z(), v.y() * v.y() * k + c, v.y() * v.z() * k - v.x(),
                       v.x() * v.z() * k - v.y(), v.y() * v.z() * k + v.x(), v.z() * v.z() * k + c);
}

// Rows 0 and 1 share the first base angle, rows 2 and 3 the second; within a pair the elbow angle
// changes sign. A row starts at 0 and becomes 1 only after its planar solution has been checked.
bool KinematicSolverQV7B::internalCompute(const KDL::Frame& target, int& count, Table& table, Status& status) {
  constexpr double kPi = std::numbers::pi;
  if (!generateDHParamFromChain(chain_, params_) || !has_offsets_) return false;
  const double P0 = params_[0], P1 = params_[1], P2 = params_[2], P3 = params_[3], P4 = params_[4];
  const KDL::Frame T = target * getTCPFrame().Inverse();
  const KDL::Rotation& R = T.M;
  const KDL::Vector& p = T.p;

  const double psi = std::atan2(p.y(), p.x());
  // The pitch plane runs beside the base axis at distance |P1|, so a flange nearer to the axis
  // than that has no base angle. On the axis itself the quotient is infinite or NaN and fails the
  // same test.
  const double s = -P1 / std::sqrt(p.x() * p.x() + p.y() * p.y());
  if (!(std::fabs(s) <= 1.0)) return false;
  const double phi = std::asin(s);
  const double q1s[2] = {fixAngle(psi - phi), fixAngle(psi + phi - kPi)};
  count = 0;
  status.fill(0);

  for (int half = 0; half < 2; ++half) {
    const double q1 = q1s[half];
    const int r0 = half * 2;
    table[r0][0] = table[r0 + 1][0] = q1;
    const KDL::Vector z = R.UnitZ();
    const KDL::Vector v = KDL::Rotation::RotZ(-q1) * z;
    const double theta = std::fabs(std::acos(std::clamp(z.z(), -1.0, 1.0)));
    // Picks the elevation on the side to which the axis already leans: at 30 degrees from
    // vertical, a is 60 degrees for v.x >= 0 and 120 otherwise. The dot product of z and u
    // therefore never falls below 0, apart from rounding, which keeps rotateAlign away from its
    // opposite-vector case.
    const double a = v.x() >= 0 ? kPi / 2 - theta : theta + kPi / 2;
    const double b = a + kPi / 2;
    const KDL::Vector u(std::cos(a) * std::cos(q1), std::cos(a) * std::sin(q1), std::sin(a));
    // Steps back from the flange along the turned axis u, not the target's own, then removes the
    // base height and angle. The planar problem uses only x and z of the result.
    const KDL::Vector w = KDL::Rotation::RotZ(q1).Inverse() * (p - P2 * u - KDL::Vector(0, 0, P0));
    const double c3 = (w.x() * w.x() + w.z() * w.z() - P3 * P3 - P4 * P4) / (2.0 * P3 * P4);
    // Only this base angle is given up; both its rows stay 0 and the other half is still tried.
    if (!(std::fabs(c3) <= 1.0)) continue;

    const KDL::Rotation Rp = rotateAlign(z, u) * R;
    // The tool orientation at zero roll for this base angle and pitch sum b. Its z axis is u, as
    // is that of Rp, so the two differ by a turn about z alone, and the z component of the
    // rotation vector is the roll.
    const KDL::Rotation M = KDL::Rotation::RotZ(q1) * KDL::Rotation::RotX(kPi / 2) * KDL::Rotation::RotZ(b) *
                            KDL::Rotation::RotX(kPi / 2);
    const double q5 = (M.Inverse() * Rp).GetRot().z();
    table[r0][4] = table[r0 + 1][4] = q5;

    const double s3 = std::sqrt(1.0 - c3 * c3);
    table[r0][2] = std::atan2(s3, c3);
    table[r0 + 1][2] = std::atan2(-s3, c3);
    for (int r = r0; r < r0 + 2; ++r) {
      const double q3 = table[r][2];
      const double q2 = std::atan2(w.z(), w.x()) - std::atan2(P4 * std::sin(q3), P4 * std::cos(q3) + P3);
      // Puts q2 and q3 back into the planar forward equations and leaves the row at 0 unless both
      // coordinates return within kNearZero.
      if (std::fabs(P4 * std::cos(q2 + q3) + P3 * std::cos(q2) - w.x()) > kNearZero ||
          std::fabs(P4 * std::sin(q2 + q3) + P3 * std::sin(q2) - w.z()) > kNearZero) {
        continue;
      }
      // b is the sum of the three pitch angles: with b = 2.0, q2 = 0.5 and q3 = 1.0, q4 is 0.5.
      const double q4 = b - q3 - q2;
      table[r][1] = fixAngle(q2);
      table[r][3] = fixAngle(q4);
      status[r] = 1;
    }
  }
  // Geometric angles to joint values; a candidate with a non-finite angle is never offered.
  for (int r = 0; r < kRows; ++r) {
    for (int j = 0; j < kJoints; ++j) table[r][j] = fixAngle(table[r][j] - offsets_[j]);
    if (!all_finite(table[r])) status[r] = 0;
  }
  return true;
}

bool KinematicSolverQV7B::computeIKPoseAnalytical(const KDL::JntArray& seed, const KDL::Frame& target,
                                                  KDL::JntArray& out) {
  constexpr double kPi = std::numbers::pi, kTwoPi = 2.0 * std::numbers::pi;
  if (seed.rows() != kJoints || out.rows() != kJoints || chain_.getNrOfJoints() != kJoints) return false;
  if (!finite_frame(target)) return false;
  int count = 0;
  if (!internalCompute(target, count, table_, status_)) return false;
  std::array<double, 8> turns{};
  if (!wrapSeed(seed, kJoints, turns)) return false;
  std::array<double, kRows> cost{};
  for (int c = 0; c < kRows; ++c) {
    if (status_[c] != 1) continue;
    for (int j = 0; j < kJoints; ++j) {
      double& v = table_[c][j];
      // Moves the stored angle to the turn nearest the wrapped seed before the distance is
      // counted: -3.0 against 3.0 becomes 3.283 and costs 0.283 rather than 6.
      if (v - seed_.data[j] < -kPi) v += kTwoPi;
      else if (v - seed_.data[j] > kPi) v -= kTwoPi;
      cost[c] += std::fabs(v - seed_.data[j]);
    }
    if (!std::isfinite(cost[c])) status_[c] = 0;
  }
  // Nearest first. A target whose approach axis leaves the arm's plane is solved turned into the plane,
  // so its candidates miss it and drop out here: the arm cannot take that orientation.
  for (;;) {
    int best = -1;
    for (int c = 0; c < kRows; ++c) {
      // The strict comparison lets the lower row win a tie.
      if (status_[c] == 1 && (best < 0 || cost[c] < cost[best])) best = c;
    }
    if (best < 0 || !(cost[best] < 10.0)) return false;
    // The comparison ran on wrapped angles; this puts back the whole turns taken off the seed, so
    // a joint seeded beyond pi is not sent back by a full turn.
    for (int j = 0; j < kJoints; ++j) candidate_.data[j] = table_[best][j] + kTwoPi * turns[j];
    if (reaches(candidate_, target)) {
      for (int j = 0; j < kJoints; ++j) out.data[j] = candidate_.data[j];
      return true;
    }
    status_[best] = 0;
  }
}

// Returns true with an empty list when rows were computed but none meets the target; false means
// that the input or the base angle already failed.
bool KinematicSolverQV7B::computeAllIKPoses(const KDL::Frame& target, std::vector<std::vector<double>>& out) {
  if (chain_.getNrOfJoints() != kJoints || !finite_frame(target)) return false;
  int count = 0;
  if (!internalCompute(target, count, table_, status_)) return false;
  out.clear();
  for (int r = 0; r < kRows; ++r) {
    if (status_[r] != 1) continue;
    for (int j = 0; j < kJoints; ++j) candidate_.data[j] = table_[r][j];
    if (reaches(candidate_, target)) out.emplace_back(table_[r].begin(), table_[r].end());
  }
  return true;
}

}  // namespace orvik
