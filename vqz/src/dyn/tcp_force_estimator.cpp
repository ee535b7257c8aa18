/*
 * Estimates the external wrench at the TCP by first finding an external joint torque and then
 * mapping it through the transposed Jacobian. The direct estimator subtracts the model torque and
 * keeps no state that affects later calls. The momentum observer carries its integral, residual
 * and previous mass matrix from step to step, so it needs init() at the start of a run and the
 * true time step in each call.
 */
#include "dyn/tcp_force_estimator.hpp"

#include <cmath>

namespace orvik {

namespace detail {

WrenchMapper::WrenchMapper(const KDL::Chain& chain)
    : jac_solver_(chain),
      jac_(chain.getNrOfJoints()),
      jt_(chain.getNrOfJoints(), 6),
      tau_(chain.getNrOfJoints()),
      qr_(static_cast<Eigen::Index>(chain.getNrOfJoints()), 6) {}

void WrenchMapper::map(const KDL::JntArray& q, const KDL::JntArray& tau, KDL::Wrench& out) {
  (void)jac_solver_.JntToJac(q, jac_, -1);
  // Each joint contributes one equation for the six wrench components. KDL puts the linear rows
  // first, so entries 0 to 2 are the force and 3 to 5 the moment.
  const Eigen::Index n = jac_.columns();
  jt_ = jac_.data.transpose();
  tau_ = tau.data.head(n);
  qr_.compute(jt_);
  result_ = qr_.solve(tau_);
  out = KDL::Wrench(KDL::Vector(result_(0), result_(1), result_(2)), KDL::Vector(result_(3), result_(4), result_(5)));
}

}  // namespace detail

TCPForceDirectEstimator::TCPForceDirectEstimator(const KDL::Chain& chain)
    : nj_(chain.getNrOfJoints()),
      id_(chain),
      qdot_(nj_),
      qdotdot_(nj_),
      model_torque_(nj_),
      external_torque_(nj_),
      mapper_(chain) {}

int TCPForceDirectEstimator::estimate(const KDL::Vector& gravity, const KDL::JntArray& torque,
                                      const KDL::JntArray& q, const KDL::JntArray* qdot,
                                      const KDL::JntArray* qdotdot, KDL::Wrench& out) {
  // Cleared on each call, so a null pointer means zero and not the values of the previous call.
  KDL::SetToZero(qdot_);
  KDL::SetToZero(qdotdot_);
  if (q.rows() != nj_ || (qdot && qdot->rows() != nj_) || (qdotdot && qdotdot->rows() != nj_) ||
      torque.rows() < nj_) {
    return error = E_SIZE_MISMATCH;
  }
  if (qdot) qdot_.data = qdot->data;
  if (qdotdot) qdotdot_.data = qdotdot->data;
  (void)id_.compute(gravity, q, qdot_, qdotdot_, nullptr, model_torque_);
  external_torque_.data = torque.data.head(nj_) - model_torque_.data;
  mapper_.map(q, external_torque_, out);
  return error = E_NOERROR;
}

TCPForceMomentumObserverEstimator::TCPForceMomentumObserverEstimator(const KDL::Chain& chain)
    : nj_(chain.getNrOfJoints()),
      k_(Eigen::VectorXd::Constant(nj_, 50.0)),
      coeff_(chain),
      m_(nj_),
      m_prev_(nj_),
      m_dot_(nj_),
      p0_(nj_),
      integral_(nj_),
      r_(nj_),
      g_(nj_),
      c_(nj_),
      beta_(nj_),
      raw_(nj_),
      mapper_(chain) {}

// Gravity is not used: the starting momentum depends only on M(q) and qdot.
void TCPForceMomentumObserverEstimator::init(const KDL::Vector&, const KDL::JntArray& q, const KDL::JntArray& qdot) {
  if (q.rows() != nj_ || qdot.rows() != nj_) return;
  (void)coeff_.computeM(q, m_);
  p0_.data.noalias() = m_.data * qdot.data;
  KDL::SetToZero(integral_);
  KDL::SetToZero(r_);
  // Start the mass-matrix derivative from the initial pose, so the first step is defined.
  m_prev_.data = m_.data;
  has_prev_ = true;
}

int TCPForceMomentumObserverEstimator::estimate(double dt, const KDL::Vector& gravity, const KDL::JntArray& torque,
                                                const KDL::JntArray& q, const KDL::JntArray& qdot, KDL::Wrench& out) {
  if (q.rows() != nj_ || qdot.rows() != nj_ || torque.rows() != nj_) return error = E_SIZE_MISMATCH;
  // The negated comparison also rejects NaN. This has to come before the division by dt and before
  // any state changes.
  if (!(dt > 0.0) || !std::isfinite(dt)) return error = E_UNDEFINED;
  (void)coeff_.computeC(q, qdot, c_);
  (void)coeff_.computeG(gravity, q, g_);
  (void)coeff_.computeM(q, m_);
  if (!has_prev_) {  // no init yet: a zero derivative rather than M / dt
    m_prev_.data = m_.data;
    has_prev_ = true;
  }
  m_dot_.data = (m_.data - m_prev_.data) / dt;
  m_prev_.data = m_.data;
  beta_.data.noalias() = m_dot_.data * qdot.data;
  beta_.data += torque.data - g_.data - c_.data;
  // Uses the residual of the previous step, so it must run before r_ is updated; this feedback is
  // what makes r_ settle.
  integral_.data += (beta_.data + r_.data) * dt;
  raw_.data.noalias() = m_.data * qdot.data;
  // At rest with G - tau = 10, dt = 0.001 and gain 50, the integral becomes -0.01 and the residual
  // 0.5; the next step gives -0.0195 and 0.975.
  raw_.data = k_.cwiseProduct(raw_.data - integral_.data - p0_.data);
  // alpha_ weights the old residual; at its value of 0 the raw value passes through unfiltered.
  r_.data = alpha_ * r_.data + (1.0 - alpha_) * raw_.data;
  mapper_.map(q, r_, out);
  return error = E_NOERROR;
}

}  // namespace orvik
