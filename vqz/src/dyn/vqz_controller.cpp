/*
 * Exposes the torque and admittance controllers through a C interface. A typical call checks its
 * pointers, copies the caller's joint points into the KDL arrays kept in the handle, runs one
 * controller's update and copies the result back only when the returned code is not negative.
 * vqz_controller_init has to succeed first: until then the controller lookup yields null, and the
 * calls report an error, report inactive or do nothing. Gravity compensation and computed torque
 * share torque_in and torque_out, while the admittance calls share position_in, so calls using the
 * same buffers on one handle must not overlap.
 */
#include "vqz/vqz_controller.h"

#include <cmath>
#include <memory>
#include <new>

#include "dyn/cartesian_admittance_controller.hpp"
#include "dyn/controllers.hpp"
#include "model/robot_model_handle.hpp"
#include "model/vqz_math_utils.hpp"

// Owns the controllers and the reusable buffers between calls. joint_count bounds every loop over
// caller arrays, so each such array must hold at least that many elements; it is 0 and controllers
// is null until init succeeds.
struct vqz_controller {
  std::uint64_t joint_count = 0;
  std::shared_ptr<orvik::Controllers> controllers;
  orvik::TorqueControllerInterface::Input torque_in;
  orvik::TorqueControllerInterface::Output torque_out;
  orvik::PositionControllerInterface::Input position_in;
  orvik::PositionControllerInterface::Output position_out;
};

namespace {

orvik::Controllers* controllers_of(vqz_controller* h) { return h ? h->controllers.get() : nullptr; }
// Passes a null on from either step, so callers need one test for a null handle, a handle without
// init and a missing admittance controller.
orvik::CartesianAdmittanceController* admittance_of(vqz_controller* h) {
  auto* c = controllers_of(h);
  return c ? c->getCartesianAdmittanceController() : nullptr;
}
bool finite(const vqz_translation& t) { return std::isfinite(t.x) && std::isfinite(t.y) && std::isfinite(t.z); }

}  // namespace

extern "C" {

// With std::nothrow, a failed allocation of the handle returns null to the C caller.
vqz_controller* vqz_controller_new(void) { return new (std::nothrow) vqz_controller(); }

// Takes the address of the caller's pointer in order to clear it: a second call with the same
// variable then finds null and does nothing.
void vqz_controller_delete(vqz_controller** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  delete *handle;
  *handle = nullptr;
}

int32_t vqz_controller_init(vqz_controller* handle, vqz_robot_model* model, double dt) {
  // !(dt > 0.0) is written negated so that NaN fails too; the isfinite test then stops positive
  // infinity.
  if (handle == nullptr || orvik::model_of(model) == nullptr || !(dt > 0.0) || !std::isfinite(dt)) return -1;
  try {
    // Held in a local until the end: if this constructor throws, the handle has not been touched
    // yet.
    auto controllers = std::make_shared<orvik::Controllers>(model->model, dt);
    const auto n = static_cast<unsigned>(model->joint_count);
    handle->torque_in.resize(n);
    handle->torque_out.resize(n);
    handle->position_in.resize(n);
    handle->position_out.resize(n);
    // Later calls fill only some of these arrays and leave the rest as they are. Zeroing them all
    // gives the unfilled ones a defined value, such as position_in.qdot, which no call here
    // writes, and drops what remains from an earlier init.
    for (KDL::JntArray* a : {&handle->torque_in.q, &handle->torque_in.qdot, &handle->torque_in.qdotdot,
                             &handle->torque_in.unused, &handle->torque_in.qDesired, &handle->torque_in.qdotDesired,
                             &handle->torque_in.qdotdotDesired, &handle->torque_out.torque,
                             &handle->torque_out.inertia, &handle->position_in.q, &handle->position_in.qdot,
                             &handle->position_in.qdotdot, &handle->position_in.unused, &handle->position_in.qDesired,
                             &handle->position_in.qdotDesired, &handle->position_in.qdotdotDesired,
                             &handle->position_out.offset}) {
      KDL::SetToZero(*a);
    }
    handle->joint_count = n;
    // Replaces the previous set, if there was one; the handle then gives up its share in the old
    // controllers.
    handle->controllers = std::move(controllers);
  } catch (...) {
    return -1;  // out of memory: the previous controllers stay
  }
  return 0;
}

int32_t vqz_controller_gravity_compensate(vqz_controller* handle, const vqz_joint_point* joints, double* torques) {
  auto* c = controllers_of(handle);
  if (c == nullptr || joints == nullptr || torques == nullptr) return -1;
  auto& in = handle->torque_in;
  // Only the position is taken from each joint point. The other input arrays keep what init or the
  // last computed torque call put there.
  for (std::uint64_t i = 0; i < handle->joint_count; ++i) in.q(i) = joints[i].pos;
  const int rc = c->getGravityCompensationController()->update(in, handle->torque_out);
  // A negative code leaves the caller's torques as they were, so the code has to be looked at
  // before they are used.
  if (rc >= 0) {
    for (std::uint64_t i = 0; i < handle->joint_count; ++i) torques[i] = handle->torque_out.torque(i);
  }
  return rc;
}

// Runs the computed torque controller on measured and desired motion. The measured acceleration is
// ignored and only the desired one is passed on. Both outputs are required, and both stay
// unwritten when the update fails.
int32_t vqz_controller_computed_torque(vqz_controller* handle, const vqz_joint_point* actual,
                                       const vqz_joint_point* desired, double* torques, double* inertias) {
  auto* c = controllers_of(handle);
  if (c == nullptr || actual == nullptr || desired == nullptr || torques == nullptr || inertias == nullptr) return -1;
  auto& in = handle->torque_in;
  for (std::uint64_t i = 0; i < handle->joint_count; ++i) {
    in.q(i) = actual[i].pos;
    in.qdot(i) = actual[i].vel;
    in.qDesired(i) = desired[i].pos;
    in.qdotDesired(i) = desired[i].vel;
    in.qdotdotDesired(i) = desired[i].acc;
  }
  const int rc = c->getComputedTorqueController()->update(in, handle->torque_out);
  if (rc >= 0) {
    for (std::uint64_t i = 0; i < handle->joint_count; ++i) {
      torques[i] = handle->torque_out.torque(i);
      inertias[i] = handle->torque_out.inertia(i);
    }
  }
  return rc;
}

// Returns -1 without controllers and -2 for missing gains, so a caller can tell the two apart. The
// gain arrays are created anew in each call, unlike the update calls, which reuse the handle's
// buffers; this belongs in setup rather than in the control cycle.
int32_t vqz_controller_computed_torque_set_param(vqz_controller* handle, const double* kp, const double* kd) {
  auto* c = controllers_of(handle);
  if (c == nullptr) return -1;
  if (kp == nullptr || kd == nullptr) return -2;
  const auto n = static_cast<unsigned>(handle->joint_count);
  KDL::JntArray p(n), d(n);
  for (unsigned i = 0; i < n; ++i) {
    p(i) = kp[i];
    d(i) = kd[i];
  }
  c->getComputedTorqueController()->setParam(p, d);
  return 0;
}

void vqz_controller_cartesian_admittance_config(vqz_controller* handle, const vqz_joint_point* joints,
                                                const vqz_cartesian_admittance_config* config) {
  auto* a = admittance_of(handle);
  if (a == nullptr || joints == nullptr || config == nullptr) return;
  auto& q = handle->position_in.q;
  // The start position goes through the same buffer as the measured position of an update, which
  // overwrites it at the next cycle.
  for (std::uint64_t i = 0; i < handle->joint_count; ++i) q(i) = joints[i].pos;
  orvik::CartesianAdmittanceController::Config cfg;
  vqz_transform_to_kdl_frame(config->task_frame, cfg.taskFrame);
  for (int i = 0; i < 6; ++i) {
    // Normalises the flag to exactly 1.0 or 0.0, so a selection of 5 counts as 1.0 and does not
    // scale anything.
    cfg.selection[i] = config->selection[i] != 0 ? 1.0 : 0.0;
    cfg.limit[i] = config->limit[i];
  }
  vqz_wrench_to_kdl_wrench(config->wrench, cfg.wrenchOffset);
  // Maps the C numbering to the controller's: 2 becomes 1, 3 becomes 2, and all other values,
  // including 0 and 1, become 0.
  cfg.frameType = config->frame_type == 2 ? 1 : config->frame_type == 3 ? 2 : 0;
  a->config(q, cfg);
}

// Gives no error code: a null frame or a handle without controllers simply leaves the task frame
// unchanged.
void vqz_controller_cartesian_admittance_set_task_frame(vqz_controller* handle, const vqz_transform* frame) {
  auto* a = admittance_of(handle);
  if (a == nullptr || frame == nullptr) return;
  KDL::Frame f;
  vqz_transform_to_kdl_frame(*frame, f);
  a->setTaskFrame(f);
}

int32_t vqz_controller_cartesian_admittance_set_offset_limit(vqz_controller* handle, const vqz_twist* lower,
                                                             const vqz_twist* upper) {
  auto* a = admittance_of(handle);
  if (a == nullptr || lower == nullptr || upper == nullptr) return -1;
  KDL::Twist lo, up;
  vqz_twist_to_kdl_twist(*lower, lo);
  vqz_twist_to_kdl_twist(*upper, up);
  a->setBaseOffsetLimit(lo, up);
  return 0;
}

int32_t vqz_controller_cartesian_admittance_update(vqz_controller* handle, const vqz_joint_point* planned,
                                                   const vqz_joint_point* actual, const vqz_wrench* wrench,
                                                   double* offsets) {
  auto* a = admittance_of(handle);
  // Tested before the arguments and given its own code, so a missing init is not mistaken for a
  // bad pointer, which returns -1.
  if (a == nullptr) return VQZ_ERR_NO_CONTROLLERS;
  if (planned == nullptr || actual == nullptr || wrench == nullptr || offsets == nullptr) return -1;
  // Done before position_in is written: a NaN or infinite wrench is refused and the buffers keep
  // the previous cycle's values.
  if (!finite(wrench->force) || !finite(wrench->torque)) return -1;
  auto& in = handle->position_in;
  for (std::uint64_t i = 0; i < handle->joint_count; ++i) {
    in.qDesired(i) = planned[i].pos;
    in.qdotDesired(i) = planned[i].vel;
    in.qdotdotDesired(i) = planned[i].acc;
    // The measured velocity and acceleration are not used; the planned motion supplies all three.
    in.q(i) = actual[i].pos;
  }
  vqz_wrench_to_kdl_wrench(*wrench, in.wrench);
  const int rc = a->update(in, handle->position_out);
  // On a negative code the caller's offsets keep their old values, which may be those of the cycle
  // before.
  if (rc >= 0) {
    for (std::uint64_t i = 0; i < handle->joint_count; ++i) offsets[i] = handle->position_out.offset(i);
  }
  return rc;
}

void vqz_controller_cartesian_admittance_request_end(vqz_controller* handle) {
  if (auto* a = admittance_of(handle)) a->deactivateReq();
}

// Reads an atomic flag. A result of 0 also covers a null handle and one without init, so it does
// not prove that a controller exists.
int32_t vqz_controller_cartesian_admittance_activated(vqz_controller* handle) {
  auto* a = admittance_of(handle);
  return a != nullptr && a->active().load() ? 1 : 0;
}

// Like the setters below, hands the value on as given and silently does nothing when there is no
// admittance controller.
void vqz_controller_cartesian_admittance_set_damping(vqz_controller* handle, double value) {
  if (auto* a = admittance_of(handle)) a->setParamB(value);
}
void vqz_controller_cartesian_admittance_set_mass(vqz_controller* handle, double value) {
  if (auto* a = admittance_of(handle)) a->setParamM(value);
}
void vqz_controller_cartesian_admittance_set_force_threshold(vqz_controller* handle, double value) {
  if (auto* a = admittance_of(handle)) a->setParamZeroForceThreshold(value);
}
void vqz_controller_cartesian_admittance_set_torque_threshold(vqz_controller* handle, double value) {
  if (auto* a = admittance_of(handle)) a->setParamZeroTorqueThreshold(value);
}
void vqz_controller_cartesian_admittance_set_dexterity(vqz_controller* handle, uint64_t value) {
  if (auto* a = admittance_of(handle)) a->setParamDexterity(value);
}
// Takes a different path from request_end: it calls forceDeactivate, not deactivateReq. The handle
// and its controllers stay allocated.
void vqz_controller_cartesian_admittance_cleanup(vqz_controller* handle) {
  if (auto* a = admittance_of(handle)) a->forceDeactivate();
}

}  // extern "C"
