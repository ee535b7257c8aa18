#pragma once
// Script-side simplified forms of the values scripts write most often, and their conversions to
// and from the API messages. Reading and writing them as Lua values is the script bridge's work
// (lua/convert.hpp); everything here is plain data and pure functions, usable on any thread.
//
// No unit is converted: every number is that of the API message it comes from or goes to.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvik/io.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/led.pb.h"
#include "orvik/posture.pb.h"

namespace orvik_proto::script {

namespace posture {

/// Joint positions in radians, any length (also empty).
struct JointPose {
  std::vector<double> joint;
  bool operator==(const JointPose&) const = default;
};

/// Position in metres and rotation as Z-Y-X Euler angles in radians: `rx`, `ry`, `rz` are the
/// `x`, `y`, `z` of orvik.posture.EulerZyx.
struct CartesianPose {
  double x = 0, y = 0, z = 0, rx = 0, ry = 0, rz = 0;
  bool operator==(const CartesianPose&) const = default;
};

/// A pose as a script writes it: a joint list or a Cartesian table.
using Pose = std::variant<JointPose, CartesianPose>;

/// The API pose: kind JOINT with `joint`, or kind CARTESIAN with `cart` (position and Euler
/// angles only). Joint lists are taken as they are, never padded or cut.
::orvik::posture::Pose to_api(const Pose& p);
::orvik::posture::CartesianPose to_api(const CartesianPose& p);

/// The script form of an API Cartesian pose: absent position gives zeros; the angles are those of
/// the rotation in the precedence Euler angles, quaternion, matrix (absent rotation: zeros).
CartesianPose from_api(const ::orvik::posture::CartesianPose& p);

}  // namespace posture

namespace kinematic {

/// The robot's kinematic state with its Cartesian poses flattened.
struct KinData {
  std::vector<double> actual_joint_pose, actual_joint_speed, actual_joint_acc, actual_joint_torque;
  std::vector<double> target_joint_pose, target_joint_speed, target_joint_acc, target_joint_torque;
  posture::CartesianPose actual_tcp_pose, target_tcp_pose, actual_flange_pose;
  bool operator==(const KinData&) const = default;
};

/// Lists copied; absent poses give six zeros.
KinData from_api(const ::orvik::kinematic::KinData& m);

}  // namespace kinematic

namespace led {

/// An LED style as one flat record: `mode`, `speed`, `colors` of its LED data; `voice` and
/// `volume` as the numbers of its enumerations.
struct LedStyle {
  std::int32_t mode = 0;
  std::int32_t speed = 0;
  std::vector<std::int32_t> colors;
  std::int32_t voice = 0;
  std::int32_t volume = 0;
  bool operator==(const LedStyle&) const = default;
};

/// Absent `led` gives mode 0, speed 0 and no colours.
LedStyle from_api(const ::orvik::led::LedStyle& m);
::orvik::led::LedStyle to_api(const LedStyle& s);

}  // namespace led

namespace io {

/// The IO device named by `text`, compared byte for byte: "ROBOT", "FLANGE", "EXTRA", "SHOULDER",
/// "FLANGE_BTN"; any other text is ROBOT. Never fails.
::orvik::io::IoDevice device_from_text(std::string_view text) noexcept;

}  // namespace io

}  // namespace orvik_proto::script
