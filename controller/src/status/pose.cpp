#include "controller/status/pose.hpp"

#include "proto/motion_conv.hpp"
#include "proto/pose_math.hpp"

namespace controller::status {

orvik::posture::CartesianPose to_proto(const CartesianPose& pose) {
  orvik::posture::CartesianPose out;
  if (pose.has_position) {
    auto& p = *out.mutable_position();
    p.set_x(pose.position.x);
    p.set_y(pose.position.y);
    p.set_z(pose.position.z);
  }
  if (pose.has_rotation) {
    // All three rotation forms, as the kinematics' poses carry them.
    const orvik::posture::CartesianPose full = proto::motion::from_vqz_transform(pose.to_transform());
    *out.mutable_rotation() = full.rotation();
  }
  return out;
}

CartesianPose from_proto(const orvik::posture::CartesianPose& pose) {
  CartesianPose out;
  if (pose.has_position()) {
    out.has_position = true;
    out.position = {pose.position().x(), pose.position().y(), pose.position().z()};
  }
  if (pose.has_rotation()) {
    out.has_rotation = true;
    out.rotation = proto::motion::to_vqz_euler_zyx(pose.rotation());
  }
  return out;
}

orvik::posture::JointPose to_proto(const JointList& joints) {
  orvik::posture::JointPose out;
  out.mutable_joint()->Reserve(static_cast<int>(joints.size()));
  for (double j : joints) out.add_joint(j);
  return out;
}

JointList from_proto(const orvik::posture::JointPose& pose) {
  return JointList(std::span<const double>(pose.joint().data(), static_cast<std::size_t>(pose.joint_size())));
}

}  // namespace controller::status
