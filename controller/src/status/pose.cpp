/*
 * Converts status poses to their protobuf messages. A part of a Cartesian pose that is not flagged
 * as present stays unset in the message, so a reader can tell it from zero.
 */
#include "controller/status/pose.hpp"

#include "proto/motion_conv.hpp"

namespace controller::status {

orvik::posture::CartesianPose to_proto(const CartesianPose& pose) {
  orvik::posture::CartesianPose out;
  if (pose.has_position) {
    auto& p = *out.mutable_position();
    p.set_x(pose.position.x);
    p.set_y(pose.position.y);
    p.set_z(pose.position.z);
  }
  // The whole pose is converted, but only its rotation is copied, so a missing position is not
  // filled in here.
  if (pose.has_rotation) {
    // All three rotation forms, as the kinematics' poses carry them.
    const orvik::posture::CartesianPose full = proto::motion::from_vqz_transform(pose.to_transform());
    *out.mutable_rotation() = full.rotation();
  }
  return out;
}

orvik::posture::JointPose to_proto(const JointList& joints) {
  orvik::posture::JointPose out;
  out.mutable_joint()->Reserve(static_cast<int>(joints.size()));
  for (double j : joints) out.add_joint(j);
  return out;
}

}  // namespace controller::status
