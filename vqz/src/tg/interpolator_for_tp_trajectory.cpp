/*
 * Turns queued moves into one joint target per control cycle. A cycle advances the head, or the
 * head and its successor while they blend, solves Cartesian frames into joints from the previous
 * joints, and passes the result through a limiter that bounds the step of each joint. entry has to
 * seed that limiter before the cycles start. The members a_ to d_ are scratch arrays shared by the
 * checks and updates, so their contents do not outlive a call. Failures come back as codes, and
 * the limiter is then left untouched.
 */
#include <cmath>
#include <cstdio>

#include "model/robot_model.hpp"
#include "tg/interpolator.hpp"
#include "vqz/traj/path_cartesian.hpp"
#include "vqz/traj/tp_dir_trajectory.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"

namespace orvik {
namespace {

// Arrays of different length never match. The negated comparison makes a NaN joint fail as well,
// where a plain greater-than test would let it through.
bool withinTolerance(const JointArray& a, const JointArray& b, double tol) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::abs(a[i] - b[i]) <= tol)) return false;
  return true;
}

bool isCommon(const Trajectory* t) noexcept { return t && t->getGroupType() == Trajectory::GroupType::Common; }
bool isCommonDest(const Trajectory* t) noexcept { return isCommon(t) && t->getObjectType() == kObjectDestination; }

}  // namespace

// ---- base ----

Interpolator::Interpolator(double dt, std::shared_ptr<RobotModelInterface> model, const LimitParam& limits)
    : dt_(dt), model_(std::move(model)), limits_(limits), kin_(model_), dof_(kin_.dof()) {
  vel_filter_.resetSize(kVelScaleWindow);
  vel_filter_.resetData(1.0);
}

Interpolator::~Interpolator() = default;

// The base has no online joint move to offer and says so with a null pointer; an interpolator that
// supports one overrides this.
std::unique_ptr<Trajectory> Interpolator::createOnlineJointMove(const JntArrayAcc&, const JntArrayAcc&, const JntArrayAcc&) {
  return nullptr;
}

int Interpolator::retargetOnlineJointMove(Trajectory&, const JntArrayAcc&, const JntArrayAcc&) noexcept {
  return kOnlineNotToward;
}

// Refuses a joint only when it is near or past a limit and still heading outwards. A joint beyond
// its upper limit may therefore move back down, which lets the arm return into range. Speeds
// within kVelDeadBand count as no direction at all, so a resting joint passes wherever it stands.
bool Interpolator::checkJntPosInLimit(const JointArray& q, const JointArray& direction) const noexcept {
  const JointArray& up = limits_.upperPos();
  const JointArray& low = limits_.lowerPos();
  for (std::size_t j = 0; j < q.size() && j < direction.size() && j < up.size() && j < low.size(); ++j) {
    if (direction[j] > kVelDeadBand && q[j] > up[j] - kPosMargin) return false;
    if (direction[j] < -kVelDeadBand && q[j] < low[j] + kPosMargin) return false;
  }
  return true;
}

// The factor widens or narrows the limits: with a maximum of 2.0 and a factor of 1.5, a joint may
// reach 3.0 plus the dead band. A NaN speed fails the negated comparison.
bool Interpolator::checkJntVelInLimit(const JointArray& qd, double factor) const noexcept {
  const JointArray& vmax = limits_.maxVel();
  for (std::size_t j = 0; j < qd.size() && j < vmax.size(); ++j)
    if (!(std::abs(qd[j]) <= vmax[j] * factor + kVelDeadBand)) return false;
  return true;
}

// ---- common moves ----

InterpolatorForTPTrajectory::InterpolatorForTPTrajectory(double dt, std::shared_ptr<RobotModelInterface> model,
                                                         const LimitParam& limits)
    : Interpolator(dt, std::move(model), limits),
      a_(dof_),
      b_(dof_),
      c_(dof_),
      d_(dof_),
      saturate_(limits.maxVel(), dof_) {
  // The limiter multiplies its limits by this scale, which turns a speed into the largest step per
  // cycle. A maximum of 2.0 at a dt of 0.004 allows 0.008 per cycle.
  saturate_.setLimitScale(dt);
}

// Tells whether a move still starts where the joints q are. Cartesian starts are first solved into
// joints, so that kPosMargin is applied joint by joint in every case. Trajectories of other groups
// or object types pass unchecked with 0. The solution is left in a_, overwriting what was there.
int InterpolatorForTPTrajectory::checkTrajectory(const JointArray& q, Trajectory& trajectory) noexcept {
  if (!isCommon(&trajectory)) return 0;
  const bool joint = trajectory.getSpaceType() == kSpaceJoint;
  if (trajectory.getObjectType() == kObjectDestination) {
    if (joint) {
      const auto& t = static_cast<TPTrajectoryJoint&>(trajectory);
      return withinTolerance(t.getJntStartPose(), q, kPosMargin) ? 0 : kInterpStartMismatch;
    }
    const auto& t = static_cast<TPTrajectoryCartesian&>(trajectory);
    if (!kin_.computeIKPose(q, t.getPathCartesian().getFrameStart(), a_)) return kInterpIkError;
    return withinTolerance(a_, q, kPosMargin) ? 0 : kInterpStartMismatch;
  }
  if (trajectory.getObjectType() == kObjectDirection) {
    if (joint) {
      const auto& t = static_cast<TPDirTrajectoryJoint&>(trajectory);
      return withinTolerance(t.getJntStartPose(), q, kPosMargin) ? 0 : kInterpStartMismatch;
    }
    const auto& t = static_cast<TPDirTrajectoryCartesian&>(trajectory);
    if (!kin_.computeIKPose(q, t.getStartFrame(), a_)) return kInterpIkError;
    return withinTolerance(a_, q, kPosMargin) ? 0 : kInterpStartMismatch;
  }
  return 0;
}

// Moves the start of a path to the joints q and keeps its goal. Direction moves take q, or its
// frame, as their only anchor. Among Cartesian destination moves only a line is rebuilt; other
// path types stay as they are, and so does a path whose forward kinematics fails.
void InterpolatorForTPTrajectory::accomplishTrajectory(const JointArray& q, Trajectory& trajectory) noexcept {
  if (!isCommon(&trajectory)) return;
  const bool joint = trajectory.getSpaceType() == kSpaceJoint;
  Frame f;
  if (trajectory.getObjectType() == kObjectDirection) {
    if (joint) {
      static_cast<TPDirTrajectoryJoint&>(trajectory).setPath(q);
    } else if (kin_.computeFKPose(q, f)) {
      static_cast<TPDirTrajectoryCartesian&>(trajectory).setPath(f);
    }
    return;
  }
  if (trajectory.getObjectType() != kObjectDestination) return;
  if (joint) {
    auto& t = static_cast<TPTrajectoryJoint&>(trajectory);
    t.setPath(q, t.getJntEndPose());
    return;
  }
  auto& t = static_cast<TPTrajectoryCartesian&>(trajectory);
  if (t.getPathCartesian().getType() == kPathLine && kin_.computeFKPose(q, f)) {
    // Taken out by value before the call, since setPath replaces the path it is read from.
    const Frame end = t.getPathCartesian().getFrameEnd();
    static_cast<TPTrajectoryCartesianLine&>(t).setPath(f, end);
  }
}

// The start joints are not used here: the plan is made from the path the trajectory already holds,
// so that path has to be set beforehand.
int InterpolatorForTPTrajectory::preProcessTrajectory(const JointArray&, const LimitParam& limits, Trajectory& trajectory,
                                                      Trajectory* partner) {
  // A move that cannot be timed (limits not loaded, parameters not finite) must not run.
  return pre_processor_.processTPTrajectory(dt_, limits, &kin_, trajectory, partner) ? 0 : -1;
}

// Zero velocity in the plan is not enough. The limiter may still be catching up with the last
// target, so the arm counts as stopped only once that remainder is gone too.
bool InterpolatorForTPTrajectory::isTrajectoryStopped(const Trajectory& head, const Trajectory* second) const noexcept {
  return head.inZeroVelState() && (!second || second->inZeroVelState()) && !saturate_.getSaturated();
}

// Prepares for a run of cycles from the joints q. Without the reseeding, the limiter would measure
// its first step from an output left by an earlier motion, and the speed average would start from
// old factors.
void InterpolatorForTPTrajectory::entry(const JointArray& q, double factor) noexcept {
  vel_filter_.resetData(factor);
  saturate_.setData(q);
}

int InterpolatorForTPTrajectory::updateTrajectory(const State& previous, double factor, Trajectory& head, Trajectory* second,
                                                  State& out) noexcept {
  // The flags and time in the output describe the plan, while the joints below are what the
  // limiter lets through, so the two can differ for some cycles.
  const int r = updateTPTrajectory(previous, factor, head, second, out);
  if (r == 0) out.q = saturate_.cyclicUpdate(out.q);
  return r;
}

// Picks the update for the kind of head and its successor, then checks the resulting joint speed.
// Direction moves return early and skip both blending and the speed check at the end.
int InterpolatorForTPTrajectory::updateTPTrajectory(const State& previous, double factor, Trajectory& head, Trajectory* second,
                                                    State& out) noexcept {
  if (!isCommon(&head)) return kInterpUnknownKind;
  if (head.getObjectType() == kObjectDirection) {
    out.group = 1;
    out.blending = false;
    return updateCurrentTPDirTrajectory(previous, factor, head, out);
  }
  if (head.getObjectType() != kObjectDestination) return kInterpUnknownKind;
  auto& h = static_cast<TPDestTrajectory&>(head);
  // A successor without a complete path is treated as absent, so the head then runs to its own end
  // instead of blending into an unplanned move.
  TPDestTrajectory* s = isCommonDest(second) && second->isPathComplete() ? static_cast<TPDestTrajectory*>(second) : nullptr;
  out.group = 1;
  int r;
  // Blending begins strictly after the start time. With a start of 1.000, a cycle at profile time
  // 1.000 still runs the head alone and one at 1.004 blends. Judge::blendAhead uses the same
  // comparison, so the two must change together.
  if (s && h.getBlendData().flag && h.getState().profile_time > h.getBlendData().start_time) {
    out.blending = true;
    // Frames can be combined only when both moves are Cartesian. A mixed pair is combined through
    // joint increments instead.
    r = (h.getSpaceType() == kSpaceCartesian && s->getSpaceType() == kSpaceCartesian)
            ? updateBlendCartesian(previous, factor, h, *s, out)
            : updateBlendJoint(previous, factor, h, *s, out);
  } else {
    r = updateCurrentTPTrajectory(previous, factor, h, out);
  }
  if (r != 0) {
    std::printf("result %d\n", r);
    return r;
  }
  // The speed is taken from the change in joints over one cycle, before the limiter has cut it. A
  // step of 0.01 at a dt of 0.004 gives 2.5.
  for (std::size_t i = 0; i < dof_; ++i) c_[i] = (out.q[i] - previous.q[i]) / dt_;
  // Excess speed alone is no error, since the limiter bounds the step afterwards. It becomes one
  // only when the previous joints also lie at a singularity, where small frame steps can demand
  // very large joint steps.
  if (!checkJntVelInLimit(c_, kSingularVelFactor) && kin_.computeSingularityType(previous.q) != 0) return kInterpSingularityError;
  return 0;
}

// Advances a head that is not blending. The trajectory has already moved on by the time a
// Cartesian frame is solved, so a kInterpIkError does not take back the step.
int InterpolatorForTPTrajectory::updateCurrentTPTrajectory(const State& previous, double factor, TPDestTrajectory& head,
                                                           State& out) noexcept {
  out.blending = false;
  out.id = static_cast<int>(head.getID());
  if (head.getSpaceType() == kSpaceJoint) {
    const auto& st = static_cast<TPTrajectoryJoint&>(head).updateState(dt_, factor);
    out.q = st.q;
    out.completed = st.in_target;
    out.stopped = st.zero_vel;
    out.time = st.elapsed_time;
    out.space = 1;
    return 0;
  }
  const auto& st = static_cast<TPTrajectoryCartesian&>(head).updateState(dt_, factor);
  out.space = 0;
  out.completed = st.in_target;
  out.stopped = st.zero_vel;
  out.time = st.elapsed_time;
  if (!kin_.computeIKPose(previous.q, st.frame, out.q)) return kInterpIkError;
  return 0;
}

// Advances one move by a cycle and reports its joint step. On return, before holds the increment
// and not the earlier position, while after holds the new position: a joint going from 0.50 to
// 0.52 leaves 0.02 and 0.52. A false result can come after the move has already advanced.
bool InterpolatorForTPTrajectory::stepIncrement(const State& previous, double factor, TPDestTrajectory& t, JointArray& before,
                                                JointArray& after) noexcept {
  if (t.getSpaceType() == kSpaceJoint) {
    auto& j = static_cast<TPTrajectoryJoint&>(t);
    // Has to be copied before updateState, which changes this same state.
    before = j.currentState().q;
    after = j.updateState(dt_, factor).q;
  } else {
    auto& c = static_cast<TPTrajectoryCartesian&>(t);
    // Both frames are solved from the same previous joints, so the difference reflects the move
    // and not a change of reference.
    if (!kin_.computeIKPose(previous.q, c.currentState().frame, before)) return false;
    if (!kin_.computeIKPose(previous.q, c.updateState(dt_, factor).frame, after)) return false;
  }
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = after[i] - before[i];
  return true;
}

// Blends by adding the joint steps of both moves to the previous joints. With a joint at 1.00, a
// head step of 0.02 and a successor step of 0.01, the target is 1.03. Completion, stop and time
// are those of the successor, because the motion goes on with it.
int InterpolatorForTPTrajectory::updateBlendJoint(const State& previous, double factor, TPDestTrajectory& h, TPDestTrajectory& s,
                                                  State& out) noexcept {
  if (!stepIncrement(previous, factor, h, c_, a_)) return kInterpIkError;
  if (!stepIncrement(previous, factor, s, d_, b_)) return kInterpIkError;
  const TPTrajectory::State& ss = s.getState();
  out.completed = ss.in_target;
  out.stopped = ss.zero_vel;
  out.time = ss.elapsed_time;
  out.space = s.getSpaceType() == kSpaceJoint ? 1 : 0;
  out.id = static_cast<int>(h.getID());
  // Once the head has arrived, the successor's own position is used, which ends the summing of
  // increments and puts the arm on the successor's path.
  if (h.inTargetState(&s)) {
    out.q = b_;
  } else {
    out.q.resize(dof_);
    for (std::size_t i = 0; i < dof_; ++i) out.q[i] = previous.q[i] + c_[i] + d_[i];
  }
  return 0;
}

// Blends two Cartesian moves as frames and solves only the combined frame, so the inverse
// kinematics runs once per cycle. The successor contributes its displacement from its own start,
// which lets the head's remaining motion and the successor's first motion overlap.
int InterpolatorForTPTrajectory::updateBlendCartesian(const State& previous, double factor, TPDestTrajectory& h,
                                                      TPDestTrajectory& s, State& out) noexcept {
  auto& hc = static_cast<TPTrajectoryCartesian&>(h);
  auto& sc = static_cast<TPTrajectoryCartesian&>(s);
  const Frame& hf = hc.updateState(dt_, factor).frame;
  const Frame& sf = sc.updateState(dt_, factor).frame;
  Frame target;
  if (h.inTargetState(&s)) {
    target = sf;
  } else {
    Frame s0;
    // The successor's frame at s of zero is the reference its displacement is counted from.
    sc.computeFrameByS(0.0, s0);
    target = TgKinematics::addDisplacement(hf, s0, sf);
  }
  out.space = 0;
  const TPTrajectory::State& ss = s.getState();
  out.completed = ss.in_target;
  out.stopped = ss.zero_vel;
  out.time = ss.elapsed_time;
  out.id = static_cast<int>(s.getID());
  if (!kin_.computeIKPose(previous.q, target, out.q)) return kInterpIkError;
  return 0;
}

int InterpolatorForTPTrajectory::updateCurrentTPDirTrajectory(const State& previous, double factor, Trajectory& head,
                                                              State& out) noexcept {
  out.id = static_cast<int>(head.getID());
  if (head.getSpaceType() == kSpaceJoint) return updateDirJoint(previous, factor, static_cast<TPDirTrajectoryJoint&>(head), out);
  return updateDirCartesian(previous, factor, static_cast<TPDirTrajectoryCartesian&>(head), out);
}

// Steps a joint direction move and makes sure it can still brake inside the position limits. The
// step is tried first; if its stopping point would break a limit, the step is undone and repeated
// as the first step of braking.
int InterpolatorForTPTrajectory::updateDirJoint(const State& previous, double factor, TPDirTrajectoryJoint& t, State& out) noexcept {
  const double s_prev = t.currentS();
  const double vel_prev = t.currentVel();
  // Copied by value, because the trial step overwrites the state and this copy is needed to undo
  // it.
  const TPDirTrajectoryJoint::JointState saved = t.currentState();
  t.updateState(dt_, factor);
  if (t.getParam().constrained) {
    const auto& st = t.currentState();
    const double d = t.getVelocityProfile().computeStopDistance(st.profile_time);
    // Tests the pose where the arm would come to rest, not the pose of this cycle. At s of 0.50
    // with a stopping distance of 0.08, the pose checked is the one at 0.58.
    t.computeJntPoseByS(st.s + d, a_);
    // Only the sign of this difference matters much here: it tells the limit check which way each
    // joint is heading.
    for (std::size_t i = 0; i < dof_; ++i) c_[i] = (a_[i] - previous.q[i]) / dt_;
    if (!checkJntPosInLimit(a_, c_)) {
      // State, s and speed are put back together; restoring only some of them would make the
      // repeated step start from mixed values.
      t.currentState() = saved;
      t.currentS() = s_prev;
      t.currentVel() = vel_prev;
      t.getVelocityProfile().setStopTimePoint(saved.profile_time);
      t.updateState(dt_, factor);
      // The stop is now decided, so later cycles skip the look-ahead and do not move the stop time
      // again.
      t.getParam().constrained = false;
    }
  }
  const auto& st = t.currentState();
  out.q = st.q;
  out.completed = st.in_target;
  out.stopped = st.zero_vel;
  out.time = st.elapsed_time;
  out.space = 1;
  return 0;
}

// Steps a Cartesian direction move with the same try, undo and brake scheme as updateDirJoint.
// Here the stopping point must also be solvable, and the joints at it must not move too fast from
// one cycle to the next, which catches a straight line running towards a singularity.
int InterpolatorForTPTrajectory::updateDirCartesian(const State& previous, double factor, TPDirTrajectoryCartesian& t,
                                                    State& out) noexcept {
  const double s_prev = t.currentS();
  const double vel_prev = t.currentVel();
  const TPDirTrajectoryCartesian::CartesianState saved = t.currentState();
  const double d_prev = t.getVelocityProfile().computeStopDistance(saved.profile_time);
  const TPDirTrajectoryCartesian::CartesianState first = t.updateState(dt_, factor);
  if (!kin_.computeIKPose(previous.q, first.frame, out.q)) return kInterpIkError;
  if (t.getParam().constrained) {
    Frame f;
    // The stopping point as seen from the last cycle. With s of 0.500 and a distance of 0.080 it
    // lies at 0.580; if this cycle gives 0.504 and 0.081, the new one lies at 0.585, and the joint
    // change between them is divided by dt_.
    t.computeFrameByS(s_prev + d_prev, f);
    // Without a solution for the old stopping point, the previous joints stand in, so the speed
    // below still has a base.
    if (!kin_.computeIKPose(previous.q, f, a_)) a_ = previous.q;
    t.computeFrameByS(first.s + t.getVelocityProfile().computeStopDistance(first.profile_time), f);
    const bool ok_b = kin_.computeIKPose(previous.q, f, b_);
    if (ok_b)
      for (std::size_t i = 0; i < dof_; ++i) c_[i] = (b_[i] - a_[i]) / dt_;
    // The first test guards the other two, since b_ and c_ mean nothing when the new stopping
    // point has no solution.
    if (!ok_b || !checkJntPosInLimit(b_, c_) || !checkJntVelInLimit(c_, kSingularVelFactor)) {
      t.currentState() = saved;
      t.currentS() = s_prev;
      t.currentVel() = vel_prev;
      t.getVelocityProfile().setStopTimePoint(saved.profile_time);
      const auto& st = t.updateState(dt_, factor);
      t.getParam().constrained = false;
      // The joints solved for the trial step no longer apply, so the frame of the braking step is
      // solved in their place.
      if (!kin_.computeIKPose(previous.q, st.frame, out.q)) return kInterpIkError;
    }
  }
  out.space = 0;
  out.completed = first.in_target;
  out.stopped = first.zero_vel;
  out.time = first.elapsed_time;
  return 0;
}

// Adds up the time left in the queue, or answers -1 when it cannot be known, as with a direction
// move at the head, which has no end of its own. For a head of 3.0 at profile time 1.0, followed
// by a move of 2.0 that blends in from 2.5, the result is 2.0 + 2.0 - 0.5 = 3.5.
double InterpolatorForTPTrajectory::computeTotalMoveTime(const TrajectoryBuffer& buffer) const noexcept {
  if (buffer.isEmpty()) return 0.0;
  const Trajectory* head = buffer.item(0);
  double total = 0.0;
  if (isCommon(head) && head->getObjectType() == kObjectDirection) return -1.0;
  if (isCommonDest(head)) {
    const auto* h = static_cast<const TPDestTrajectory*>(head);
    total = h->getTotalTime() - h->getState().profile_time;
  }
  for (std::size_t i = 1; i < buffer.size(); ++i) {
    const Trajectory* prev = buffer.item(i - 1);
    const Trajectory* cur = buffer.item(i);
    if (!isCommonDest(cur) || !isCommonDest(prev) || !cur->isPathComplete()) return -1.0;
    const auto* p = static_cast<const TPDestTrajectory*>(prev);
    total += static_cast<const TPDestTrajectory*>(cur)->getTotalTime();
    // While two moves blend they run at the same time, so the tail of the earlier one after the
    // blend start is counted once only.
    if (p->getParamBase().blend.enable && p->getBlendData().flag) total -= p->getTotalTime() - p->getBlendData().start_time;
  }
  return total;
}

}  // namespace orvik
