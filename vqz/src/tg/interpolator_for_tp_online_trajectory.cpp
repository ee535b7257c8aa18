/*
 * Runs joint moves whose target can be replaced under way, by handing the planning and stepping to
 * the trajectory object itself. A move is built with its plan, checked against the current joints,
 * then advanced one cycle per update, and a retarget acts on that same object between updates. The
 * interpolator keeps no motion state of its own, so progress and remaining time are read back from
 * the head of the queue.
 */
#include <cmath>

#include "tg/interpolator.hpp"
#include "vqz/traj/toward_trajectory.hpp"

namespace orvik {
namespace {

// The group and space tags together stand in for a runtime type check: the static_cast is valid
// only once both match, so callers must handle null.
TPOnlineTrajectoryJoint* asTowardJoint(Trajectory& t) noexcept {
  if (t.getGroupType() != Trajectory::GroupType::Online || t.getSpaceType() != kSpaceJoint) return nullptr;
  return static_cast<TPOnlineTrajectoryJoint*>(&t);
}

const TPOnlineTrajectoryJoint* asTowardJoint(const Trajectory& t) noexcept {
  if (t.getGroupType() != Trajectory::GroupType::Online || t.getSpaceType() != kSpaceJoint) return nullptr;
  return static_cast<const TPOnlineTrajectoryJoint*>(&t);
}

// The buffer's records and the toward move's carry the same three arrays.
JointArrayAcc toward(const JntArrayAcc& s) noexcept {
  JointArrayAcc r;
  r.q = s.q;
  r.qdot = s.qdot;
  r.qdotdot = s.qdotdot;
  return r;
}

}  // namespace

InterpolatorForTPOnlineTrajectory::InterpolatorForTPOnlineTrajectory(double dt, std::shared_ptr<RobotModelInterface> model,
                                                                     const LimitParam& limits)
    : Interpolator(dt, std::move(model), limits) {}

int InterpolatorForTPOnlineTrajectory::checkTrajectory(const JointArray& q, Trajectory& trajectory) noexcept {
  const TPOnlineTrajectoryJoint* t = asTowardJoint(trajectory);
  if (!t) return 0;
  const JointArray& start = t->getJntStartState();
  // Comparing sizes first keeps q[i] in range in the loop below.
  if (start.size() != q.size()) return kInterpStartMismatch;
  // The negated comparison also rejects NaN. With a margin of 0.001, a start of 0.5000 passes
  // against q = 0.5008 but not against 0.5020.
  for (std::size_t i = 0; i < start.size(); ++i)
    if (!(std::fabs(start[i] - q[i]) <= kPosMargin)) return kInterpStartMismatch;
  return 0;
}

int InterpolatorForTPOnlineTrajectory::updateTrajectory(const State&, double factor, Trajectory& head, Trajectory*,
                                                        State& out) noexcept {
  out.id = static_cast<int>(head.getID());
  out.group = static_cast<int>(Trajectory::GroupType::Online);
  TPOnlineTrajectoryJoint* t = asTowardJoint(head);
  if (!t) return 0;
  const TPOnlineTrajectoryJoint::JointState& s = t->updateState(dt_, factor);
  out.space = kSpaceJoint;
  out.q = s.q.q;
  out.completed = s.in_target;
  out.stopped = s.zero_vel;
  out.time = s.elapsed_time;
  return 0;
}

double InterpolatorForTPOnlineTrajectory::computeTotalMoveTime(const TrajectoryBuffer& buffer) const noexcept {
  const Trajectory* head = buffer.item(0);
  if (!head) return 0.0;
  const TPOnlineTrajectoryJoint* t = asTowardJoint(*head);
  if (!t) return 0.0;
  // A plan of 2.0 s that has run 0.5 s gives 1.5 s; the speed factor and later queue entries do
  // not enter.
  return t->getTotalTime() - t->currentState().trajectory_time;
}

std::unique_ptr<Trajectory> InterpolatorForTPOnlineTrajectory::createOnlineJointMove(const JntArrayAcc& start,
                                                                                      const JntArrayAcc& target,
                                                                                      const JntArrayAcc& limits) {
  // Only the target's positions are used here, whereas a retarget passes on all three arrays.
  auto t = std::make_unique<TPOnlineTrajectoryJoint>(dt_, toward(start), target.q, toward(limits));
  // A move without a plan would hold its start for ever and never reach its target.
  if (t->planError()) return nullptr;
  return t;
}

int InterpolatorForTPOnlineTrajectory::retargetOnlineJointMove(Trajectory& head, const JntArrayAcc& limits,
                                                               const JntArrayAcc& target) noexcept {
  TPOnlineTrajectoryJoint* t = asTowardJoint(head);
  if (!t) return kOnlineNotToward;
  // The limits go in before the end state, so that the new plan is made under them.
  t->setLimit(toward(limits));
  return t->setEndState(toward(target)) ? 0 : kOnlineNoPlan;
}

}  // namespace orvik
