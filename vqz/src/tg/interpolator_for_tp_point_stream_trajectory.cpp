#include <cmath>

#include "tg/interpolator.hpp"

namespace orvik {
namespace {

bool isPiecewiseJoint(const Trajectory* t) noexcept {
  return t && t->getGroupType() == Trajectory::GroupType::Piecewise && t->getSpaceType() == kSpaceJoint;
}

bool velocitiesWithin(const JointArray& qd, const JointArray& vmax) noexcept {
  for (std::size_t j = 0; j < qd.size() && j < vmax.size(); ++j)
    if (!(std::abs(qd[j]) <= vmax[j])) return false;
  return true;
}

}  // namespace

InterpolatorForTPPiecewiseTrajectory::InterpolatorForTPPiecewiseTrajectory(double dt, std::shared_ptr<RobotModelInterface> model,
                                                                           const LimitParam& limits)
    : Interpolator(dt, std::move(model), limits), smooth_(dof_) {}

int InterpolatorForTPPiecewiseTrajectory::updateTrajectory(const State&, double factor, Trajectory& head, Trajectory* second,
                                                           State& out) noexcept {
  out.group = 0;
  out.space = 1;
  out.blending = false;
  if (!isPiecewiseJoint(&head)) return kInterpUnknownKind;
  auto& h = static_cast<TPPiecewiseTrajectoryJoint&>(head);
  auto* s = isPiecewiseJoint(second) ? static_cast<TPPiecewiseTrajectoryJoint*>(second) : nullptr;
  const double dt = dt_ * factor;
  const double t0 = h.getCurrentTime();
  const auto& hs = h.updateState(dt);
  out.id = static_cast<int>(h.getID());
  out.time = hs.time;
  out.completed = hs.in_target;
  out.stopped = hs.zero_vel;
  if (s && t0 + dt >= h.getTimeFromStart() + h.getTotalTime()) {
    // Carry the part of the step beyond the head's end into the next segment.
    out.q = s->updateState(t0 + dt - h.getCurrentTime()).q;
  } else {
    out.q = hs.q;
  }
  return 0;
}

int InterpolatorForTPPiecewiseTrajectory::preProcessTrajectory(const JointArray&, const LimitParam& limits, Trajectory& trajectory,
                                                               Trajectory*) {
  if (!isPiecewiseJoint(&trajectory)) return -1;
  const auto& t = static_cast<const TPPiecewiseTrajectoryJoint&>(trajectory);
  const JointArray& vmax = limits.maxVel();
  if (!velocitiesWithin(t.getJntStartState().qdot, vmax)) return -1;
  if (!velocitiesWithin(t.getJntEndState().qdot, vmax)) return -1;
  const JntArrayAcc mid = t.getJntState(t.getTimeFromStart() + t.getTotalTime() / 2.0);
  if (!velocitiesWithin(mid.qdot, vmax)) return -1;
  return 0;
}

void InterpolatorForTPPiecewiseTrajectory::runJointSmooth(const State& raw, State& setpoint) noexcept {
  setpoint = raw;
  setpoint.q = smooth_.sample(raw.q);
}

void InterpolatorForTPPiecewiseTrajectory::entry(const JointArray& q, double factor) noexcept {
  vel_filter_.resetData(factor);
  smooth_.setData(q);
}

double InterpolatorForTPPiecewiseTrajectory::computeTotalMoveTime(const TrajectoryBuffer& buffer) const noexcept {
  double total = 0.0;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const Trajectory* t = buffer.item(i);
    if (t && t->getGroupType() == Trajectory::GroupType::Piecewise)
      total += static_cast<const TPPiecewiseTrajectory*>(t)->getTotalTime();
  }
  return total;
}

}  // namespace orvik
