/*
 * Solves the six-axis arm's inverse kinematics in closed form and chooses among the results.
 * internalCompute fills a table with one candidate per row and a status beside it; the two public
 * solvers then take the rows still marked 0 and confirm each by forward kinematics before it goes
 * out. The table, the statuses and the candidate buffer are members that a solve overwrites, so
 * calls on one instance must not overlap.
 */
#include "kin/kinematic_solver_orvik_robot.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kin/frame_checks.hpp"

namespace orvik {

KinematicSolverOrvikRobot::KinematicSolverOrvikRobot(const KDL::Chain& chain) : KinematicSolver(chain, true) {}

// Appends in the order internalCompute unpacks as P0 to P7, so the two must change together. When
// the chain has fewer than six segments from the first joint on, `out` keeps its old content.
bool KinematicSolverOrvikRobot::generateDHParamFromChain(const KDL::Chain& chain, std::vector<double>& out) const {
  const unsigned f = firstJointSegment();
  if (chain.getNrOfSegments() < f + 6) return false;
  auto pos = [&](unsigned k) { return chain.getSegment(f + k).getFrameToTip().p; };
  out.clear();
  out.push_back(pos(0).z());   // P0 base height
  out.push_back(-pos(1).y());  // P1
  out.push_back(pos(2).z());   // P2
  out.push_back(pos(3).z());   // P3
  out.push_back(-pos(4).y());  // P4
  out.push_back(pos(5).y());   // P5 wrist to flange
  out.push_back(pos(2).x());   // P6 upper arm
  out.push_back(pos(3).x());   // P7 forearm
  return true;
}

// Solves in the order q1, q5, q6, then q2 to q4 as a planar problem, since each stage needs the
// angles before it. Rows 0-3 share one q1 and rows 4-7 the other; within a half the first two rows
// take +q5 and the last two -q5; an even row and the odd one after it differ in the sign of q3.
bool KinematicSolverOrvikRobot::internalCompute(const KDL::Frame& target, int& count, Table& table, Status& status) {
  if (!generateDHParamFromChain(chain_, params_) || !has_offsets_) return false;
  const double P0 = params_[0], P1 = params_[1], P2 = params_[2], P3 = params_[3], P4 = params_[4],
               P5 = params_[5], P6 = params_[6], P7 = params_[7];
  const KDL::Frame T = target * getTCPFrame().Inverse();
  const KDL::Rotation& R = T.M;
  const KDL::Vector& p = T.p;
  count = 0;

  // The wrist point: P5 back from the flange along the approach axis, which is the third column of
  // R.
  const KDL::Vector w = p - P5 * KDL::Vector(R(0, 2), R(1, 2), R(2, 2));
  const double psi = std::atan2(w.y(), w.x());
  // A wrist point on the base axis makes the root 0 and s infinite or NaN, and the test below
  // turns it away together with points nearer the axis than the summed offset.
  const double s = -(P1 + P2 + P3) / std::sqrt(w.x() * w.x() + w.y() * w.y());
  if (!(std::fabs(s) <= 1.0)) return false;  // also rejects NaN
  const double phi = std::asin(s);

  status.fill(0);
  const double q1a = fixAngle(psi - phi);
  // The second base angle, with the arm reaching over backwards. With an offset sum of 0.1, a
  // distance of 0.2 and psi 0, s is -0.5 and phi -pi/6: q1a is pi/6 and q1b is -7pi/6, wrapped to
  // 5pi/6.
  const double q1b = fixAngle(psi + phi - std::numbers::pi);
  for (int r = 0; r < 4; ++r) table[r][0] = q1a;
  for (int r = 4; r < 8; ++r) table[r][0] = q1b;

  for (int half = 0; half < 2; ++half) {
    const double q1 = table[half * 4][0];
    // Rounding can carry this product of unit vectors slightly past 1, where acos would give NaN.
    const double arg = std::clamp(R(0, 2) * std::sin(q1) - R(1, 2) * std::cos(q1), -1.0, 1.0);
    const double q5 = fixAngle(std::acos(arg));
    table[half * 4 + 0][4] = q5;
    table[half * 4 + 1][4] = q5;
    table[half * 4 + 2][4] = -q5;
    table[half * 4 + 3][4] = -q5;
  }

  for (int r = 0; r < kRows; r += 2) {
    const double c1 = std::cos(table[r][0]);
    const double s1 = std::sin(table[r][0]);
    double s5 = std::sin(table[r][4]);
    double q234 = 0.0;
    // Keeps the divisions below finite when the wrist is straight; the sign survives, and an exact
    // zero counts as positive.
    if (std::fabs(s5) < kNearZero) s5 = s5 < 0 ? -kNearZero : kNearZero;

    // Dividing both arguments by s5 leaves their ratio alone but carries its sign, so a sign
    // change of s5 turns q6 by half a turn.
    double q6 = fixAngle(std::atan2((R(1, 1) * c1 - R(0, 1) * s1) / s5, (R(0, 0) * s1 - R(1, 0) * c1) / s5));
    if (std::fabs(q6) < kZeroSnap) q6 = 0.0;
    table[r][5] = q6;
    table[r + 1][5] = q6;

    double c234 = (R(1, 2) * s1 + R(0, 2) * c1) / (-s5);
    double s234 = R(2, 2) / (-s5);
    // At the floor value the quotients above have no reliable length. The angle is taken from the
    // undivided terms, and its cosine and sine then get the signs of the quotients: with s5
    // positive, R(2, 2) 0 and a small positive second term, c234 becomes -1 and q234 pi.
    if (std::fabs(s5) <= kNearZero) {
      q234 = std::atan2(R(2, 2), R(1, 2) * s1 + R(0, 2) * c1);
      double cp = std::cos(q234), sp = std::sin(q234);
      if (c234 * cp < 0) cp = -cp;
      if (s234 * sp < 0) sp = -sp;
      c234 = cp;
      s234 = sp;
    }
    if (std::fabs(s234) > kRangeTolerance || std::fabs(c234) > kRangeTolerance) {
      status[r] = status[r + 1] = -2;
    } else {
      q234 = std::atan2(s234, c234);
    }

    // Takes the P4 link off the wrist point, which leaves the end of the forearm in the arm's
    // plane. The law of cosines then gives q3: with P6 = P7 = 0.4 and a squared distance of 0.32,
    // c3 is 0 and q3 is +-pi/2.
    const double xp = w.x() * c1 + w.y() * s1 - P4 * s234;
    const double zp = w.z() - P0 + P4 * c234;
    double c3 = (xp * xp + zp * zp - P6 * P6 - P7 * P7) / (2.0 * P6 * P7);
    if (!(std::fabs(c3) <= kRangeTolerance)) {
      status[r] = status[r + 1] = -2;
      continue;
    }
    // The range test compares with kRangeTolerance rather than 1, so this clamp is what keeps acos
    // within its domain.
    c3 = std::clamp(c3, -1.0, 1.0);
    table[r][2] = std::acos(c3);
    table[r + 1][2] = -table[r][2];
    for (int k = r; k < r + 2; ++k) {
      const double s3 = std::sin(table[k][2]);
      const double q2 = std::atan2(zp, xp) - std::atan2(P7 * s3, P7 * c3 + P6);
      // The three parallel joints must add up to q234, so q4 is what q2 and q3 leave over.
      const double q4 = q234 - q2 - table[k][2];
      table[k][1] = fixAngle(q2);
      table[k][3] = fixAngle(q4);
      table[k][2] = fixAngle(table[k][2]);
      ++count;
    }
  }
  // Geometric angles to joint values; a candidate with a non-finite angle is never offered.
  for (int r = 0; r < kRows; ++r) {
    // Rows that were skipped above can still hold angles of an earlier solve in columns 1 to 3;
    // their status of -2 keeps them from being used.
    for (int j = 0; j < kJoints; ++j) table[r][j] = fixAngle(table[r][j] - offsets_[j]);
    if (!all_finite(table[r])) status[r] = -2;
  }
  return true;
}

bool KinematicSolverOrvikRobot::computeIKPoseAnalytical(const KDL::JntArray& seed, const KDL::Frame& target,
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
    if (status_[c] != 0) continue;
    for (int j = 0; j < kJoints; ++j) {
      // v refers into the table, so the shift stays for the candidate built later. With a wrapped
      // seed of 3.1 and v = -3.1, d is -6.2, v becomes 3.183 and the joint costs 0.083 instead of
      // 6.2.
      double& v = table_[c][j];
      double d = v - seed_.data[j];
      // Both values lie in [-pi, pi], so one step suffices.
      if (d < -kPi) v += kTwoPi;
      else if (d > kPi) v -= kTwoPi;
      d = v - seed_.data[j];
      cost[c] += std::fabs(d);
    }
    if (!std::isfinite(cost[c])) status_[c] = -2;
  }
  // Nearest first; a candidate whose forward pose misses the target drops out and the next one is tried.
  for (;;) {
    int best = -1;
    for (int c = 0; c < kRows; ++c) {
      if (status_[c] == 0 && (best < 0 || cost[c] < cost[best])) best = c;
    }
    // Rows come up in order of rising cost, so once the nearest one costs 10 rad or more, the
    // remaining ones do too.
    if (best < 0 || !(cost[best] < 10.0)) return false;
    for (int j = 0; j < kJoints; ++j) candidate_.data[j] = table_[best][j] + kTwoPi * turns[j];
    if (reaches(candidate_, target)) {
      for (int j = 0; j < kJoints; ++j) out.data[j] = candidate_.data[j];
      return true;
    }
    // Each miss retires one row, which ends the loop after at most eight tries.
    status_[best] = -2;
  }
}

// Angles stay in the wrapped range because there is no seed to take turns from. True with an empty
// list means that no row passed the forward check.
bool KinematicSolverOrvikRobot::computeAllIKPoses(const KDL::Frame& target, std::vector<std::vector<double>>& out) {
  if (chain_.getNrOfJoints() != kJoints || !finite_frame(target)) return false;
  int count = 0;
  if (!internalCompute(target, count, table_, status_)) return false;
  out.clear();
  for (int r = 0; r < kRows; ++r) {
    if (status_[r] != 0) continue;
    for (int j = 0; j < kJoints; ++j) candidate_.data[j] = table_[r][j];
    if (reaches(candidate_, target)) out.emplace_back(table_[r].begin(), table_[r].end());
  }
  return true;
}

// The bits add up: 5 is elbow and wrist together. A 0 also comes back for a wrong joint count, a
// failed forward pose or missing offsets, so it does not prove the pose regular.
int KinematicSolverOrvikRobot::ComputeSingularityType(const KDL::JntArray& q) {
  if (q.rows() != kJoints) return 0;
  KDL::Frame flange;
  if (!computeFKPose(q, flange, static_cast<int>(chain_.getNrOfSegments()) - 1)) return 0;
  const double r = std::sqrt(flange.p.x() * flange.p.x() + flange.p.y() * flange.p.y());
  // The elbow and wrist singularities lie at geometric angles: the joint value plus its link's theta.
  if (!has_offsets_) return 0;
  const double e = std::fmod(q(2) + offsets_[2], std::numbers::pi);
  // w is folded into the range from 0 to pi, so an angle just below a multiple of pi ends up near
  // pi: -0.01 becomes 3.132. That is why the wrist test looks at both ends.
  double w = std::fmod(q(4) + offsets_[4], std::numbers::pi);
  if (w < 0) w += std::numbers::pi;
  int flags = 0;
  if (std::fabs(e) < kSingularAngle) flags |= 1;
  if (r < kSingularRadius) flags |= 2;
  if (w < kSingularAngle || std::fabs(w - std::numbers::pi) < kSingularAngle) flags |= 4;
  return flags;
}

}  // namespace orvik
