/*
 * Turns protobuf messages into plain controller structs, with one overload per message type.
 * Larger values are assembled through the same overload set: a map of styles converts each style,
 * which converts its light data, and a trajectory converts each joint of each sample. The
 * conversions written out here keep no state and check no ranges or sizes, so a caller that needs
 * checks makes them itself, as move_trajectory does with check_replay.
 */
#include "to_controller.hpp"

#include "controller/cmd/messages.hpp"
#include "orvik/io.pb.h"
#include "orvik/led.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/safety.pb.h"
#include "orvik/system.pb.h"

namespace velmar::cmd::detail {

controller::cmd::system::RobotInfo to_controller(const orvik::system::RobotInfo& m) {
  // The values are matched by position, not by name: reordering the struct's members would swap
  // neighbouring strings without a compile error.
  return {m.name(), m.mac(), static_cast<std::int32_t>(m.box_model()), m.box_sn(),
          static_cast<std::int32_t>(m.arm_model()), m.arm_sn()};
}

controller::cmd::led::LedData to_controller(const orvik::led::LedData& m) {
  controller::cmd::led::LedData v;
  v.mode = static_cast<std::int32_t>(m.mode());
  v.speed = static_cast<std::int32_t>(m.speed());
  v.colors.assign(m.colors().begin(), m.colors().end());
  return v;
}

controller::cmd::led::LedStyle to_controller(const orvik::led::LedStyle& m) {
  controller::cmd::led::LedStyle v;
  v.has_led = m.has_led();
  // Without the presence test an absent part would be read as a message full of defaults; has_led
  // tells the two apart.
  if (v.has_led) v.led = to_controller(m.led());
  v.voice = static_cast<std::int32_t>(m.voice());
  v.volume = static_cast<std::int32_t>(m.volume());
  return v;
}

controller::cmd::led::LedStyles to_controller(const orvik::led::LedStyles& m) {
  controller::cmd::led::LedStyles v;
  for (const auto& [state, style] : m.styles()) v.emplace(state, to_controller(style));
  return v;
}

controller::cmd::button::ButtonIndex to_controller(const orvik::io::ButtonIndex& m) {
  return {static_cast<std::int32_t>(m.device()), m.pin()};
}

controller::cmd::motion::MoveParam to_controller(const orvik::motion::MoveParam& m) {
  // Positional again: velocity, acceleration, time, radius must stay in the struct's member order.
  return {m.velocity(), m.acc(), m.time(), m.radius()};
}

controller::cmd::motion::SpeedParam to_controller(const orvik::motion::SpeedParam& m) {
  return {m.acc(), m.time(), m.constrained()};
}

controller::cmd::motion::JointMove to_controller(const orvik::motion::JointMove& m) {
  controller::cmd::motion::JointMove v;
  v.pose = m.pose();
  // Velocity and acceleration are set only when present, so an absent value stays distinct from an
  // explicit 0.
  if (m.has_velocity()) v.velocity = m.velocity();
  if (m.has_acc()) v.acc = m.acc();
  return v;
}

controller::cmd::motion::Trajectory to_controller(const orvik::motion::Trajectory& m) {
  controller::cmd::motion::Trajectory v;
  v.kind = static_cast<std::int32_t>(m.kind());
  v.data.reserve(static_cast<std::size_t>(m.data_size()));
  for (const auto& sample : m.data()) {
    // The reference stays valid through the inner loop, which grows only this point's joints and
    // not v.data.
    auto& point = v.data.emplace_back();
    point.duration = sample.duration();
    point.joints.reserve(static_cast<std::size_t>(sample.joints_size()));
    for (const auto& joint : sample.joints()) point.joints.push_back(to_controller(joint));
  }
  return v;
}

controller::cmd::motion::CollisionDetectorSettings to_controller(const orvik::safety::CollisionDetector& m) {
  return {static_cast<std::int32_t>(m.action()), m.pause_time(), m.sensitivity()};
}

// Poses: both directions live beside the plain poses (controller/cmd/messages.hpp), one copy of the mirror rules.
controller::cmd::pose::Pose to_controller(const orvik::posture::Pose& m) { return controller::cmd::from_message(m); }

controller::cmd::pose::CartesianPose to_controller(const orvik::posture::CartesianPose& m) {
  return controller::cmd::from_message(m);
}

controller::cmd::pose::JointPose to_controller(const orvik::posture::JointPose& m) {
  return controller::cmd::from_message(m);
}

}  // namespace velmar::cmd::detail
