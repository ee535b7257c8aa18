/*
 * Converts the library's plain command structs into their protobuf messages, field by field. Each
 * to_message() returns a fresh message by value, and the larger ones build their nested parts with
 * the smaller ones or with fill_joint_move(). Optional parts are set only when the source has
 * them, so the message still shows what was absent.
 */
#include "controller/cmd/messages.hpp"

#include "orvik/io.pb.h"
#include "orvik/led.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/safety.pb.h"
#include "orvik/system.pb.h"

namespace controller::cmd {

orvik::system::RobotInfo to_message(const system::RobotInfo& v) {
  orvik::system::RobotInfo m;
  m.set_name(v.name);
  m.set_mac(v.mac);
  // Enum values are carried over by number without a range check, so both sides must number them
  // alike.
  m.set_box_model(static_cast<orvik::system::BoxModel>(v.box_model));
  m.set_box_sn(v.box_sn);
  m.set_arm_model(static_cast<orvik::system::ArmModel>(v.arm_model));
  m.set_arm_sn(v.arm_sn);
  return m;
}

orvik::led::LedData to_message(const led::LedData& v) {
  orvik::led::LedData m;
  m.set_mode(static_cast<orvik::led::LedMode>(v.mode));
  m.set_speed(static_cast<orvik::led::LedSpeed>(v.speed));
  // Repeated fields keep the order of the source; an empty list adds nothing.
  for (const std::int32_t c : v.colors) m.add_colors(static_cast<orvik::led::LedColor>(c));
  return m;
}

orvik::led::LedStyle to_message(const led::LedStyle& v) {
  orvik::led::LedStyle m;
  // mutable_led() creates the submessage and marks it present, so it must not be called when there
  // is no LED data.
  if (v.has_led) *m.mutable_led() = to_message(v.led);
  m.set_voice(static_cast<orvik::led::VoiceKind>(v.voice));
  m.set_volume(static_cast<orvik::led::Volume>(v.volume));
  return m;
}

orvik::led::LedStyles to_message(const led::LedStyles& v) {
  orvik::led::LedStyles m;
  auto& styles = *m.mutable_styles();
  // Indexing the map creates the entry for a state, or overwrites it if the state is there
  // already.
  for (const auto& [state, style] : v) styles[state] = to_message(style);
  return m;
}

orvik::io::ButtonIndex to_message(const button::ButtonIndex& v) {
  orvik::io::ButtonIndex m;
  m.set_device(static_cast<orvik::io::IoDevice>(v.device));
  m.set_pin(v.pin);
  return m;
}

orvik::motion::MoveParam to_message(const motion::MoveParam& v) {
  orvik::motion::MoveParam m;
  m.set_velocity(v.velocity);
  m.set_acc(v.acc);
  m.set_time(v.time);
  m.set_radius(v.radius);
  return m;
}

orvik::motion::SpeedParam to_message(const motion::SpeedParam& v) {
  orvik::motion::SpeedParam m;
  m.set_acc(v.acc);
  m.set_time(v.time);
  m.set_constrained(v.constrained);
  return m;
}

namespace {
// Fills a message in place, so that a single move and the joints of a trajectory share the same
// rules. An empty velocity or acc leaves its field untouched, while a present zero is set.
void fill_joint_move(orvik::motion::JointMove& m, const motion::JointMove& v) {
  m.set_pose(v.pose);
  if (v.velocity) m.set_velocity(*v.velocity);
  if (v.acc) m.set_acc(*v.acc);
}
}  // namespace

orvik::motion::JointMove to_message(const motion::JointMove& v) {
  orvik::motion::JointMove m;
  fill_joint_move(m, v);
  return m;
}

orvik::motion::Trajectory to_message(const motion::Trajectory& v) {
  orvik::motion::Trajectory m;
  m.set_kind(static_cast<orvik::motion::PvatKind>(v.kind));
  // Room is reserved ahead for the samples, and below for their joints, to avoid regrowing while
  // points are added.
  m.mutable_data()->Reserve(static_cast<int>(v.data.size()));
  for (const auto& point : v.data) {
    // The sample belongs to the message; the pointer is just for filling it.
    auto* sample = m.add_data();
    sample->set_duration(point.duration);
    sample->mutable_joints()->Reserve(static_cast<int>(point.joints.size()));
    for (const auto& joint : point.joints) fill_joint_move(*sample->add_joints(), joint);
  }
  return m;
}

orvik::safety::CollisionDetector to_message(const motion::CollisionDetectorSettings& v) {
  orvik::safety::CollisionDetector m;
  m.set_action(static_cast<orvik::safety::CollisionDetectorAction>(v.action));
  m.set_pause_time(v.pause_time);
  m.set_sensitivity(v.sensitivity);
  return m;
}

}  // namespace controller::cmd
