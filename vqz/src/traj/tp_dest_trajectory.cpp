/*
 * Gives the move its own S-curve profile, which setRestToRestTask runs from standstill at 0 to
 * standstill at total_s.
 */
#include "vqz/traj/tp_dest_trajectory.hpp"

#include "vqz/traj/time_based_velocity_profile_s_curve.hpp"

namespace orvik {

TPDestTrajectory::TPDestTrajectory() : profile_(std::make_unique<TimeBasedVelocityProfileSCurve>()) {}

TPDestTrajectory::~TPDestTrajectory() = default;

void TPDestTrajectory::setRestToRestTask(double total_s) noexcept {
  profile_->setProfile({0.0, 0.0, 0.0, 0.0}, {total_s, 0.0, 0.0, 0.0});
}

}  // namespace orvik
