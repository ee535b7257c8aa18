/*
 * Converts poses between the protobuf message and the vqz structures or a flat list of six
 * numbers. Rotations pass through EulerZyx in each direction, and the angles leave in the order z,
 * y, x, the reverse of the message's fields.
 */
#include "proto/motion_conv.hpp"

#include "proto/pose_math.hpp"

namespace proto::motion {

namespace {
// Angles by the Euler precedence; an absent rotation gives zero angles.
orvik_proto::orvik::posture::EulerZyx angles_of(const CartesianPose& pose) {
  if (!pose.has_rotation()) return {};
  return proto::pose::into_euler(pose.rotation());
}
}  // namespace

vqz_euler_zyx to_vqz_euler_zyx(const Rotation& rotation) {
  const auto e = proto::pose::into_euler(rotation);
  return vqz_euler_zyx{e.z(), e.y(), e.x()};
}

vqz_transform to_vqz_transform(const CartesianPose& pose) {
  const auto e = angles_of(pose);
  const auto& p = pose.position();  // the default instance (zeros) when absent
  return vqz_transform{{e.z(), e.y(), e.x()}, {p.x(), p.y(), p.z()}};
}

// Alpha, beta and gamma are the z, y and x angles. Position and rotation are both set in the
// result, even when all values are zero.
CartesianPose from_vqz_transform(const vqz_transform& transform) {
  CartesianPose out;
  auto* position = out.mutable_position();
  position->set_x(transform.pose.x);
  position->set_y(transform.pose.y);
  position->set_z(transform.pose.z);
  orvik_proto::orvik::posture::EulerZyx e;
  e.set_x(transform.rotation.gamma);
  e.set_y(transform.rotation.beta);
  e.set_z(transform.rotation.alpha);
  *out.mutable_rotation() = proto::pose::to_rotation(e);
  return out;
}

// Position x, y, z comes first, then the angles z, y, x.
std::array<double, 6> to_list(const CartesianPose& pose) {
  const auto e = angles_of(pose);
  const auto& p = pose.position();
  return {p.x(), p.y(), p.z(), e.z(), e.y(), e.x()};
}

}  // namespace proto::motion
