/*
 * Exposes the robot model's dynamic solver through a C interface: inverse dynamics, force
 * estimates at the tool, payload estimation and the gravity vector. Most calls load the joint
 * points into the scratch arrays of the handle, run the solver on them and write the caller's
 * output only when the code is not negative. That scratch is shared, so these calls must not
 * overlap on one handle. A momentum observer integrates over time, so its init call sets the
 * starting state before the updates, each of which passes the time step dt.
 */
#include "vqz/vqz_dyn.h"

#include <cmath>
#include <vector>

#include "dyn/dynamic_solver.hpp"
#include "model/robot_model_handle.hpp"
#include "model/vqz_math_utils.hpp"

namespace {

// Selects which parts of a joint point load copies, so that a caller need only fill in what the
// computation reads.
struct Fields {
  bool pos = false, vel = false, acc = false;
};

// Copies the read fields of the joint points (and the torques) into the handle's scratch arrays.
void load(vqz_robot_model* h, const vqz_joint_point* joints, Fields f, const double* torques) {
  for (std::uint64_t i = 0; i < h->joint_count; ++i) {
    // An unselected array keeps the values of an earlier call. After vqz_dyn_id, for example,
    // qdotdot still holds those accelerations while the observer runs, so a call must pass on only
    // what it has loaded.
    if (f.pos) h->dyn.q(i) = joints[i].pos;
    if (f.vel) h->dyn.qdot(i) = joints[i].vel;
    if (f.acc) h->dyn.qdotdot(i) = joints[i].acc;
    if (torques) h->dyn.torque(i) = torques[i];
  }
}

}  // namespace

extern "C" {

int32_t vqz_dyn_id(vqz_robot_model* handle, const vqz_joint_point* joints, double* torques) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || joints == nullptr || torques == nullptr) return -1;
  // No torques are loaded here because dyn.torque is the output of this call; the force estimates
  // use the same array as input.
  load(handle, joints, {true, true, true}, nullptr);
  const int rc = model->dynamic_solver().computeInverseDynamic(handle->dyn.q, handle->dyn.qdot, handle->dyn.qdotdot,
                                                               handle->dyn.torque);
  if (rc >= 0) {
    for (std::uint64_t i = 0; i < handle->joint_count; ++i) torques[i] = handle->dyn.torque(i);
  }
  return rc;
}

int32_t vqz_dyn_update_tcp_force_direct_estimation(vqz_robot_model* handle, const vqz_joint_point* joints,
                                                   const double* torques, vqz_wrench* out) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || joints == nullptr || torques == nullptr || out == nullptr) return -1;
  load(handle, joints, {true, true, true}, torques);
  KDL::Wrench w;
  const int rc = model->dynamic_solver().updateTCPForceDirectEstimation(handle->dyn.q, handle->dyn.qdot,
                                                                        handle->dyn.qdotdot, handle->dyn.torque, w);
  // The result goes through a local wrench, so a failed estimate leaves the caller's wrench
  // unchanged.
  if (rc >= 0) kdl_wrench_to_vqz_wrench(w, *out);
  return rc;
}

int32_t vqz_dyn_update_tcp_force_momentum_observer_estimation(vqz_robot_model* handle,
                                                              const vqz_joint_point* joints,
                                                              const double* torques, vqz_wrench* out, double dt) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || joints == nullptr || torques == nullptr || out == nullptr) return -1;
  // The negated comparison also refuses NaN, and isfinite refuses infinity.
  if (!(dt > 0.0) || !std::isfinite(dt)) return -1;
  // Accelerations are left out since the observer call takes only positions, velocities and
  // torques.
  load(handle, joints, {true, true, false}, torques);
  KDL::Wrench w;
  const int rc = model->dynamic_solver().updateTCPForceMomentumObserverEstimation(dt, handle->dyn.q, handle->dyn.qdot,
                                                                                  handle->dyn.torque, w);
  if (rc >= 0) kdl_wrench_to_vqz_wrench(w, *out);
  return rc;
}

// The solver call yields no code that is looked at, so 0 means only that the arguments were
// accepted.
int32_t vqz_dyn_init_tcp_force_momentum_observer_estimation(vqz_robot_model* handle, const vqz_joint_point* joints) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || joints == nullptr) return -1;
  load(handle, joints, {true, true, false}, nullptr);
  model->dynamic_solver().initTCPForceMomentumObserverEstimation(handle->dyn.q, handle->dyn.qdot);
  return 0;
}

// Each samples->samples[s] must point to joint_count joint points. Both outputs are optional and
// are written only on success; every failure, whatever its cause, returns -1.
int32_t vqz_dyn_estimate_payload_with_twice_strategy(vqz_robot_model* handle, const vqz_dyn_payload_samples* samples,
                                                     double* mass, vqz_translation* com) {
  auto* model = orvik::model_of(handle);
  // A null sample array is accepted when the count is 0; the empty set then goes on to
  // estimatePayload, which decides the result.
  if (model == nullptr || samples == nullptr || (samples->samples == nullptr && samples->count > 0)) return -1;
  const std::uint64_t n = handle->joint_count;
  // The samples are allocated here, and the catch keeps an exception from crossing into C code.
  try {
    std::vector<orvik::ToolDynamicCalibration::SampleData> data(samples->count);
    for (std::uint64_t s = 0; s < samples->count; ++s) {
      auto& d = data[s];
      d.state.resize(n);
      d.torque.resize(n);
      d.index = -1;
      for (std::uint64_t j = 0; j < n; ++j) {
        const vqz_joint_point& p = samples->samples[s][j];
        d.state.q(j) = p.pos;
        d.state.qdot(j) = p.vel;
        d.state.qdotdot(j) = p.acc;
        d.torque(j) = p.effort;
        // A joint counts as moving above 0.001 in magnitude: velocities 0, 0.2 and 0.0004 give
        // index 1. When no joint passes, the index stays -1, which ToolDynamicCalibration::compute
        // rejects.
        if (std::fabs(p.vel) > 0.001) {
          if (d.index != -1) return -1;  // two moving joints in one sample
          d.index = static_cast<int>(j);
        }
      }
    }
    orvik::ToolDynamicCalibration::Result result;
    if (model->dynamic_solver().estimatePayload(data, result) < 0) return -1;
    if (mass) *mass = result.mass;
    if (com) kdl_vector_to_vqz_translation(result.com, *com);
    return 0;
  } catch (...) {
    return -1;  // out of memory for the samples
  }
}

int32_t vqz_dyn_set_gravity(vqz_robot_model* handle, const vqz_translation* gravity) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || gravity == nullptr) return -1;
  // Gravity is kept for later calls, so a NaN let in here would spread into their results.
  if (!std::isfinite(gravity->x) || !std::isfinite(gravity->y) || !std::isfinite(gravity->z)) return -1;
  KDL::Vector g;
  vqz_translation_to_kdl_vector(*gravity, g);
  model->dynamic_solver().setGravity(g);
  return 0;
}

}  // extern "C"
