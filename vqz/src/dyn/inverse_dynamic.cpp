/*
 * Computes joint torques by two sweeps over the chain: motion is passed from base to tip, then
 * forces from tip to base. The equation-of-motion terms build on this: the velocity and gravity
 * torques are the same sweeps with the other inputs set to zero, while the mass matrix has its own
 * sweep over accumulated inertias. Segment index and joint index run separately, since fixed
 * segments have no entry in the joint arrays. Friction is independent of the chain and works on
 * velocities alone.
 */
#include "dyn/inverse_dynamic.hpp"

#include <kdl/rigidbodyinertia.hpp>

namespace orvik {

InverseDynamic::InverseDynamic(const KDL::Chain& chain) : chain_(chain) {
  const unsigned ns = chain.getNrOfSegments();
  X.resize(ns);
  S.resize(ns);
  vj.resize(ns);
  v.resize(ns);
  a.resize(ns);
  f.resize(ns);
}

InverseDynamic::~InverseDynamic() = default;

// KDL gives the segment's twist in the axes of its root, so it is rotated into the tip frame,
// where the recursion works. S is the twist at unit joint speed; for a fixed joint both S and vj
// are zero.
void InverseDynamic::jCalc(const KDL::Chain& chain, unsigned i, double q, double qdot, double) {
  const KDL::Segment& seg = chain.getSegment(i);
  X[i] = seg.pose(q);
  vj[i] = X[i].M.Inverse(seg.twist(q, qdot));
  S[i] = X[i].M.Inverse(seg.twist(q, 1.0));
}

int InverseDynamic::compute(const KDL::Vector& gravity, const KDL::JntArray& q, const KDL::JntArray& qdot,
                            const KDL::JntArray& qdotdot, const std::vector<KDL::Wrench>* external,
                            KDL::JntArray& torque) {
  const unsigned nj = chain_.getNrOfJoints();
  const unsigned ns = chain_.getNrOfSegments();
  if (q.rows() != nj || qdot.rows() != nj || qdotdot.rows() != nj || torque.rows() != nj ||
      (external != nullptr && external->size() != ns)) {
    return error = E_SIZE_MISMATCH;
  }
  // Does nothing while the segment count stays the same; otherwise it follows the referenced
  // chain.
  X.resize(ns);
  S.resize(ns);
  vj.resize(ns);
  v.resize(ns);
  a.resize(ns);
  f.resize(ns);
  // Gravity is modelled as the base accelerating the opposite way: (0, 0, -9.81) becomes +9.81
  // along z. It then reaches every segment through a[i], so no separate weight term is needed.
  ag = -KDL::Twist(gravity, KDL::Vector::Zero());

  unsigned j = 0;
  for (unsigned i = 0; i < ns; ++i) {
    double qi = 0, qdi = 0, qddi = 0;
    const bool moving = chain_.getSegment(i).getJoint().getType() != KDL::Joint::Fixed;
    if (moving) {
      qi = q(j);
      qdi = qdot(j);
      qddi = qdotdot(j);
      ++j;
    }
    jCalc(chain_, i, qi, qdi, qddi);
    if (i == 0) {
      v[i] = vj[i];
      a[i] = X[i].Inverse(ag) + S[i] * qddi + v[i] * vj[i];
    } else {
      v[i] = X[i].Inverse(v[i - 1]) + vj[i];
      a[i] = X[i].Inverse(a[i - 1]) + S[i] * qddi + v[i] * vj[i];
    }
    const KDL::RigidBodyInertia& I = chain_.getSegment(i).getInertia();
    // Force for the acceleration plus the velocity-dependent part; the product of a twist and a
    // wrench is the spatial cross product.
    f[i] = I * a[i] + v[i] * (I * v[i]);
    if (external != nullptr) f[i] -= (*external)[i];
  }

  // Joints are counted down along with the segments. For a chain of one fixed and two moving
  // segments, k starts at 1: segment 2 writes torque(1), segment 1 writes torque(0), and segment 0
  // is skipped.
  int k = static_cast<int>(nj) - 1;
  for (int i = static_cast<int>(ns) - 1; i >= 0; --i) {
    const KDL::Joint& joint = chain_.getSegment(i).getJoint();
    if (joint.getType() != KDL::Joint::Fixed) {
      torque(k) = KDL::dot(S[i], f[i]) + joint.getInertia() * qdotdot(k);
      --k;
    }
    // Hands the load to the parent, also across fixed joints. This must follow the tip-to-base
    // order, so that f[i] already contains everything further out.
    if (i > 0) f[i - 1] += X[i] * f[i];
  }
  return error = E_NOERROR;
}

InverseDynamicEquationCoeff::InverseDynamicEquationCoeff(const KDL::Chain& chain)
    : chain_(chain),
      X(chain.getNrOfSegments()),
      S(chain.getNrOfSegments()),
      Ic(chain.getNrOfSegments()),
      zero_(chain.getNrOfJoints()),
      zero_gravity_(KDL::Vector::Zero()),
      id_(chain) {}

InverseDynamicEquationCoeff::~InverseDynamicEquationCoeff() = default;

int InverseDynamicEquationCoeff::computeM(const KDL::JntArray& q, KDL::JntSpaceInertiaMatrix& m) {
  const unsigned nj = chain_.getNrOfJoints();
  const unsigned ns = chain_.getNrOfSegments();
  if (q.rows() != nj || m.rows() != nj) return error = E_SIZE_MISMATCH;
  X.resize(ns);
  S.resize(ns);
  Ic.resize(ns);
  unsigned j = 0;
  for (unsigned i = 0; i < ns; ++i) {
    const KDL::Segment& seg = chain_.getSegment(i);
    Ic[i] = KDL::ArticulatedBodyInertia(seg.getInertia());
    double qi = 0;
    if (seg.getJoint().getType() != KDL::Joint::Fixed) qi = q(j++);
    X[i] = seg.pose(qi);
    S[i] = X[i].M.Inverse(seg.twist(qi, 1.0));
  }
  int k = static_cast<int>(nj) - 1;
  for (int i = static_cast<int>(ns) - 1; i >= 0; --i) {
    // Ic[i] already includes all segments beyond i, so F is the wrench needed to give that whole
    // outer part a unit acceleration about joint i.
    if (i > 0) Ic[i - 1] = Ic[i - 1] + X[i] * Ic[i];
    F = Ic[i] * S[i];
    const KDL::Joint& joint = chain_.getSegment(i).getJoint();
    if (joint.getType() != KDL::Joint::Fixed) {
      m(k, k) = KDL::dot(S[i], F) + joint.getInertia();
      int l = i;
      int column = k;
      // Carries F back towards the base and projects it on each moving joint it meets. For the
      // last of three moving joints (k = 2) this fills columns 1 and 0, and their mirror entries.
      while (l != 0) {
        F = X[l] * F;
        --l;
        if (chain_.getSegment(l).getJoint().getType() != KDL::Joint::Fixed) {
          --column;
          m(k, column) = m(column, k) = KDL::dot(F, S[l]);
        }
      }
      --k;
    }
  }
  return error = E_NOERROR;
}

// Without gravity and acceleration only the velocity torques remain. zero_ takes its length from
// q, so a wrong q is still caught by the size check in compute().
int InverseDynamicEquationCoeff::computeC(const KDL::JntArray& q, const KDL::JntArray& qdot, KDL::JntArray& torque) {
  if (zero_.rows() != q.rows()) zero_.resize(q.rows());
  KDL::SetToZero(zero_);
  return error = id_.compute(zero_gravity_, q, qdot, zero_, nullptr, torque);
}

int InverseDynamicEquationCoeff::computeG(const KDL::Vector& gravity, const KDL::JntArray& q, KDL::JntArray& torque) {
  if (zero_.rows() != q.rows()) zero_.resize(q.rows());
  KDL::SetToZero(zero_);
  return error = id_.compute(gravity, q, zero_, zero_, nullptr, torque);
}

FrictionCompensator::~FrictionCompensator() = default;

void FrictionCompensator::calculateFriction(const KDL::JntArray& qdot, KDL::JntArray& torque) const {
  const unsigned n = qdot.rows();
  if (torque.rows() != n) torque.resize(n);
  // Cleared before the early returns, so a caller can add the result unconditionally.
  KDL::SetToZero(torque);
  if (!enabled_) return;
  if (param_.viscousPositive.rows() != n || param_.coulombPositive.rows() != n ||
      param_.viscousNegative.rows() != n || param_.coulombNegative.rows() != n) {
    return;
  }
  const double th = param_.velocityThreshold;
  for (unsigned i = 0; i < n; ++i) {
    if (qdot(i) > th) {
      torque(i) = param_.viscousPositive(i) * qdot(i) + param_.coulombPositive(i);
    } else if (qdot(i) < -th) {
      // The Coulomb term is added as given, so its sign matters: velocity -0.5, slope 2 and offset
      // -1 give -2. Speeds within the threshold keep the zero set above.
      torque(i) = param_.viscousNegative(i) * qdot(i) + param_.coulombNegative(i);
    }
  }
}

}  // namespace orvik
