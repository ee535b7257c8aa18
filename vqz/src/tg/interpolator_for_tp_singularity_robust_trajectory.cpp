/*
 * Adapts the singularity-robust line to the interpolator interface. Planning hands the line to
 * pre_processor_, and each cycle then advances it by one dt_ and copies its joint state to the
 * output. Planning has to come first, because a cycle refuses a line whose path is not complete.
 * Both steps answer kInterpUnknownKind for a trajectory of another group.
 */
#include "tg/interpolator.hpp"

namespace orvik {
namespace {

TPSingularityRobustTrajectoryLine* asLine(Trajectory& t) noexcept {
  // The line is the group's only kind.
  return t.getGroupType() == Trajectory::GroupType::SingularityRobust ? static_cast<TPSingularityRobustTrajectoryLine*>(&t)
                                                                      : nullptr;
}

}  // namespace

InterpolatorForTPSingularityRobustTrajectory::InterpolatorForTPSingularityRobustTrajectory(double dt,
                                                                                           std::shared_ptr<RobotModelInterface> model,
                                                                                           const LimitParam& limits)
    : Interpolator(dt, std::move(model), limits) {}

int InterpolatorForTPSingularityRobustTrajectory::updateTrajectory(const State&, double factor, Trajectory& head, Trajectory*,
                                                                   State& out) noexcept {
  auto* line = asLine(head);
  if (!line || !line->isPathComplete()) return kInterpUnknownKind;
  out.id = static_cast<int>(head.getID());
  out.group = 3;
  out.space = 0;
  // The line yields joints directly, with kin_ lent to it for the solution. If that fails, the
  // return comes before out.q is written, though id, group and space are already set.
  const auto& st = line->updateState(kin_, dt_, factor);
  if (st.ik_failed) return kInterpIkError;
  out.q = st.q;
  out.completed = st.in_target;
  out.stopped = st.zero_vel;
  out.time = st.elapsed_time;
  return 0;
}

int InterpolatorForTPSingularityRobustTrajectory::preProcessTrajectory(const JointArray& start, const LimitParam& limits,
                                                                       Trajectory& trajectory, Trajectory*) {
  auto* line = asLine(trajectory);
  if (!line) return kInterpUnknownKind;
  try {
    // A refused plan and a thrown exception give the same code, so callers need only check the
    // result.
    return pre_processor_.process(dt_, limits, kin_, *line, start) ? 0 : kInterpIkError;
  } catch (...) {
    return kInterpIkError;
  }
}

}  // namespace orvik
