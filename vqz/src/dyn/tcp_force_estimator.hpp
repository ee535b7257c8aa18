#pragma once
// Two estimators of the wrench at the TCP from the joint torques the drives report. Both map an external
// joint torque tau to the wrench F with J^T F = tau (J: whole-chain Jacobian, base-frame coordinates,
// reference point at the TCP), solved by column-pivoting Householder QR; for five joints that is the QR
// basic solution. Wrench: force (N) and moment about the TCP (N*m), base-frame coordinates.
//
// Thread: one at a time. No allocation per call (all buffers are sized for at most kMaxJoints joints at
// construction).
#include <kdl/chain.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/jacobian.hpp>
#include <kdl/jntarray.hpp>
#include <kdl/jntspaceinertiamatrix.hpp>
#include <kdl/solveri.hpp>

#include <Eigen/Core>
#include <Eigen/QR>

#include "dyn/inverse_dynamic.hpp"

namespace orvik {

namespace detail {
inline constexpr int kMaxJoints = 8;
// J^T (one row per joint) and the torque vector, with fixed-size storage so solving never allocates.
using JacobianT = Eigen::Matrix<double, Eigen::Dynamic, 6, Eigen::RowMajor, kMaxJoints, 6>;
using TorqueVec = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxJoints, 1>;
using Vector6 = Eigen::Matrix<double, 6, 1>;

// Solves J^T F = tau for the chain's Jacobian at q; writes the wrench.
class WrenchMapper {
 public:
  explicit WrenchMapper(const KDL::Chain& chain);
  void map(const KDL::JntArray& q, const KDL::JntArray& tau, KDL::Wrench& out);
  const Vector6& result() const noexcept { return result_; }

 private:
  KDL::ChainJntToJacSolver jac_solver_;
  KDL::Jacobian jac_;
  JacobianT jt_;
  TorqueVec tau_;
  Eigen::ColPivHouseholderQR<JacobianT> qr_;
  Vector6 result_ = Vector6::Zero();
};
}  // namespace detail

// The measured torques minus the torques the model needs for the current motion.
class TCPForceDirectEstimator : public KDL::SolverI {
 public:
  explicit TCPForceDirectEstimator(const KDL::Chain& chain);
  void updateInternalDataStructures() override {}
  // `qdot` and `qdotdot` may be null (zeros are used). 0, or -4 on a size mismatch (out untouched).
  // The measured torque must have one entry per joint (the caller's duty).
  int estimate(const KDL::Vector& gravity, const KDL::JntArray& torque, const KDL::JntArray& q,
               const KDL::JntArray* qdot, const KDL::JntArray* qdotdot, KDL::Wrench& out);

 private:
  unsigned nj_;
  InverseDynamic id_;
  KDL::JntArray qdot_, qdotdot_, model_torque_, external_torque_;
  detail::WrenchMapper mapper_;
};

// Generalised-momentum observer: needs no joint accelerations; one step per control cycle.
// The residual r converges to the external joint torque with gain K (50 per joint): at rest it closes
// the fraction K*dt of its remaining distance per step. Its sign is the opposite of the direct
// estimator's: at rest r tends to G(q) - tau.
class TCPForceMomentumObserverEstimator : public KDL::SolverI {
 public:
  explicit TCPForceMomentumObserverEstimator(const KDL::Chain& chain);
  void updateInternalDataStructures() override {}
  // Restarts the observer from (q, qdot); the previous mass matrix becomes M(q). A size mismatch is
  // ignored.
  void init(const KDL::Vector& gravity, const KDL::JntArray& q, const KDL::JntArray& qdot);
  // One step of length dt (s). 0; -4 on a size mismatch; -2 for a time step that is not a positive finite
  // number. On failure neither the state nor out change.
  int estimate(double dt, const KDL::Vector& gravity, const KDL::JntArray& torque, const KDL::JntArray& q,
               const KDL::JntArray& qdot, KDL::Wrench& out);
  const KDL::JntArray& residual() const noexcept { return r_; }

 private:
  unsigned nj_;
  double alpha_ = 0.0;
  Eigen::VectorXd k_;
  InverseDynamicEquationCoeff coeff_;
  KDL::JntSpaceInertiaMatrix m_, m_prev_, m_dot_;
  bool has_prev_ = false;
  KDL::JntArray p0_, integral_, r_, g_, c_, beta_, raw_;
  detail::WrenchMapper mapper_;
};

}  // namespace orvik
