/*
 * Converts between the script layer's plain structs and the generated API messages, in both
 * directions and always by value, so a result shares no storage with its source. Each conversion
 * is a stateless free function that builds a default object and overwrites what the source
 * carries. Larger types lean on smaller ones: a Cartesian `Pose` and the poses of `KinData` go
 * through the `CartesianPose` conversions. Rotations cross as Euler ZYX angles.
 */
#include "proto/script.hpp"

#include <fmt/format.h>

#include "proto/pose_math.hpp"
#include "proto/posture.hpp"

namespace orvik_proto::script {

namespace posture {

::orvik::posture::CartesianPose to_api(const CartesianPose& p) {
  ::orvik::posture::CartesianPose out;
  auto* pos = out.mutable_position();
  pos->set_x(p.x);
  pos->set_y(p.y);
  pos->set_z(p.z);
  auto* e = out.mutable_rotation()->mutable_euler_zyx();
  e->set_x(p.rx);
  e->set_y(p.ry);
  e->set_z(p.rz);
  return out;
}

::orvik::posture::Pose to_api(const Pose& p) {
  ::orvik::posture::Pose out;
  // The variant's alternative picks both the kind and the payload, so the two must be set together
  // in each branch.
  if (const auto* j = std::get_if<JointPose>(&p)) {
    out.set_kind(::orvik::posture::pose::JOINT);
    auto* list = out.mutable_joint()->mutable_joint();
    list->Assign(j->joint.begin(), j->joint.end());
  } else {
    out.set_kind(::orvik::posture::pose::CARTESIAN);
    *out.mutable_cart() = to_api(std::get<CartesianPose>(p));
  }
  return out;
}

CartesianPose from_api(const ::orvik::posture::CartesianPose& p) {
  CartesianPose out;
  // An absent position or rotation leaves its three fields at the struct's defaults.
  if (p.has_position()) {
    out.x = p.position().x();
    out.y = p.position().y();
    out.z = p.position().z();
  }
  if (p.has_rotation()) {
    // A rotation given only as a quaternion or a matrix still reaches the script as its angles.
    const auto e = ::proto::pose::into_euler(p.rotation());
    out.rx = e.x();
    out.ry = e.y();
    out.rz = e.z();
  }
  return out;
}

}  // namespace posture

namespace kinematic {

KinData from_api(const ::orvik::kinematic::KinData& m) {
  // An empty repeated field gives an empty vector, so a caller cannot assume one entry per joint.
  auto list = [](const auto& r) { return std::vector<double>(r.begin(), r.end()); };
  auto pose = [](bool has, const ::orvik::posture::CartesianPose& p) {
    return has ? posture::from_api(p) : posture::CartesianPose{};
  };
  KinData k;
  k.actual_joint_pose = list(m.actual_joint_pose());
  k.actual_joint_speed = list(m.actual_joint_speed());
  k.actual_joint_acc = list(m.actual_joint_acc());
  k.actual_joint_torque = list(m.actual_joint_torque());
  k.target_joint_pose = list(m.target_joint_pose());
  k.target_joint_speed = list(m.target_joint_speed());
  k.target_joint_acc = list(m.target_joint_acc());
  k.target_joint_torque = list(m.target_joint_torque());
  k.actual_tcp_pose = pose(m.has_actual_tcp_pose(), m.actual_tcp_pose());
  k.target_tcp_pose = pose(m.has_target_tcp_pose(), m.target_tcp_pose());
  k.actual_flange_pose = pose(m.has_actual_flange_pose(), m.actual_flange_pose());
  return k;
}

}  // namespace kinematic

namespace led {

LedStyle from_api(const ::orvik::led::LedStyle& m) {
  LedStyle s;
  // Voice and volume sit outside the `led` sub-message, so they are copied even when it is absent.
  if (m.has_led()) {
    s.mode = m.led().mode();
    s.speed = m.led().speed();
    s.colors.reserve(static_cast<std::size_t>(m.led().colors_size()));
    for (int c : m.led().colors()) s.colors.push_back(c);
  }
  s.voice = m.voice();
  s.volume = m.volume();
  return s;
}

::orvik::led::LedStyle to_api(const LedStyle& s) {
  ::orvik::led::LedStyle m;
  // This creates the sub-message, so the result has `led` set even if the source of `s` had none.
  auto* led = m.mutable_led();
  // The casts check nothing: a number without a name passes through unchanged.
  led->set_mode(static_cast<::orvik::led::LedMode>(s.mode));
  led->set_speed(static_cast<::orvik::led::LedSpeed>(s.speed));
  for (auto c : s.colors) led->add_colors(static_cast<::orvik::led::LedColor>(c));
  m.set_voice(static_cast<::orvik::led::VoiceKind>(s.voice));
  m.set_volume(static_cast<::orvik::led::Volume>(s.volume));
  return m;
}

}  // namespace led

namespace io {

::orvik::io::IoDevice device_from_text(std::string_view text) noexcept {
  // Matching is exact and case-sensitive; other text, the empty string included, falls through to
  // ROBOT.
  if (text == "FLANGE") return ::orvik::io::FLANGE;
  if (text == "EXTRA") return ::orvik::io::EXTRA;
  if (text == "SHOULDER") return ::orvik::io::SHOULDER;
  if (text == "FLANGE_BTN") return ::orvik::io::FLANGE_BTN;
  return ::orvik::io::ROBOT;
}

}  // namespace io

}  // namespace orvik_proto::script
