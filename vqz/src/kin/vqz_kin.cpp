/*
 * Exposes forward and inverse kinematics, pose measures and calibration as C functions. Each one
 * checks its pointers, converts the plain structs to KDL types, calls the solver or calibration
 * class and converts the result back. The joint-based calls go through the handle's kin_in buffer,
 * and the inverse solve through kin_out as well, so calls on one handle must not overlap.
 */
#include "vqz/vqz_kin.h"

#include <cmath>
#include <vector>

#include "kin/frame_checks.hpp"
#include "kin/kinematic_solver.hpp"
#include "kin/tool_kinematic_calibration.hpp"
#include "model/robot_model_handle.hpp"
#include "model/vqz_math_utils.hpp"

namespace {

bool finite(const vqz_translation& t) { return std::isfinite(t.x) && std::isfinite(t.y) && std::isfinite(t.z); }
bool finite(const vqz_transform& t) {
  return finite(t.pose) && std::isfinite(t.rotation.alpha) && std::isfinite(t.rotation.beta) &&
         std::isfinite(t.rotation.gamma);
}

// Copies without a bounds check: src and dst must both hold at least n values.
void load(KDL::JntArray& dst, const double* src, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) dst.data[static_cast<Eigen::Index>(i)] = src[i];
}

int32_t fk(vqz_robot_model* handle, const double* joints, int32_t segment, vqz_transform* out) {
  // `out` is reset as soon as it is known to exist, so every later failure leaves a default
  // transform instead of an old pose.
  if (out == nullptr) return -1;
  *out = vqz_transform{};
  auto* model = orvik::model_of(handle);
  if (model == nullptr || joints == nullptr) return -1;
  load(handle->kin_in, joints, handle->joint_count);
  KDL::Frame f;
  if (!model->kinematic_solver().computeFKPose(handle->kin_in, f, segment)) return -1;
  kdl_frame_to_vqz_transform(f, *out);
  return 0;
}

}  // namespace

extern "C" {

int32_t vqz_kin_fk_pose(vqz_robot_model* handle, const double* joints, vqz_transform* out) {
  return fk(handle, joints, -1, out);
}

int32_t vqz_kin_fk_pose_by_index(vqz_robot_model* handle, const double* joints, int32_t segment,
                                 vqz_transform* out) {
  return fk(handle, joints, segment, out);
}

// `joints` is read as the seed and overwritten with the solution, so it must hold a usable start
// pose on entry. On -1 it still holds the seed.
int32_t vqz_kin_ik_pose(vqz_robot_model* handle, const vqz_transform* target, double* joints) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || target == nullptr || joints == nullptr || !finite(*target)) return -1;
  const std::uint64_t n = handle->joint_count;
  load(handle->kin_in, joints, n);
  KDL::Frame f;
  vqz_transform_to_kdl_frame(*target, f);
  if (!model->kinematic_solver().computeIKPose(handle->kin_in, f, handle->kin_out)) return -1;
  // Checks the whole result before the first write; a single loop could leave the caller with a
  // mix of seed and solution.
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!std::isfinite(handle->kin_out(i))) return -1;
  }
  for (std::uint64_t i = 0; i < n; ++i) joints[i] = handle->kin_out(i);
  return 0;
}

// No capacity is passed in, so `solutions` must have a row for every pose the solver can return,
// which is eight for the six-axis arm. Slots past the joint count are not written, and on -1
// neither output is touched.
int32_t vqz_kin_all_ik_poses(vqz_robot_model* handle, const vqz_transform* target, int32_t* count,
                             double (*solutions)[VQZ_JOINT_SLOTS]) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || target == nullptr || count == nullptr || solutions == nullptr || !finite(*target)) {
    return -1;
  }
  KDL::Frame f;
  vqz_transform_to_kdl_frame(*target, f);
  std::vector<std::vector<double>> all;
  // The list allocates memory, and an exception must not travel through the C interface.
  try {
    if (!model->kinematic_solver().computeAllIKPoses(f, all)) return -1;
  } catch (...) {
    return -1;
  }
  const std::uint64_t n = handle->joint_count;
  for (std::size_t r = 0; r < all.size(); ++r) {
    for (std::uint64_t j = 0; j < n && j < all[r].size(); ++j) solutions[r][j] = all[r][j];
  }
  *count = static_cast<int32_t>(all.size());
  return 0;
}

// A bad handle or null joints give -1.0 here, so test for a negative value before using the
// measure.
double vqz_kin_manipulation_measure(vqz_robot_model* handle, const double* joints) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || joints == nullptr) return -1.0;
  load(handle->kin_in, joints, handle->joint_count);
  return model->kinematic_solver().computeManipulationMeasure(handle->kin_in);
}

// -1 has all bits set, so compare with it before testing single singularity bits.
int32_t vqz_kin_get_singularity_type(vqz_robot_model* handle, const double* joints) {
  auto* model = orvik::model_of(handle);
  if (model == nullptr || joints == nullptr) return -1;
  load(handle->kin_in, joints, handle->joint_count);
  return model->kinematic_solver().ComputeSingularityType(handle->kin_in);
}

int32_t vqz_kin_cal_translation(const vqz_transform* poses, uint64_t count, vqz_translation* out, float tolerance) {
  if (out == nullptr || (poses == nullptr && count > 0)) return -1;
  // Tested before the allocation, with the same limit as calculateTranslation.
  if (count <= 3) return -1;
  try {
    std::vector<KDL::Frame> frames(count);
    for (uint64_t i = 0; i < count; ++i) {
      if (!finite(poses[i])) return -1;
      vqz_transform_to_kdl_frame(poses[i], frames[i]);
    }
    KDL::Vector t;
    const int rc = orvik::ToolKinematicCalibration::calculateTranslation(frames, t, static_cast<double>(tolerance));
    // On -2 the fitted offset is dropped and `out` keeps its value, although calculateTranslation
    // itself has written t. A tolerance of 0 or less skips the spread test.
    if (rc == 0) kdl_vector_to_vqz_translation(t, *out);
    return rc;
  } catch (...) {
    return -1;  // out of memory for the poses
  }
}

int32_t vqz_kin_cal_transform_from_oxy(const vqz_translation* origin, const vqz_translation* x_point,
                                       const vqz_translation* xy_point, vqz_transform* out, double min_length) {
  if (origin == nullptr || x_point == nullptr || xy_point == nullptr || out == nullptr) return -1;
  // Non-finite points share the code -1 with points that lie too close to the origin; -2 is left
  // for directions too close to parallel.
  if (!finite(*origin) || !finite(*x_point) || !finite(*xy_point)) return -1;
  KDL::Vector o, x, y;
  vqz_translation_to_kdl_vector(*origin, o);
  vqz_translation_to_kdl_vector(*x_point, x);
  vqz_translation_to_kdl_vector(*xy_point, y);
  KDL::Frame f;
  const int rc = orvik::FrameKinematicCalibration::calculateFrame(o, x, y, f, min_length);
  if (rc == 0) kdl_frame_to_vqz_transform(f, *out);
  return rc;
}

}  // extern "C"
