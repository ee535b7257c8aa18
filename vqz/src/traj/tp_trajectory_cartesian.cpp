/*
 * Samples a straight or circular Cartesian move over time: the velocity profile turns a time into
 * a path length s, and the path turns s into a frame. The base class keeps the running state and
 * does the sampling, while the line and circle classes own the geometry and supply it through
 * getPathCartesian(). Giving them a path also passes its total length to the profile as a
 * rest-to-rest task.
 */
#include "vqz/traj/tp_trajectory_cartesian.hpp"

#include "vqz/traj/path_cartesian_circle.hpp"
#include "vqz/traj/path_cartesian_line.hpp"

namespace orvik {

TPTrajectoryCartesian::TPTrajectoryCartesian(const Frame& start, const Param& param) : param_(param) { state_.init(start); }

void TPTrajectoryCartesian::computeFrameByS(double s, Frame& frame, Twist* vel, Twist* acc) const noexcept {
  getPathCartesian().getFrameByS(s, frame, vel, acc);
}

void TPTrajectoryCartesian::computeFrameByTime(double t, Frame& frame, Twist* vel, Twist* acc) const noexcept {
  computeFrameByS(getVelocityProfile().getState(t).position, frame, vel, acc);
}

const TPTrajectoryCartesian::CartesianState& TPTrajectoryCartesian::updateState(double dt, double velocity_scale) noexcept {
  // Only the profile's clock is scaled: dt 0.01 at scale 0.5 adds 0.005 here and 0.01 to
  // elapsed_time, so slowing down changes the pace and not the path.
  state_.profile_time += dt * velocity_scale;
  state_.elapsed_time += dt;
  const TimeBasedVelocityProfile& profile = getVelocityProfile();
  state_.s = profile.getState(state_.profile_time).position;
  computeFrameByS(state_.s, state_.frame);
  // The margin absorbs rounding in the summed steps, which could otherwise leave the clock just
  // short of the duration.
  state_.in_target = state_.profile_time > profile.getDuration() - 1e-8;
  // Tests the scaled time step, not the profile's speed: with dt 0.01, a scale below 0.001 counts
  // as standing still.
  state_.zero_vel = dt * velocity_scale < 1e-5;
  return state_;
}

TPTrajectoryCartesianLine::TPTrajectoryCartesianLine(const Frame& end, const Param& param, int type)
    : TPTrajectoryCartesian(end, param), line_(std::make_unique<PathCartesianLine>(end, end, type)) {}

TPTrajectoryCartesianLine::TPTrajectoryCartesianLine(const Frame& start, const Frame& end, const Param& param, int type)
    : TPTrajectoryCartesian(start, param), line_(std::make_unique<PathCartesianLine>(start, end, type)) {
  setRestToRestTask(line_->getTotalS());
  path_complete_ = true;
}

TPTrajectoryCartesianLine::~TPTrajectoryCartesianLine() = default;

void TPTrajectoryCartesianLine::setPath(const Frame& start, const Frame& end) noexcept {
  state_.init(start);
  line_->setPath(start, end);
  // Must follow line_->setPath, since the profile needs the new path's length.
  setRestToRestTask(line_->getTotalS());
  path_complete_ = true;
}

const PathCartesian& TPTrajectoryCartesianLine::getPathCartesian() const noexcept { return *line_; }

TPTrajectoryCartesianCircle::TPTrajectoryCartesianCircle(const Frame& start, const Frame& end, const Vector3& centre,
                                                         const Vector3& normal, double angle, const Param& param, int type)
    : TPTrajectoryCartesian(start, param),
      circle_(std::make_unique<PathCartesianCircle>(start, end, centre, normal, angle, type)) {
  setRestToRestTask(circle_->getTotalS());
}

TPTrajectoryCartesianCircle::~TPTrajectoryCartesianCircle() = default;

const PathCartesian& TPTrajectoryCartesianCircle::getPathCartesian() const noexcept { return *circle_; }

}  // namespace orvik
