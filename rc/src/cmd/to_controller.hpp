#pragma once
// The controller's plain command values built from the API messages the robot handle receives:
//   Cmd c = LedCmd{led::SetLed{to_controller(data)}};
// Enumeration fields keep their numbers, presence is kept where the controller looks at it.
#include "controller/cmd/motion.hpp"
#include "controller/cmd/pose.hpp"
#include "controller/cmd/values.hpp"
#include "proto/fwd.hpp"

namespace velmar::cmd::detail {

controller::cmd::system::RobotInfo to_controller(const orvik::system::RobotInfo& m);
controller::cmd::led::LedData to_controller(const orvik::led::LedData& m);
controller::cmd::led::LedStyle to_controller(const orvik::led::LedStyle& m);
controller::cmd::led::LedStyles to_controller(const orvik::led::LedStyles& m);
controller::cmd::button::ButtonIndex to_controller(const orvik::io::ButtonIndex& m);
controller::cmd::motion::MoveParam to_controller(const orvik::motion::MoveParam& m);
controller::cmd::motion::SpeedParam to_controller(const orvik::motion::SpeedParam& m);
controller::cmd::motion::JointMove to_controller(const orvik::motion::JointMove& m);
controller::cmd::motion::Trajectory to_controller(const orvik::motion::Trajectory& m);
controller::cmd::motion::CollisionDetectorSettings to_controller(const orvik::safety::CollisionDetector& m);
/// Poses: exact copies, every rotation form and every present part kept (the frame reference too, for the text).
controller::cmd::pose::Pose to_controller(const orvik::posture::Pose& m);
controller::cmd::pose::CartesianPose to_controller(const orvik::posture::CartesianPose& m);
controller::cmd::pose::JointPose to_controller(const orvik::posture::JointPose& m);

}  // namespace velmar::cmd::detail
