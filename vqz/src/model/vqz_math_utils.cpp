/*
 * Copies values field by field between the interface's records and KDL types, with no change of
 * units or reference frame. Frames, twists and wrenches are split into their parts and handed to
 * the vector and rotation converters, so the Euler convention is set in just two functions. Those
 * two must stay inverse to each other.
 */
#include "model/vqz_math_utils.hpp"

void kdl_vector_to_vqz_translation(const KDL::Vector& src, vqz_translation& dst) noexcept {
  dst.x = src.x();
  dst.y = src.y();
  dst.z = src.z();
}

void vqz_translation_to_kdl_vector(const vqz_translation& src, KDL::Vector& dst) noexcept {
  dst = KDL::Vector(src.x, src.y, src.z);
}

void kdl_rotation_to_vqz_euler_zyx(const KDL::Rotation& src, vqz_euler_zyx& dst) noexcept {
  // The angles come back in KDL's principal range, with beta within +-pi/2. A rotation made from
  // (0, 2.0, 0) therefore returns beta = 1.14 with alpha and gamma at pi in magnitude: other
  // numbers, same rotation.
  src.GetEulerZYX(dst.alpha, dst.beta, dst.gamma);
}

void vqz_euler_zyx_to_kdl_rotation(const vqz_euler_zyx& src, KDL::Rotation& dst) noexcept {
  // The matrix is RotZ(alpha) * RotY(beta) * RotX(gamma), so alpha belongs to z and gamma to x.
  dst = KDL::Rotation::EulerZYX(src.alpha, src.beta, src.gamma);
}

void kdl_frame_to_vqz_transform(const KDL::Frame& src, vqz_transform& dst) noexcept {
  kdl_rotation_to_vqz_euler_zyx(src.M, dst.rotation);
  kdl_vector_to_vqz_translation(src.p, dst.pose);
}

void vqz_transform_to_kdl_frame(const vqz_transform& src, KDL::Frame& dst) noexcept {
  vqz_euler_zyx_to_kdl_rotation(src.rotation, dst.M);
  vqz_translation_to_kdl_vector(src.pose, dst.p);
}

void kdl_twist_to_vqz_twist(const KDL::Twist& src, vqz_twist& dst) noexcept {
  kdl_vector_to_vqz_translation(src.vel, dst.trans);
  kdl_vector_to_vqz_translation(src.rot, dst.rot);
}

void vqz_twist_to_kdl_twist(const vqz_twist& src, KDL::Twist& dst) noexcept {
  vqz_translation_to_kdl_vector(src.trans, dst.vel);
  vqz_translation_to_kdl_vector(src.rot, dst.rot);
}

void kdl_wrench_to_vqz_wrench(const KDL::Wrench& src, vqz_wrench& dst) noexcept {
  kdl_vector_to_vqz_translation(src.force, dst.force);
  kdl_vector_to_vqz_translation(src.torque, dst.torque);
}

void vqz_wrench_to_kdl_wrench(const vqz_wrench& src, KDL::Wrench& dst) noexcept {
  vqz_translation_to_kdl_vector(src.force, dst.force);
  vqz_translation_to_kdl_vector(src.torque, dst.torque);
}
