#pragma once
// The API messages of the plain command values, for debug texts and for answering clients:
//   orvik::led::LedStyles m = controller::cmd::to_message(styles);
// The other direction (API message to command value) belongs to the robot handle, except for poses, whose two
// directions are both here (exact copies, presence kept, every rotation form as it is). The controller itself
// never converts a pose: its kinematics compute on the plain poses and its command texts print them directly.
#include "controller/cmd/motion.hpp"
#include "controller/cmd/pose.hpp"
#include "controller/cmd/values.hpp"
#include "proto/fwd.hpp"

namespace controller::cmd {

orvik::system::RobotInfo to_message(const system::RobotInfo& v);
orvik::led::LedData to_message(const led::LedData& v);
orvik::led::LedStyle to_message(const led::LedStyle& v);
orvik::led::LedStyles to_message(const led::LedStyles& v);
orvik::io::ButtonIndex to_message(const button::ButtonIndex& v);
orvik::motion::MoveParam to_message(const motion::MoveParam& v);
orvik::motion::SpeedParam to_message(const motion::SpeedParam& v);
orvik::motion::JointMove to_message(const motion::JointMove& v);
/// Absent speeds and accelerations stay absent.
orvik::motion::Trajectory to_message(const motion::Trajectory& v);
orvik::safety::CollisionDetector to_message(const motion::CollisionDetectorSettings& v);

orvik::posture::Pose to_message(const pose::Pose& v);
orvik::posture::CartesianPose to_message(const pose::CartesianPose& v);
orvik::posture::CartesianFrame to_message(const pose::CartesianFrame& v);
orvik::posture::JointPose to_message(const pose::JointPose& v);
pose::Pose from_message(const orvik::posture::Pose& m);
pose::CartesianPose from_message(const orvik::posture::CartesianPose& m);
pose::CartesianFrame from_message(const orvik::posture::CartesianFrame& m);
pose::JointPose from_message(const orvik::posture::JointPose& m);

}  // namespace controller::cmd
