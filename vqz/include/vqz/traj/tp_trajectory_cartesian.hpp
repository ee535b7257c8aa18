#pragma once
// Cartesian destination moves: a line or circle path in pose space timed by the S-curve profile.
// The interpolator turns each cycle's pose into joint positions; these classes only produce poses.
#include <memory>

#include "vqz/traj/path_cartesian.hpp"
#include "vqz/traj/tp_dest_trajectory.hpp"

namespace orvik {

class PathCartesianLine;
class PathCartesianCircle;

class TPTrajectoryCartesian : public TPDestTrajectory {
 public:
  struct VelParam {
    double trans_vel = 0.1;  ///< m/s
    double trans_acc = 1.0;  ///< m/s^2
    double rot_vel = 0.1;    ///< rad/s
    double rot_acc = 1.0;    ///< rad/s^2
    double time = 0.0;       ///< above 0.001 s: the move should last this long
  };
  struct Param : ParamBase, VelParam {};
  struct CartesianState : State {
    Frame frame;
    void init(const Frame& start) noexcept {
      frame = start;
      elapsed_time = 0.0;
      profile_time = 0.0;
      in_target = false;
      zero_vel = true;
    }
  };

  TPTrajectoryCartesian(const Frame& start, const Param& param);

  int getSpaceType() const noexcept override { return kSpaceCartesian; }
  bool isNullTrajectory() const noexcept override { return getPathCartesian().getLengthMeasure() == kLengthEmpty; }
  double getTotalS() const noexcept override { return getPathCartesian().getTotalS(); }
  const ParamBase& getParamBase() const noexcept override { return param_; }
  const State& getState() const noexcept override { return state_; }
  virtual double getTransLength() const noexcept { return getPathCartesian().getTransLength(); }
  virtual double getRotAngle() const noexcept { return getPathCartesian().getRotAngle(); }
  virtual const PathCartesian& getPathCartesian() const noexcept = 0;

  Param& getParam() noexcept { return param_; }
  const Param& getParam() const noexcept { return param_; }

  /// Pose at path parameter s; the twists are optional.
  void computeFrameByS(double s, Frame& frame, Twist* vel = nullptr, Twist* acc = nullptr) const noexcept;
  /// Pose at profile time t.
  void computeFrameByTime(double t, Frame& frame, Twist* vel = nullptr, Twist* acc = nullptr) const noexcept;
  /// Advances one cycle of dt seconds at the given velocity scale.
  const CartesianState& updateState(double dt, double velocity_scale) noexcept;
  const CartesianState& currentState() const noexcept { return state_; }

 protected:
  CartesianState state_{};

 private:
  Param param_{};
};

class TPTrajectoryCartesianLine final : public TPTrajectoryCartesian {
 public:
  /// Start still open: state and line start from the end frame; complete with setPath.
  TPTrajectoryCartesianLine(const Frame& end, const Param& param, int type);
  TPTrajectoryCartesianLine(const Frame& start, const Frame& end, const Param& param, int type);
  ~TPTrajectoryCartesianLine() override;

  void setPath(const Frame& start, const Frame& end) noexcept;
  bool isPathComplete() const noexcept override { return path_complete_; }
  const PathCartesian& getPathCartesian() const noexcept override;

 private:
  std::unique_ptr<PathCartesianLine> line_;
  bool path_complete_ = false;
};

class TPTrajectoryCartesianCircle final : public TPTrajectoryCartesian {
 public:
  /// The end frame supplies only the end orientation; the arc ends where `angle` brings it.
  TPTrajectoryCartesianCircle(const Frame& start, const Frame& end, const Vector3& centre, const Vector3& normal, double angle,
                              const Param& param, int type);
  ~TPTrajectoryCartesianCircle() override;

  bool isPathComplete() const noexcept override { return true; }
  const PathCartesian& getPathCartesian() const noexcept override;
  const PathCartesianCircle& getCircle() const noexcept { return *circle_; }

 private:
  std::unique_ptr<PathCartesianCircle> circle_;
};

}  // namespace orvik
