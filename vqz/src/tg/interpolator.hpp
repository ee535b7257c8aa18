#pragma once
// The interpolators: one per trajectory group. Each starts, advances, checks and stops the
// trajectories of its group, one cycle at a time, and shapes the speed factor.
// Thread: the generator's owner thread. Per-cycle operations allocate nothing and never throw,
// except the activation of a singularity-robust line, which plans it.
#include <array>
#include <cstdint>
#include <memory>

#include "tg/tg_kinematics.hpp"
#include "tg/tp_point_stream_trajectory.hpp"
#include "tg/tp_singularity_robust_trajectory.hpp"
#include "tg/unique_pointer_circular_buffer.hpp"
#include "vqz/tg/joint_filters.hpp"
#include "vqz/traj/limit_param.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"
#include "vqz/traj/trajectory.hpp"
#include "vqz/traj/types.hpp"

namespace orvik {

class RobotModelInterface;
class TPDestTrajectory;
class TPDirTrajectoryJoint;
class TPDirTrajectoryCartesian;

using TrajectoryBuffer = UniquePointerCircularBuffer<Trajectory>;

/// Error codes of a step (the manager's error state carries them).
inline constexpr int kInterpIkError = -1;
inline constexpr int kInterpSingularityError = -2;
inline constexpr int kInterpStartMismatch = -3;
inline constexpr int kInterpUnknownKind = -1000;

class Interpolator {
 public:
  using LimitParam = orvik::LimitParam;

  /// The setpoint of one cycle.
  struct State {
    JointArray q, qd, qdd;
    int group = 1;  ///< library group of the producing trajectory
    int space = 1;  ///< 1 joint space, 0 Cartesian
    bool stopped = true;
    double time = 0.0;
    int id = 0;
    bool completed = true;
    bool blending = false;
    void resize(std::size_t n) noexcept {
      q.resize(n);
      qd.resize(n);
      qdd.resize(n);
    }
  };

  /// `limits` is the manager's limit set and must outlive the interpolator.
  Interpolator(double dt, std::shared_ptr<RobotModelInterface> model, const LimitParam& limits);
  virtual ~Interpolator();
  Interpolator(const Interpolator&) = delete;
  Interpolator& operator=(const Interpolator&) = delete;

  /// 0, or an error code, for a trajectory completed at activation.
  virtual int checkTrajectory(const JointArray& q, Trajectory& trajectory) noexcept = 0;
  /// Supplies the start of a trajectory queued without one.
  virtual void accomplishTrajectory(const JointArray& q, Trajectory& trajectory) noexcept = 0;
  /// One step from `previous` into `out`; 0 or an error code.
  virtual int updateTrajectory(const State& previous, double factor, Trajectory& head, Trajectory* second, State& out) noexcept = 0;
  /// Plans `trajectory` from `start`; `partner` is the previously queued one. 0 or a negative code.
  virtual int preProcessTrajectory(const JointArray& start, const LimitParam& limits, Trajectory& trajectory, Trajectory* partner) = 0;
  virtual void bufferBackPropagation(TrajectoryBuffer&) noexcept {}
  /// At rest after a stop or interrupt request.
  virtual bool isTrajectoryStopped(const Trajectory& head, const Trajectory* second) const noexcept = 0;
  /// Derives the setpoint from the raw state.
  virtual void runJointSmooth(const State& raw, State& setpoint) noexcept = 0;
  virtual std::uint32_t getJointSmoothTimeConstant() const noexcept = 0;
  virtual void setJointSmoothTimeConstant(std::uint32_t cycles) noexcept = 0;
  virtual void setJointSmoothPose(const JointArray& q) noexcept = 0;
  virtual JointSaturateFilter* getJointSaturateFilter() noexcept = 0;
  /// The group becomes active: speed-factor ramp reset to `factor`, filters seeded with q.
  virtual void entry(const JointArray& q, double factor) noexcept = 0;
  virtual double computeVelScale(double target) noexcept = 0;
  virtual void setVelScale(double factor) noexcept = 0;
  /// Remaining time of the queue (s): 0 when empty, -1 when it cannot be known.
  virtual double computeTotalMoveTime(const TrajectoryBuffer& buffer) const noexcept = 0;

  // Toward-group hooks: the online interpolator plans and retargets toward moves. Every other
  // interpolator refuses them.
  /// A new toward move from `start` to `target` at rest; `limits` holds per joint the maximum
  /// velocity (q), acceleration (qdot) and jerk (qdotdot). Null when it cannot be planned (limits not
  /// above 0, a distance the limits cannot cover in finite time). May allocate.
  virtual std::unique_ptr<Trajectory> createOnlineJointMove(const JntArrayAcc& start, const JntArrayAcc& target,
                                                            const JntArrayAcc& limits);
  /// Hands the running toward move `head` new limits and a new target; it re-plans from the state it
  /// has reached. 0; kOnlineNotToward when `head` is not a joint toward move; kOnlineNoPlan when the
  /// new plan fails (the move then keeps its previous target and plan). Allocates nothing.
  virtual int retargetOnlineJointMove(Trajectory& head, const JntArrayAcc& limits, const JntArrayAcc& target) noexcept;
  static constexpr int kOnlineNotToward = -1;
  static constexpr int kOnlineNoPlan = -3;

  void setRotationalInterpolationType(int type) noexcept { rot_type_ = type; }
  int getRotationalInterpolationType() const noexcept { return rot_type_; }

  /// False when a joint moving towards a limit (|direction| > 1e-4) is within 0.001 of it.
  bool checkJntPosInLimit(const JointArray& q, const JointArray& direction) const noexcept;
  /// False when some |qd| exceeds its maximum velocity x factor + 1e-4.
  bool checkJntVelInLimit(const JointArray& qd, double factor) const noexcept;

 protected:
  static constexpr double kVelDeadBand = 1e-4;
  static constexpr double kPosMargin = 0.001;
  static constexpr std::uint32_t kVelScaleWindow = 40;

  double dt_;
  std::shared_ptr<RobotModelInterface> model_;
  const LimitParam& limits_;
  TgKinematics kin_;
  std::size_t dof_;
  int rot_type_ = 0;
  MovingAverageFilter vel_filter_;
};

/// Group 1: joint, line, circle and speed moves, with blending and the speed-move limit guard.
class InterpolatorForTPTrajectory final : public Interpolator {
 public:
  InterpolatorForTPTrajectory(double dt, std::shared_ptr<RobotModelInterface> model, const LimitParam& limits);

  int checkTrajectory(const JointArray& q, Trajectory& trajectory) noexcept override;
  void accomplishTrajectory(const JointArray& q, Trajectory& trajectory) noexcept override;
  int updateTrajectory(const State& previous, double factor, Trajectory& head, Trajectory* second, State& out) noexcept override;
  int preProcessTrajectory(const JointArray& start, const LimitParam& limits, Trajectory& trajectory, Trajectory* partner) override;
  bool isTrajectoryStopped(const Trajectory& head, const Trajectory* second) const noexcept override;
  void runJointSmooth(const State& raw, State& setpoint) noexcept override { setpoint = raw; }
  std::uint32_t getJointSmoothTimeConstant() const noexcept override { return 0; }
  void setJointSmoothTimeConstant(std::uint32_t) noexcept override {}
  void setJointSmoothPose(const JointArray&) noexcept override {}
  JointSaturateFilter* getJointSaturateFilter() noexcept override { return &saturate_; }
  void entry(const JointArray& q, double factor) noexcept override;
  double computeVelScale(double target) noexcept override { return vel_filter_.push(target); }
  void setVelScale(double factor) noexcept override { vel_filter_.resetData(factor); }
  double computeTotalMoveTime(const TrajectoryBuffer& buffer) const noexcept override;

 private:
  int updateTPTrajectory(const State& previous, double factor, Trajectory& head, Trajectory* second, State& out) noexcept;
  int updateCurrentTPTrajectory(const State& previous, double factor, TPDestTrajectory& head, State& out) noexcept;
  int updateBlendJoint(const State& previous, double factor, TPDestTrajectory& h, TPDestTrajectory& s, State& out) noexcept;
  int updateBlendCartesian(const State& previous, double factor, TPDestTrajectory& h, TPDestTrajectory& s, State& out) noexcept;
  int updateCurrentTPDirTrajectory(const State& previous, double factor, Trajectory& head, State& out) noexcept;
  int updateDirJoint(const State& previous, double factor, TPDirTrajectoryJoint& t, State& out) noexcept;
  int updateDirCartesian(const State& previous, double factor, TPDirTrajectoryCartesian& t, State& out) noexcept;
  /// Position increment of one step of a destination move (after - before), solved in joint space.
  bool stepIncrement(const State& previous, double factor, TPDestTrajectory& t, JointArray& before, JointArray& after) noexcept;

  static constexpr double kSingularVelFactor = 3.0;

  JointArray a_, b_, c_, d_;
  TPTrajectoryPreProcessor pre_processor_;
  JointSaturateFilter saturate_;
};

/// Group 0: PT, PVT and PVAT point streams, smoothed per joint.
class InterpolatorForTPPiecewiseTrajectory final : public Interpolator {
 public:
  InterpolatorForTPPiecewiseTrajectory(double dt, std::shared_ptr<RobotModelInterface> model, const LimitParam& limits);

  int checkTrajectory(const JointArray&, Trajectory&) noexcept override { return 0; }
  void accomplishTrajectory(const JointArray&, Trajectory&) noexcept override {}
  int updateTrajectory(const State& previous, double factor, Trajectory& head, Trajectory* second, State& out) noexcept override;
  /// Refuses a segment along which a joint steps faster than its maximum in some cycle (kSpeedExceeded: it
  /// moves further in a stretch of at most one cycle than the maximum allows in a cycle), or whose position
  /// leaves a joint's limits (kPositionExceeded; a segment starting beyond a limit may head back but not further
  /// out). -1 for a trajectory of another kind. Bounded work, no allocation.
  int preProcessTrajectory(const JointArray& start, const LimitParam& limits, Trajectory& trajectory, Trajectory* partner) override;
  static constexpr int kSpeedExceeded = -2;
  static constexpr int kPositionExceeded = -3;
  /// Where a segment leaves the limits: the joint (from 0), the speed of its widest step (its size, per second)
  /// or the position it reaches, and the limit it passes.
  struct SegmentFault {
    std::size_t joint = 0;
    double value = 0.0;
    double limit = 0.0;
  };
  /// What a segment's steps come to, per joint: the speed of its widest step, that of the widest step crossing
  /// into it from the segment before (0 without one) and the lowest and highest position it passes.
  struct SegmentReach {
    std::array<double, kMaxJoints> widest{}, crossing{}, low{}, high{};
  };
  /// The check of preProcessTrajectory on a generator of cycle time `cycle` (s, above 0; each segment lasts at
  /// least one), with the steps that cross into `segment` from `before` (the segment the generator runs before
  /// it; null when none): 0, kSpeedExceeded or kPositionExceeded, the first fault written to `fault` when given;
  /// on 0 what the steps come to in `reach`, when given. Bounded work, no allocation.
  static int checkSegment(const TPPiecewiseTrajectoryJoint& segment, const TPPiecewiseTrajectoryJoint* before,
                          const LimitParam& limits, double cycle, SegmentFault* fault,
                          SegmentReach* reach = nullptr) noexcept;
  bool isTrajectoryStopped(const Trajectory& head, const Trajectory*) const noexcept override { return head.inZeroVelState(); }
  void runJointSmooth(const State& raw, State& setpoint) noexcept override;
  std::uint32_t getJointSmoothTimeConstant() const noexcept override { return smooth_.getShiftInterval(); }
  void setJointSmoothTimeConstant(std::uint32_t cycles) noexcept override { smooth_.setTimeConstant(cycles); }
  void setJointSmoothPose(const JointArray& q) noexcept override { smooth_.setData(q); }
  JointSaturateFilter* getJointSaturateFilter() noexcept override { return nullptr; }
  void entry(const JointArray& q, double factor) noexcept override;
  double computeVelScale(double target) noexcept override { return vel_filter_.push(target); }
  void setVelScale(double factor) noexcept override { vel_filter_.resetData(factor); }
  double computeTotalMoveTime(const TrajectoryBuffer& buffer) const noexcept override;

 private:
  JointSmoothFilterLinear smooth_;
};

/// Group 3: singularity-robust lines, planned at activation.
class InterpolatorForTPSingularityRobustTrajectory final : public Interpolator {
 public:
  InterpolatorForTPSingularityRobustTrajectory(double dt, std::shared_ptr<RobotModelInterface> model, const LimitParam& limits);

  int checkTrajectory(const JointArray&, Trajectory&) noexcept override { return 0; }
  void accomplishTrajectory(const JointArray&, Trajectory&) noexcept override {}
  int updateTrajectory(const State& previous, double factor, Trajectory& head, Trajectory* second, State& out) noexcept override;
  int preProcessTrajectory(const JointArray& start, const LimitParam& limits, Trajectory& trajectory, Trajectory* partner) override;
  bool isTrajectoryStopped(const Trajectory& head, const Trajectory*) const noexcept override { return head.inZeroVelState(); }
  void runJointSmooth(const State& raw, State& setpoint) noexcept override { setpoint = raw; }
  std::uint32_t getJointSmoothTimeConstant() const noexcept override { return 0; }
  void setJointSmoothTimeConstant(std::uint32_t) noexcept override {}
  void setJointSmoothPose(const JointArray&) noexcept override {}
  JointSaturateFilter* getJointSaturateFilter() noexcept override { return nullptr; }
  void entry(const JointArray&, double factor) noexcept override { vel_filter_.resetData(factor); }
  double computeVelScale(double target) noexcept override { return vel_filter_.push(target); }
  void setVelScale(double factor) noexcept override { vel_filter_.resetData(factor); }
  double computeTotalMoveTime(const TrajectoryBuffer& buffer) const noexcept override { return buffer.isEmpty() ? 0.0 : -1.0; }

 private:
  TPSingularityRobustTrajectoryPreProcessor pre_processor_;
};

/// Group 2: toward moves, whose joint target may be replaced while they run. The head re-plans from
/// the state it has reached, so the set-point stays continuous; there is no smoothing.
class InterpolatorForTPOnlineTrajectory final : public Interpolator {
 public:
  InterpolatorForTPOnlineTrajectory(double dt, std::shared_ptr<RobotModelInterface> model, const LimitParam& limits);

  /// A joint toward move must start at `q` (within 0.001 per joint, same joint count): else -3.
  int checkTrajectory(const JointArray& q, Trajectory& trajectory) noexcept override;
  void accomplishTrajectory(const JointArray&, Trajectory&) noexcept override {}
  /// Advances the head by one cycle at `factor`. `out.id` and `out.group` are always set; the rest
  /// only for a joint toward move. Returns 0.
  int updateTrajectory(const State& previous, double factor, Trajectory& head, Trajectory* second, State& out) noexcept override;
  int preProcessTrajectory(const JointArray&, const LimitParam&, Trajectory&, Trajectory*) override { return 0; }
  bool isTrajectoryStopped(const Trajectory& head, const Trajectory*) const noexcept override { return head.inZeroVelState(); }
  void runJointSmooth(const State& raw, State& setpoint) noexcept override { setpoint = raw; }
  std::uint32_t getJointSmoothTimeConstant() const noexcept override { return 0; }
  void setJointSmoothTimeConstant(std::uint32_t) noexcept override {}
  void setJointSmoothPose(const JointArray&) noexcept override {}
  JointSaturateFilter* getJointSaturateFilter() noexcept override { return nullptr; }
  void entry(const JointArray&, double factor) noexcept override { vel_filter_.resetData(factor); }
  double computeVelScale(double target) noexcept override { return vel_filter_.push(target); }
  void setVelScale(double factor) noexcept override { vel_filter_.resetData(factor); }
  /// 0 when empty, else the head's planned duration minus its trajectory time since its last re-plan (s).
  double computeTotalMoveTime(const TrajectoryBuffer& buffer) const noexcept override;

  std::unique_ptr<Trajectory> createOnlineJointMove(const JntArrayAcc& start, const JntArrayAcc& target,
                                                    const JntArrayAcc& limits) override;
  int retargetOnlineJointMove(Trajectory& head, const JntArrayAcc& limits, const JntArrayAcc& target) noexcept override;
};

}  // namespace orvik
