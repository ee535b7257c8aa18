/*
 * Decides when the second of two consecutive moves may start before the first has ended. For each
 * move it samples the tool position outward from the point where they meet and finds how long the
 * tool stays within the blend radius, looking at no more than half the move's duration. The
 * shorter of the two times, counted back from the end of the first move, gives the start time in
 * that move's blend data.
 */
#include "vqz/traj/tp_trajectory_blend_helper.hpp"

#include <algorithm>
#include <cmath>

#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"

namespace orvik {
namespace {

double distance(const Vector3& a, const Vector3& b) noexcept {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Sample times t = 0, step, 2 step, ... below T/2: n samples, or one when the move is shorter than
// two minimum steps.
struct Sampling {
  unsigned count;
  double step;
};
Sampling sampling(double T, double min_step, unsigned max_steps) noexcept {
  const double half = T / 2.0;
  if (!(half > 0.0)) return {0, 0.0};
  // With T = 2, min_step 0.01 and max_steps 50, half is 1, n is min(100, 50) = 50 and the step is
  // stretched to 0.02.
  const double n = std::min(std::floor(half / min_step), static_cast<double>(max_steps));
  if (n < 1.0) return {1, 0.0};
  return {static_cast<unsigned>(n), half / n};
}

}  // namespace

bool TPTrajectoryBlendHelper::computeJoint(const TPTrajectoryJoint& move, double radius, const ForwardKinematics* kin, bool atEnd,
                                           double* time) const noexcept {
  if (!move.isPathComplete() || kin == nullptr) return false;
  const double T = move.getTotalTime();
  Frame ref;
  if (!kin->computeFKPose(atEnd ? move.getJntEndPose() : move.getJntStartPose(), ref)) return false;
  double span = T / 2.0;
  const Sampling smp = sampling(T, min_step_, max_steps_);
  JointArray q;
  Frame pose;
  for (unsigned i = 0; i < smp.count; ++i) {
    const double t = i * smp.step;
    move.computeJntPoseByTime(atEnd ? T - t : t, q);
    if (!kin->computeFKPose(q, pose)) return false;
    if (distance(pose.p, ref.p) > radius) {
      span = t;
      break;
    }
  }
  // A running move has only the rest of its time to give, so the span is held to a fraction of
  // that.
  if (move.getActive()) span = std::min(span, (T - move.getState().profile_time) * remain_fraction_);
  *time = span;
  return true;
}

bool TPTrajectoryBlendHelper::computeCartesian(const TPTrajectoryCartesian& move, double radius, bool atEnd,
                                               double* time) const noexcept {
  if (!move.isPathComplete()) return false;
  const double T = move.getTotalTime();
  // Caps the radius at half the path length, so that a large radius does not swallow a short move.
  const double r = std::min(radius, 0.5 * move.getTotalS());
  Frame ref;
  move.computeFrameByTime(atEnd ? T : 0.0, ref);
  double span = T / 2.0;
  double last_inside = 0.0;
  const Sampling smp = sampling(T, min_step_, max_steps_);
  Frame pose;
  for (unsigned i = 0; i < smp.count; ++i) {
    const double t = i * smp.step;
    move.computeFrameByTime(atEnd ? T - t : t, pose);
    if (distance(pose.p, ref.p) > r) {
      // Takes the last sample inside the radius, where computeJoint takes the first one outside.
      span = last_inside;
      break;
    }
    last_inside = t;
  }
  if (move.getActive()) span = std::min(span, (T - move.getState().profile_time) * remain_fraction_);
  *time = span;
  return true;
}

void TPTrajectoryBlendHelper::preProcess(TPDestTrajectory& first, TPDestTrajectory& second,
                                         const ForwardKinematics* kin) const noexcept {
  TPDestTrajectory::BlendData& data = first.getBlendData();
  if (!first.isPathComplete() || !second.isPathComplete()) {
    data.flag = false;
    return;
  }
  const double radius = first.getParamBase().blend.radius;
  // The negated form also turns away a NaN radius; the blend data stay as they were.
  if (!(radius >= min_radius_)) return;

  auto span = [&](const TPDestTrajectory& move, bool atEnd, double* t) {
    if (move.getSpaceType() == kSpaceJoint) {
      const auto* joint = dynamic_cast<const TPTrajectoryJoint*>(&move);
      return joint != nullptr && computeJoint(*joint, radius, kin, atEnd, t);
    }
    if (move.getSpaceType() == kSpaceCartesian) {
      const auto* cart = dynamic_cast<const TPTrajectoryCartesian*>(&move);
      return cart != nullptr && computeCartesian(*cart, radius, atEnd, t);
    }
    return false;
  };
  double t1 = 0.0, t2 = 0.0;
  const bool found1 = span(first, true, &t1);
  const bool found2 = span(second, false, &t2);
  if (found1 && found2) {
    const double tb = std::min(t1, t2);
    data.flag = true;
    // Blending begins no earlier than the first move's final deceleration: with an end at 2.0, tb
    // = 0.5 and deceleration from 1.7, the start is 1.7, not 1.5.
    data.start_time = std::max(first.getTotalTime() - tb, first.getVelocityProfile().getFinalDecTime());
  } else {
    data.flag = false;
  }
}

}  // namespace orvik
