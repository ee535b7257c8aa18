/*
 * Interpolates joints between two timed states with one polynomial per joint: a line, a cubic or a
 * quintic, depending on how many derivatives the ends prescribe. The derived constructors work out
 * the coefficients once, and the shared base code then evaluates them through eval(), whose time
 * counts from the start of the piece. Stepping goes forward only and stops at the end of the
 * piece.
 */
#include "tg/tp_point_stream_trajectory.hpp"

#include <algorithm>

namespace orvik {

// The joint count comes from `start` alone, and the derived constructors index `end` by it, so
// `end` needs at least as many joints. The state holds the start position until the first update.
TPPiecewiseTrajectoryJoint::TPPiecewiseTrajectoryJoint(double start_time, double end_time, const JntArrayAcc& start,
                                                       const JntArrayAcc& end) noexcept
    : TPPiecewiseTrajectory(start_time, end_time), start_(start), end_(end) {
  const std::size_t n = start.q.size();
  start_.resize(n);
  end_.resize(n);
  state_.q = start.q;
}

const TPPiecewiseTrajectoryJoint::PTJState& TPPiecewiseTrajectoryJoint::updateState(double dt) noexcept {
  if (dt < kMinTimeStep) dt = 0.0;
  // The cap makes an overlong step land on the end instead of extrapolating the polynomial: with a
  // start at 2.0, a length of 1.0 and the clock at 2.9, a step of 0.2 gives 3.0, so tau is 1.0.
  current_time_ = std::min(current_time_ + dt, start_time_ + total_time_);
  const double tau = current_time_ - start_time_;
  double qd = 0.0, qdd = 0.0;
  for (std::size_t j = 0; j < state_.q.size(); ++j) eval(j, tau, state_.q[j], qd, qdd);
  state_.in_target = tau >= total_time_ - kEndTolerance;
  state_.zero_vel = dt < kMinTimeStep;
  state_.time = tau;
  return state_;
}

JntArrayAcc TPPiecewiseTrajectoryJoint::getJntState(double t) const noexcept {
  const double tc = std::clamp(t, start_time_, start_time_ + total_time_);
  JntArrayAcc out(start_.q.size());
  for (std::size_t j = 0; j < out.q.size(); ++j) eval(j, tc, out.q[j], out.qdot[j], out.qdotdot[j]);
  return out;
}

TPPiecewiseTrajectoryJointPT::TPPiecewiseTrajectoryJointPT(double start_time, double end_time, const JntArrayAcc& start,
                                                           const JntArrayAcc& end) noexcept
    : TPPiecewiseTrajectoryJoint(start_time, end_time, start, end) {
  const std::size_t n = start.q.size();
  c_.a0 = JointArray(n);
  c_.a1 = JointArray(n);
  for (std::size_t j = 0; j < n; ++j) {
    c_.a0[j] = start.q[j];
    // Constant velocity, whatever velocities the ends carry: 0.3 rad in 0.5 s gives 0.6 rad/s.
    c_.a1[j] = (end.q[j] - start.q[j]) / total_time_;
  }
}

void TPPiecewiseTrajectoryJointPT::eval(std::size_t j, double t, double& q, double& qd, double& qdd) const noexcept {
  q = c_.a0[j] + c_.a1[j] * t;
  qd = c_.a1[j];
  qdd = 0.0;
}

TPPiecewiseTrajectoryJointPVT::TPPiecewiseTrajectoryJointPVT(double start_time, double end_time, const JntArrayAcc& start,
                                                             const JntArrayAcc& end) noexcept
    : TPPiecewiseTrajectoryJoint(start_time, end_time, start, end) {
  const std::size_t n = start.q.size();
  const double T = total_time_;
  c_ = {JointArray(n), JointArray(n), JointArray(n), JointArray(n)};
  for (std::size_t j = 0; j < n; ++j) {
    const double h = end.q[j] - start.q[j];
    const double v0 = start.qdot[j], v1 = end.qdot[j];
    c_.a0[j] = start.q[j];
    c_.a1[j] = v0;
    // These two coefficients make the cubic meet the end position and velocity. From rest to rest
    // with h = 1 and T = 2, a2 = 0.75 and a3 = -0.25, so at t = 2 the joint has moved 3 - 2 = 1.
    c_.a2[j] = 3.0 * h / (T * T) - 2.0 * v0 / T - v1 / T;
    c_.a3[j] = (v0 + v1) / (T * T) - 2.0 * h / (T * T * T);
    // A cubic leaves no freedom to prescribe accelerations, so the stored ends take the ones it
    // produces: 1.5 and -1.5 in the example above.
    start_.qdotdot[j] = 2.0 * c_.a2[j];
    end_.qdotdot[j] = 6.0 * c_.a3[j] * T + 2.0 * c_.a2[j];
  }
}

void TPPiecewiseTrajectoryJointPVT::eval(std::size_t j, double t, double& q, double& qd, double& qdd) const noexcept {
  q = c_.a0[j] + t * (c_.a1[j] + t * (c_.a2[j] + t * c_.a3[j]));
  qd = c_.a1[j] + t * (2.0 * c_.a2[j] + 3.0 * c_.a3[j] * t);
  qdd = 2.0 * c_.a2[j] + 6.0 * c_.a3[j] * t;
}

TPPiecewiseTrajectoryJointPVAT::TPPiecewiseTrajectoryJointPVAT(double start_time, double end_time, const JntArrayAcc& start,
                                                               const JntArrayAcc& end) noexcept
    : TPPiecewiseTrajectoryJoint(start_time, end_time, start, end) {
  const std::size_t n = start.q.size();
  const double T = total_time_, T2 = T * T, T3 = T2 * T, T4 = T3 * T, T5 = T4 * T;
  c_ = {JointArray(n), JointArray(n), JointArray(n), JointArray(n), JointArray(n), JointArray(n)};
  for (std::size_t j = 0; j < n; ++j) {
    const double h = end.q[j] - start.q[j];
    const double v0 = start.qdot[j], v1 = end.qdot[j], a0 = start.qdotdot[j], a1 = end.qdotdot[j];
    c_.a0[j] = start.q[j];
    c_.a1[j] = v0;
    c_.a2[j] = a0 / 2.0;
    // The first three coefficients fix the start state, and these three solve for position,
    // velocity and acceleration at T. From rest to rest with h = 1 and T = 1 they are 10, -15 and
    // 6: they sum to 1, and the end velocity is 30 - 60 + 30 = 0.
    c_.a3[j] = (20.0 * h - (12.0 * v0 + 8.0 * v1) * T - (3.0 * a0 - a1) * T2) / (2.0 * T3);
    c_.a4[j] = (-30.0 * h + (16.0 * v0 + 14.0 * v1) * T + (3.0 * a0 - 2.0 * a1) * T2) / (2.0 * T4);
    c_.a5[j] = (12.0 * h - 6.0 * (v0 + v1) * T - (a0 - a1) * T2) / (2.0 * T5);
  }
}

void TPPiecewiseTrajectoryJointPVAT::eval(std::size_t j, double t, double& q, double& qd, double& qdd) const noexcept {
  const double a1 = c_.a1[j], a2 = c_.a2[j], a3 = c_.a3[j], a4 = c_.a4[j], a5 = c_.a5[j];
  q = c_.a0[j] + t * (a1 + t * (a2 + t * (a3 + t * (a4 + t * a5))));
  qd = a1 + t * (2.0 * a2 + t * (3.0 * a3 + t * (4.0 * a4 + t * 5.0 * a5)));
  qdd = 2.0 * a2 + t * (6.0 * a3 + t * (12.0 * a4 + t * 20.0 * a5));
}

}  // namespace orvik
