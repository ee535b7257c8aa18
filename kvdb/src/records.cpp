/*
 * Maps each kind of typed record to a string key and hands it to the JSON or protobuf helpers,
 * which convert and store it. Configuration values and items go through the JSON helpers; named
 * records, shortcuts, tasks and the message log go through the protobuf ones. Lists come from
 * scanning the keys for a prefix and cutting it off, so save, load, list and delete of one kind
 * must agree on the prefix. Some modbus devices and tasks can sit under either of two keys, and
 * their functions share one rule for which key comes first.
 */
#include <orvik/auto.pb.h>
#include <orvik/dynamic.pb.h>
#include <orvik/io.pb.h>
#include <orvik/kinematic.pb.h>
#include <orvik/led.pb.h>
#include <orvik/message.pb.h>
#include <orvik/modbus.pb.h>
#include <orvik/motion.pb.h>
#include <orvik/motor.pb.h>
#include <orvik/posture.pb.h>
#include <orvik/safety.pb.h>
#include <orvik/shortcut.pb.h>
#include <orvik/structure.pb.h>
#include <orvik/system.pb.h>
#include <orvik/task.pb.h>

#include <google/protobuf/unknown_field_set.h>

#include <charconv>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "kvdb/db.hpp"
#include "kvdb/json.hpp"

namespace orvik_kvdb::db {

namespace {

// These strings are part of the stored data: changing one leaves the records already written under
// it out of reach. Scans match the beginning of a key, so a prefix must not begin another kind's
// prefix. short_pose_ is no trouble for pose_, but modbus_ also matches modbus_register_, which is
// why the device list filters its keys.
constexpr std::string_view kDh = "kinematic/dh";
constexpr std::string_view kServo = "motor/servo";
constexpr std::string_view kTcp = "kinematic/tcp";
constexpr std::string_view kVelocityFactor = "kinematic/velocity_factor";
constexpr std::string_view kPayload = "dynamic/payload";
constexpr std::string_view kGravity = "dynamic/gravity";
constexpr std::string_view kCollisionDetector = "safe/collision_detector";
constexpr std::string_view kCollisionTorqueDiff = "safe/collision_torque_diff";
constexpr std::string_view kJointLimit = "safe/joint_limit";
constexpr std::string_view kCartLimit = "safe/cart_limit";
constexpr std::string_view kLedStyles = "led/led_styles";
constexpr std::string_view kIoMode = "io/mode_";
constexpr std::string_view kVirtualIp = "system/virtual_ip_";
constexpr std::string_view kAuto = "auto/";
constexpr std::string_view kPose = "pose_";
constexpr std::string_view kFrame = "frame_";
constexpr std::string_view kTcpNamed = "tcp_";
constexpr std::string_view kPayloadNamed = "payload_";
constexpr std::string_view kLedStyle = "led_style_";
constexpr std::string_view kModbus = "modbus_";
constexpr std::string_view kModbusRegister = "modbus_register_";
// Devices whose name begins like the register keys: "modbus_" + such a name is the key of another device's
// register, so their records live apart. Records written before sit under "modbus_" + name and are still read.
constexpr std::string_view kModbusApart = "modbus/";
constexpr std::string_view kRegisterLike = "register_";
constexpr std::string_view kStructure = "structure_";
constexpr std::string_view kTrajectory = "trajectory_";
constexpr std::string_view kShortPose = "short_pose_";
constexpr std::string_view kShortScene = "short_scene_";
constexpr std::string_view kItem = "data_";
constexpr std::string_view kTask = "task_";
constexpr std::string_view kMessage = "message";

// Joins the two parts as they are, without a separator or escaping, so the prefix has to bring its
// own final underscore or slash.
std::string key(std::string_view prefix, std::string_view suffix) {
  std::string k;
  k.reserve(prefix.size() + suffix.size());
  k += prefix;
  k += suffix;
  return k;
}

// The names become part of stored keys: value 0 is kept under auto/ArmPower. The switch works on
// the integer, so a value outside 0 to 2 gives nullopt and its callers decide what that means.
std::optional<std::string_view> auto_name(orvik::auto_::AutoCfg which) {
  switch (static_cast<int>(which)) {
    case 0: return "ArmPower";
    case 1: return "EnableJoint";
    case 2: return "InitClaw";
  }
  return std::nullopt;
}

// Gives a setter the same vector type its getter decodes into, so both sides use one JSON
// conversion. An empty span becomes an empty vector and is still passed on as a value, not as a
// removal.
template <class E>
std::vector<E> to_vector(std::span<const E> s) {
  return std::vector<E>(s.begin(), s.end());
}

// Consumes the map and moves the values out. The keys are lost and the order is the map's own, so
// a caller that needs the id or name of a record has to work from the keys instead.
template <class M>
std::vector<M> values_of(KeyMap<M>&& m) {
  std::vector<M> out;
  out.reserve(m.size());
  for (auto& [k, v] : m) out.push_back(std::move(v));
  return out;
}

}  // namespace

// The deletes end here: the change that remove reports goes through written, as a save's does, so
// both give the caller the same kind of result.
Written Db::removed(std::string_view key) { return written(*this, remove(key), key); }

// Returns full keys, ready for the get_many helpers. An empty prefix matches every key.
std::vector<std::string> Db::keys_with_prefix(std::string_view prefix) const {
  return scan_keys([prefix](std::string_view k) { return k.starts_with(prefix); });
}

std::vector<std::string> Db::names_with_prefix(std::string_view prefix) const {
  std::vector<std::string> names = keys_with_prefix(prefix);
  // The scan returned keys that begin with the prefix, so this erase stays within the string:
  // pose_home becomes home, and a key equal to the prefix becomes an empty name.
  for (auto& n : names) n.erase(0, prefix.size());
  return names;
}

// Arm configuration store.
Written Db::set_dh(std::span<const orvik::kinematic::DhParam> dh) { return set_json(*this, std::string(kDh), to_vector(dh)); }
std::optional<std::vector<orvik::kinematic::DhParam>> Db::get_dh() const {
  return get_json<std::vector<orvik::kinematic::DhParam>>(*this, kDh);
}
// The get and read forms decode the same key as the same type and differ in what they return, an
// optional or a Record. Both must change together with the setter.
Record<std::vector<orvik::kinematic::DhParam>> Db::read_dh() const {
  return read_json_record<std::vector<orvik::kinematic::DhParam>>(*this, kDh);
}
Written Db::delete_dh() { return removed(kDh); }
Written Db::set_servo(std::span<const orvik::motor::ServoParam> servo) {
  return set_json(*this, std::string(kServo), to_vector(servo));
}
std::optional<std::vector<orvik::motor::ServoParam>> Db::get_servo() const {
  return get_json<std::vector<orvik::motor::ServoParam>>(*this, kServo);
}
Record<std::vector<orvik::motor::ServoParam>> Db::read_servo() const {
  return read_json_record<std::vector<orvik::motor::ServoParam>>(*this, kServo);
}

// User configuration store.
Written Db::set_tcp(const orvik::posture::CartesianPose& tcp) { return set_json(*this, std::string(kTcp), tcp); }
std::optional<orvik::posture::CartesianPose> Db::get_tcp() const {
  return get_json<orvik::posture::CartesianPose>(*this, kTcp);
}
Record<orvik::posture::CartesianPose> Db::read_tcp() const {
  return read_json_record<orvik::posture::CartesianPose>(*this, kTcp);
}
Written Db::set_velocity_factor(std::int32_t factor) {
  return set_json(*this, std::string(kVelocityFactor), factor);
}
std::optional<std::int32_t> Db::get_velocity_factor() const { return get_json<std::int32_t>(*this, kVelocityFactor); }
Record<std::int32_t> Db::read_velocity_factor() const { return read_json_record<std::int32_t>(*this, kVelocityFactor); }
Written Db::set_payload(const orvik::dynamic::Payload& payload) {
  return set_json(*this, std::string(kPayload), payload);
}
std::optional<orvik::dynamic::Payload> Db::get_payload() const { return get_json<orvik::dynamic::Payload>(*this, kPayload); }
Record<orvik::dynamic::Payload> Db::read_payload() const {
  return read_json_record<orvik::dynamic::Payload>(*this, kPayload);
}
Written Db::set_gravity(const orvik::posture::Position& gravity) {
  return set_json(*this, std::string(kGravity), gravity);
}
std::optional<orvik::posture::Position> Db::get_gravity() const {
  return get_json<orvik::posture::Position>(*this, kGravity);
}
Record<orvik::posture::Position> Db::read_gravity() const {
  return read_json_record<orvik::posture::Position>(*this, kGravity);
}
Written Db::set_collision_detector(const orvik::safety::CollisionDetector& cd) {
  return set_json(*this, std::string(kCollisionDetector), cd);
}
std::optional<orvik::safety::CollisionDetector> Db::get_collision_detector() const {
  return get_json<orvik::safety::CollisionDetector>(*this, kCollisionDetector);
}
Record<orvik::safety::CollisionDetector> Db::read_collision_detector() const {
  return read_json_record<orvik::safety::CollisionDetector>(*this, kCollisionDetector);
}
Written Db::set_collision_torque_diff(std::span<const double> diffs) {
  return set_json(*this, std::string(kCollisionTorqueDiff), to_vector(diffs));
}
std::optional<std::vector<double>> Db::get_collision_torque_diff() const {
  return get_json<std::vector<double>>(*this, kCollisionTorqueDiff);
}
Record<std::vector<double>> Db::read_collision_torque_diff() const {
  return read_json_record<std::vector<double>>(*this, kCollisionTorqueDiff);
}
Written Db::set_joint_limit(std::span<const orvik::safety::JointLimit> limits) {
  return set_json(*this, std::string(kJointLimit), to_vector(limits));
}
std::optional<std::vector<orvik::safety::JointLimit>> Db::get_joint_limit() const {
  return get_json<std::vector<orvik::safety::JointLimit>>(*this, kJointLimit);
}
Record<std::vector<orvik::safety::JointLimit>> Db::read_joint_limit() const {
  return read_json_record<std::vector<orvik::safety::JointLimit>>(*this, kJointLimit);
}
Written Db::set_cart_limit(const orvik::safety::CartesianLimit& limit) {
  return set_json(*this, std::string(kCartLimit), limit);
}
std::optional<orvik::safety::CartesianLimit> Db::get_cart_limit() const {
  return get_json<orvik::safety::CartesianLimit>(*this, kCartLimit);
}
Record<orvik::safety::CartesianLimit> Db::read_cart_limit() const {
  return read_json_record<orvik::safety::CartesianLimit>(*this, kCartLimit);
}
Written Db::set_led_styles(const orvik::led::LedStyles& styles) {
  return set_json(*this, std::string(kLedStyles), styles);
}
// The styles are stored as one record, so changing one mode means reading the table, replacing
// that entry and writing the whole table back. With no table to start from, the new one holds this
// mode alone.
Written Db::set_led_style(std::int32_t mode, const orvik::led::LedStyle& style) {
  orvik::led::LedStyles table = get_led_styles().value_or(orvik::led::LedStyles{});
  (*table.mutable_styles())[mode] = style;
  return set_led_styles(table);
}
std::optional<orvik::led::LedStyles> Db::get_led_styles() const {
  return get_json<orvik::led::LedStyles>(*this, kLedStyles);
}
// Replaces the whole list of one device, which has a record of its own: device 3 is kept under
// io/mode_3.
Written Db::set_io_modes(std::uint32_t device, std::span<const orvik::io::DigitalMode> modes) {
  return set_json(*this, key(kIoMode, std::to_string(device)), to_vector(modes));
}
std::optional<std::vector<orvik::io::DigitalMode>> Db::get_io_mode(std::uint32_t device) const {
  return get_json<std::vector<orvik::io::DigitalMode>>(*this, key(kIoMode, std::to_string(device)));
}
Written Db::set_ip(std::string_view ifname, const orvik::system::SetVirtualIpRequest& ip) {
  return set_json(*this, key(kVirtualIp, ifname), ip);
}
std::optional<orvik::system::SetVirtualIpRequest> Db::get_ip(std::string_view ifname) const {
  return get_json<orvik::system::SetVirtualIpRequest>(*this, key(kVirtualIp, ifname));
}
Written Db::delete_ip(std::string_view ifname) { return removed(key(kVirtualIp, ifname)); }
// The full keys are kept here because get_many_json looks the records up by them. The interface
// names in the keys are not returned, just the stored requests.
std::vector<orvik::system::SetVirtualIpRequest> Db::get_all_ips() const {
  const std::vector<std::string> keys = keys_with_prefix(kVirtualIp);
  return values_of(get_many_json<orvik::system::SetVirtualIpRequest>(*this, keys));
}
Written Db::set_auto(orvik::auto_::AutoCfg which, bool value) {
  auto name = auto_name(which);
  // A flag without a name is refused before anything is written, and the error carries the key
  // built from its number, such as auto/7.
  if (!name) {
    return std::unexpected(RecordError{fmt::format("no automatic start-up flag {}", static_cast<int>(which)),
                                       std::nullopt, key(kAuto, std::to_string(static_cast<int>(which)))});
  }
  return set_json(*this, key(kAuto, *name), value);
}
std::optional<bool> Db::get_auto(orvik::auto_::AutoCfg which) const {
  auto name = auto_name(which);
  // An unknown flag reads like one that was not stored: the caller gets nullopt in both cases.
  if (!name) return std::nullopt;
  return get_json<bool>(*this, key(kAuto, *name));
}

// User data store: named records.
#define ORVIK_KVDB_NAMED(save, load, list, del, prefix, M)                                                         \
  Written Db::save(std::string_view name, const M& value) { return set_proto(*this, key(prefix, name), value); } \
  std::optional<M> Db::load(std::string_view name) const { return get_proto<M>(*this, key(prefix, name)); }       \
  Written Db::del(std::string_view name) { return removed(key(prefix, name)); }

// Each use generates the save, load and delete of one kind; the list functions are written out
// below and must name the same prefix. These records are separate from the configuration values
// above: save_tcp writes protobuf under tcp_ plus the name, set_tcp writes JSON under
// kinematic/tcp, and neither changes the other's record. The same holds for save_payload and
// set_payload.
ORVIK_KVDB_NAMED(save_pose, load_pose, load_pose_list, delete_pose, kPose, orvik::posture::Pose)
ORVIK_KVDB_NAMED(save_frame, load_frame, load_frame_list, delete_frame, kFrame, orvik::posture::CartesianFrame)
ORVIK_KVDB_NAMED(save_tcp, load_tcp, load_tcp_list, delete_tcp, kTcpNamed, orvik::posture::CartesianPose)
ORVIK_KVDB_NAMED(save_payload, load_payload, load_payload_list, delete_payload, kPayloadNamed, orvik::dynamic::Payload)
ORVIK_KVDB_NAMED(save_led_style, load_led_style, load_led_style_list, delete_led_style, kLedStyle, orvik::led::LedStyle)
ORVIK_KVDB_NAMED(save_modbus_register, load_modbus_register, load_modbus_register_list, delete_modbus_register,
                 kModbusRegister, orvik::modbus::ModbusRegister)
ORVIK_KVDB_NAMED(save_structure, load_structure, load_structure_list, delete_structure, kStructure,
                 orvik::structure::Structure)
ORVIK_KVDB_NAMED(save_trajectory, load_trajectory, load_trajectory_keys, delete_trajectory, kTrajectory,
                 orvik::motion::Trajectory)
#undef ORVIK_KVDB_NAMED

std::vector<std::string> Db::load_pose_list() const { return names_with_prefix(kPose); }
std::vector<std::string> Db::load_frame_list() const { return names_with_prefix(kFrame); }
std::vector<std::string> Db::load_tcp_list() const { return names_with_prefix(kTcpNamed); }
std::vector<std::string> Db::load_payload_list() const { return names_with_prefix(kPayloadNamed); }
std::vector<std::string> Db::load_led_style_list() const { return names_with_prefix(kLedStyle); }
// A device named pump goes to modbus_pump. One named register_1 goes to modbus/register_1, because
// modbus_register_1 is the key save_modbus_register writes for the register named 1.
Written Db::save_modbus(std::string_view name, const orvik::modbus::Modbus& device) {
  return set_proto(*this, key(name.starts_with(kRegisterLike) ? kModbusApart : kModbus, name), device);
}
std::optional<orvik::modbus::Modbus> Db::load_modbus(std::string_view name) const {
  if (name.starts_with(kRegisterLike)) {
    const std::string apart = key(kModbusApart, name);
    // Presence decides, not whether the record decodes: once the separate key exists, its result
    // is returned and the older shared key is not consulted.
    if (get(apart)) return get_proto<orvik::modbus::Modbus>(*this, apart);
  }
  return get_proto<orvik::modbus::Modbus>(*this, key(kModbus, name));
}
Written Db::delete_modbus(std::string_view name) {
  if (name.starts_with(kRegisterLike)) {
    // The record read under this name: the one apart, else one written before under the shared key.
    const std::string apart = key(kModbusApart, name);
    if (get(apart)) return removed(apart);
  }
  return removed(key(kModbus, name));
}
std::vector<std::string> Db::load_modbus_list() const {
  // Of modbus_pump, modbus_register_1 and modbus/register_2, the first and last are devices and
  // the middle one is skipped. A device with such a name kept under the shared key is left out
  // too, as its key cannot be told from a register's.
  std::vector<std::string> keys = scan_keys([](std::string_view k) {
    return (k.starts_with(kModbus) && !k.starts_with(kModbusRegister)) || k.starts_with(kModbusApart);
  });
  // The length follows the prefix that matched. Both are seven characters long, but choosing per
  // key lets either be changed alone.
  for (auto& k : keys) k.erase(0, k.starts_with(kModbusApart) ? kModbusApart.size() : kModbus.size());
  return keys;
}
std::vector<std::string> Db::load_modbus_register_list() const { return names_with_prefix(kModbusRegister); }
std::vector<std::string> Db::load_structure_list() const { return names_with_prefix(kStructure); }
std::vector<std::string> Db::load_trajectory_keys() const { return names_with_prefix(kTrajectory); }

// Shortcuts and items.
Written Db::save_short_pose(std::uint32_t id, const orvik::shortcut::Shortcut& s) {
  // Shortcut ids are written in decimal without padding, so id 12 gives short_pose_12. Load and
  // delete build the key the same way.
  return set_proto(*this, key(kShortPose, std::to_string(id)), s);
}
std::optional<orvik::shortcut::Shortcut> Db::load_short_pose(std::uint32_t id) const {
  return get_proto<orvik::shortcut::Shortcut>(*this, key(kShortPose, std::to_string(id)));
}
std::vector<orvik::shortcut::Shortcut> Db::load_all_short_poses() const {
  const std::vector<std::string> keys = keys_with_prefix(kShortPose);
  return values_of(get_many_proto<orvik::shortcut::Shortcut>(*this, keys));
}
Written Db::delete_short_pose(std::uint32_t id) { return removed(key(kShortPose, std::to_string(id))); }
// Short tasks live under the short_scene_ prefix, not one with task in it. The four functions for
// them share it, and stored records depend on it.
Written Db::save_short_task(std::uint32_t id, const orvik::shortcut::Shortcut& s) {
  return set_proto(*this, key(kShortScene, std::to_string(id)), s);
}
std::optional<orvik::shortcut::Shortcut> Db::load_short_task(std::uint32_t id) const {
  return get_proto<orvik::shortcut::Shortcut>(*this, key(kShortScene, std::to_string(id)));
}
std::vector<orvik::shortcut::Shortcut> Db::load_all_short_tasks() const {
  const std::vector<std::string> keys = keys_with_prefix(kShortScene);
  return values_of(get_many_proto<orvik::shortcut::Shortcut>(*this, keys));
}
Written Db::delete_short_task(std::uint32_t id) { return removed(key(kShortScene, std::to_string(id))); }
Written Db::save_item(std::string_view item, std::string_view value) {
  return set_json(*this, key(kItem, item), std::string(value));
}
std::optional<std::string> Db::load_item(std::string_view item) const {
  return get_json<std::string>(*this, key(kItem, item));
}
KeyMap<std::string> Db::load_items(std::string_view prefix) const {
  // The caller's prefix applies to the item name, so arm. scans for data_arm. and an empty prefix
  // returns every item.
  const std::string full = key(kItem, prefix);
  const std::vector<std::string> keys = keys_with_prefix(full);
  KeyMap<std::string> out;
  // Cuts off data_ but not the caller's prefix: data_arm.speed comes back as arm.speed, a name
  // load_item accepts.
  for (auto& [k, v] : get_many_json<std::string>(*this, keys)) out.emplace(k.substr(kItem.size()), std::move(v));
  return out;
}

// Temporary data store. Task keys are written in upper case; keys written in lower case by earlier versions
// are still read, replaced by the next save of their task and removed with it.
namespace {
// Eight padded hex digits hold any 32-bit id. Id 427 gives task_000001AB here and task_000001ab in
// the older spelling, while id 16 gives task_00000010 in both. The two keys are therefore compared
// before an older one is removed.
std::string task_key(std::uint32_t id) { return fmt::format("{}{:08X}", kTask, id); }
std::string legacy_task_key(std::uint32_t id) { return fmt::format("{}{:08x}", kTask, id); }
}  // namespace

// An output_tag of 0 means no tag, and task_output_tag returns 0 when it finds none. Any other tag
// is added as one more field after the encoded task, which the protobuf wire format allows, so tag
// and task are stored in a single write.
Written Db::save_task(std::uint32_t id, const orvik::task::Task& task, std::uint64_t output_tag) {
  Written w;
  if (output_tag == 0) {
    w = set_proto(*this, task_key(id), task);
  } else {
    // The message's encoding, then the tag: the key of field kTaskOutputTagField as a fixed64, and its 8 bytes.
    const Bytes encoded = encode_proto(task);
    orvik::task::Task check;
    // Tagged bytes do not pass through set_proto, so its read-back check is repeated here, before
    // the tag is added and before anything is stored.
    if (auto r = decode_proto_into(encoded.view(), check); !r) {
      return std::unexpected(RecordError{fmt::format("{} would not read back: {}", task.GetTypeName(), r.error()),
                                         std::nullopt, task_key(id)});
    }
    std::string bytes(encoded.view());
    // Writes the field key as a varint: wire type 1 in the low three bits, then seven bits per
    // byte, lowest first, with the high bit set while more follow. A field number of 100, for
    // example, gives 801, written as the bytes A1 06.
    for (std::uint64_t k = (static_cast<std::uint64_t>(kTaskOutputTagField) << 3) | 1; ; k >>= 7) {
      bytes.push_back(static_cast<char>((k & 0x7F) | (k >= 0x80 ? 0x80 : 0)));
      if (k < 0x80) break;
    }
    // Shifting gives the lowest byte first on any host, as fixed64 requires: a tag of 0x0102
    // becomes 02 01 and six zero bytes.
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>((output_tag >> (8 * b)) & 0xFF));
    const std::string key = task_key(id);
    w = written(*this, set(key, Bytes::copy_of(bytes)), key);
  }
  // The older spelling goes after the new record is accepted, so a failed save leaves it readable.
  // Without the comparison, an id whose digits have no letters would lose the record just written.
  if (w && legacy_task_key(id) != task_key(id)) {
    if (const Changed gone = remove(legacy_task_key(id))) w = w->then(*gone);
  }
  return w;
}
Written Db::delete_task(std::uint32_t id) {
  Written w = removed(task_key(id));
  // The second removal is tried after the first succeeds, and not when both spellings are the same
  // key. If it fails, its error is returned although the first key has already been removed.
  if (w && legacy_task_key(id) != task_key(id)) {
    const Taken first = *w;
    w = removed(legacy_task_key(id));
    if (w) w = first.then(*w);
  }
  return w;
}
std::uint64_t Db::task_output_tag(std::uint32_t id) const {
  const auto value = get(task_key(id));
  // ParseFromArray takes its length as an int, so a larger value is turned away before the cast
  // could change it.
  if (!value || value->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return 0;
  google::protobuf::UnknownFieldSet fields;
  // Parsing into an UnknownFieldSet keeps every field by number, so the tag is found without
  // decoding a Task.
  if (!fields.ParseFromArray(value->view().data(), static_cast<int>(value->size()))) return 0;
  // Goes backwards because save_task puts the tag last and protobuf lets the last occurrence of a
  // single field win. The type is checked too, since the same number could carry another wire
  // type.
  for (int i = fields.field_count() - 1; i >= 0; --i) {
    const google::protobuf::UnknownField& f = fields.field(i);
    if (f.number() == kTaskOutputTagField && f.type() == google::protobuf::UnknownField::TYPE_FIXED64) {
      return f.fixed64();
    }
  }
  return 0;
}
std::vector<std::pair<std::uint32_t, orvik::task::Task>> Db::load_all_tasks() const {
  const std::vector<std::string> keys = keys_with_prefix(kTask);
  std::vector<std::pair<std::uint32_t, orvik::task::Task>> out;
  std::map<std::uint32_t, std::pair<std::size_t, bool>> seen;  // id -> index in `out`, read from the canonical key
  for (auto& [k, task] : get_many_proto<orvik::task::Task>(*this, keys)) {
    const std::string_view hex = std::string_view(k).substr(kTask.size());
    std::uint32_t id = 0;
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
    // Skips keys that are not a whole hex number of at most 32 bits: task_ alone, task_12g and
    // task_1FFFFFFFF are all passed over. from_chars takes both letter cases, so either spelling
    // yields its id.
    if (hex.empty() || ec != std::errc{} || p != hex.data() + hex.size()) continue;
    const bool canonical = k == task_key(id);
    // One record per id: the key save_task writes wins over any other spelling of the same number.
    auto [it, fresh] = seen.try_emplace(id, out.size(), canonical);
    // The index stored in seen was taken before this append, so it is the position the task gets.
    // An index stays valid when the vector grows, which a pointer would not.
    if (fresh) {
      out.emplace_back(id, std::move(task));
    } else if (canonical && !it->second.second) {
      // With id 171, if task_000000ab comes first it fills the entry, and task_000000AB then
      // replaces the task in place. In the other order the lower-case one is dropped. Between two
      // other spellings, the first one met stays.
      out[it->second.first].second = std::move(task);
      it->second.second = true;
    }
  }
  return out;
}
// The whole log is one record under a fixed key, so each save replaces the previous log instead of
// adding to it.
Written Db::save_messages(const orvik::message::Messages& log) {
  return set_proto(*this, std::string(kMessage), log);
}
std::optional<orvik::message::Messages> Db::load_messages() const {
  return get_proto<orvik::message::Messages>(*this, kMessage);
}

}  // namespace orvik_kvdb::db
