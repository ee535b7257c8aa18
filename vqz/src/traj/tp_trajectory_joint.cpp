/*
 * Runs a joint move along a straight line in joint space, with one path length s shared by all
 * joints so that they start and finish together. setPath stores the ends, their difference and its
 * norm, and gives that norm to the velocity profile as a rest-to-rest task. Each updateState
 * advances the clock, reads s from the profile and interpolates the joints.
 */
#include "vqz/traj/tp_trajectory_joint.hpp"

#include <cmath>

#include "block_cache.hpp"

namespace orvik {

namespace {
using JointBlocks = BlockCache<TPTrajectoryJoint>;
}  // namespace

void* TPTrajectoryJoint::operator new(std::size_t size) { return JointBlocks::take(size); }
void TPTrajectoryJoint::operator delete(void* p, std::size_t size) noexcept { JointBlocks::give(p, size); }

TPTrajectoryJoint::TPTrajectoryJoint(const JointArray& end, const Param& param) : end_(end), param_(param) {
  delta_.resize(end.size());
  state_.init(end);
}

TPTrajectoryJoint::TPTrajectoryJoint(const JointArray& start, const JointArray& end, const Param& param) : param_(param) {
  setPath(start, end);
}

// `end` needs at least as many joints as `start`, whose size drives the loop.
void TPTrajectoryJoint::setPath(const JointArray& start, const JointArray& end) noexcept {
  start_ = start;
  end_ = end;
  state_.init(start);
  delta_.resize(start.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < start.size(); ++i) {
    delta_[i] = end[i] - start[i];
    sum += delta_[i] * delta_[i];
  }
  // Euclidean length: deltas of 0.3 and 0.4 give 0.5, so s = 0.25 moves the joints by 0.15 and
  // 0.2.
  total_s_ = std::sqrt(sum);
  setRestToRestTask(total_s_);
  path_complete_ = true;
}

int TPTrajectoryJoint::computeJntPoseByS(double s, JointArray& out) const noexcept {
  // Written as a negation so that a NaN s also yields the start pose. With a zero-length path, a
  // positive s takes the next branch, so the division below never sees zero.
  if (!(s > 0.0)) {
    out = start_;
  } else if (s >= total_s_) {
    out = end_;
  } else {
    const double f = s / total_s_;
    out.resize(start_.size());
    for (std::size_t i = 0; i < start_.size(); ++i) out[i] = start_[i] + delta_[i] * f;
  }
  return 0;
}

int TPTrajectoryJoint::computeJntPoseByTime(double t, JointArray& out) const noexcept {
  return computeJntPoseByS(getVelocityProfile().getState(t).position, out);
}

const TPTrajectoryJoint::JointState& TPTrajectoryJoint::updateState(double dt, double velocity_scale) noexcept {
  state_.profile_time += dt * velocity_scale;
  state_.elapsed_time += dt;
  const TimeBasedVelocityProfile& profile = getVelocityProfile();
  state_.s = profile.getState(state_.profile_time).position;
  computeJntPoseByS(state_.s, state_.q);
  state_.in_target = state_.profile_time > profile.getDuration() - 1e-8;
  state_.zero_vel = dt * velocity_scale < 1e-5;
  return state_;
}

}  // namespace orvik
