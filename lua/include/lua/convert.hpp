#pragma once
// The script bridge: Lua values read into the system's typed values (API messages, enumerations,
// the script forms of proto/script.hpp, lists and scalars) and typed values written as new Lua
// values.
//
// Reading (`read_*`): one Lua value at a stack index; the stack is left as it was. Reading
// raises no Lua error: tables are walked in place by raw access (no metamethods), unsupported
// values (functions, threads, userdata, light userdata) and the null marker inside a list or as a
// map key or value are skipped, a table nested in itself fails with "recursive table detected",
// and tables nested deeper than kMaxDepth fail with "recursion limit exceeded".
//
// Writing (`push_*`): pushes exactly one new value, or nothing on failure. Lists get the array
// marker as metatable; absent values become nil; integers stay Lua integers and floats Lua floats.
// The only failures are those of the Lua state (out of memory), returned as lua::Error.
//
// API messages keep the shape of their JSON form (proto/json_mapping.hpp) and are converted by its
// rules with Lua values in place of JSON values, walking the table or message directly: the same
// keys (aliases included), defaults, enumeration names, number forms, custom codecs and error
// texts. Where a Lua value has no JSON counterpart: a string key that is not UTF-8 names no field
// and is skipped like any such key; a string that is not UTF-8 for a text field fails with
// "invalid value: byte array, expected a string"; NaN and the infinities are read into float
// fields and written as Lua floats (never dropped).
//
// Thread: the thread that runs the Lua state.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lua/state.hpp"
#include "orvik/auto.pb.h"
#include "orvik/io.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/serial.pb.h"
#include "proto/script.hpp"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace lua::conv {

/// Deepest nesting of tables that a read accepts (the outermost table is level 1).
inline constexpr int kMaxDepth = 128;

/// A failed read: its cause ("invalid type: integer `1`, expected field identifier", ...).
struct ConvError {
  std::string cause;
  /// "deserialize error: " and the cause.
  std::string display() const { return "deserialize error: " + cause; }
  bool operator==(const ConvError&) const = default;
};

template <class T>
using Result = std::expected<T, ConvError>;

/// The argument error a native function raises for a failed read: "bad argument #<position>",
/// then " to `<function>`" when a function name is given, then ": " and the error's display.
std::string argument_error(int position, std::string_view function, const ConvError& e);

// Script forms.
/// A joint list (a sequence of numbers) or else a Cartesian record; otherwise "data did not match
/// any variant of untagged enum Pose".
Result<orvik_proto::script::posture::Pose> read_pose(lua_State* L, int idx);
/// Any table read as a list of numbers.
Result<orvik_proto::script::posture::JointPose> read_joint_pose(lua_State* L, int idx);
/// Any table read as a record: x, y, z required, rx, ry, rz default 0.
Result<orvik_proto::script::posture::CartesianPose> read_cartesian_pose(lua_State* L, int idx);
/// Any table read as a record with all five fields required.
Result<orvik_proto::script::led::LedStyle> read_led_style(lua_State* L, int idx);

// API messages and enumerations.
/// A table read as the members of the message's JSON object (a Lua integer or float stands for a
/// JSON number, a string for a JSON string). Values under keys that name no field are still walked
/// (recursion and depth checks). `out` is cleared on failure.
Result<void> read_message(lua_State* L, int idx, google::protobuf::Message& out);
template <class T>
Result<T> read_message_as(lua_State* L, int idx) {
  T m;
  if (auto r = read_message(L, idx, m); !r) return std::unexpected(std::move(r.error()));
  return m;
}
Result<orvik::serial::Parity> read_parity(lua_State* L, int idx);
Result<orvik::io::DigitalMode> read_digital_mode(lua_State* L, int idx);
/// As the other enumerations, except that a function, a thread, a userdata or a light userdata
/// other than the null marker fails with "unsupported value type `<kind>`".
Result<orvik::auto_::AutoCfg> read_auto_cfg(lua_State* L, int idx);

// Lists (any table read by its sequence part) and scalars.
Result<std::vector<double>> read_f64_list(lua_State* L, int idx);
Result<std::vector<std::int32_t>> read_i32_list(lua_State* L, int idx);
Result<std::vector<std::uint32_t>> read_u32_list(lua_State* L, int idx);
Result<std::vector<std::uint8_t>> read_u8_list(lua_State* L, int idx);
Result<std::vector<bool>> read_bool_list(lua_State* L, int idx);
Result<std::vector<std::string>> read_text_list(lua_State* L, int idx);
/// A string of valid UTF-8; numbers are not turned into text.
Result<std::string> read_text(lua_State* L, int idx);
/// A non-negative Lua integer; a float, even 100.0, fails.
Result<std::uint64_t> read_u64(lua_State* L, int idx);

// Writers.
std::expected<void, Error> push_joint_pose(lua_State* L, const orvik_proto::script::posture::JointPose& p);
std::expected<void, Error> push_cartesian_pose(lua_State* L, const orvik_proto::script::posture::CartesianPose& p);
std::expected<void, Error> push_kin_data(lua_State* L, const orvik_proto::script::kinematic::KinData& k);
std::expected<void, Error> push_led_style(lua_State* L, const orvik_proto::script::led::LedStyle& s);
/// The message's JSON form as Lua values (uint64 fields as strings of digits, float fields by the
/// shortest digits of their single-precision value). Errors also: the message has no JSON form (an
/// enumeration number that names no value: "Invalid variant N"; a custom codec's refusal).
std::expected<void, Error> push_message(lua_State* L, const google::protobuf::Message& m);
/// A marked array of messages.
std::expected<void, Error> push_message_list(lua_State* L, std::span<const google::protobuf::Message* const> list);
template <class Range>
std::expected<void, Error> push_messages(lua_State* L, const Range& list) {
  std::vector<const google::protobuf::Message*> ptrs;
  ptrs.reserve(list.size());
  for (const auto& m : list) ptrs.push_back(&m);
  return push_message_list(L, ptrs);
}
std::expected<void, Error> push_f64_list(lua_State* L, std::span<const double> list);
std::expected<void, Error> push_int_list(lua_State* L, std::span<const std::int32_t> list);
std::expected<void, Error> push_int_list(lua_State* L, std::span<const std::uint32_t> list);
std::expected<void, Error> push_int_list(lua_State* L, std::span<const std::uint8_t> list);
std::expected<void, Error> push_bool_list(lua_State* L, const std::vector<bool>& list);

}  // namespace lua::conv
