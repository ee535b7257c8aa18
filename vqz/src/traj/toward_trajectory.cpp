/*
 * Moves the joints along a plan from their present position, velocity and acceleration to a target
 * state that may be replaced on the way. plan computes it from state_, updateState advances the
 * trajectory time, and sample writes the plan's values back into state_, so the next plan starts
 * where the last sample left the joints. A planning failure is kept in error_, which matters for
 * the constructors since they cannot return it.
 */
#include "vqz/traj/toward_trajectory.hpp"

#include <kdl/utilities/utility.h>

#include <cmath>
#include <span>

#include "util/log.hpp"

namespace orvik {
namespace {

bool equal(const JointArray& a, const JointArray& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!KDL::Equal(a[i], b[i], KDL::epsilon)) return false;
  return true;
}

bool equal(const JointArrayAcc& a, const JointArrayAcc& b) noexcept {
  return equal(a.q, b.q) && equal(a.qdot, b.qdot) && equal(a.qdotdot, b.qdotdot);
}

// Joints missing from a shorter array become 0, for limits as well as for states.
void copy_into(const JointArray& from, vqz::otg::DofArray& to, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) to[i] = i < from.size() ? from[i] : 0.0;
}

}  // namespace

TPOnlineTrajectoryJoint::TPOnlineTrajectoryJoint(double /*cycle_time*/, const JointArrayAcc& start,
                                                 const JointArray& target, const Limits& limits) noexcept {
  JointArrayAcc end(target.size());
  end.q = target;
  init(start, end, limits);
  util::log::info("vqz::traj", "traj a: {}", plan_.duration());
}

TPOnlineTrajectoryJoint::TPOnlineTrajectoryJoint(double /*cycle_time*/, const JointArrayAcc& start,
                                                 const JointArrayAcc& end, const Limits& limits) noexcept {
  init(start, end, limits);
}

void TPOnlineTrajectoryJoint::init(const JointArrayAcc& start, const JointArrayAcc& end, const Limits& limits) noexcept {
  start_ = start;
  end_ = end;
  state_ = JointState{};
  state_.q = start;
  // setLimit and plan both read dofs, and plan reads state_, so these are set first.
  input_.dofs = start.size();
  setLimit(limits);
  (void)plan(end);
}

void TPOnlineTrajectoryJoint::setLimit(const Limits& limits) noexcept {
  const std::size_t n = input_.dofs;
  // The limits sit one derivative up: q holds velocity, qdot acceleration and qdotdot jerk. They
  // take effect with the next plan.
  copy_into(limits.q, input_.max_velocity, n);
  copy_into(limits.qdot, input_.max_acceleration, n);
  copy_into(limits.qdotdot, input_.max_jerk, n);
}

std::expected<void, vqz::otg::Error> TPOnlineTrajectoryJoint::plan(const JointArrayAcc& end) noexcept {
  const std::size_t n = input_.dofs;
  if (end.size() != n) {
    error_ = vqz::otg::Error::InvalidDofs;
    return std::unexpected(*error_);
  }
  // Planned on a copy: a failed plan leaves the target and the plan that runs untouched.
  vqz::otg::Input in = input_;
  copy_into(state_.q.q, in.current_position, n);
  copy_into(state_.q.qdot, in.current_velocity, n);
  copy_into(state_.q.qdotdot, in.current_acceleration, n);
  copy_into(end.q, in.target_position, n);
  copy_into(end.qdot, in.target_velocity, n);
  copy_into(end.qdotdot, in.target_acceleration, n);
  if (auto r = vqz::otg::calculate(in, plan_); !r) {
    error_ = r.error();
    return r;
  }
  input_ = in;
  end_ = end;
  error_.reset();
  return {};
}

std::expected<void, vqz::otg::Error> TPOnlineTrajectoryJoint::setEndState(const JointArrayAcc& end) noexcept {
  if (auto r = plan(end); !r) return r;  // the previous plan runs on: no jump back to its start
  // The new plan counts from the present state, so its time restarts at 0 while elapsed_time runs
  // on.
  state_.trajectory_time = 0.0;
  sample(0.0);
  state_.in_target = equal(end_, state_.q);
  return {};
}

const TPOnlineTrajectoryJoint::JointState& TPOnlineTrajectoryJoint::updateState(double dt,
                                                                                double velocity_scale) noexcept {
  // A non-finite step would leave the trajectory time NaN for good, and the samples at the plan's start.
  const double step = std::isfinite(dt * velocity_scale) ? dt * velocity_scale : 0.0;
  // With dt = 0.01 and a scale of 0.5, trajectory_time grows by 0.005 and elapsed_time by 0.01.
  state_.trajectory_time += step;
  if (std::isfinite(dt)) state_.elapsed_time += dt;
  sample(state_.trajectory_time);
  state_.in_target = state_.trajectory_time > plan_.duration() - 1e-8;
  // Tells that the trajectory is held or nearly so, judged by the scaled step and not by the joint
  // velocities.
  state_.zero_vel = step < 1e-5;
  return state_;
}

void TPOnlineTrajectoryJoint::sample(double t) noexcept {
  if (plan_.dofs() != state_.q.size()) return;  // nothing planned yet: hold
  const std::size_t n = plan_.dofs();
  plan_.at_time(t, std::span<double>(state_.q.q.data(), n), std::span<double>(state_.q.qdot.data(), n),
                std::span<double>(state_.q.qdotdot.data(), n));
}

bool TPOnlineTrajectoryJoint::isNullTrajectory() const noexcept { return equal(start_, end_); }

// Compares position, velocity and acceleration with the end state, whereas state_.in_target goes
// by time after an update.
bool TPOnlineTrajectoryJoint::inTargetState(const Trajectory* /*next*/) const noexcept {
  return equal(state_.q, end_);
}

}  // namespace orvik
