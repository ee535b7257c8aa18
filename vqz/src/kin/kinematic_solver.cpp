/*
 * Implements what the kinematic solvers have in common, mostly by handing the work to KDL solvers
 * and turning their codes into true or false. computeIKPose picks the closed form, which derived
 * classes supply, or Newton-Raphson. For the closed forms, wrapSeed splits a seed into angles and
 * whole turns, and reaches tests a candidate by running it through forward kinematics. Buffers are
 * sized in the constructor and reused, so a call overwrites what the previous one left there.
 */
#include "kin/kinematic_solver.hpp"

#include <kdl/utilities/svd_eigen_HH.hpp>

#include <cmath>
#include <numbers>

namespace orvik {

namespace {

bool read_joint_offsets(const KDL::Chain& chain, std::array<double, 8>& out) {
  std::size_t j = 0;
  for (const KDL::Segment& seg : chain.segments) {
    const KDL::Joint::JointType type = seg.getJoint().getType();
    if (type == KDL::Joint::Fixed) continue;
    // Eight joints fit; a ninth ends the scan with false, and the offsets stored so far stay in
    // the array.
    if (j == out.size()) return false;
    // The tip frame's rotation is RotX(alpha) RotZ(theta): its first row is (cos theta, -sin theta, 0).
    const KDL::Rotation& r = seg.getFrameToTip().M;
    // Recovers the angle in all four quadrants: a first row of (0, -1, 0) gives atan2(1, 0), a
    // quarter turn. Only RotAxis joints get an angle; other joint types get 0.
    out[j++] = type == KDL::Joint::RotAxis ? std::atan2(-r(0, 1), r(0, 0)) : 0.0;
  }
  return true;
}

}  // namespace

// The chain is held by reference and must outlive this object. nr_solver_ works through fk_solver_
// and vel_solver_, so both have to be declared before it in the class.
KinematicSolver::KinematicSolver(const KDL::Chain& chain, bool with_lma)
    : chain_(chain),
      vel_solver_(chain, 1e-5, 150),
      jac_solver_(chain),
      fk_solver_(chain),
      lma_solver_(with_lma ? std::make_unique<KDL::ChainIkSolverPos_LMA>(chain, 1e-6, 500, 1e-15) : nullptr),
      nr_solver_(chain, fk_solver_, vel_solver_, 100, 1e-6),
      seed_(chain.getNrOfJoints()),
      candidate_(chain.getNrOfJoints()),
      jac_(chain.getNrOfJoints()) {
  params_.reserve(16);
  has_offsets_ = read_joint_offsets(chain, offsets_);
  const unsigned n = chain.getNrOfJoints();
  jac_matrix_.resize(6, n);
  u_.resize(6, n);
  v_.resize(n, n);
  s_.resize(n);
  tmp_.resize(n);
}

KinematicSolver::~KinematicSolver() = default;

bool KinematicSolver::computeFKPose(const KDL::JntArray& q, KDL::Frame& out, int segment) {
  // KDL marks errors with negative codes; zero and positive codes count as success here and in the
  // wrappers below.
  return fk_solver_.JntToCart(q, out, segment) >= 0;
}

bool KinematicSolver::computeIKPose(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out) {
  switch (ik_method_) {
    case kAnalytical: return computeIKPoseAnalytical(seed, target, out);
    case kNewtonRaphson: return computeIKPoseNR(seed, target, out);
    default: return false;
  }
}

bool KinematicSolver::computeIKPoseLMA(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out) {
  // Null when the object was constructed with with_lma false, in which case this method always
  // fails.
  if (!lma_solver_) return false;
  return lma_solver_->CartToJnt(seed, target, out) >= 0;
}

bool KinematicSolver::computeIKPoseNR(const KDL::JntArray& seed, const KDL::Frame& target, KDL::JntArray& out) {
  return nr_solver_.CartToJnt(seed, target, out) >= 0;
}

bool KinematicSolver::computeIKVel(const KDL::JntArray& q, const KDL::Twist& v, KDL::JntArray& qdot) {
  return vel_solver_.CartToJnt(q, v, qdot) >= 0;
}

int KinematicSolver::ComputeSingularityType(const KDL::JntArray&) { return 0; }

bool KinematicSolver::computeJacobian(const KDL::JntArray& q, KDL::Jacobian& jac) {
  return jac_solver_.JntToJac(q, jac, -1) >= 0;
}

double KinematicSolver::computeManipulationMeasure(const KDL::JntArray& q) {
  const unsigned n = chain_.getNrOfJoints();
  // A wrong joint count gives 0.0, the same value as a fully singular pose.
  if (q.rows() != n) return 0.0;
  (void)computeJacobian(q, jac_);
  jac_matrix_ = jac_.data;  // same shape: no allocation
  (void)KDL::svd_eigen_HH(jac_matrix_, u_, s_, v_, tmp_, 150, 1e-300);
  double product = 1.0;
  // When the arm loses a direction of motion, one singular value goes to zero and takes the whole
  // product with it.
  for (unsigned i = 0; i < n; ++i) product *= s_(i);
  return product;
}

KDL::Frame KinematicSolver::getTCPFrame() const {
  if (chain_.segments.empty()) return KDL::Frame::Identity();
  const KDL::Segment& last = chain_.segments.back();
  if (last.getJoint().getType() != KDL::Joint::Fixed) return KDL::Frame::Identity();
  return last.getFrameToTip();
}

unsigned KinematicSolver::firstJointSegment() const {
  const unsigned ns = chain_.getNrOfSegments();
  for (unsigned i = 0; i < ns; ++i) {
    if (chain_.segments[i].getJoint().getType() != KDL::Joint::Fixed) return i;
  }
  return ns;
}

// n may be at most 8 and no larger than the seed. On a false return, the joints before the bad one
// have already been overwritten in seed_ and turns.
bool KinematicSolver::wrapSeed(const KDL::JntArray& seed, unsigned n, std::array<double, 8>& turns) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  for (unsigned i = 0; i < n; ++i) {
    const double s = seed(i);
    if (!std::isfinite(s)) return false;
    const double wrapped = wrapToPi(s);
    seed_.data[i] = wrapped;
    // A seed of 7.0 wraps to about 0.717 and counts 1 turn; the quotient is whole except for
    // rounding error, which round removes.
    turns[i] = std::round((s - wrapped) / kTwoPi);
  }
  return true;
}

bool KinematicSolver::reaches(const KDL::JntArray& q, const KDL::Frame& target) {
  KDL::Frame reached;
  if (fk_solver_.JntToCart(q, reached, -1) < 0) return false;
  // Negated so that a NaN distance counts as a miss.
  if (!((reached.p - target.p).Norm() <= kReachPosition)) return false;
  // E = target^-1 reached; its skew part is sin(angle) times the axis, its trace 1 + 2 cos(angle).
  const KDL::Rotation e = target.M.Inverse() * reached.M;
  const double sx = e(2, 1) - e(1, 2), sy = e(0, 2) - e(2, 0), sz = e(1, 0) - e(0, 1);
  // For a turn by a about z, sz is 2 sin(a) and the other two are 0, so half the length is the
  // sine.
  const double sine = 0.5 * std::sqrt(sx * sx + sy * sy + sz * sz);
  // The sine is also near zero at a half turn, where the trace is -1. Requiring a trace above 1
  // means a positive cosine, which excludes that case.
  return sine <= kReachRotation && e(0, 0) + e(1, 1) + e(2, 2) > 1.0;
}

}  // namespace orvik
