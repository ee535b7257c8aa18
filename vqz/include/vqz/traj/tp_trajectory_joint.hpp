#pragma once
// Joint point-to-point move: a straight line in joint space; all joints start and stop together.
#include <cstddef>

#include "vqz/traj/tp_dest_trajectory.hpp"
#include "vqz/traj/types.hpp"

namespace orvik {

class TPTrajectoryJoint final : public TPDestTrajectory {
 public:
  struct VelParam {
    double vel_scale = 1.0;  ///< fraction of the joint velocity limits
    double acc_scale = 1.0;  ///< fraction of the joint acceleration limits; 0 or less means full (requestedShare)
    double time = 0.0;       ///< above 0.001 s: the move should last this long
  };
  struct Param : ParamBase, VelParam {};
  struct JointState : State {
    JointArray q;  ///< joint position (rad)
    void init(const JointArray& start) noexcept {
      q = start;
      elapsed_time = 0.0;
      profile_time = 0.0;
      in_target = false;
      zero_vel = true;
    }
  };

  /// Start still open (the preceding move's end is unknown); complete it later with setPath.
  TPTrajectoryJoint(const JointArray& end, const Param& param);
  TPTrajectoryJoint(const JointArray& start, const JointArray& end, const Param& param);

  /// The storage of spent joint moves is reused by the next ones on the same thread (a move is queued between
  /// cycles on the controller thread), so that queueing one does not go to the allocator.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  /// Sets start and end, re-initialises the state at start and gives the profile its task.
  /// The profile's limits are set afterwards by the pre-processor.
  void setPath(const JointArray& start, const JointArray& end) noexcept;

  int getSpaceType() const noexcept override { return kSpaceJoint; }
  bool isNullTrajectory() const noexcept override { return total_s_ < 1e-5; }
  bool isPathComplete() const noexcept override { return path_complete_; }
  double getTotalS() const noexcept override { return total_s_; }
  const ParamBase& getParamBase() const noexcept override { return param_; }
  const State& getState() const noexcept override { return state_; }

  const JointArray& getJntStartPose() const noexcept { return start_; }
  const JointArray& getJntEndPose() const noexcept { return end_; }
  const JointArray& getJntDeltaPose() const noexcept { return delta_; }
  Param& getParam() noexcept { return param_; }
  const Param& getParam() const noexcept { return param_; }

  /// Joint position at path parameter s (clamped to the path); returns 0.
  int computeJntPoseByS(double s, JointArray& out) const noexcept;
  /// Joint position at profile time t; returns 0.
  int computeJntPoseByTime(double t, JointArray& out) const noexcept;
  /// Advances one cycle of dt seconds at the given velocity scale.
  const JointState& updateState(double dt, double velocity_scale) noexcept;
  const JointState& currentState() const noexcept { return state_; }

 private:
  JointArray start_, end_, delta_;
  double total_s_ = 0.0;
  JointState state_{};
  bool path_complete_ = false;
  Param param_{};
};

}  // namespace orvik
