#include "tg/interpolation_manager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "model/robot_model.hpp"
#include "vqz/traj/path_cartesian.hpp"
#include "vqz/traj/path_cartesian_circle.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"
#include "vqz/vqz_tg.h"

namespace orvik {
namespace {

constexpr double kStoppedTolerance = 1e-8;

bool samePose(const JointArray& a, const JointArray& b) noexcept {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (!(std::abs(a[i] - b[i]) <= kStoppedTolerance)) return false;
  return true;
}

bool finite(double x) noexcept { return std::isfinite(x); }
bool finite(const Vector3& v) noexcept { return finite(v.x) && finite(v.y) && finite(v.z); }
bool finite(const Frame& f) noexcept {
  for (double m : f.M.m)
    if (!finite(m)) return false;
  return finite(f.p);
}

std::size_t index(Trajectory::GroupType g) noexcept { return static_cast<std::size_t>(g); }

}  // namespace

InterpolationManager::InterpolationManager(std::shared_ptr<RobotModelInterface> model, std::shared_ptr<RobotStateInterface> state,
                                           double cycle_time, unsigned capacity)
    : model_(std::move(model)),
      robot_state_(std::move(state)),
      dt_(cycle_time),
      dof_(model_ ? model_->chain().getNrOfJoints() : 0),
      buffer_(capacity),
      kin_(model_),
      judge_(kin_, limits_, buffer_, last_.q, raw_.q, dof_, dt_) {
  if (!model_) throw std::runtime_error("robot_model is null");
  if (!robot_state_) throw std::runtime_error("robot_state is null");
  if (dof_ == 0 || dof_ > kMaxJoints) throw std::runtime_error("robot_model has no usable joints");
  if (!(std::isfinite(dt_) && dt_ > 0.0)) throw std::runtime_error("cycle time must be positive");
  gain_traj_ = std::make_unique<TPTrajectoryJoint>(JointArray(dof_), JointArray(dof_), TPTrajectoryJoint::Param{});
  lowpass_y_ = JointArray(dof_);
  limits_.resize(dof_);
  interpolators_[index(Trajectory::GroupType::Common)] = std::make_unique<InterpolatorForTPTrajectory>(dt_, model_, limits_);
  interpolators_[index(Trajectory::GroupType::Piecewise)] = std::make_unique<InterpolatorForTPPiecewiseTrajectory>(dt_, model_, limits_);
  interpolators_[index(Trajectory::GroupType::Online)] = std::make_unique<InterpolatorForTPOnlineTrajectory>(dt_, model_, limits_);
  interpolators_[index(Trajectory::GroupType::SingularityRobust)] =
      std::make_unique<InterpolatorForTPSingularityRobustTrajectory>(dt_, model_, limits_);
  for (auto& i : interpolators_)
    if (!i) throw std::runtime_error("interpolator missing");
  raw_.resize(dof_);
  new_ = raw_;
  current_ = raw_;
  previous_ = raw_;
  prev_commanded_ = JointArray(dof_);
  online_start_.resize(dof_);
  online_limits_.resize(dof_);
  online_target_.resize(dof_);
  ik_result_ = JointArray(dof_);
  release_pose_ = JointArray(dof_);
  last_measured_ = JointArray(dof_);
  last_.resize(dof_);
  switchGroup(Trajectory::GroupType::Common);
}

InterpolationManager::~InterpolationManager() = default;

// ---- configuration and requests ----

int InterpolationManager::setLimitParam(const LimitParam& limits) noexcept {
  const LimitParam before = limits_;
  limits_ = limits;
  limits_.resize(dof_);
  const auto cycles = static_cast<std::uint32_t>(std::max(0, limits_.smooth_cycles));
  for (auto& i : interpolators_) i->setJointSmoothTimeConstant(cycles);
  // What is being judged goes on under the limits in force, from where its walk is.
  judge_.limitsSet(before, interp(), singularityRobustStart());
  return 0;
}

bool InterpolationManager::setJntPose(const JointArray& q) noexcept {
  if (state_ != Idle || q.size() < dof_ || !finiteJoints(q)) return false;
  raw_.q = q;
  raw_.q.resize(dof_);
  raw_.qd = JointArray(dof_);
  raw_.qdd = JointArray(dof_);
  prev_commanded_ = raw_.q;
  new_ = raw_;
  current_ = raw_;
  previous_ = raw_;
  last_.setJntPose(raw_.q, true);
  // A move being judged was planned from where the arm was.
  judge_.dropStaged();
  interp().setJointSmoothPose(current_.q);
  if (JointSaturateFilter* f = interp().getJointSaturateFilter()) f->setData(current_.q);
  return true;
}

void InterpolationManager::abortTrajectory() noexcept {
  if (state_ == Idle) return;
  abort_.requested = true;
  // Moves queued while this stop is pending would be discarded by its clean-up: refuse them.
  abort_.cleaned = false;
}

void InterpolationManager::interruptCurrentTrajectory() noexcept {
  if (state_ != Idle) interrupt_.requested = true;
}

void InterpolationManager::setVelScale(double scale) noexcept {
  if (std::isnan(scale)) return;
  vel_user_ = std::clamp(scale, 0.0, 1.0);
}

void InterpolationManager::releaseCtrlOwner(double duration) noexcept {
  if (release_requested_) return;
  release_requested_ = true;
  const double cycles = duration / dt_;
  release_cycles_ = cycles > 0.0 ? static_cast<std::uint32_t>(std::min(cycles, 4.0e9)) : 0;
  release_count_ = 0;
}

void InterpolationManager::gainCtrlOwner(double vel_scale) noexcept {
  release_requested_ = false;
  gain_vel_scale_ = vel_scale;
}

void InterpolationManager::recovery() noexcept {
  if (state_ != Error) return;
  release_requested_ = false;
  buffer_.clean();
  judge_.dropStaged();
  judge_.endTake();
  state_ = Idle;
  error_code_ = 0;
  last_.setJntPose(current_.q, true);
  interp().setJointSmoothPose(current_.q);
}

void InterpolationManager::forceReset() noexcept {
  state_ = Idle;
  release_requested_ = false;
  buffer_.clean();
  judge_.dropStaged();
  judge_.endTake();
  abort_ = {false, true};
  interrupt_ = {false, true};
  current_.stopped = true;
  last_.setJntPose(current_.q, true);
  interp().setJointSmoothPose(current_.q);
  error_code_ = 0;
}

bool InterpolationManager::setJointSaturateFilter(bool enable) noexcept {
  if (state_ != Idle) return false;
  if (JointSaturateFilter* f = interp().getJointSaturateFilter()) {
    if (enable) f->enable();
    else f->disable();
  }
  return true;
}

void InterpolationManager::setRotationalInterpolationType(int type) noexcept {
  rot_type_ = type;
  for (auto& i : interpolators_) i->setRotationalInterpolationType(type);
}

bool InterpolationManager::switchGroup(Trajectory::GroupType group) noexcept {
  if (!buffer_.isEmpty() || state_ != Idle || judging() != 0) return false;
  const auto g = static_cast<int>(group);
  if (g < 0 || g > 3) return false;
  group_ = group;
  interp().entry(current_.q, vel_user_);
  return true;
}

// ---- the cycle ----

void InterpolationManager::update() noexcept {
  handleVelScale();
  bool end = false;
  // Every handling either ends the cycle or moves to a state that does within a few steps; the
  // bound only guards against a loop that a future change might introduce.
  for (int guard = 0; !end && guard < 16; ++guard) {
    switch (state_) {
      case Idle:
        if (buffer_.isEmpty()) {
          end = true;
          break;
        }
        state_ = Check;
        [[fallthrough]];
      case Check:
        end = handleCheck();
        break;
      case Run: end = handleRun(); break;
      case WaitJointSmooth: end = handleWaitJointSmooth(); break;
      case ReleaseCtrl: end = handleReleaseCtrl(); break;
      case GainCtrl: end = handleGainCtrl(); break;
      case Clean: end = handleClean(); break;
      case Error: end = true; break;
      case Judge: end = handleJudge(); break;
    }
  }
  computeOutputDerivatives();
}

void InterpolationManager::handleVelScale() noexcept {
  double target = (abort_.requested || release_requested_) ? 0.0 : vel_user_;
  if (const Trajectory* head = buffer_.item(0); head && interrupt_.requested) {
    const Trajectory* second = buffer_.item(1);
    if (head->getInterruptable() || (second && second->getActive() && second->getInterruptable())) target = 0.0;
    else interrupt_.requested = false;
  }
  vel_effective_ = interp().computeVelScale(target);
}

void InterpolationManager::enterRelease() noexcept {
  resume_state_ = Check;
  release_pose_ = raw_.q;
  lowpass_y_ = current_.q;
  state_ = ReleaseCtrl;
}

void InterpolationManager::setWaitJointSmoothData(bool then_clean) noexcept {
  wait_.count = 0;
  wait_.time_constant = interp().getJointSmoothTimeConstant();
  wait_.then_clean = then_clean;
}

bool InterpolationManager::handleCheck() noexcept {
  if (release_requested_) {
    enterRelease();
    return false;
  }
  Trajectory* head = buffer_.item(0);
  if (!head) {
    setWaitJointSmoothData(true);
    state_ = WaitJointSmooth;
    return false;
  }
  if (!head->getActive() && !head->isPathComplete()) {
    interp().accomplishTrajectory(raw_.q, *head);
    if (head->isNullTrajectory()) {
      buffer_.pop();
      state_ = Check;
      return false;
    }
    error_code_ = interp().checkTrajectory(raw_.q, *head);
    if (error_code_ == 0) error_code_ = interp().preProcessTrajectory(raw_.q, limits_, *head, buffer_.item(1));
    if (error_code_ == 0 && !head->isPathComplete()) error_code_ = kInterpUnknownKind;
    if (error_code_ != 0) {
      state_ = Error;
      return false;
    }
    // Its path is known only now, from where the arm stands: judged before it runs.
    judge_.markTake(*head);
  } else if (!head->getActive() && head->getGroupType() == Trajectory::GroupType::SingularityRobust &&
             !samePose(static_cast<const TPSingularityRobustTrajectory*>(head)->plannedStart(), raw_.q)) {
    // Planned when it was queued, from a position the arm is no longer at (a new joint position was set
    // since): plan again from here. Only this rare case plans within the cycle.
    error_code_ = interp().preProcessTrajectory(raw_.q, limits_, *head, buffer_.item(1));
    if (error_code_ == 0 && !head->isPathComplete()) error_code_ = kInterpUnknownKind;
    if (error_code_ != 0) {
      state_ = Error;
      return false;
    }
    judge_.markTake(*head);
  } else if (!head->getActive() && head->getGroupType() == Trajectory::GroupType::Online) {
    // A toward move is planned from the last queued point: it must start where the arm is.
    error_code_ = interp().checkTrajectory(raw_.q, *head);
    if (error_code_ != 0) {
      state_ = Error;
      return false;
    }
  }
  // The arm holds while the path is judged (between cycles, judge()); it runs once cleared.
  if (judge_.holdForTake(*head)) {
    state_ = Judge;
    return false;
  }
  head->setActive(true);
  state_ = Run;
  return false;
}

bool InterpolationManager::handleJudge() noexcept {
  if (release_requested_) {
    // Judged again, from where the arm is taken back to, once control is regained.
    judge_.releaseTake();
    enterRelease();
    return false;
  }
  if (abort_.requested) {
    judge_.endTake();
    setWaitJointSmoothData(true);
    state_ = WaitJointSmooth;
    return false;
  }
  // Without slices the judgement is made where it begins.
  if (!judge_.sliced() && judge_.takeUnsettled()) {
    takeDecided(judge_.walkTake(judge_.beginBudget()));
    if (state_ != Judge) return false;
  }
  if (judge_.takeCleared()) {
    state_ = Check;
    return false;
  }
  prev_commanded_ = current_.q;
  interp().runJointSmooth(raw_, current_);
  current_.stopped = samePose(current_.q, prev_commanded_);
  return true;
}

void InterpolationManager::takeDecided(int code) noexcept {
  if (code == kBufferOk) {
    // The last move queued, its end found by the walk from where the arm stands: what is queued next is planned
    // and judged from there when it is queued (a circle too), as behind any move whose end is known.
    const PathReach& r = judge_.verdict().reach;
    const Trajectory* head = judge_.takeHead();
    if (!last_.determined && r.ended && buffer_.size() == 1 && head != nullptr && buffer_.item(0) == head &&
        head->getGroupType() == Trajectory::GroupType::Common && !head->getInterruptable()) {
      last_.setJntPose(r.end, true);
    }
    return;
  }
  discardQueue();
}

void InterpolationManager::discardQueue() noexcept {
  // Planned behind what is discarded.
  judge_.dropStaged();
  judge_.endTake();
  buffer_.clean();
  current_.stopped = true;
  last_.setJntPose(current_.q, true);
  state_ = Idle;
}

bool InterpolationManager::handleRun() noexcept {
  if (release_requested_) {
    enterRelease();
    return false;
  }
  Trajectory* head = buffer_.item(0);
  if (!head) {
    state_ = Check;
    return false;
  }
  Trajectory* second = buffer_.item(1);
  const int err = interp().updateTrajectory(raw_, vel_effective_, *head, second, new_);
  if (err != 0) {
    error_code_ = err;
    state_ = Error;
    return true;
  }
  prev_commanded_ = current_.q;
  raw_ = new_;
  interp().runJointSmooth(raw_, current_);
  current_.stopped = samePose(current_.q, prev_commanded_);
  if (abort_.requested || interrupt_.requested) {
    if (!interp().isTrajectoryStopped(*head, second)) {
      state_ = Run;
      return true;
    }
    if (abort_.requested) {
      setWaitJointSmoothData(true);
      interrupt_.requested = false;
    } else {
      while (buffer_.item(0) && buffer_.item(0)->getActive()) buffer_.pop();
      interrupt_.requested = false;
      if (buffer_.isEmpty()) {
        last_.setJntPose(current_.q, true);
        judge_.dropStaged();
      }
      setWaitJointSmoothData(false);
    }
    state_ = WaitJointSmooth;
    return true;
  }
  if (head->inTargetState(second)) {
    if (head->getObjectType() == kObjectDestination) {
      buffer_.pop();
      interrupt_ = {false, interrupt_.cleaned};
      state_ = Check;
    } else {
      // A speed move that reached its target state decelerates through the interrupt ramp.
      interrupt_.requested = true;
      state_ = Run;
    }
    return true;
  }
  state_ = Run;
  return true;
}

bool InterpolationManager::handleWaitJointSmooth() noexcept {
  if (release_requested_) {
    enterRelease();
    return false;
  }
  ++wait_.count;
  prev_commanded_ = current_.q;
  interp().runJointSmooth(raw_, current_);
  current_.stopped = samePose(current_.q, prev_commanded_);
  // A move queued while the last one settles (a stream's next sample that came late) runs from the next cycle
  // on: the clean-up that ends the settling would drop it. A stop's clean-up still discards everything.
  if (wait_.then_clean && !abort_.requested && !buffer_.isEmpty()) {
    state_ = Check;
    return true;
  }
  if (wait_.count < wait_.time_constant) return true;
  state_ = wait_.then_clean ? Clean : Check;
  return false;
}

bool InterpolationManager::handleReleaseCtrl() noexcept {
  if (release_requested_) {
    ++release_count_;
    if (release_count_ < release_cycles_) {
      last_measured_ = robot_state_->getActualJntPose();
      last_measured_.resize(dof_);
      for (std::size_t i = 0; i < dof_; ++i) lowpass_y_[i] = lowpass_alpha_ * last_measured_[i] + (1.0 - lowpass_alpha_) * lowpass_y_[i];
      current_.q = lowpass_y_;
    } else {
      if (abort_.requested) {
        state_ = Clean;
        return false;
      }
      current_.q = last_measured_;
    }
    previous_.q = current_.q;
    return true;
  }
  if (abort_.requested) {
    state_ = Clean;
    return false;
  }
  gain_traj_->setPath(current_.q, release_pose_);
  gain_traj_->setID(0);
  gain_traj_->getParam().vel_scale = gain_vel_scale_;
  if (!gain_traj_->isNullTrajectory()) (void)gain_pre_processor_.processTPTrajectory(dt_, limits_, &kin_, *gain_traj_, nullptr);
  state_ = GainCtrl;
  return false;
}

bool InterpolationManager::handleGainCtrl() noexcept {
  if (release_requested_) {
    state_ = ReleaseCtrl;
    return false;
  }
  bool done;
  bool standing;
  if (gain_traj_->isNullTrajectory()) {
    // Already at the release pose: nothing to travel.
    current_.q = release_pose_;
    done = true;
    standing = true;
  } else {
    const auto& st = gain_traj_->updateState(dt_, vel_effective_);
    current_.q = st.q;
    done = st.in_target;
    standing = st.zero_vel;
  }
  if (done) {
    interp().setVelScale(0.0);
    interp().setJointSmoothPose(current_.q);
    state_ = resume_state_;
    return true;
  }
  if (abort_.requested && standing) state_ = Clean;
  return true;
}

bool InterpolationManager::handleClean() noexcept {
  // A stop discards what is queued and what is being judged; the end of the last move (the arm at rest where it
  // ended, where a move being judged starts) keeps the move being judged.
  if (abort_.requested || !buffer_.isEmpty()) judge_.dropStaged();
  abort_ = {false, true};
  interrupt_ = {false, true};
  current_.stopped = true;
  last_.setJntPose(current_.q, true);
  buffer_.clean();
  release_requested_ = false;
  state_ = Idle;
  return true;
}

void InterpolationManager::computeOutputDerivatives() noexcept {
  for (std::size_t i = 0; i < dof_; ++i) {
    current_.qd[i] = (current_.q[i] - previous_.q[i]) / dt_;
    current_.qdd[i] = (current_.qd[i] - previous_.qd[i]) / dt_;
  }
  previous_.q = current_.q;
  previous_.qd = current_.qd;
  previous_.qdd = current_.qdd;
}

// ---- queueing ----

bool InterpolationManager::finiteJoints(const JointArray& q) const noexcept {
  for (std::size_t i = 0; i < dof_ && i < q.size(); ++i)
    if (!finite(q[i])) return false;
  return true;
}

int InterpolationManager::bufferPreCheck(Trajectory::GroupType group) noexcept {
  // Nothing is queued while a move is being judged: it goes first. (The move before it, which the judgement may
  // still read, is not destroyed meanwhile.)
  if (judge_.staging()) return kBufferJudgeBusy;
  judge_.freeDropped();
  // Queueing runs between cycles: the moves the cycle finished or discarded since the last command are
  // destroyed here, so that the cycle never frees memory.
  buffer_.releaseSpent();
  if (state_ == Error) return kBufferErrorState;
  if (group != group_) return kBufferMismatchGroup;
  if (buffer_.isFull()) return kBufferFull;
  if (abort_.requested && !abort_.cleaned) return kBufferStopPending;
  return kBufferOk;
}

int InterpolationManager::bufferDestination(std::unique_ptr<Trajectory> t, bool until, const JointArray& end_pose,
                                            double mark) {
  if (t->isPathComplete()) {
    if (t->isNullTrajectory()) return kBufferIgnore;
    Trajectory* tail = buffer_.isEmpty() ? nullptr : buffer_.item(buffer_.size() - 1);
    // The pre-processor gives the move queued before the blend into this one: put back as it was when this one is
    // refused.
    auto* before = dynamic_cast<TPDestTrajectory*>(tail);
    const TPDestTrajectory::BlendData kept = before != nullptr ? before->getBlendData() : TPDestTrajectory::BlendData{};
    if (interp().preProcessTrajectory(last_.q, limits_, *t, tail) != 0) return kBufferCompute;
    if (judge_.stage(t, until, end_pose, before, kept, mark)) {
      return queueCleared(judge_.walkStaged(judge_.beginBudget()));
    }
  }
  return push(std::move(t), until, end_pose);
}

int InterpolationManager::push(std::unique_ptr<Trajectory> t, bool until, const JointArray& end) {
  // Where it ends is known for a joint move, and for a path judged from a known start; a Cartesian move whose start
  // is not known yet ends where its walk, made when it is taken, will find (what follows is judged then too); a
  // singularity-robust line's end seeds the next line only.
  const bool known = !until && (t->getSpaceType() == kSpaceJoint ||
                                (t->isPathComplete() && t->getGroupType() == Trajectory::GroupType::Common));
  if (!buffer_.push(t)) return kBufferPushError;
  last_.setJntPose(end, known);
  return kBufferOk;
}

int InterpolationManager::queueCleared(int code) noexcept {
  if (code != kBufferOk) return code;
  auto cleared = judge_.release();
  return push(std::move(cleared.move), cleared.until, cleared.end);
}

const Verdict& InterpolationManager::judge(std::size_t budget, std::size_t* used) noexcept {
  if (used != nullptr) *used = 0;
  budget = std::max<std::size_t>(budget, 1);
  // The arm holds for the head first.
  if (judge_.takeUnsettled()) {
    const int code = judge_.walkTake(budget, used);
    if (code != kBufferJudging) takeDecided(code);
    return judge_.answer(code);
  }
  judge_.freeDropped();
  return judge_.answer(queueCleared(judge_.walkStaged(budget, used)));
}

// A speed move runs until stopped: it ends nowhere the next move could start from.
int InterpolationManager::bufferSpeed(std::uint32_t id, std::unique_ptr<Trajectory> t) {
  if (t->isPathComplete() && !t->isNullTrajectory() &&
      interp().preProcessTrajectory(last_.q, limits_, *t, buffer_.isEmpty() ? nullptr : buffer_.item(buffer_.size() - 1)) != 0)
    return kBufferCompute;
  t->setID(id);
  t->setInterruptable(true);
  if (!buffer_.push(t)) return kBufferPushError;
  last_.determined = false;
  return kBufferOk;
}

const Verdict& InterpolationManager::bufferTPTrajectoryJoint(std::uint32_t id, const JointArray& target, const TPTrajectoryJoint::Param& param) {
  return answered(id, [&]() -> int {
    if (int r = bufferPreCheck(Trajectory::GroupType::Common)) return r;
    if (param.blend.enable && param.until.enable) return kBufferUntilBlendConflict;
    if (target.size() != dof_ || !finiteJoints(target)) return kBufferInvalidInput;
    std::unique_ptr<TPTrajectoryJoint> t = last_.determined ? std::make_unique<TPTrajectoryJoint>(last_.q, target, param)
                                                            : std::make_unique<TPTrajectoryJoint>(target, param);
    t->setID(id);
    t->setInterruptable(param.until.enable);
    return bufferDestination(std::move(t), param.until.enable, target);
  });
}

const Verdict& InterpolationManager::bufferTPTrajectoryCartesianLine(std::uint32_t id, const Frame& target_in,
                                                                     const TPTrajectoryCartesian::Param& param) {
  return answered(id, [&]() -> int {
    if (int r = bufferPreCheck(Trajectory::GroupType::Common)) return r;
    if (param.blend.enable && param.until.enable) return kBufferUntilBlendConflict;
    if (!finite(target_in)) return kBufferInvalidInput;
    Frame target = target_in;
    target.M = RotationHandler::Regulate(target.M, rot_type_);
    std::unique_ptr<TPTrajectoryCartesianLine> t;
    if (last_.determined) {
      Frame start;
      if (!kin_.computeFKPose(last_.q, start)) return kBufferCompute;
      start.M = RotationHandler::Regulate(start.M, rot_type_);
      t = std::make_unique<TPTrajectoryCartesianLine>(start, target, param, rot_type_);
    } else {
      t = std::make_unique<TPTrajectoryCartesianLine>(target, param, rot_type_);
    }
    t->setID(id);
    t->setInterruptable(param.until.enable);
    if (t->isPathComplete() && t->isNullTrajectory()) return kBufferIgnore;
    // A target without a solution is out of reach, whatever the way there. A line whose start is known ends where its
    // walk ends; one queued behind a speed move, at its target solved from the end of what is queued.
    if (!kin_.computeIKPose(last_.q, target, ik_result_)) return kBufferIkError;
    return bufferDestination(std::move(t), param.until.enable, ik_result_);
  });
}

int InterpolationManager::planCircle(const Frame& target_in, const Vector3& via, CirclePlan& out) const noexcept {
  if (!finite(target_in) || !finite(via)) return kBufferInvalidInput;
  out.end = target_in;
  out.end.M = RotationHandler::Regulate(target_in.M, rot_type_);
  if (!last_.determined) return kBufferCircleAfterUndetermined;
  if (!kin_.computeFKPose(last_.q, out.start)) return kBufferCompute;
  double radius = 0.0;
  if (CircleHelper::createCircleByThreePoints(out.start.p, via, out.end.p, out.centre, out.normal, radius, out.angle) < 0)
    return kBufferCircleError;
  return kBufferOk;
}

int InterpolationManager::planCircle(const Vector3& p1, const Vector3& p2, double angle, const Rotation3& end_rot,
                                     CirclePlan& out) const noexcept {
  const Frame end_check{end_rot, p1};
  if (!finite(end_check) || !finite(p2) || !finite(angle)) return kBufferInvalidInput;
  if (!last_.determined) return kBufferCircleAfterUndetermined;
  if (!kin_.computeFKPose(last_.q, out.start)) return kBufferCompute;
  double radius = 0.0, through_angle = 0.0;
  if (CircleHelper::createCircleByThreePoints(out.start.p, p1, p2, out.centre, out.normal, radius, through_angle) < 0)
    return kBufferCircleError;
  if (angle < 0.0) {
    angle = -angle;
    out.normal = {-out.normal.x, -out.normal.y, -out.normal.z};
  }
  out.angle = angle;
  out.end = Frame{};
  out.end.M = end_rot;
  CircleHelper::computeAnglePoint(out.start.p, out.centre, out.normal, angle, out.end.p);
  return kBufferOk;
}

const Verdict& InterpolationManager::bufferTPTrajectoryCartesianCircle(std::uint32_t id, const Frame& target, const Vector3& via,
                                                                       const TPTrajectoryCartesian::Param& param) {
  return answered(id, [&]() -> int {
    if (int r = bufferPreCheck(Trajectory::GroupType::Common)) return r;
    if (param.blend.enable && param.until.enable) return kBufferUntilBlendConflict;
    CirclePlan c;
    if (const int r = planCircle(target, via, c); r != kBufferOk) return r;
    auto t = std::make_unique<TPTrajectoryCartesianCircle>(c.start, c.end, c.centre, c.normal, c.angle, param, rot_type_);
    t->setID(id);
    t->setInterruptable(param.until.enable);
    if (t->isNullTrajectory()) return kBufferIgnore;
    // A target without a solution is out of reach. The arc ends where its walk ends, which also keeps the joints
    // where it passes its via point.
    if (!kin_.computeIKPose(last_.q, c.end, ik_result_)) return kBufferIkError;
    const double mark = viaParameter(*t, via);
    return bufferDestination(std::move(t), param.until.enable, ik_result_, mark);
  });
}

const Verdict& InterpolationManager::bufferTPTrajectoryCartesianCircle(std::uint32_t id, const Vector3& p1, const Vector3& p2, double angle,
                                                                       const Rotation3& end_rot, const TPTrajectoryCartesian::Param& param) {
  return answered(id, [&]() -> int {
    if (int r = bufferPreCheck(Trajectory::GroupType::Common)) return r;
    if (param.blend.enable && param.until.enable) return kBufferUntilBlendConflict;
    CirclePlan c;
    if (const int r = planCircle(p1, p2, angle, end_rot, c); r != kBufferOk) return r;
    auto t = std::make_unique<TPTrajectoryCartesianCircle>(c.start, c.end, c.centre, c.normal, c.angle, param, rot_type_);
    t->setID(id);
    t->setInterruptable(param.until.enable);
    if (t->isNullTrajectory()) return kBufferIgnore;
    // A target without a solution is out of reach. The arc ends where its walk ends, which also keeps the joints
    // where it passes its via point.
    if (!kin_.computeIKPose(last_.q, c.end, ik_result_)) return kBufferIkError;
    const double mark = viaParameter(*t, p1);
    return bufferDestination(std::move(t), param.until.enable, ik_result_, mark);
  });
}

double InterpolationManager::viaParameter(const TPTrajectoryCartesianCircle& arc, const Vector3& via) noexcept {
  const auto& path = static_cast<const PathCartesianCircle&>(arc.getPathCartesian());
  const double turn = path.angleTo(via);
  return turn > path.getAngle() ? std::numeric_limits<double>::quiet_NaN() : path.sByAngle(turn);
}

const Verdict& InterpolationManager::bufferTPDirTrajectoryJoint(std::uint32_t id, const TPDirTrajectoryJoint::Param& param) {
  return answered(id, [&]() -> int {
    if (int r = bufferPreCheck(Trajectory::GroupType::Common)) return r;
    if (param.velocities.size() != dof_ || !finiteJoints(param.velocities)) return kBufferInvalidInput;
    std::unique_ptr<TPDirTrajectoryJoint> t;
    if (last_.determined) {
      t = std::make_unique<TPDirTrajectoryJoint>(last_.q, param);
      if (t->isNullTrajectory()) return kBufferIgnore;
    } else {
      t = std::make_unique<TPDirTrajectoryJoint>(param);
    }
    return bufferSpeed(id, std::move(t));
  });
}

const Verdict& InterpolationManager::bufferTPDirTrajectoryCartesian(std::uint32_t id, const TPDirTrajectoryCartesian::Param& param) {
  return answered(id, [&]() -> int {
    if (int r = bufferPreCheck(Trajectory::GroupType::Common)) return r;
    if (!finite(param.twist.vel) || !finite(param.twist.rot)) return kBufferInvalidInput;
    std::unique_ptr<TPDirTrajectoryCartesian> t;
    if (last_.determined) {
      Frame start;
      if (!kin_.computeFKPose(last_.q, start)) return kBufferCompute;
      t = std::make_unique<TPDirTrajectoryCartesian>(start, param, rot_type_);
      if (t->isNullTrajectory()) return kBufferIgnore;
    } else {
      t = std::make_unique<TPDirTrajectoryCartesian>(param, rot_type_);
    }
    return bufferSpeed(id, std::move(t));
  });
}

int InterpolationManager::bufferPiecewise(std::uint32_t id, std::unique_ptr<TPPiecewiseTrajectoryJoint> t) {
  t->setID(id);
  // The segment queued last runs right before this one: the steps the cycle makes across from it are judged too.
  const Trajectory* tail = buffer_.isEmpty() ? nullptr : buffer_.item(buffer_.size() - 1);
  const auto* before = tail != nullptr && tail->getGroupType() == Trajectory::GroupType::Piecewise &&
                               tail->getSpaceType() == kSpaceJoint
                           ? static_cast<const TPPiecewiseTrajectoryJoint*>(tail)
                           : nullptr;
  if (const int r = InterpolatorForTPPiecewiseTrajectory::checkSegment(*t, before, limits_, dt_, nullptr); r != 0)
    return r == InterpolatorForTPPiecewiseTrajectory::kPositionExceeded ? kBufferPosExceed : kBufferVelExceed;
  const JntArrayAcc end = t->getJntEndState();
  std::unique_ptr<Trajectory> base = std::move(t);
  if (!buffer_.push(base)) return kBufferPushError;
  last_.setJnt(end, true);
  return kBufferOk;
}

JntArrayAcc InterpolationManager::lastState() const {
  JntArrayAcc s;
  s.q = last_.q;
  s.qdot = last_.qd;
  s.qdotdot = last_.qdd;
  s.resize(dof_);
  return s;
}

std::unique_ptr<TPPiecewiseTrajectoryJoint> InterpolationManager::piecewiseSegment(PointKind kind, double dt, std::size_t dof,
                                                                                   const JntArrayAcc& from,
                                                                                   const JntArrayAcc& to, double duration) {
  const auto fits = [dof](const JointArray& a) {
    if (a.size() != dof) return false;
    for (std::size_t i = 0; i < dof; ++i)
      if (!finite(a[i])) return false;
    return true;
  };
  // A segment shorter than one cycle (or not finite) cannot be sampled: refused instead of divided by, and
  // never dropped in silence (the points after it would join the stream from the wrong place).
  if (!(std::isfinite(duration) && duration >= dt) || !fits(to.q)) return nullptr;
  if (kind != PointKind::PT && !fits(to.qdot)) return nullptr;
  if (kind == PointKind::PVAT && !fits(to.qdotdot)) return nullptr;
  JntArrayAcc start(dof), stop(dof);
  start.q = from.q;
  stop.q = to.q;
  switch (kind) {
    case PointKind::PT:
      return std::make_unique<TPPiecewiseTrajectoryJointPT>(0.0, duration, start, stop);
    case PointKind::PVT:
      start.qdot = from.qdot;
      stop.qdot = to.qdot;
      return std::make_unique<TPPiecewiseTrajectoryJointPVT>(0.0, duration, start, stop);
    case PointKind::PVAT:
      break;
  }
  start.qdot = from.qdot;
  start.qdotdot = from.qdotdot;
  return std::make_unique<TPPiecewiseTrajectoryJointPVAT>(0.0, duration, start, to);
}

int InterpolationManager::checkPiecewiseSegment(PointKind kind, double dt, const LimitParam& limits, JntArrayAcc& from,
                                                const JntArrayAcc& to, double duration,
                                                const TPPiecewiseTrajectoryJoint* before,
                                                InterpolatorForTPPiecewiseTrajectory::SegmentFault* fault,
                                                InterpolatorForTPPiecewiseTrajectory::SegmentReach* reach) {
  const auto t = piecewiseSegment(kind, dt, from.q.size(), from, to, duration);
  if (!t) return kBufferInvalidInput;
  if (const int r = InterpolatorForTPPiecewiseTrajectory::checkSegment(*t, before, limits, dt, fault, reach); r != 0)
    return r == InterpolatorForTPPiecewiseTrajectory::kPositionExceeded ? kBufferPosExceed : kBufferVelExceed;
  from = t->getJntEndState();
  return kBufferOk;
}

const Verdict& InterpolationManager::bufferTPPiecewiseTrajectoryPT(std::uint32_t id, double duration, const JointArray& end) {
  JntArrayAcc to(end.size());
  to.q = end;
  return bufferPiecewisePoint(id, PointKind::PT, duration, to);
}

const Verdict& InterpolationManager::bufferTPPiecewiseTrajectoryPVT(std::uint32_t id, double duration, const JntArrayAcc& end) {
  return bufferPiecewisePoint(id, PointKind::PVT, duration, end);
}

const Verdict& InterpolationManager::bufferTPPiecewiseTrajectoryPVAT(std::uint32_t id, double duration, const JntArrayAcc& end) {
  return bufferPiecewisePoint(id, PointKind::PVAT, duration, end);
}

const Verdict& InterpolationManager::bufferPiecewisePoint(std::uint32_t id, PointKind kind, double duration,
                                                          const JntArrayAcc& end) {
  return answered(id, [&]() -> int {
    if (int r = bufferPreCheck(Trajectory::GroupType::Piecewise)) return r;
    auto t = piecewiseSegment(kind, dt_, dof_, lastState(), end, duration);
    if (!t) return kBufferInvalidInput;
    return bufferPiecewise(id, std::move(t));
  });
}

const JointArray* InterpolationManager::singularityRobustStart() const noexcept {
  // With nothing queued the raw position stays where it is until the next move starts (the release and
  // return of control come back to it).
  if (buffer_.isEmpty()) return &raw_.q;
  const Trajectory* prev = buffer_.item(buffer_.size() - 1);
  if (prev->getGroupType() != Trajectory::GroupType::SingularityRobust || !prev->isPathComplete()) return nullptr;
  return &static_cast<const TPSingularityRobustTrajectory*>(prev)->plannedEnd();
}

const Verdict& InterpolationManager::bufferTPSingularityRobustTrajectoryLine(std::uint32_t id, const Frame& target,
                                                                             const TPSingularityRobustTrajectory::Param& param) {
  return answered(id, [&]() -> int {
    if (int r = bufferPreCheck(Trajectory::GroupType::SingularityRobust)) return r;
    if (!finite(target)) return kBufferInvalidInput;
    auto t = std::make_unique<TPSingularityRobustTrajectoryLine>(target, param, rot_type_);
    t->setID(id);
    t->setInterruptable(false);
    if (!kin_.computeIKPose(last_.q, target, ik_result_)) return kBufferIkError;
    // Planning the chain allocates: it is done here, between cycles, from where the line will start (the arm's
    // position when nothing is queued before it, else the end of the line queued before it). A line that cannot be
    // planned yet, or whose planning fails, is planned when it becomes the head, as before.
    if (const JointArray* start = singularityRobustStart()) {
      (void)interp().preProcessTrajectory(*start, limits_, *t, nullptr);
    }
    // The line ends where its end frame's solution is; that seeds the next line's inverse kinematics. Planned, its
    // chain is judged first, and it ends where the walk of the chain ends.
    std::unique_ptr<Trajectory> line = std::move(t);
    if (judge_.stageChain(line, ik_result_)) return queueCleared(judge_.walkStaged(judge_.beginBudget()));
    return push(std::move(line), false, ik_result_);
  });
}

const Verdict& InterpolationManager::setTPOnlineTrajectoryJoint(std::uint32_t id, const JointArray& target, double vel_scale, double acc_scale) {
  return answered(id, [&]() -> int {
    if (int r = bufferPreCheck(Trajectory::GroupType::Online)) return r;
    if (target.size() != dof_ || !finiteJoints(target) || !finite(vel_scale) ||
        !finite(acc_scale))
      return kBufferInvalidInput;
    vel_scale = std::clamp(vel_scale, 0.0, 1.0);
    // An acceleration asked above 0, however small, is planned at the least scale a joint move is, never below: the
    // online plan of a vanishing one breaks down (it asked speeds far beyond the limits at once). 0 allows no plan.
    acc_scale = acc_scale > 0.0 ? std::clamp(acc_scale, kMinJointAccScale, 1.0) : 0.0;
    const int cycles = std::max(1, limits_.smooth_cycles);
    for (std::size_t j = 0; j < dof_; ++j) {
      online_limits_.q[j] = limits_.maxVel()[j] * vel_scale;
      online_limits_.qdot[j] = limits_.maxAcc()[j] * acc_scale;
      online_limits_.qdotdot[j] = limits_.maxAcc()[j] / (cycles * dt_);
    }
    online_target_ = JntArrayAcc(dof_);
    online_target_.q = target;
    if (buffer_.isEmpty()) {
      online_start_.q = last_.q;
      std::unique_ptr<Trajectory> t = interp().createOnlineJointMove(online_start_, online_target_, online_limits_);
      if (!t) return kBufferCompute;  // limits that allow no plan (a speed or acceleration of 0)
      t->setID(id);
      t->setInterruptable(false);
      if (!buffer_.push(t)) return kBufferPushError;
    } else {
      Trajectory* head = buffer_.item(0);
      if (head->getGroupType() != Trajectory::GroupType::Online) return kBufferMismatchGroup;
      // A refused re-plan leaves the running move on its previous target.
      if (const int r = interp().retargetOnlineJointMove(*head, online_limits_, online_target_); r != 0)
        return r == Interpolator::kOnlineNoPlan ? kBufferCompute : kBufferInternal;
      head->setID(id);
    }
    last_.setJnt(online_target_, true);
    return kBufferOk;
  });
}

const Verdict& InterpolationManager::setTPOnlineTrajectoryJointInCart(std::uint32_t id, const Frame& target, double vel_scale,
                                                                      double acc_scale) {
  return answered(id, [&]() -> int {
    if (int r = bufferPreCheck(Trajectory::GroupType::Online)) return r;
    if (!finite(target)) return kBufferInvalidInput;
    JointArray q;
    if (!kin_.computeIKPose(current_.q, target, q)) return kBufferOnlineCartUnreachable;
    return setTPOnlineTrajectoryJoint(id, q, vel_scale, acc_scale).code;
  });
}

}  // namespace orvik
