#pragma once
// Shared by the IO and device libraries of the runtime: their registration, and the conversions and
// comparisons they make (pure, tested on their own).
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvik/claw.pb.h"
#include "orvik/cmp.pb.h"
#include "rc/error.hpp"

struct lua_State;

namespace lua::exec {

// ---- Registration (globals, and the tables `serial` and `modbus`) ----------------------------------------

std::expected<void, std::string> register_auto(lua_State* L);
std::expected<void, std::string> register_io(lua_State* L);
std::expected<void, std::string> register_led(lua_State* L);
std::expected<void, std::string> register_claw(lua_State* L);
std::expected<void, std::string> register_signal(lua_State* L);
std::expected<void, std::string> register_interaction(lua_State* L);
/// Sets the global table `serial` (its function `open`).
std::expected<void, std::string> register_serial(lua_State* L);
/// Sets the global table `modbus` (new_flange, new_rtu, new_tcp).
std::expected<void, std::string> register_modbus(lua_State* L);

namespace io {

/// The period of the waits on a numbered signal.
inline constexpr std::chrono::milliseconds kPoll{10};

/// A claw value's name: "force" FORCE, "weight" WEIGHT, anything else AMPLITUDE (ASCII case ignored, no trimming).
orvik::claw::Address claw_address(std::string_view name) noexcept;
/// A voice kept within 0..15 and a volume within 0..3 (others: 0).
std::int32_t voice_kind(std::int32_t v) noexcept;
std::int32_t voice_volume(std::int32_t v) noexcept;
/// CLOSE_FAN 1 and OPEN_FAN 2 are kept; any other mode is HOLD_FAN 0.
std::int32_t fan_mode(std::int32_t v) noexcept;

/// A whole IPv4 address in dotted-decimal form or an IPv6 address in its textual forms; no host name, no
/// brackets, no port, no zone.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text) noexcept;

/// The text of an input/output error as a script sees it: "timed out", "No such file or directory (os error
/// 2)"; the display text of any other error.
std::string io_text(const velmar::Error& e);
/// The debug form of an input/output error ("Kind(TimedOut)", "Os { code: 2, ... }"); of any other error its
/// own debug form.
std::string io_debug(const velmar::Error& e);

}  // namespace io

}  // namespace lua::exec
