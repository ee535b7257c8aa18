#pragma once
// One database of a store root: a file store flushed every 300 ms, with the operations of the records the
// system keeps in it. Each record operation forms the record's key and calls the JSON or protobuf record
// layer (kvdb/json.hpp, kvdb/proto.hpp) or the store itself.
//
// Reads give none for an absent record and for one that does not decode (the latter is logged at Warn). The
// settings start-up applies also have a read_ form (Record: kvdb/json.hpp), which tells an absent record (none)
// from one there that is empty or does not decode.
// Writes and deletions give the change as the store took it (Taken, what on_disk waits for; a record written as
// two changes gives the later), or an error for a value that would not read back and for the store's refusal (see
// FileDb::set); nothing is changed then, the earlier record stays. The error names the key the operation wrote
// (RecordError::key), which for some records is not the prefix and name alone (save_modbus, the tasks). List and load-all results: no order.
// Thread: any; every operation is one store operation, except set_led_style (read, then write) and the
// list and load-all operations (scan, then read); nothing locks across the two steps.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kvdb/json.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/proto.hpp"

namespace orvik {
namespace kinematic { class DhParam; }
namespace motor { class ServoParam; }
namespace safety { class JointLimit; class CollisionDetector; class CartesianLimit; }
namespace posture { class Position; class CartesianPose; class CartesianFrame; class Pose; }
namespace dynamic { class Payload; }
namespace led { class LedStyles; class LedStyle; }
namespace system { class SetVirtualIpRequest; }
namespace io { enum DigitalMode : int; }
namespace auto_ { enum AutoCfg : int; }
namespace structure { class Structure; }
namespace shortcut { class Shortcut; }
namespace modbus { class Modbus; class ModbusRegister; }
namespace motion { class Trajectory; }
namespace task { class Task; }
namespace message { class Messages; }
}  // namespace orvik

namespace orvik_kvdb::db {

using Written = orvik_kvdb::Written;
using orvik_kvdb::Record;
using orvik_kvdb::Unreadable;

/// The field of a task record that holds its output tag: far beyond the message's own (1 to 33).
inline constexpr int kTaskOutputTagField = 1000;

class Db final : public FileDb {
 public:
  /// Opens the database in `dir` (`Db::new`). Errors: as FileDb::open.
  static std::expected<std::shared_ptr<Db>, std::error_code> open(const std::filesystem::path& dir);
  /// As open, writing to `disk` (FileDb::open).
  static std::expected<std::shared_ptr<Db>, std::error_code> open(const std::filesystem::path& dir,
                                                                  detail::Disk& disk);

  explicit Db(Opened&& o) : FileDb(std::move(o)) {}

  // Arm configuration store (JSON).
  Written set_dh(std::span<const orvik::kinematic::DhParam> dh);  ///< "kinematic/dh"
  std::optional<std::vector<orvik::kinematic::DhParam>> get_dh() const;
  Record<std::vector<orvik::kinematic::DhParam>> read_dh() const;
  Written delete_dh();
  Written set_servo(std::span<const orvik::motor::ServoParam> servo);  ///< "motor/servo"
  std::optional<std::vector<orvik::motor::ServoParam>> get_servo() const;
  Record<std::vector<orvik::motor::ServoParam>> read_servo() const;

  // User configuration store (JSON).
  Written set_tcp(const orvik::posture::CartesianPose& tcp);  ///< "kinematic/tcp"
  std::optional<orvik::posture::CartesianPose> get_tcp() const;
  Record<orvik::posture::CartesianPose> read_tcp() const;
  Written set_velocity_factor(std::int32_t factor);  ///< "kinematic/velocity_factor"
  std::optional<std::int32_t> get_velocity_factor() const;
  Record<std::int32_t> read_velocity_factor() const;
  Written set_payload(const orvik::dynamic::Payload& payload);  ///< "dynamic/payload"
  std::optional<orvik::dynamic::Payload> get_payload() const;
  Record<orvik::dynamic::Payload> read_payload() const;
  Written set_gravity(const orvik::posture::Position& gravity);  ///< "dynamic/gravity"
  std::optional<orvik::posture::Position> get_gravity() const;
  Record<orvik::posture::Position> read_gravity() const;
  Written set_collision_detector(const orvik::safety::CollisionDetector& cd);  ///< "safe/collision_detector"
  std::optional<orvik::safety::CollisionDetector> get_collision_detector() const;
  Record<orvik::safety::CollisionDetector> read_collision_detector() const;
  Written set_collision_torque_diff(std::span<const double> diffs);  ///< "safe/collision_torque_diff"
  std::optional<std::vector<double>> get_collision_torque_diff() const;
  Record<std::vector<double>> read_collision_torque_diff() const;
  Written set_joint_limit(std::span<const orvik::safety::JointLimit> limits);  ///< "safe/joint_limit"
  std::optional<std::vector<orvik::safety::JointLimit>> get_joint_limit() const;
  Record<std::vector<orvik::safety::JointLimit>> read_joint_limit() const;
  Written set_cart_limit(const orvik::safety::CartesianLimit& limit);  ///< "safe/cart_limit"
  std::optional<orvik::safety::CartesianLimit> get_cart_limit() const;
  Record<orvik::safety::CartesianLimit> read_cart_limit() const;
  Written set_led_styles(const orvik::led::LedStyles& styles);  ///< "led/led_styles"
  /// Replaces (or adds) one robot mode's style in the stored table; an absent or undecodable table counts as
  /// empty.
  Written set_led_style(std::int32_t mode, const orvik::led::LedStyle& style);
  std::optional<orvik::led::LedStyles> get_led_styles() const;
  /// "io/mode_" + device number: one mode per pin of the device.
  Written set_io_modes(std::uint32_t device, std::span<const orvik::io::DigitalMode> modes);
  std::optional<std::vector<orvik::io::DigitalMode>> get_io_mode(std::uint32_t device) const;
  /// "system/virtual_ip_" + interface name.
  Written set_ip(std::string_view ifname, const orvik::system::SetVirtualIpRequest& ip);
  std::optional<orvik::system::SetVirtualIpRequest> get_ip(std::string_view ifname) const;
  Written delete_ip(std::string_view ifname);
  std::vector<orvik::system::SetVirtualIpRequest> get_all_ips() const;
  /// "auto/" + "ArmPower", "EnableJoint" or "InitClaw".
  Written set_auto(orvik::auto_::AutoCfg which, bool value);
  std::optional<bool> get_auto(orvik::auto_::AutoCfg which) const;

  // User data store: named records (protobuf), "<prefix>" + name.
  Written save_pose(std::string_view name, const orvik::posture::Pose& pose);  ///< "pose_"
  std::optional<orvik::posture::Pose> load_pose(std::string_view name) const;
  std::vector<std::string> load_pose_list() const;
  Written delete_pose(std::string_view name);
  Written save_frame(std::string_view name, const orvik::posture::CartesianFrame& frame);  ///< "frame_"
  std::optional<orvik::posture::CartesianFrame> load_frame(std::string_view name) const;
  std::vector<std::string> load_frame_list() const;
  Written delete_frame(std::string_view name);
  Written save_tcp(std::string_view name, const orvik::posture::CartesianPose& tcp);  ///< "tcp_"
  std::optional<orvik::posture::CartesianPose> load_tcp(std::string_view name) const;
  std::vector<std::string> load_tcp_list() const;
  Written delete_tcp(std::string_view name);
  Written save_payload(std::string_view name, const orvik::dynamic::Payload& payload);  ///< "payload_"
  std::optional<orvik::dynamic::Payload> load_payload(std::string_view name) const;
  std::vector<std::string> load_payload_list() const;
  Written delete_payload(std::string_view name);
  Written save_led_style(std::string_view name, const orvik::led::LedStyle& style);  ///< "led_style_"
  std::optional<orvik::led::LedStyle> load_led_style(std::string_view name) const;
  std::vector<std::string> load_led_style_list() const;
  Written delete_led_style(std::string_view name);
  /// "modbus_"; a name beginning "register_" under "modbus/" instead, since "modbus_" + such a name is the key of
  /// a register ("modbus_register_" + device + "_" + register). Such a device is read from "modbus/" and, when
  /// nothing is stored there, from "modbus_" + name, where the earlier layout kept it (that key may equally be a
  /// register's: the earlier layout could not tell them apart). Deleting removes the record loading reads.
  Written save_modbus(std::string_view name, const orvik::modbus::Modbus& device);
  std::optional<orvik::modbus::Modbus> load_modbus(std::string_view name) const;
  /// The device names; register records ("modbus_register_...") are not devices and are not listed (nor is a
  /// "register_..." device of the earlier layout, whose key is one of them).
  std::vector<std::string> load_modbus_list() const;
  Written delete_modbus(std::string_view name);
  Written save_modbus_register(std::string_view name, const orvik::modbus::ModbusRegister& reg);  ///< "modbus_register_"
  std::optional<orvik::modbus::ModbusRegister> load_modbus_register(std::string_view name) const;
  std::vector<std::string> load_modbus_register_list() const;
  Written delete_modbus_register(std::string_view name);
  Written save_structure(std::string_view name, const orvik::structure::Structure& s);  ///< "structure_"
  std::optional<orvik::structure::Structure> load_structure(std::string_view name) const;
  std::vector<std::string> load_structure_list() const;
  Written delete_structure(std::string_view name);
  Written save_trajectory(std::string_view name, const orvik::motion::Trajectory& t);  ///< "trajectory_"
  std::optional<orvik::motion::Trajectory> load_trajectory(std::string_view name) const;
  std::vector<std::string> load_trajectory_keys() const;
  Written delete_trajectory(std::string_view name);

  // User data store, database 0: shortcuts (protobuf) by id in decimal, and free-form items (JSON strings).
  Written save_short_pose(std::uint32_t id, const orvik::shortcut::Shortcut& s);  ///< "short_pose_" + id
  std::optional<orvik::shortcut::Shortcut> load_short_pose(std::uint32_t id) const;
  std::vector<orvik::shortcut::Shortcut> load_all_short_poses() const;
  Written delete_short_pose(std::uint32_t id);
  Written save_short_task(std::uint32_t id, const orvik::shortcut::Shortcut& s);  ///< "short_scene_" + id
  std::optional<orvik::shortcut::Shortcut> load_short_task(std::uint32_t id) const;
  std::vector<orvik::shortcut::Shortcut> load_all_short_tasks() const;
  Written delete_short_task(std::uint32_t id);
  Written save_item(std::string_view key, std::string_view value);  ///< "data_" + key
  std::optional<std::string> load_item(std::string_view key) const;
  /// Every item whose key starts with `prefix` (all for ""), keyed without "data_".
  KeyMap<std::string> load_items(std::string_view prefix) const;

  // Temporary data store (protobuf).
  /// "task_" + the id as eight upper-case hexadecimal digits; a lower-case key of the same id (written by earlier
  /// versions) is removed by save_task and delete_task.
  /// A non-zero `output_tag` (the name of the task's output chunks, velmar::tool::task::TaskExec) is kept in the
  /// record as a field the message does not declare (kTaskOutputTagField, fixed64, after the message's own), which
  /// every reader of the record skips.
  Written save_task(std::uint32_t id, const orvik::task::Task& task, std::uint64_t output_tag = 0);
  Written delete_task(std::uint32_t id);
  /// The output tag of the record save_task wrote for `id` (its upper-case key); 0 when there is none.
  std::uint64_t task_output_tag(std::uint32_t id) const;
  /// Every task record whose key suffix is a hexadecimal number (either case), with that number as its id; one
  /// record per id, the upper-case eight-digit key winning over other spellings.
  std::vector<std::pair<std::uint32_t, orvik::task::Task>> load_all_tasks() const;
  Written save_messages(const orvik::message::Messages& log);  ///< "message"
  std::optional<orvik::message::Messages> load_messages() const;

 private:
  /// remove(key) in the record layer's form.
  Written removed(std::string_view key);
  std::vector<std::string> names_with_prefix(std::string_view prefix) const;
  std::vector<std::string> keys_with_prefix(std::string_view prefix) const;
};

}  // namespace orvik_kvdb::db
