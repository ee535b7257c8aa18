#pragma once
// The API messages of the plain command values, for debug texts and for answering clients:
//   orvik::led::LedStyles m = controller::cmd::to_message(styles);
// The other direction (API message to command value) belongs to the robot handle.
#include "controller/cmd/motion.hpp"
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

}  // namespace controller::cmd
