// The flat interface: converts plain records into the generator's objects and codes back.
// Nothing here may throw past the interface.
#include "vqz/vqz_tg.h"

#include <kdl/frames.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <new>

#include "model/robot_model_handle.hpp"
#include "model/vqz_math_utils.hpp"
#include "tg/trajectory_generator.hpp"
#include "traj/kdl_bridge.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"

// What a handle points to. Until vqz_tg_init has succeeded generator is null, and the functions
// below answer as they do for a null handle. state is the same object the generator was given,
// while limits is a copy kept here to turn requested speeds and accelerations into shares of the
// joint limits.
struct vqz_tg {
  // Joint count of the model. Joint arrays that callers pass in or have filled must hold at least
  // this many entries.
  std::uint64_t dof = 0;
  std::int32_t type = 0;
  std::shared_ptr<orvik::TrajectoryGenerator> generator;
  std::shared_ptr<orvik::VQZRobotState> state;
  orvik::LimitParam limits{};
};

namespace {

using orvik::Frame;
using orvik::JointArray;
using orvik::Trajectory;

// The one test of a handle: null both for a null handle and for one without a generator, so
// callers check a single pointer.
orvik::InterpolationManager* mgr(vqz_tg* h) noexcept { return h && h->generator ? &h->generator->manager() : nullptr; }

// Reads exactly n values, so v must hold at least that many.
JointArray joints(const double* v, std::size_t n) noexcept {
  JointArray a(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = v[i];
  return a;
}

Frame frame(const vqz_transform& t) noexcept {
  KDL::Frame f;
  vqz_transform_to_kdl_frame(t, f);
  return orvik::detail::fromKdl(f);
}

orvik::Vector3 vec(const vqz_translation& t) noexcept { return {t.x, t.y, t.z}; }

/// Every queueing code: the library's, the interface's and its name, the one table both translations and the names
/// are read from.
struct BufferCodeRow {
  int library;
  int32_t ret;
  const char* name;
};
// Both searches take the first row that matches, so a code should stand in one row only. A library
// code without a row reaches the caller as BUFFER_RET_INTERNAL_ERROR, and an interface code
// without one is named Unknown.
constexpr BufferCodeRow kBufferCodes[] = {
    {orvik::kBufferOk, BUFFER_RET_SUCCESS, "BUFFER_RET_SUCCESS"},
    {orvik::kBufferFull, BUFFER_RET_FULL, "BUFFER_RET_FULL"},
    {orvik::kBufferIgnore, BUFFER_RET_IGNORE, "BUFFER_RET_IGNORE"},
    {orvik::kBufferInternal, BUFFER_RET_INTERNAL_ERROR, "BUFFER_RET_INTERNAL_ERROR"},
    {orvik::kBufferCompute, BUFFER_RET_COMPUTE_ERROR, "BUFFER_RET_COMPUTE_ERROR"},
    {orvik::kBufferCircleAfterUndetermined, BUFFER_RET_CIRCLE_AFTER_UNDERMINIED_TRAJ,
     "BUFFER_RET_CIRCLE_AFTER_UNDERMINIED_TRAJ"},
    {orvik::kBufferCircleError, BUFFER_RET_CIRCLE_COMPUTE_ERROR, "BUFFER_RET_CIRCLE_COMPUTE_ERROR"},
    {orvik::kBufferUntilBlendConflict, BUFFER_RET_UNTIL_BLEND_CONFLICT, "BUFFER_RET_UNTIL_BLEND_CONFLICT"},
    {orvik::kBufferIkError, BUFFER_RET_TRAJ_IK_ERROR, "BUFFER_RET_TRAJ_IK_ERROR"},
    {orvik::kBufferMismatchGroup, BUFFER_RET_MISMATCH_GROUP, "BUFFER_RET_MISMATCH_GROUP"},
    {orvik::kBufferVelExceed, BUFFER_RET_VEL_EXCEED, "BUFFER_RET_VEL_EXCEED"},
    {orvik::kBufferPtError, BUFFER_RET_PT_ERROR, "BUFFER_RET_PT_ERROR"},
    {orvik::kBufferPushError, BUFFER_RET_PUSH_BUFFER_ERROR, "BUFFER_RET_PUSH_BUFFER_ERROR"},
    {orvik::kBufferInvalidInput, BUFFER_RET_INVALID_INPUT, "BUFFER_RET_INVALID_INPUT"},
    {orvik::kBufferPosExceed, BUFFER_RET_POS_EXCEED, "BUFFER_RET_POS_EXCEED"},
    {orvik::kBufferTooLong, BUFFER_RET_PATH_TOO_LONG, "BUFFER_RET_PATH_TOO_LONG"},
    {orvik::kBufferJudging, BUFFER_RET_JUDGING, "BUFFER_RET_JUDGING"},
    {orvik::kBufferJudgeBusy, BUFFER_RET_JUDGE_BUSY, "BUFFER_RET_JUDGE_BUSY"},
};

/// The interface's code of a library code; BUFFER_RET_INTERNAL_ERROR for any the table does not list (the error
/// state, a stop pending, an online target out of reach among them).
int32_t bufferRet(int code) noexcept {
  for (const BufferCodeRow& row : kBufferCodes) {
    if (row.library == code) return row.ret;
  }
  return BUFFER_RET_INTERNAL_ERROR;
}

/// The record of verdict `v`, `n` joints: what the walk found only when it walked a path (`where` only for a fault
/// that names a joint).
void fillVerdict(const orvik::Verdict& v, std::size_t n, vqz_tg_verdict& out) noexcept {
  const orvik::PathReach& r = v.reach;
  // Clears the record first, so that nothing from an earlier call remains in the walk's fields
  // when the function returns early below.
  out = vqz_tg_verdict{};
  out.id = v.id;
  out.at_take = v.at_take ? 1 : 0;
  out.code = bufferRet(v.code);
  if (!r.walked) return;
  out.walked = 1;
  out.fault = r.fault;
  if (orvik::faultNamesJoint(r.fault)) out.where = vqz_tg_segment_fault{static_cast<uint32_t>(r.joint), r.value, r.limit};
  out.ended = r.ended ? 1 : 0;
  out.via_found = r.via_found ? 1 : 0;
  // Clamped because a bare cast would wrap: a count of 2^32 + 5 would read as 5.
  out.solves = static_cast<uint32_t>(std::min<std::size_t>(r.solves, UINT32_MAX));
  // Stops at the joint count, at 16 entries and at the joints the walk filled, whichever comes
  // first. Only low is measured, so high, end and via must be as long as low.
  for (std::size_t i = 0; i < n && i < 16 && i < r.low.size(); ++i) {
    out.low[i] = r.low[i];
    out.high[i] = r.high[i];
    out.end[i] = r.end[i];
    // Copied whether or not a via point was found, so a reader has to look at via_found first.
    out.via[i] = r.via[i];
  }
}

/// `code`, answered before anything was judged: the verdict (when not null) has that code and nothing walked.
int32_t unjudged(vqz_tg_verdict* verdict, int32_t code) noexcept {
  if (verdict != nullptr) {
    *verdict = vqz_tg_verdict{};
    verdict->code = code;
  }
  return code;
}

// Queueing allocates; an allocation failure must not cross the interface. The verdict of the call goes to `verdict`
// when it is not null.
template <class F>
int32_t guarded(vqz_tg* h, vqz_tg_verdict* verdict, F&& f) noexcept {
  if (!mgr(h)) return unjudged(verdict, BUFFER_RET_INTERNAL_ERROR);
  try {
    // f returns a reference that is read after f has ended, so the verdict must outlive the call.
    // The lambdas below spell out their return type for this reason: a deduced one would drop the
    // reference and copy the verdict.
    const orvik::Verdict& v = f(*mgr(h));
    if (verdict != nullptr) fillVerdict(v, h->dof, *verdict);
    return bufferRet(v.code);
  } catch (...) {
    return unjudged(verdict, BUFFER_RET_INTERNAL_ERROR);
  }
}
template <class F>
int32_t guarded(vqz_tg* h, F&& f) noexcept {
  // For the calls that report a code and no verdict.
  return guarded(h, nullptr, std::forward<F>(f));
}

// A time above 0 takes precedence over the speed: vel 0.2 with time 3 gives speeds of 0 and a time
// of 3. A time of 0, a negative one or NaN falls to the speed branch. The acceleration is passed
// on in both cases.
orvik::TPTrajectoryCartesian::Param cartesianParam(const vqz_tg_move_param& p) noexcept {
  // At 1.0 the same number serves translation and rotation: vel 0.25 sets both trans_vel and
  // rot_vel to 0.25.
  constexpr double k = 1.0;  // rotation factor
  orvik::TPTrajectoryCartesian::Param c;
  c.trans_acc = p.acc;
  c.rot_acc = p.acc / k;
  if (p.time > 0.0) {
    c.time = p.time;
    c.trans_vel = 0.0;
    c.rot_vel = 0.0;
  } else {
    c.time = 0.0;
    c.trans_vel = p.vel;
    c.rot_vel = p.vel / k;
  }
  c.blend.enable = p.blend != 0;
  c.blend.radius = p.radius;
  c.until.enable = p.until != 0;
  return c;
}

// A limit that is not above 0 gives a share of 0, so nothing is divided by it and that joint
// cannot raise the maximum its callers take. A value of 0.5 against a limit of 2.0 gives 0.25.
double ratio(double value, double limit) noexcept { return limit > 0.0 ? value / limit : 0.0; }

orvik::LimitParam limitParam(const vqz_tg_limit& limit, std::size_t dof) noexcept {
  return orvik::LimitParam::of(limit, dof);
}

}  // namespace

extern "C" {

// Returns null when the handle cannot be allocated, since an exception must not leave a C
// function. The new handle has no generator until vqz_tg_init.
vqz_tg* vqz_tg_new(void) { return new (std::nothrow) vqz_tg(); }

// Takes the address of the caller's pointer in order to null it, so a second call through the same
// pointer does nothing. Other copies of the handle are not reset and must not be used afterwards.
void vqz_tg_delete(vqz_tg** handle) {
  if (!handle || !*handle) return;
  delete *handle;
  *handle = nullptr;
}

// The state and the generator are built in locals first, so a failure while building them leaves
// the handle as it was. A second successful call replaces both, and moves queued in the old
// generator are not carried over.
int32_t vqz_tg_init(vqz_tg* handle, vqz_robot_model* model, const vqz_tg_config* config) {
  if (!handle || !config || !orvik::model_of(model)) return -1;
  try {
    auto state = std::make_shared<orvik::VQZRobotState>(model->joint_count);
    auto gen = std::make_shared<orvik::TrajectoryGenerator>(model->model, state, nullptr, config->cycle_time, config->buffer_size);
    if (model->type == 2) gen->manager().setRotationalInterpolationType(1);
    handle->dof = model->joint_count;
    handle->type = model->type;
    handle->state = std::move(state);
    handle->generator = std::move(gen);
    // Gives the limits their size, so that the joint loops of the queueing calls can index them
    // even before vqz_tg_set_limit.
    handle->limits.resize(handle->dof);
    return 0;
  } catch (...) {
    return -1;
  }
}

void vqz_tg_cleanup(vqz_tg* handle) {
  if (auto* m = mgr(handle)) m->forceReset();
}

int32_t vqz_tg_set_limit(vqz_tg* handle, const vqz_tg_limit* limit) {
  auto* m = mgr(handle);
  if (!m || !limit) return -1;
  // The limits are kept twice: this copy turns requests into shares, and the manager gets its own
  // below. Both must describe the same limits, or a share computed here refers to a different
  // limit there.
  handle->limits = limitParam(*limit, handle->dof);
  return m->setLimitParam(handle->limits);
}

int32_t vqz_tg_set_group(vqz_tg* handle, int32_t group) {
  auto* m = mgr(handle);
  if (!m) return -1;
  // A group that is not listed selects Common, just as COMMON does. The return value tells whether
  // the manager agreed to switch, not whether the number was known.
  Trajectory::GroupType g = Trajectory::GroupType::Common;
  if (group == PIECEWISE) g = Trajectory::GroupType::Piecewise;
  else if (group == TOWARD) g = Trajectory::GroupType::Online;
  else if (group == SINGROBUST) g = Trajectory::GroupType::SingularityRobust;
  return m->switchGroup(g) ? 0 : -1;
}

int32_t vqz_tg_get_group(vqz_tg* handle) {
  auto* m = mgr(handle);
  // COMMON also answers for a handle without a generator, so this result does not show that the
  // handle is ready.
  if (!m) return COMMON;
  switch (m->getGroup()) {
    case Trajectory::GroupType::Piecewise: return PIECEWISE;
    case Trajectory::GroupType::Online: return TOWARD;
    case Trajectory::GroupType::SingularityRobust: return SINGROBUST;
    default: return COMMON;
  }
}

// Uses the positions alone; velocities and accelerations in the records are ignored. The caller
// gets no answer, as the result of setJntPose is dropped.
void vqz_tg_set_joint_pos(vqz_tg* handle, const vqz_joint_point* joints_in) {
  auto* m = mgr(handle);
  if (!m || !joints_in) return;
  JointArray q(handle->dof);
  for (std::size_t i = 0; i < handle->dof; ++i) q[i] = joints_in[i].pos;
  (void)m->setJntPose(q);
}

int32_t vqz_tg_update_joint_state(vqz_tg* handle, const vqz_joint_point* joints_in) {
  if (!mgr(handle) || !joints_in) return -1;
  // Fills in place the state object that the generator was given at init, so nothing has to be
  // handed over afterwards.
  auto& s = *handle->state;
  for (std::size_t i = 0; i < handle->dof; ++i) {
    s.pose()[i] = joints_in[i].pos;
    s.vel()[i] = joints_in[i].vel;
    s.acc()[i] = joints_in[i].acc;
  }
  return 0;
}

// Packs two values into one: the low word is 1 for idle, 0 for running and 2 for error, and on
// error the high word is the code. Code -2 gives 0xFFFFFFFE00000002; shift right by 32 and cast to
// int32_t to get it back.
uint64_t vqz_tg_update(vqz_tg* handle) {
  if (!mgr(handle)) return (static_cast<uint64_t>(static_cast<uint32_t>(UPDATE_INTERNAL_ERROR)) << 32) | 2u;
  const auto r = handle->generator->update();
  if (r == orvik::TrajectoryGenerator::kIdle) return 1;
  if (r == orvik::TrajectoryGenerator::kRunning) return 0;
  int code = handle->generator->manager().getErrorCode();
  // Passes 0 and -1 to -3 through and turns the rest into UPDATE_INTERNAL_ERROR. As 0 can pass,
  // the low word and not the code tells that there is an error.
  if (code != 0 && code != -1 && code != -2 && code != -3) code = UPDATE_INTERNAL_ERROR;
  return (static_cast<uint64_t>(static_cast<uint32_t>(code)) << 32) | 2u;
}

int32_t vqz_tg_get_updated_date(vqz_tg* handle, vqz_joint_point* joints_out, vqz_tg_runtime_data* data) {
  auto* m = mgr(handle);
  if (!m || !joints_out) return -1;
  const auto& s = m->getCurrentInterpState();
  for (std::size_t i = 0; i < handle->dof; ++i) {
    joints_out[i].pos = s.q[i];
    joints_out[i].vel = s.qd[i];
    joints_out[i].acc = s.qdd[i];
  }
  // The runtime record is optional; a caller that needs just the joints passes null.
  if (data) {
    data->id = s.id;
    data->stopped = s.stopped ? 1 : 0;
    data->time = s.time;
    // Group numbers that are not listed, 1 among them, are reported as COMMON.
    switch (s.group) {
      case 0: data->group = PIECEWISE; break;
      case 2: data->group = TOWARD; break;
      case 3: data->group = SINGROBUST; break;
      default: data->group = COMMON; break;
    }
    // The sense is turned round: space 0 is reported as 1, and every other space as 0.
    data->space = s.space == 0 ? 1 : 0;
    data->blending = s.blending ? 1 : 0;
  }
  return 0;
}

int32_t vqz_tg_buffer_move_joint(vqz_tg* handle, uint32_t id, const double* target, const vqz_tg_move_param* param,
                                 vqz_tg_verdict* verdict) {
  // Null pointers are turned away before guarded, because the lambda dereferences them. The
  // verdict, if there is one, still gets the code.
  if (!target || !param) return unjudged(verdict, BUFFER_RET_INTERNAL_ERROR);
  return guarded(handle, verdict, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    const auto& l = handle->limits;
    orvik::TPTrajectoryJoint::Param p;
    // Start at 0 so that the largest share over the joints decides. When a time is given to types
    // 0 and 1, no joint is scaled, both stay 0 and p.time carries the request.
    p.vel_scale = 0.0;
    p.acc_scale = 0.0;
    if (param->time > 0.0) p.time = param->time;
    p.blend.enable = param->blend != 0;
    p.blend.radius = param->radius;
    p.until.enable = param->until != 0;
    const std::size_t n = handle->dof;
    auto scaleJoint = [&](std::size_t j) {
      // One speed is asked for all joints, and the joint with the smallest limit above 0 gives the
      // largest share: 1.0 against limits of 2.0 and 4.0 gives 0.5 and 0.25, so 0.5 is kept.
      p.vel_scale = std::max(p.vel_scale, ratio(param->vel, l.maxVel()[j]));
      p.acc_scale = std::max(p.acc_scale, orvik::requestedShare(param->acc, l.maxAcc()[j]));
    };
    if (handle->type == 0 || handle->type == 1) {
      for (std::size_t j = 0; j < n; ++j)
        if (param->time <= 0.0) scaleJoint(j);
    } else if (handle->type == 2 && n > 0) {
      // The rail's joint 0 is linear: the angular request is taken per half turn.
      p.vel_scale = std::max(0.0, ratio(param->vel / std::numbers::pi, l.maxVel()[0]));
      // Here pi is moved to the limit's side, which is the same proportion as dividing the request
      // by it: 3.14 against a limit of 2.0 compares 3.14 with about 6.28, a half.
      p.acc_scale = orvik::requestedShare(param->acc, std::numbers::pi * l.maxAcc()[0]);
      // Starts at 1 because joint 0 was scaled above by its own rule. scaleJoint takes the
      // maximum, so the rail's share stays in the comparison.
      for (std::size_t j = 1; j < n; ++j)
        if (param->time <= 0.0) scaleJoint(j);
    }
    return m.bufferTPTrajectoryJoint(id, joints(target, n), p);
  });
}

int32_t vqz_tg_buffer_move_line(vqz_tg* handle, uint32_t id, const vqz_transform* target, const vqz_tg_move_param* param,
                                vqz_tg_verdict* verdict) {
  if (!target || !param) return unjudged(verdict, BUFFER_RET_INTERNAL_ERROR);
  return guarded(handle, verdict, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    return m.bufferTPTrajectoryCartesianLine(id, frame(*target), cartesianParam(*param));
  });
}

// The via point carries a position and no orientation; the one orientation given is that of the
// target.
int32_t vqz_tg_buffer_move_circle(vqz_tg* handle, uint32_t id, const vqz_translation* via, const vqz_transform* target,
                                  const vqz_tg_move_param* param, vqz_tg_verdict* verdict) {
  if (!via || !target || !param) return unjudged(verdict, BUFFER_RET_INTERNAL_ERROR);
  return guarded(handle, verdict, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    return m.bufferTPTrajectoryCartesianCircle(id, frame(*target), vec(*via), cartesianParam(*param));
  });
}

int32_t vqz_tg_buffer_move_circle_by_angle(vqz_tg* handle, uint32_t id, const vqz_translation* p1, const vqz_translation* p2,
                                           const vqz_euler_zyx* end, const vqz_tg_move_param* param, double angle,
                                           vqz_tg_verdict* verdict) {
  if (!p1 || !p2 || !end || !param) return unjudged(verdict, BUFFER_RET_INTERNAL_ERROR);
  return guarded(handle, verdict, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    // end is an orientation without a position: the path comes from the two points and the angle,
    // so there is no target frame to pass.
    KDL::Rotation r;
    vqz_euler_zyx_to_kdl_rotation(*end, r);
    return m.bufferTPTrajectoryCartesianCircle(id, vec(*p1), vec(*p2), angle, orvik::detail::fromKdl(r), cartesianParam(*param));
  });
}

int32_t vqz_tg_buffer_speed_joint(vqz_tg* handle, uint32_t id, const double* speeds, const vqz_tg_speed_param* param) {
  if (!speeds || !param) return BUFFER_RET_INTERNAL_ERROR;
  return guarded(handle, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    orvik::TPDirTrajectoryJoint::Param p;
    p.constrained = param->constrained != 0;
    p.velocities = joints(speeds, handle->dof);
    // A time is how long the speed is held (not a bound on its ramp, which would also drop the acceleration asked).
    if (param->time > 0.0) p.hold = param->time;
    // The speeds go in as they are, joint by joint, but the acceleration is one number for all
    // joints and becomes a share of their limits, the largest of which is kept.
    p.acc_scale = 0.0;
    for (std::size_t j = 0; j < handle->dof; ++j) {
      p.acc_scale = std::max(p.acc_scale, orvik::requestedShare(param->acc, handle->limits.maxAcc()[j]));
    }
    return m.bufferTPDirTrajectoryJoint(id, p);
  });
}

int32_t vqz_tg_buffer_speed_line(vqz_tg* handle, uint32_t id, const vqz_twist* twist, const vqz_tg_speed_param* param) {
  if (!twist || !param) return BUFFER_RET_INTERNAL_ERROR;
  return guarded(handle, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    orvik::TPDirTrajectoryCartesian::Param p;
    p.constrained = param->constrained != 0;
    p.twist.vel = vec(twist->trans);
    p.twist.rot = vec(twist->rot);
    p.trans_acc = param->acc;
    // One acceleration serves translation and rotation, as with the factor of 1 in cartesianParam.
    p.rot_acc = param->acc / 1.0;
    // Without a time above 0, hold keeps the default of its type.
    if (param->time > 0.0) p.hold = param->time;
    return m.bufferTPDirTrajectoryCartesian(id, p);
  });
}

namespace {
// Takes over just the quantities that the kind of point uses. Whatever the caller left in the
// other fields has no effect: a PT point with vel set to 3 is queued without that velocity.
orvik::JntArrayAcc endState(const vqz_joint_point* end, std::size_t n, bool vel, bool acc) noexcept {
  orvik::JntArrayAcc s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.q[i] = end[i].pos;
    if (vel) s.qdot[i] = end[i].vel;
    if (acc) s.qdotdot[i] = end[i].acc;
  }
  return s;
}
}  // namespace

int32_t vqz_tg_buffer_move_joint_pt(vqz_tg* handle, uint32_t id, const vqz_joint_point* end, double duration) {
  if (!end) return BUFFER_RET_INTERNAL_ERROR;
  return guarded(handle, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    // A PT point is defined by its positions, so the manager gets the position array alone and not
    // a full joint state.
    return m.bufferTPPiecewiseTrajectoryPT(id, duration, endState(end, handle->dof, false, false).q);
  });
}

int32_t vqz_tg_buffer_move_joint_pvt(vqz_tg* handle, uint32_t id, const vqz_joint_point* end, double duration) {
  if (!end) return BUFFER_RET_INTERNAL_ERROR;
  return guarded(handle, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    return m.bufferTPPiecewiseTrajectoryPVT(id, duration, endState(end, handle->dof, true, false));
  });
}

int32_t vqz_tg_buffer_move_joint_pvat(vqz_tg* handle, uint32_t id, const vqz_joint_point* end, double duration) {
  if (!end) return BUFFER_RET_INTERNAL_ERROR;
  return guarded(handle, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    return m.bufferTPPiecewiseTrajectoryPVAT(id, duration, endState(end, handle->dof, true, true));
  });
}

namespace {

// Any number that is neither PVAT nor PVT becomes PT, so validKind has to be asked before this.
orvik::PointKind pointKind(int32_t kind) noexcept {
  return kind == POINT_PVAT ? orvik::PointKind::PVAT : kind == POINT_PVT ? orvik::PointKind::PVT : orvik::PointKind::PT;
}

// Used for start states and takes all three quantities whatever the kind, where endState leaves
// out those that the kind does not use.
orvik::JntArrayAcc jointState(const vqz_joint_point* points, std::size_t n) {
  orvik::JntArrayAcc state(n);
  for (std::size_t i = 0; i < n; ++i) {
    state.q[i] = points[i].pos;
    state.qdot[i] = points[i].vel;
    state.qdotdot[i] = points[i].acc;
  }
  return state;
}

// Relies on the point kinds being consecutive numbers, with POINT_PT the lowest and POINT_PVAT the
// highest.
bool validKind(int32_t kind) noexcept { return kind >= POINT_PT && kind <= POINT_PVAT; }

}  // namespace

int32_t vqz_tg_check_joint_segment(uint64_t dof, const vqz_tg_limit* limit, double cycle_time, int32_t kind,
                                   vqz_joint_point* from, const vqz_joint_point* end, double duration,
                                   vqz_tg_segment_fault* fault) {
  // The same check with no segment before this one and no reach reported.
  return vqz_tg_check_joint_segment_after(dof, limit, cycle_time, nullptr, kind, from, end, duration, nullptr, fault);
}

// Needs no handle: limits, cycle and joint count all come as arguments. from is input and output:
// on success it is overwritten with the state the check leaves, and on a refusal it is untouched.
// fault is written only when a velocity or position limit was exceeded, so it must not be read
// after other codes.
int32_t vqz_tg_check_joint_segment_after(uint64_t dof, const vqz_tg_limit* limit, double cycle_time,
                                         const vqz_tg_segment* before, int32_t kind, vqz_joint_point* from,
                                         const vqz_joint_point* end, double duration, vqz_tg_segment_reach* reach,
                                         vqz_tg_segment_fault* fault) {
  // dof comes straight from the caller here and not from a model, so it is bounded before an array
  // is sized by it.
  if (!limit || !from || !end || dof == 0 || dof > orvik::kMaxJoints) return BUFFER_RET_INTERNAL_ERROR;
  if (before && (!before->from || !before->end)) return BUFFER_RET_INTERNAL_ERROR;
  // The cycle divides the widest step: none that is not above 0 (NaN included).
  if (!validKind(kind) || (before && !validKind(before->kind)) || !(cycle_time > 0)) return BUFFER_RET_INVALID_INPUT;
  try {
    const std::size_t n = dof;
    orvik::JntArrayAcc state = jointState(from, n);
    const orvik::LimitParam limits = limitParam(*limit, n);
    std::unique_ptr<orvik::TPPiecewiseTrajectoryJoint> previous;
    if (before) {
      // Builds the earlier segment again from its record, by its own kind and duration. previous
      // owns it and must live until the check has returned, because the check gets a bare pointer;
      // that pointer is null when there is no segment before.
      previous = orvik::InterpolationManager::piecewiseSegment(
          pointKind(before->kind), cycle_time, n, jointState(before->from, n),
          endState(before->end, n, before->kind != POINT_PT, before->kind == POINT_PVAT), before->duration);
      // No segment could be made from the record, which is the caller's data, so this counts as
      // invalid input and not as an internal error.
      if (!previous) return BUFFER_RET_INVALID_INPUT;
    }
    orvik::InterpolatorForTPPiecewiseTrajectory::SegmentFault where;
    orvik::InterpolatorForTPPiecewiseTrajectory::SegmentReach steps;
    const int r = orvik::InterpolationManager::checkPiecewiseSegment(
        pointKind(kind), cycle_time, limits, state, endState(end, n, kind != POINT_PT, kind == POINT_PVAT), duration,
        previous.get(), &where, &steps);
    if (r == orvik::kBufferOk) {
      // effort plays no part in the check, so the caller's value is put back.
      for (std::size_t i = 0; i < n; ++i) from[i] = vqz_joint_point{state.q[i], state.qdot[i], state.qdotdot[i], from[i].effort};
      // reach may be null; otherwise it must have room for dof entries.
      if (reach) {
        for (std::size_t i = 0; i < n; ++i) reach[i] = vqz_tg_segment_reach{steps.widest[i], steps.crossing[i], steps.low[i], steps.high[i]};
      }
    } else if (fault && (r == orvik::kBufferVelExceed || r == orvik::kBufferPosExceed)) {
      *fault = vqz_tg_segment_fault{static_cast<uint32_t>(where.joint), where.value, where.limit};
    }
    return bufferRet(r);
  } catch (...) {
    return BUFFER_RET_INTERNAL_ERROR;
  }
}

int32_t vqz_tg_set_toward_joint(vqz_tg* handle, uint32_t id, const double* target, const vqz_tg_toward_param* param) {
  if (!target || !param) return BUFFER_RET_INTERNAL_ERROR;
  // An infinite speed would be clamped to the full one: not finite is refused like a target that is not.
  if (!std::isfinite(param->vel) || !std::isfinite(param->acc)) return BUFFER_RET_INVALID_INPUT;
  return guarded(handle, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    // Both shares start at 0 and grow to the largest over the joints, so a negative speed ends as
    // 0 and not as a negative share.
    double vs = 0.0, as = 0.0;
    for (std::size_t j = 0; j < handle->dof; ++j) {
      vs = std::max(vs, ratio(param->vel, handle->limits.maxVel()[j]));
      as = std::max(as, orvik::requestedShare(param->acc, handle->limits.maxAcc()[j]));
    }
    return m.setTPOnlineTrajectoryJoint(id, joints(target, handle->dof), vs, as);
  });
}

int32_t vqz_tg_buffer_singularity_robust_move_line(vqz_tg* handle, uint32_t id, const vqz_transform* target,
                                                   const vqz_tg_move_param* param, vqz_tg_verdict* verdict) {
  if (!target || !param) return unjudged(verdict, BUFFER_RET_INTERNAL_ERROR);
  return guarded(handle, verdict, [&](orvik::InterpolationManager& m) -> const orvik::Verdict& {
    // Makes the same choice between time and speed as cartesianParam, but for another parameter
    // type. That type has neither blend nor until, so those fields of param have no effect on this
    // move.
    constexpr double k = 1.0;
    orvik::TPSingularityRobustTrajectory::Param p;
    p.trans_acc = param->acc;
    p.rot_acc = param->acc / k;
    if (param->time > 0.0) {
      p.time = param->time;
      p.trans_vel = 0.0;
      p.rot_vel = 0.0;
    } else {
      p.time = 0.0;
      p.trans_vel = param->vel;
      p.rot_vel = param->vel / k;
    }
    return m.bufferTPSingularityRobustTrajectoryLine(id, frame(*target), p);
  });
}

// The names are string literals: they need no handle, stay valid for the whole run and must not be
// freed.
const char* vqz_tg_buffer_ret_name(int32_t code) {
  for (const BufferCodeRow& row : kBufferCodes) {
    if (row.ret == code) return row.name;
  }
  return "Unknown";
}

void vqz_tg_set_sliced_judging(vqz_tg* handle, int32_t sliced) {
  if (auto* m = mgr(handle)) m->setSlicedJudging(sliced != 0);
}

int32_t vqz_tg_judge(vqz_tg* handle, uint32_t max_solves, vqz_tg_verdict* verdict, uint32_t* solved) {
  // Set before the handle is checked, so the count is right on the early return as well.
  if (solved) *solved = 0;
  auto* m = mgr(handle);
  if (!m) return unjudged(verdict, BUFFER_RET_INTERNAL_ERROR);
  std::size_t used = 0;
  const orvik::Verdict& v = m->judge(max_solves, &used);
  if (solved) *solved = static_cast<uint32_t>(std::min<std::size_t>(used, UINT32_MAX));
  if (verdict) fillVerdict(v, handle->dof, *verdict);
  return bufferRet(v.code);
}

int32_t vqz_tg_judging(vqz_tg* handle) {
  auto* m = mgr(handle);
  // 0 also stands for a handle without a generator.
  return m ? m->judging() : 0;
}

void vqz_tg_cancel_judging(vqz_tg* handle) {
  if (auto* m = mgr(handle)) m->cancelJudging();
}

// Does nothing on a handle without a generator and, having no return value, cannot report it. The
// other void controls below behave the same way.
void vqz_tg_stop_trajectory(vqz_tg* handle) {
  if (auto* m = mgr(handle)) m->abortTrajectory();
}
void vqz_tg_interrupt_trajectory(vqz_tg* handle) {
  if (auto* m = mgr(handle)) m->interruptCurrentTrajectory();
}
void vqz_tg_set_vel_scale(vqz_tg* handle, double scale) {
  if (auto* m = mgr(handle)) m->setVelScale(scale);
}
void vqz_tg_release_control(vqz_tg* handle, double duration) {
  if (auto* m = mgr(handle)) m->releaseCtrlOwner(duration);
}
void vqz_tg_sieze_control(vqz_tg* handle, double vel_scale) {
  if (auto* m = mgr(handle)) m->gainCtrlOwner(vel_scale);
}
void vqz_tg_recovery(vqz_tg* handle) {
  if (auto* m = mgr(handle)) m->recovery();
}

int32_t vqz_tg_get_buffer_size(vqz_tg* handle) {
  auto* m = mgr(handle);
  return m ? static_cast<int32_t>(m->buffer().size()) : 0;
}
// A handle without a generator counts as empty here, as not full below and as size 0 above, so the
// three answers agree. Not full therefore does not mean that a move would be accepted.
int32_t vqz_tg_get_buffer_empty(vqz_tg* handle) {
  auto* m = mgr(handle);
  return !m || m->buffer().isEmpty() ? 1 : 0;
}
int32_t vqz_tg_get_buffer_full(vqz_tg* handle) {
  auto* m = mgr(handle);
  return m && m->buffer().isFull() ? 1 : 0;
}
// Gives the same three numbers as the low word of vqz_tg_update, but runs no cycle. The switch
// cannot become a cast, because kIdle is 0 and kRunning is 1 in the generator's own enumeration.
int32_t vqz_tg_get_update_state(vqz_tg* handle) {
  if (!mgr(handle)) return 2;
  switch (handle->generator->getTrajectoryState()) {
    case orvik::TrajectoryGenerator::kIdle: return 1;
    case orvik::TrajectoryGenerator::kRunning: return 0;
    default: return 2;
  }
}
// 0.0 also answers for a handle without a generator, so it is no proof that a move has finished.
double vqz_tg_get_remain_move_time(vqz_tg* handle) {
  auto* m = mgr(handle);
  return m ? m->GetTotalMoveTime() : 0.0;
}

}  // extern "C"
