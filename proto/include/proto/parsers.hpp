#pragma once
// Small conversions and checks shared by several front ends: network interface kinds, arm and control-box
// model codes, comparison relations, the order of button trigger conditions, board addresses, firmware major
// numbers, plugin descriptors, timestamps and the access check of the factory quality service.
// Everything here is a pure function (and safe on any thread) except where noted: the plugin reader does file
// I/O, timestamp::now reads the clock.
// The API types are only declared here; include their package headers ("orvik/system.pb.h", ...) to use them.
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvik::system {
enum ArmModel : int;
enum BoxModel : int;
enum NetworkKind : int;
}  // namespace orvik::system
namespace orvik::cmp {
enum Relation : int;
}  // namespace orvik::cmp
namespace orvik::hardware {
enum Address : int;
class FirmwareInfo;
}  // namespace orvik::hardware
namespace orvik::trigger {
class Condition;
}  // namespace orvik::trigger
namespace orvik::plugin {
class PluginInfo;
}  // namespace orvik::plugin
namespace orvik::quality {
class Auth;
}  // namespace orvik::quality

namespace proto::parsers {

/// The kind of a network interface from its name (blanks around it ignored): "lo…" loopback, "wlan…" and
/// "wlp…" wireless, "eth…" and "enp4…" Ethernet, "enx…" cellular, "docker…" Docker, "usb…" and "enp0…" USB;
/// names of fewer than 3 bytes other than "lo" and anything else are UNKNOWN.
orvik::system::NetworkKind network_kind_from_name(std::string_view name) noexcept;

/// The arm model from its code, ignoring ASCII case and blanks around it: "X6P1", "X6Q1", "X5Q1", "X5R1", and
/// the combined name "QV7-Q4" for X6Q1; anything else (the box code "QV7" among it) is X6P1.
orvik::system::ArmModel arm_model_from_text(std::string_view text) noexcept;

/// The code written for an arm model: X6P1 "QV7", X6Q1 "QV7-Q4", X5Q1 "X5Q1", X5R1 "X5R1"; a number that names
/// no model is written as X6P1's code. arm_model_from_text reads every code back as its model.
std::string_view arm_model_text(int arm_model) noexcept;

/// The control-box model from its code, ignoring ASCII case and blanks around it: "QZ7" is QZ7, anything else QV7.
orvik::system::BoxModel box_model_from_text(std::string_view text) noexcept;

/// "QZ7" for QZ7 (10), "QV7" for every other number.
std::string_view box_model_text(int box_model) noexcept;

/// A comparison from its script text, ignoring ASCII case and blanks around it: "==" "=" "eq"; "!=" "<>" "~="
/// "ne" "neq"; "<" "lt"; "<=" "le" "lte"; ">" "gt"; ">=" "ge" "gte"; anything else is EQ.
orvik::cmp::Relation relation_from_text(std::string_view text) noexcept;

/// The order of button trigger conditions: total and descending by the key (weight, status time, status state,
/// button, pressed list), where the weight is the number of pressed buttons plus 1 when both `button` and
/// `status` are present. So a heavier condition sorts first; conditions that compare equal are one entry of the
/// trigger table. `compare(a, b) < 0` means a sorts before b.
std::strong_ordering compare(const orvik::trigger::Condition& a, const orvik::trigger::Condition& b) noexcept;

/// Strict weak order for std::sort and ordered containers, by `compare`.
struct ConditionLess {
  bool operator()(const orvik::trigger::Condition& a, const orvik::trigger::Condition& b) const noexcept {
    return compare(a, b) < 0;
  }
};


/// The directory that holds one directory per installed plugin, as written on the target.
inline constexpr std::string_view kPluginRoot = "/data/user/file/.plugin";

/// Reads the descriptor of the plugin installed in `dir`: "plugin.json" (its JSON form), whose `name` must equal
/// the directory's last component; the flags `web`, `daemon`, `cmd` and `enable` are replaced by the existence
/// of "web/index.html", "bin/daemon.exe", "bin/cmd.exe" and ".plugin/enable" in `dir`.
/// Nothing is read when the last component of `dir` is not a plain name (empty, ".", ".." or with "/").
/// An unreadable or malformed plugin.json is logged (Info, "orvik_proto::plugin") and gives nothing; a name that
/// does not match gives nothing silently.
/// Thread: blocking file I/O; call it from a worker, never from a realtime thread.
std::optional<orvik::plugin::PluginInfo> plugin_from_path(const std::filesystem::path& dir);

/// plugin_from_path on the plugin root's directory `name` under the data root; a name that is not a plain name
/// gives nothing, so nothing outside the plugin root is read.
std::optional<orvik::plugin::PluginInfo> plugin_from_name(std::string_view name);

/// Settings of the factory access check.
struct AuthSettings {
  /// The 10-character message that both the check and the factory client sign with HMAC-SHA1.
  std::string message;
  /// The built-in message, or ORVIK_QUALITY_AUTH_MESSAGE when set (its value is never logged).
  static AuthSettings from_env();
};

/// The access check of the factory quality service: `auth` must be 40 hexadecimal digits (either case) whose
/// 20 bytes equal HMAC-SHA1 keyed with the bytes of `time` over the settings' message; the comparison takes the
/// same time whatever bytes differ. `time` is only the key: there is no time window. False for every malformed
/// `auth`.
bool verify(const orvik::quality::Auth& auth, const AuthSettings& settings = AuthSettings::from_env());

}  // namespace proto::parsers

namespace proto::timestamp {

/// UTC date-time with nanosecond resolution; its range is about the years 1678 to 2261.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

/// The system clock now.
UtcTime now() noexcept;

/// The instant `seconds` and `nanos` after 1970-01-01T00:00:00 UTC (negative seconds lie before it), or
/// nothing when `nanos` is outside 0..999'999'999 or the instant is outside the range of UtcTime.
std::optional<UtcTime> timestamp2chrono(std::int64_t seconds, std::int32_t nanos) noexcept;

/// Whole seconds since the epoch (rounded down) and the nanoseconds within that second (0..999'999'999).
std::pair<std::int64_t, std::int32_t> chrono2timestamp(UtcTime t) noexcept;

}  // namespace proto::timestamp
