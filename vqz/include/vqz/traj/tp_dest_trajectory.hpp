#pragma once
// Destination moves: a path of known length timed by an S-curve profile.
#include <memory>

#include "vqz/traj/trajectory.hpp"
#include "vqz/traj/velocity_profile.hpp"

namespace orvik {

class TPDestTrajectory : public TPTrajectory {
 public:
  struct BlendParam {
    bool enable = false;
    double radius = 0.0;  ///< metres of tool travel around the junction; meaningful only when enabled
  };
  struct UntilParam {
    bool enable = false;  ///< the move may be cut short by an external condition
  };
  struct ParamBase {
    BlendParam blend;
    UntilParam until;
  };
  /// Written by the blend helper: start the next move at `start_time` of this move's profile time.
  struct BlendData {
    bool flag = false;
    double start_time = 0.0;
  };

  TPDestTrajectory();
  ~TPDestTrajectory() override;

  int getObjectType() const noexcept override { return kObjectDestination; }
  bool inTargetState(const Trajectory* /*next*/) const noexcept override { return getState().in_target; }
  bool inZeroVelState() const noexcept override { return getState().zero_vel; }

  /// Profile duration (s).
  virtual double getTotalTime() const noexcept { return profile_->getDuration(); }
  /// Path length in the path's own unit.
  virtual double getTotalS() const noexcept = 0;
  virtual const ParamBase& getParamBase() const noexcept = 0;
  virtual const State& getState() const noexcept = 0;

  TimeBasedVelocityProfile& getVelocityProfile() noexcept { return *profile_; }
  const TimeBasedVelocityProfile& getVelocityProfile() const noexcept { return *profile_; }
  BlendData& getBlendData() noexcept { return blend_data_; }
  const BlendData& getBlendData() const noexcept { return blend_data_; }

 protected:
  /// Gives the profile the rest-to-rest task 0 -> total S.
  void setRestToRestTask(double total_s) noexcept;

 private:
  std::unique_ptr<TimeBasedVelocityProfile> profile_;
  BlendData blend_data_{};
};

}  // namespace orvik
