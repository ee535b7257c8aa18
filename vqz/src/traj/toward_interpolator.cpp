/*
 * Runs online joint trajectories one control cycle at a time and reports each step. A trajectory
 * of another group or space is not an error here: the check passes it, the update fills in only id
 * and group, and its move time is 0.
 */
#include "vqz/traj/toward_interpolator.hpp"

#include <cmath>

namespace orvik {
namespace {

const TPOnlineTrajectoryJoint* as_toward_joint(const Trajectory& t) noexcept {
  if (t.getGroupType() != Trajectory::GroupType::Online || t.getSpaceType() != kSpaceJoint) return nullptr;
  return static_cast<const TPOnlineTrajectoryJoint*>(&t);
}

}  // namespace

int InterpolatorForTPOnlineTrajectory::checkTrajectory(const JointArray& current, const Trajectory& head) const noexcept {
  const TPOnlineTrajectoryJoint* t = as_toward_joint(head);
  if (t == nullptr) return 0;
  const JointArray& start = t->getJntStartState();
  if (start.size() != current.size()) return kStartMismatch;
  // Written as a negated <= so that a NaN joint value counts as a mismatch.
  for (std::size_t i = 0; i < start.size(); ++i)
    if (!(std::fabs(start[i] - current[i]) <= 0.001)) return kStartMismatch;
  return 0;
}

int InterpolatorForTPOnlineTrajectory::updateTrajectory(double speed_factor, Trajectory& head, Step& out) const noexcept {
  out.id = static_cast<std::int32_t>(head.getID());
  out.group = static_cast<int>(Trajectory::GroupType::Online);
  if (as_toward_joint(head) == nullptr) return 0;
  auto& t = static_cast<TPOnlineTrajectoryJoint&>(head);
  const TPOnlineTrajectoryJoint::JointState& s = t.updateState(cycle_time_, speed_factor);
  out.space = kSpaceJoint;
  out.q = s.q.q;
  out.completed = s.in_target;
  out.stopped = s.zero_vel;
  out.time = s.elapsed_time;
  return 0;
}

// The result is what is left of the plan in trajectory time, so at a speed factor of 0.5 it takes
// twice as long on the clock.
double InterpolatorForTPOnlineTrajectory::computeTotalMoveTime(const Trajectory* head) const noexcept {
  if (head == nullptr) return 0.0;
  const TPOnlineTrajectoryJoint* t = as_toward_joint(*head);
  if (t == nullptr) return 0.0;
  return t->getTotalTime() - t->currentState().trajectory_time;
}

}  // namespace orvik
