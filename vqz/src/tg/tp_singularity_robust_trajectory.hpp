#pragma once
// Straight Cartesian lines that may pass near a singularity: before the move starts the line is
// sampled, ill-conditioned stretches (no inverse kinematics, or low manipulability) are found, and
// the line is replaced by a chain of Cartesian lines over the good stretches and joint moves across
// the bad ones. The chain runs one segment at a time; this class solves the Cartesian ones.
#include <memory>
#include <vector>

#include "vqz/traj/limit_param.hpp"
#include "vqz/traj/tp_dest_trajectory.hpp"
#include "vqz/traj/trajectory.hpp"
#include "vqz/traj/types.hpp"

namespace orvik {

class PathCartesian;
class PathCartesianLine;
class TgKinematics;

class TPSingularityRobustTrajectory : public Trajectory {
 public:
  struct Param {
    double trans_vel = 0.1;  ///< m/s
    double trans_acc = 1.0;  ///< m/s^2
    double rot_vel = 0.1;    ///< rad/s
    double rot_acc = 1.0;    ///< rad/s^2
    double time = 0.0;       ///< s; above 0.001 the move should last this long
  };
  struct State {
    double elapsed_time = 0.0;
    double profile_time = 0.0;
    double s = 0.0;
    bool in_target = false;
    bool zero_vel = true;
    bool ik_failed = false;  ///< inverse kinematics of this cycle's pose failed
    JointArray q;
  };
  /// One sample of the line.
  struct TrajectoryData {
    bool singular = false;
    JointArray q;
    Frame frame;
  };

  explicit TPSingularityRobustTrajectory(const Param& param) : param_(param) {}
  ~TPSingularityRobustTrajectory() override;

  GroupType getGroupType() const noexcept override { return GroupType::SingularityRobust; }
  int getSpaceType() const noexcept override { return kSpaceCartesian; }
  int getObjectType() const noexcept override { return kObjectDestination; }
  bool inTargetState(const Trajectory*) const noexcept override { return state_.in_target; }
  bool inZeroVelState() const noexcept override { return state_.zero_vel; }
  virtual const PathCartesian& getPathCartesian() const noexcept = 0;
  const State& getState() const noexcept { return state_; }
  const State& currentState() const noexcept { return state_; }
  const Param& getParam() const noexcept { return param_; }
  const std::vector<std::unique_ptr<TPDestTrajectory>>& getSegments() const noexcept { return segments_; }
  /// Joint position the chain was planned from, and the one its last segment ends at (valid once the path
  /// is complete).
  const JointArray& plannedStart() const noexcept { return planned_start_; }
  const JointArray& plannedEnd() const noexcept { return planned_end_; }

 protected:
  static constexpr double kSampleSpacing = 0.01;
  static constexpr double kManipulabilityThreshold = 0.001;

  Param param_;
  JointArray seed_;
  State state_{};
  std::vector<std::unique_ptr<TPDestTrajectory>> segments_;
  JointArray planned_start_, planned_end_;
};

class TPSingularityRobustTrajectoryLine final : public TPSingularityRobustTrajectory {
 public:
  /// Start still open; the pre-processor completes the line when it becomes the head.
  TPSingularityRobustTrajectoryLine(const Frame& end, const Param& param, int type);
  TPSingularityRobustTrajectoryLine(const Frame& start, const Frame& end, const Param& param, int type);
  ~TPSingularityRobustTrajectoryLine() override;

  bool isNullTrajectory() const noexcept override;
  bool isPathComplete() const noexcept override { return path_complete_; }
  const PathCartesian& getPathCartesian() const noexcept override;

  /// Builds the segment chain from joint position q at f_start to f_end. False when the chain cannot
  /// be built (the end of the line has no inverse-kinematics solution, or a segment cannot be timed);
  /// the move then stays incomplete.
  bool setPath(double dt, const TgKinematics& kin, const LimitParam& limits, const JointArray& q, const Frame& f_start,
               const Frame& f_end);
  /// One cycle: advances the first segment not yet in target.
  const State& updateState(const TgKinematics& kin, double dt, double velocity_scale) noexcept;

  std::vector<TrajectoryData> computeTrajectoryData(const TgKinematics& kin, const JointArray& q0) const;

 private:
  bool createTrajectories(double dt, const TgKinematics& kin, const LimitParam& limits, const std::vector<TrajectoryData>& samples);
  bool pushTrajectory(double dt, const TgKinematics& kin, const LimitParam& limits, std::unique_ptr<TPDestTrajectory> segment);

  std::unique_ptr<PathCartesianLine> line_;
  bool path_complete_ = false;
  unsigned counter_ = 0;
  int type_ = 0;
};

class TPSingularityRobustTrajectoryPreProcessor {
 public:
  virtual ~TPSingularityRobustTrajectoryPreProcessor() = default;
  /// Completes `trajectory` from the current joint position q. False when it cannot be planned.
  bool process(double dt, const LimitParam& limits, const TgKinematics& kin, TPSingularityRobustTrajectoryLine& trajectory,
               const JointArray& q);
};

}  // namespace orvik
