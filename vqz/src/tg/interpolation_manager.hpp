#pragma once
// Turns the queue of planned trajectories into one joint setpoint per control cycle: a state machine
// (idle, check, run, wait for smoothing, release and regain of control, clean, error, and judge: the head
// held while its path is judged) with speed override, stop and interrupt ramps, and finite-difference output
// derivatives.
// Thread: one owner thread. `update` never throws and neither allocates nor frees: queueing plans the
// moves (and may allocate), and the moves that a cycle finishes or discards are destroyed by the next
// queueing call. (A singularity-robust line is planned in the cycle it starts only when the arm is no
// longer where the line was planned from.) The paths of the moves it judges before they run are judged by its Judge
// (tg/judge.hpp); with sliced judging no cycle walks a path: judge() does, between cycles.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>

#include "tg/interpolator.hpp"
#include "tg/judge.hpp"
#include "vqz/traj/limit_param.hpp"
#include "vqz/traj/tp_dir_trajectory.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"
#include "vqz/traj/types.hpp"

namespace orvik {

/// The measured joint state, written once per cycle by the generator's owner.
class RobotStateInterface {
 public:
  virtual ~RobotStateInterface() = default;
  virtual const JointArray& getActualJntPose() const noexcept = 0;
  virtual const JointArray& getActualJntVel() const noexcept = 0;
  virtual const JointArray& getActualJntAcc() const noexcept = 0;
};

class VQZRobotState final : public RobotStateInterface {
 public:
  explicit VQZRobotState(std::size_t dof) : q_(dof), qd_(dof), qdd_(dof) {}
  const JointArray& getActualJntPose() const noexcept override { return q_; }
  const JointArray& getActualJntVel() const noexcept override { return qd_; }
  const JointArray& getActualJntAcc() const noexcept override { return qdd_; }
  JointArray& pose() noexcept { return q_; }
  JointArray& vel() noexcept { return qd_; }
  JointArray& acc() noexcept { return qdd_; }

 private:
  JointArray q_, qd_, qdd_;
};

/// The kinds of a point-stream point: positions only, with velocities, with velocities and accelerations.
enum class PointKind { PT, PVT, PVAT };

class InterpolationManager {
 public:
  /// Judge: the head, its path known only now (it was queued behind a move whose end was not known), is judged from
  /// where the arm stands before it runs; the arm holds meanwhile.
  enum InterpState : int {
    Idle = 0,
    Check = 1,
    Run = 2,
    WaitJointSmooth = 3,
    ReleaseCtrl = 4,
    GainCtrl = 5,
    Clean = 6,
    Error = 7,
    Judge = 8
  };

  struct LastTrajectoryPointData {
    JointArray q, qd, qdd;
    bool determined = true;
    void resize(std::size_t n) noexcept {
      q.resize(n);
      qd.resize(n);
      qdd.resize(n);
    }
    void setJntPose(const JointArray& pose, bool det) noexcept {
      q = pose;
      qd = JointArray(pose.size());
      qdd = JointArray(pose.size());
      determined = det;
    }
    void setJnt(const JntArrayAcc& s, bool det) noexcept {
      q = s.q;
      qd = s.qdot;
      qdd = s.qdotdot;
      determined = det;
    }
  };

  /// Throws std::runtime_error "robot_model is null" / "robot_state is null" for a missing collaborator.
  InterpolationManager(std::shared_ptr<RobotModelInterface> model, std::shared_ptr<RobotStateInterface> state, double cycle_time,
                       unsigned capacity);
  virtual ~InterpolationManager();
  InterpolationManager(const InterpolationManager&) = delete;
  InterpolationManager& operator=(const InterpolationManager&) = delete;

  /// One cycle.
  void update() noexcept;

  int setLimitParam(const LimitParam& limits) noexcept;
  bool setJntPose(const JointArray& q) noexcept;
  void abortTrajectory() noexcept;
  void interruptCurrentTrajectory() noexcept;
  void setVelScale(double scale) noexcept;
  void releaseCtrlOwner(double duration) noexcept;
  void gainCtrlOwner(double vel_scale) noexcept;
  void recovery() noexcept;
  void forceReset() noexcept;
  bool setJointSaturateFilter(bool enable) noexcept;
  void setRotationalInterpolationType(int type) noexcept;
  bool switchGroup(Trajectory::GroupType group) noexcept;

  const Interpolator::State& getCurrentInterpState() const noexcept { return current_; }
  InterpState getStateMachine() const noexcept { return state_; }
  int getErrorCode() const noexcept { return error_code_; }
  Trajectory::GroupType getGroup() const noexcept { return group_; }
  const TrajectoryBuffer& buffer() const noexcept { return buffer_; }
  double GetTotalMoveTime() const noexcept { return interp().computeTotalMoveTime(buffer_); }
  const LastTrajectoryPointData& lastPoint() const noexcept { return last_; }

  // Judging (tg/judge.hpp). A move whose path is walked (a line, a circle, a corner with a Cartesian move, a
  // singularity-robust line's chain) is judged before it is queued, from the end of what is queued; nothing else is
  // queued meanwhile (kBufferJudgeBusy). One whose start is not known then (behind a speed move or an until move, or
  // behind a line queued so) is judged when it becomes the head, from where the arm stands (state Judge): refused
  // there, it and everything queued behind it are discarded, the arm staying where it stands.
  /// Sliced: queueing only plans the move and begins its walk (kBufferJudging), which judge() calls go on with;
  /// unsliced (the default), the walk is made whole within the queueing call.
  void setSlicedJudging(bool sliced) noexcept { judge_.setSliced(sliced); }
  /// Walks on, solving at most `budget` poses (at least 1; the number solved goes to `used` when given), the head
  /// held at its take first. Its verdict's code: kBufferJudging while nothing was decided; once a judgement is
  /// decided, its verdict (at_take for the head): for a move being queued, what queueing answers for it (kBufferOk:
  /// queued; a refusal: nothing of it queued, the move before it blending as before); for the head, kBufferOk (it
  /// runs from the next cycle) or the refusal (everything queued discarded); kBufferIgnore when nothing is being
  /// judged. A move whose blend out of the move before it can no longer be taken (that move has passed the blend's
  /// start meanwhile) is judged again from its start, unblended. Between cycles.
  const Verdict& judge(std::size_t budget, std::size_t* used = nullptr) noexcept;
  /// The vqz_tg_judging_bits of what is being judged (VQZ_TG_JUDGING_QUEUEING, VQZ_TG_JUDGING_TAKE); 0 when nothing is.
  int judging() const noexcept { return judge_.judging(); }
  /// Drops the move being judged (a stop): nothing of it is queued, the move before it blends as before. Between
  /// cycles.
  void cancelJudging() noexcept { judge_.cancelStaged(); }
  const LimitParam& limitParam() const noexcept { return limits_; }
  double effectiveVelScale() const noexcept { return vel_effective_; }
  std::size_t dof() const noexcept { return dof_; }

  // Queueing. Each call answers with its verdict: its code (kBufferOk, kBufferFull, kBufferIgnore, kBufferJudging
  // sliced, or a negative BufferCode) and, for a move whose path it judged, what the walk found. The verdict lives
  // until the next queueing or judging call.
  const Verdict& bufferTPTrajectoryJoint(std::uint32_t id, const JointArray& target, const TPTrajectoryJoint::Param& param);
  const Verdict& bufferTPTrajectoryCartesianLine(std::uint32_t id, const Frame& target, const TPTrajectoryCartesian::Param& param);
  const Verdict& bufferTPTrajectoryCartesianCircle(std::uint32_t id, const Frame& target, const Vector3& via,
                                                   const TPTrajectoryCartesian::Param& param);
  const Verdict& bufferTPTrajectoryCartesianCircle(std::uint32_t id, const Vector3& p1, const Vector3& p2, double angle,
                                                   const Rotation3& end, const TPTrajectoryCartesian::Param& param);
  const Verdict& bufferTPDirTrajectoryJoint(std::uint32_t id, const TPDirTrajectoryJoint::Param& param);
  const Verdict& bufferTPDirTrajectoryCartesian(std::uint32_t id, const TPDirTrajectoryCartesian::Param& param);
  const Verdict& bufferTPPiecewiseTrajectoryPT(std::uint32_t id, double duration, const JointArray& end);
  const Verdict& bufferTPPiecewiseTrajectoryPVT(std::uint32_t id, double duration, const JntArrayAcc& end);
  const Verdict& bufferTPPiecewiseTrajectoryPVAT(std::uint32_t id, double duration, const JntArrayAcc& end);
  /// The segment a point of `kind` makes from the joint state `from` (where the stream stands: the end of the
  /// segment before it) to `to` in `duration` s, as queueing builds it: PT from rest to rest, PVT with the
  /// velocities, PVAT with velocities and accelerations (what a kind does not read is taken as 0). Null for a
  /// point queueing refuses as input (kBufferInvalidInput): a duration that is not finite or below the cycle
  /// time `dt`, another joint count than `dof`, a number it reads that is not finite.
  static std::unique_ptr<TPPiecewiseTrajectoryJoint> piecewiseSegment(PointKind kind, double dt, std::size_t dof,
                                                                      const JntArrayAcc& from, const JntArrayAcc& to,
                                                                      double duration);
  /// What queueing a point of a stream standing at `from` answers, under `limits` on a generator of cycle time
  /// `dt`, without a generator, behind the segment `before` (the one queued before it, whose steps cross into it;
  /// null when none): kBufferOk, `from` then the segment's end (where the next point starts) and what its steps
  /// come to in `reach` (when given); or kBufferInvalidInput, kBufferVelExceed or kBufferPosExceed (the last two
  /// with `fault`, when given).
  static int checkPiecewiseSegment(PointKind kind, double dt, const LimitParam& limits, JntArrayAcc& from,
                                   const JntArrayAcc& to, double duration, const TPPiecewiseTrajectoryJoint* before,
                                   InterpolatorForTPPiecewiseTrajectory::SegmentFault* fault,
                                   InterpolatorForTPPiecewiseTrajectory::SegmentReach* reach = nullptr);
  const Verdict& bufferTPSingularityRobustTrajectoryLine(std::uint32_t id, const Frame& target, const TPSingularityRobustTrajectory::Param& param);
  const Verdict& setTPOnlineTrajectoryJoint(std::uint32_t id, const JointArray& target, double vel_scale, double acc_scale);
  const Verdict& setTPOnlineTrajectoryJointInCart(std::uint32_t id, const Frame& target, double vel_scale, double acc_scale);

 private:
  struct AbortData {
    bool requested = false;
    bool cleaned = false;
  };
  struct InterruptData {
    bool requested = false;
    bool cleaned = false;
  };
  struct WaitJointSmoothData {
    std::uint32_t count = 0;
    std::uint32_t time_constant = 1;
    bool then_clean = true;
  };

  Interpolator& interp() const noexcept { return *interpolators_[static_cast<std::size_t>(group_)]; }
  void handleVelScale() noexcept;
  /// Returns true when the cycle ends after this handling.
  bool handleCheck() noexcept;
  bool handleRun() noexcept;
  bool handleWaitJointSmooth() noexcept;
  bool handleReleaseCtrl() noexcept;
  bool handleGainCtrl() noexcept;
  bool handleClean() noexcept;
  void enterRelease() noexcept;
  void setWaitJointSmoothData(bool then_clean) noexcept;
  void computeOutputDerivatives() noexcept;
  /// Also destroys the trajectories removed from the queue since the last call.
  int bufferPreCheck(Trajectory::GroupType group) noexcept;
  /// Runs queueing call `queue` (giving a BufferCode) of move `id` and answers with its verdict.
  template <class F>
  const Verdict& answered(std::uint32_t id, F&& queue) {
    judge_.open(id);
    return judge_.answer(queue());
  }
  /// Queues destination move `t`, ending at `end_pose` unless its walk finds where it ends; `mark`: the path
  /// parameter of a circle's via point (NaN: none).
  int bufferDestination(std::unique_ptr<Trajectory> t, bool until, const JointArray& end_pose,
                        double mark = std::numeric_limits<double>::quiet_NaN());
  /// Queues `t`, ending at `end`.
  int push(std::unique_ptr<Trajectory> t, bool until, const JointArray& end);
  /// What a walk of the staged move decided (`code`): a cleared move is queued where its walk ended.
  int queueCleared(int code) noexcept;
  bool handleJudge() noexcept;
  /// The judgement at the head's take decided `code`: cleared, a Cartesian head that is the last move queued ends
  /// where its walk ended; refused, everything queued is discarded.
  void takeDecided(int code) noexcept;
  /// Discards everything queued (a head refused at its take): the arm stays where it stands.
  void discardQueue() noexcept;
  int bufferSpeed(std::uint32_t id, std::unique_ptr<Trajectory> t);
  int bufferPiecewise(std::uint32_t id, std::unique_ptr<TPPiecewiseTrajectoryJoint> t);
  /// Queues a point of `kind` to `end` in `duration` s, from where the point stream stands.
  const Verdict& bufferPiecewisePoint(std::uint32_t id, PointKind kind, double duration, const JntArrayAcc& end);
  /// Where the point stream stands: the end of what is queued.
  JntArrayAcc lastState() const;
  /// An arc from the end of what is queued, as queueing builds it; 0 or the code queueing refuses it with.
  struct CirclePlan {
    Frame start, end;
    Vector3 centre, normal;
    double angle = 0.0;
  };
  int planCircle(const Frame& target, const Vector3& via, CirclePlan& out) const noexcept;
  int planCircle(const Vector3& p1, const Vector3& p2, double angle, const Rotation3& end, CirclePlan& out) const noexcept;
  /// The path parameter where `arc` passes the direction of `via` from its centre; NaN when it ends before.
  static double viaParameter(const TPTrajectoryCartesianCircle& arc, const Vector3& via) noexcept;
  bool finiteJoints(const JointArray& q) const noexcept;
  /// Where a singularity-robust line queued now will start, or null when that is not known yet.
  const JointArray* singularityRobustStart() const noexcept;

  std::shared_ptr<RobotModelInterface> model_;
  std::shared_ptr<RobotStateInterface> robot_state_;
  double dt_;
  std::size_t dof_;
  TrajectoryBuffer buffer_;
  InterpState state_ = Idle;
  LimitParam limits_{};
  std::array<std::unique_ptr<Interpolator>, 4> interpolators_{};
  Trajectory::GroupType group_ = Trajectory::GroupType::Common;
  TgKinematics kin_;
  JointArray prev_commanded_;
  Interpolator::State raw_, new_, current_, previous_;
  JntArrayAcc online_start_, online_limits_, online_target_;
  AbortData abort_{};
  InterruptData interrupt_{};
  double vel_user_ = 1.0;
  double vel_effective_ = 1.0;
  LastTrajectoryPointData last_{};
  /// The judgement of the moves being queued and of the head at its take (within the class, Judge alone names the
  /// state), declared after the members it reads.
  orvik::Judge judge_;
  JointArray ik_result_;
  int error_code_ = 0;
  WaitJointSmoothData wait_{};
  InterpState resume_state_ = Idle;
  JointArray release_pose_;
  JointArray last_measured_;
  bool release_requested_ = false;
  std::uint32_t release_cycles_ = 0;
  std::uint32_t release_count_ = 0;
  // Return move after a regain of control.
  std::unique_ptr<TPTrajectoryJoint> gain_traj_;
  TPTrajectoryPreProcessor gain_pre_processor_;
  double gain_vel_scale_ = 0.2;
  // Low-pass filter of the measured joints while control is released.
  JointArray lowpass_y_;
  double lowpass_alpha_ = 0.25;
  int rot_type_ = 0;
};

}  // namespace orvik
