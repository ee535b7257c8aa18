/*
 * Offers the robot model to C callers through an opaque handle. A handle is created empty,
 * vqz_rm_init builds the model and sizes the scratch arrays, and the remaining calls reach the
 * model through model_of, which gives null until an init has succeeded. Setters check their input
 * before touching the model, because the solvers read the same chain. Failures are reported by
 * return value.
 */
#include "vqz/vqz_robot_model.h"

#include <cmath>
#include <new>

#include "model/robot_model_handle.hpp"
#include "model/vqz_math_utils.hpp"

namespace {
bool finite(const vqz_translation& t) { return std::isfinite(t.x) && std::isfinite(t.y) && std::isfinite(t.z); }
}  // namespace

extern "C" {

vqz_robot_model* vqz_rm_new(void) { return new (std::nothrow) vqz_robot_model(); }

// Takes the address of the caller's pointer so it can be cleared; a second call through the same
// variable then does nothing.
void vqz_rm_delete(vqz_robot_model** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  delete *handle;
  *handle = nullptr;
}

// May be called again on the same handle. The previous model is replaced even when the new one
// cannot be built, so after -1 the handle has no model.
int32_t vqz_rm_init(vqz_robot_model* handle, const vqz_robot_model_config* config, int32_t type) {
  if (handle == nullptr) return -1;
  std::shared_ptr<orvik::RobotModelInterface> model;
  if (config != nullptr) {
    try {
      switch (type) {
        case 0: model = orvik::vqz_robot_model_create_61(*config); break;
        case 1: model = orvik::vqz_robot_model_create_51(*config); break;
        case 2: model = orvik::vqz_robot_model_create_5a(*config); break;
        default: break;
      }
    } catch (...) {
      model.reset();  // out of memory while building: no model
    }
  }
  handle->model = model;
  handle->type = type;
  if (!model) return -1;
  // Fixed joints are not counted: type 2 has six links but only five joints.
  const unsigned n = model->chain().getNrOfJoints();
  handle->joint_count = n;
  for (KDL::JntArray* a : {&handle->dyn.q, &handle->dyn.qdot, &handle->dyn.qdotdot, &handle->dyn.torque,
                           &handle->kin_in, &handle->kin_out}) {
    a->resize(n);
    // Clears values left by an earlier init of the same handle.
    KDL::SetToZero(*a);
  }
  return 0;
}

uint64_t vqz_rm_joint_dof(const vqz_robot_model* handle) {
  // The stored count survives a failed init, so the model has to be checked first.
  return orvik::model_of(handle) ? handle->joint_count : 0;
}

// `out` needs room for one record per segment, including the fixed base and tool: eight for a
// six-link model. With a null `out` the count is 0, not the size required.
vqz_link_dh_config* vqz_rm_get_mdh(const vqz_robot_model* handle, uint64_t* count, vqz_link_dh_config* out) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || out == nullptr) {
    if (count) *count = 0;
    return out;
  }
  const auto mdh = model->getModifiedDHParameters();
  for (std::size_t i = 0; i < mdh.size(); ++i) {
    out[i].a = mdh[i].a;
    out[i].alpha = mdh[i].alpha;
    out[i].d = mdh[i].d;
    out[i].theta = mdh[i].theta;
  }
  if (count) *count = mdh.size();
  return out;
}

int32_t vqz_rm_set_tool_payload(vqz_robot_model* handle, const vqz_tool_payload* payload) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || payload == nullptr) return -1;
  if (!std::isfinite(payload->mass) || !finite(payload->com)) return -1;
  KDL::Vector com;
  vqz_translation_to_kdl_vector(payload->com, com);
  model->setToolPayload(payload->mass, com);
  return 0;
}

int32_t vqz_rm_set_tcp_transform(vqz_robot_model* handle, const vqz_transform* tcp) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || tcp == nullptr) return -1;
  // The three angles are put in a translation only to reuse the finite check.
  const vqz_translation angles{tcp->rotation.alpha, tcp->rotation.beta, tcp->rotation.gamma};
  if (!finite(angles) || !finite(tcp->pose)) return -1;
  KDL::Frame frame;
  vqz_transform_to_kdl_frame(*tcp, frame);
  model->setTCPFrame(frame);
  return 0;
}

}  // extern "C"
