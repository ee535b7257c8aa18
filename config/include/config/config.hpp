#pragma once
// The robot configuration: what the control box and the arm attached to it are. Built at start-up from the
// defaults below and the version-2 YAML files merged in a fixed order, logged, then copied into each robot.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vqz/types.h"

namespace orvik_rc_config {

/// One joint's limits: positions in rad (m for a linear joint), acceleration rad/s^2, velocity rad/s.
struct JointLimit {
  double min_position = 0;
  double max_position = 0;
  double max_a = 0;
  double max_v = 0;
  bool operator==(const JointLimit&) const = default;
};

/// One joint's servo parameters.
struct ServoParam {
  double position_kp = 0;
  double speed_kp = 0;
  double speed_it = 0;
  double torque_cmd_filter = 0;
  bool operator==(const ServoParam&) const = default;
};

/// Cartesian limits of the motion planner: acceleration m/s^2, velocity m/s, blending radius m.
struct CartesianLimit {
  double max_a = 0;
  double max_v = 0;
  double eq_radius = 0;
  bool operator==(const CartesianLimit&) const = default;
};

/// The configuration record. Field order is the order of its debug text.
struct Cfg {
  bool disable = false;             ///< true: the program ends before any robot is built
  bool simu = false;                ///< true: only the simulated robot is built
  bool auto_arm_power = true;       ///< power the arm once initialisation is complete
  bool auto_enable_joint = false;   ///< enable the joints once initialisation is complete
  bool auto_init_claw = true;       ///< initialise the claw once initialisation is complete
  std::filesystem::path esi_file = "./assets/common/ethercat/info.xml";  ///< no key sets it
  std::filesystem::path can_file = "/dev/canfd0";
  std::filesystem::path spi_file = "/dev/spidev3.0";
  std::uint64_t robot_di_num = 0;
  std::uint64_t robot_do_num = 0;
  std::uint64_t robot_dio_num = 0;
  std::uint64_t robot_ai_num = 0;
  std::uint64_t robot_ao_num = 0;
  std::uint64_t robot_btn_num = 0;
  std::uint64_t robot_extra_di_num = 0;
  std::uint64_t robot_extra_do_num = 0;
  std::uint64_t robot_extra_dio_num = 0;
  std::uint64_t robot_extra_ai_num = 0;
  std::uint64_t robot_extra_ao_num = 0;
  std::uint64_t shoulder_btn_num = 0;
  std::uint64_t flange_di_num = 0;
  std::uint64_t flange_do_num = 0;
  std::uint64_t flange_dio_num = 0;
  std::uint64_t flange_btn_num = 0;
  /// The arm's joint count; independent of the per-joint lists' lengths (only `jnt_line` follows it).
  std::uint64_t joint_num = 0;
  vqz_translation gravity{0, 0, 0};  ///< m/s^2
  bool collision_detector = false;
  std::vector<std::uint8_t> jnt_id;
  std::vector<bool> jnt_line;  ///< true for a linear joint
  std::vector<JointLimit> jnt_limit;
  std::vector<double> jnt_torque_diff;
  std::vector<vqz_link_dh_config> jnt_dh;
  std::vector<vqz_link_dyn_config> jnt_dyn;
  std::vector<ServoParam> jnt_servo;
  CartesianLimit vqz_limit;
  double vqz_cycle_time = 0.0;  ///< s

  /// "Cfg { disable: false, ... }": every field in declaration order, floats in their shortest form.
  std::string debug() const;
};

/// Merge flags: each selects a section of a file.
inline constexpr std::uint32_t MERGE_DEVICES = 0x1;    ///< "robot.can_file", "robot.spi_file"
inline constexpr std::uint32_t MERGE_IO = 0x100;       ///< the sixteen IO and button counts
inline constexpr std::uint32_t MERGE_JOINTS = 0x10000; ///< "robot.joint_num" and "joints"
inline constexpr std::uint32_t MERGE_ALL = MERGE_DEVICES | MERGE_IO | MERGE_JOINTS;

/// The most joints the motion path supports, and so the largest "robot.joint_num" and the longest "joints"
/// list a file may hold: the motion-library adapter collects per-joint results into buffers of 8 (the
/// generator holds 16). The supported arms have 5 or 6.
inline constexpr std::uint64_t kMaxJointNum = 8;

/// The configuration as the rest of the system holds it. A copy is a deep copy.
class Config {
 public:
  /// The record with its defaults (`Config::new`).
  Config() = default;

  /// Merges the YAML file at `path` into the record: applies the keys it holds within the sections `flags`
  /// allow. A missing or unreadable file changes nothing; a file without a readable "version" or of a version
  /// other than 2 is logged at Info and applies nothing. Afterwards `jnt_line` is resized to `joint_num`.
  /// Fails, logged at Error and with nothing of the file applied, when the joint section is selected and the
  /// file states more joints than kMaxJointNum ("robot.joint_num" or the "joints" list): the robot cannot be
  /// built from such a configuration. Thread: start-up; blocking I/O.
  std::expected<void, std::string> merge(const std::filesystem::path& path, std::uint32_t flags);

  Cfg cfg;
};

/// Why the YAML file at `path` would contribute nothing to `Config::merge` before its version is read: the
/// system's reason it cannot be read ("No such file or directory", "Permission denied", "Is a directory") or
/// "not valid YAML: " with the parser's words and where; none when it reads and parses (its version and keys are
/// merge's to judge). Thread: start-up; blocking I/O.
std::optional<std::string> unreadable(const std::filesystem::path& path);

/// The start-up's file of an arm model code, under `assets`: "arm/x6q1/config.yml" for 1,
/// "arm/x5q1/config.yml" for 11, "arm/x5r1/config.yml" for 51, "arm/x6p1/config.yml" otherwise.
std::filesystem::path arm_config_file(const std::filesystem::path& assets, std::int32_t arm_model);
/// "box/qz7/config.yml" for control-box model code 10, "box/qv7/config.yml" otherwise, under `assets`.
std::filesystem::path box_config_file(const std::filesystem::path& assets, std::int32_t box_model);

namespace version::v2 {
/// The version-2 reader: loads `path`, and when its "version" is 2 applies its keys to `cfg`. Fails, applying
/// nothing, for more joints than kMaxJointNum in a selected joint section.
std::expected<void, std::string> merge(Cfg& cfg, const std::filesystem::path& path, std::uint32_t flags);
}  // namespace version::v2

}  // namespace orvik_rc_config
