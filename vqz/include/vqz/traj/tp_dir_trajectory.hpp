#pragma once
// Speed moves: a path parameter s that grows without bound at the speed of a velocity-target profile,
// integrated cycle by cycle, until the move is replaced or stopped.
#include <memory>
#include <variant>

#include "vqz/traj/path_cartesian.hpp"
#include "vqz/traj/trajectory.hpp"
#include "vqz/traj/types.hpp"
#include "vqz/traj/velocity_profile.hpp"

namespace orvik {

class TPDirTrajectory : public TPTrajectory {
 public:
  struct ParamBase {
    /// Guard the joint limits while moving: the interpolator plans the stop once stopping from the
    /// current state would leave them, then clears the flag.
    bool constrained = false;
    /// Above 0: the move holds its speed this long (s of cycles run, from its first), then ends through the
    /// interrupt ramp, whether a move follows it or not. 0: it runs until stopped, or, with a move queued behind it,
    /// until its speed is reached.
    double hold = 0.0;
  };

  TPDirTrajectory();
  ~TPDirTrajectory() override;

  int getObjectType() const noexcept override { return kObjectDirection; }
  /// Held for its time (hold above 0); else the profile has ended and either a next move waits or the profile comes
  /// to rest.
  bool inTargetState(const Trajectory* next) const noexcept override;
  bool inZeroVelState() const noexcept override { return getState().zero_vel; }

  virtual ParamBase& getParamBase() noexcept = 0;
  virtual const ParamBase& getParamBase() const noexcept = 0;
  virtual const State& getState() const noexcept = 0;

  TimeBasedVelTargetProfile& getVelocityProfile() noexcept { return *profile_; }
  const TimeBasedVelTargetProfile& getVelocityProfile() const noexcept { return *profile_; }
  /// Integrated path parameter and the profile speed of the previous cycle (saved and restored
  /// by the interpolator around a re-update).
  double& currentS() noexcept { return s_; }
  double& currentVel() noexcept { return prev_vel_; }

 protected:
  static constexpr double kNullThreshold = 1e-6;
  /// Steps 1-3 and 5-7 of a cycle; `pose_at` writes the state's pose for the new s.
  template <class PoseAt>
  void advance(State& state, double dt, double velocity_scale, PoseAt&& pose_at) noexcept {
    const double scaled = dt * velocity_scale;
    state.profile_time += scaled;
    state.elapsed_time += dt;
    const double v = profile_->getState(state.profile_time).velocity;
    s_ += (prev_vel_ + v) / 2.0 * scaled;
    pose_at(s_);
    state.in_target = state.profile_time > profile_->getDuration() - 1e-8;
    state.zero_vel = dt > 0.0 ? (s_ - state.s) / dt < 1e-5 : true;
    state.s = s_;
    prev_vel_ = v;
  }

 private:
  std::unique_ptr<TimeBasedVelTargetProfile> profile_;
  double s_ = 0.0;
  double prev_vel_ = 0.0;
};

class TPDirTrajectoryJoint final : public TPDirTrajectory {
 public:
  struct VelParam {
    JointArray velocities;   ///< rad/s per joint: direction and speed
    double acc_scale = 1.0;  ///< fraction of the joint acceleration limits; 0 or less means full (requestedShare)
    double time = 0.0;       ///< bound on the ramp time (s)
  };
  struct Param : ParamBase, VelParam {};
  struct JointState : State {
    JointArray q;
  };

  /// Start still open; complete with setPath.
  explicit TPDirTrajectoryJoint(const Param& param);
  TPDirTrajectoryJoint(const JointArray& start, const Param& param);

  void setPath(const JointArray& start) noexcept;

  int getSpaceType() const noexcept override { return kSpaceJoint; }
  bool isNullTrajectory() const noexcept override { return speed_norm_ < kNullThreshold; }
  bool isPathComplete() const noexcept override { return path_complete_; }
  ParamBase& getParamBase() noexcept override { return param_; }
  const ParamBase& getParamBase() const noexcept override { return param_; }
  const State& getState() const noexcept override { return state_; }

  const JointArray& getJntStartPose() const noexcept { return start_; }
  Param& getParam() noexcept { return param_; }
  const Param& getParam() const noexcept { return param_; }
  /// Euclidean norm of the commanded joint velocities.
  double speedNorm() const noexcept { return speed_norm_; }

  /// start + qdot * s / |qdot| (s is joint-space distance); s <= 0 gives the start. Returns 0.
  int computeJntPoseByS(double s, JointArray& out) const noexcept;
  const JointState& updateState(double dt, double velocity_scale) noexcept;
  JointState& currentState() noexcept { return state_; }

 private:
  JointArray start_;
  JointState state_{};
  bool path_complete_ = false;
  Param param_{};
  double speed_norm_ = 0.0;
};

/// Integrates a constant twist from a start frame: the pose after path parameter s.
class TwistIntegraterInterface {
 public:
  virtual ~TwistIntegraterInterface() = default;
  virtual Frame Pos(double s) const noexcept = 0;
};

/// s measures translation (m) when the twist translates, else rotation (rad); rotation about ω's axis.
class TwistIntegraterRotAxis final : public TwistIntegraterInterface {
 public:
  TwistIntegraterRotAxis(const Frame& start, const Twist& twist) noexcept;
  Frame Pos(double s) const noexcept override;

 private:
  Frame f0_;
  Twist twist_;
  double v_norm_;
  double w_norm_;
};

/// Five-axis arm: only the x and y components of the rotation take effect, on the Euler-ZYZ angles.
class TwistIntegraterOrvik5A final : public TwistIntegraterInterface {
 public:
  TwistIntegraterOrvik5A(const Frame& start, const Twist& twist) noexcept;
  Frame Pos(double s) const noexcept override;

 private:
  Frame f0_;
  Vector3 v_;
  Vector3 w_;  ///< (0, wx, wy)
  double v_norm_;
  double w_norm_;
  Vector3 w0_;  ///< Euler-ZYZ vector of the start rotation
};

/// Type 1: the five-axis integrator; any other: rotation about the twist's axis.
std::unique_ptr<TwistIntegraterInterface> CreateTwistIntegrater(const Frame& start, const Twist& twist, int type);

class TPDirTrajectoryCartesian final : public TPDirTrajectory {
 public:
  struct VelParam {
    Twist twist;             ///< m/s and rad/s in the base frame
    double trans_acc = 1.0;  ///< m/s^2
    double rot_acc = 1.0;    ///< rad/s^2
    double time = 0.0;       ///< bound on the ramp time (s)
  };
  struct Param : ParamBase, VelParam {};
  struct CartesianState : State {
    Frame frame;
  };

  /// Start still open; complete with setPath.
  TPDirTrajectoryCartesian(const Param& param, int type);
  TPDirTrajectoryCartesian(const Frame& start, const Param& param, int type);
  ~TPDirTrajectoryCartesian() override;

  /// Sets the start (taken as given) and a new integrator from it; allocation-free.
  void setPath(const Frame& start) noexcept;

  int getSpaceType() const noexcept override { return kSpaceCartesian; }
  bool isNullTrajectory() const noexcept override;
  bool isPathComplete() const noexcept override { return path_complete_; }
  ParamBase& getParamBase() noexcept override { return param_; }
  const ParamBase& getParamBase() const noexcept override { return param_; }
  const State& getState() const noexcept override { return state_; }

  const Frame& getStartFrame() const noexcept { return start_; }
  Param& getParam() noexcept { return param_; }
  const Param& getParam() const noexcept { return param_; }
  int getRotationalInterpolationType() const noexcept { return type_; }

  /// The integrator's pose at s; the start frame while the start is open.
  void computeFrameByS(double s, Frame& out) const noexcept;
  const CartesianState& updateState(double dt, double velocity_scale) noexcept;
  CartesianState& currentState() noexcept { return state_; }

 private:
  Frame start_{};
  CartesianState state_{};
  bool path_complete_ = false;
  Param param_{};
  // Held in place so that completing the move at activation does not allocate.
  std::variant<std::monostate, TwistIntegraterRotAxis, TwistIntegraterOrvik5A> integrater_;
  int type_ = kRotInterpSingleAxis;
};

}  // namespace orvik
