#pragma once
// Recursive Newton-Euler inverse dynamics on the model's chain, with gravity per call, optional external
// wrenches, the joints' rotor inertia, and the per-segment quantities of the last call kept for the
// payload identification. Joint arrays have one entry per non-fixed joint, in chain order.
//
// Thread: one at a time. After the first call with a given chain, compute() allocates nothing.
#include <kdl/chain.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/jntspaceinertiamatrix.hpp>
#include <kdl/articulatedbodyinertia.hpp>
#include <kdl/solveri.hpp>

#include <vector>

namespace orvik {

class InverseDynamic : public KDL::SolverI {
 public:
  explicit InverseDynamic(const KDL::Chain& chain);
  ~InverseDynamic() override;
  void updateInternalDataStructures() override {}

  // Torques of the motion (q, qdot, qdotdot) under `gravity` (base frame). `external` holds one wrench per
  // segment, in that segment's tip frame, or is null. 0, or -4 on a size mismatch (torque untouched; it
  // is never resized).
  int compute(const KDL::Vector& gravity, const KDL::JntArray& q, const KDL::JntArray& qdot,
              const KDL::JntArray& qdotdot, const std::vector<KDL::Wrench>* external, KDL::JntArray& torque);
  // The joint step of segment i: X, vj and S of that segment.
  void jCalc(const KDL::Chain& chain, unsigned i, double q, double qdot, double qdotdot);

  const std::vector<KDL::Frame>& getX() const noexcept { return X; }
  const std::vector<KDL::Twist>& getS() const noexcept { return S; }
  const std::vector<KDL::Twist>& getV() const noexcept { return v; }
  const std::vector<KDL::Twist>& getA() const noexcept { return a; }

 private:
  const KDL::Chain& chain_;
  std::vector<KDL::Frame> X;
  std::vector<KDL::Twist> S, vj, v, a;
  std::vector<KDL::Wrench> f;
  KDL::Twist ag;
};

// The three terms of the joint-space equation of motion: mass matrix, Coriolis and centrifugal
// torques, gravity torques.
class InverseDynamicEquationCoeff : public KDL::SolverI {
 public:
  explicit InverseDynamicEquationCoeff(const KDL::Chain& chain);
  ~InverseDynamicEquationCoeff() override;
  void updateInternalDataStructures() override {}

  // Composite rigid-body algorithm, rotor inertia on the diagonal. 0 or -4 (only the matrix's row count
  // is compared).
  int computeM(const KDL::JntArray& q, KDL::JntSpaceInertiaMatrix& m);
  // C(q, qdot) * qdot. 0 or -4.
  int computeC(const KDL::JntArray& q, const KDL::JntArray& qdot, KDL::JntArray& torque);
  // Gravity torques. 0 or -4.
  int computeG(const KDL::Vector& gravity, const KDL::JntArray& q, KDL::JntArray& torque);

 private:
  const KDL::Chain& chain_;
  std::vector<KDL::Frame> X;
  std::vector<KDL::Twist> S;
  std::vector<KDL::ArticulatedBodyInertia> Ic;
  KDL::Wrench F;
  KDL::JntArray zero_;
  KDL::Vector zero_gravity_;
  InverseDynamic id_;
};

// Optional per-joint friction torque: viscous slope plus Coulomb offset, by the sign of the velocity,
// with a dead band. Disabled with empty parameters until configured (nothing in the system enables it).
class FrictionCompensator {
 public:
  struct FrictionParam {
    KDL::JntArray viscousPositive, coulombPositive, viscousNegative, coulombNegative;
    double velocityThreshold = 0.01;  // rad/s
  };
  virtual ~FrictionCompensator();
  void enable() noexcept { enabled_ = true; }
  void disable() noexcept { enabled_ = false; }
  void setParam(const FrictionParam& p) { param_ = p; }
  // Zero friction when disabled or when a parameter array's size differs from qdot's.
  void calculateFriction(const KDL::JntArray& qdot, KDL::JntArray& torque) const;

 private:
  FrictionParam param_;
  bool enabled_ = false;
};

}  // namespace orvik
