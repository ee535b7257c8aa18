#pragma once
// Helpers shared by the readers of the script bridge.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lua/convert.hpp"

namespace lua::conv::detail {

bool valid_utf8(std::string_view s) noexcept;
/// The bytes of the string at `idx` (which must be a string).
std::string_view string_at(lua_State* L, int idx) noexcept;
/// A function, thread, userdata or non-null light userdata.
bool unsupported(lua_State* L, int idx) noexcept;
/// Unsupported, or the null marker: skipped inside lists and maps.
bool skipped(lua_State* L, int idx) noexcept;
/// A table whose raw length is above 0 or that carries the array marker.
bool is_sequence(lua_State* L, int idx);
/// The given value of an error text ("integer `5`", "map", "Option value", ...).
std::string describe(lua_State* L, int idx);
ConvError invalid_type(std::string_view given, std::string_view expected);
ConvError invalid_value(std::string_view given, std::string_view expected);
/// "invalid type: <kind name>, expected table".
ConvError not_a_table(lua_State* L, int idx);

/// The tables being read (for the recursion check) and the nesting depth.
struct Walk {
  std::vector<const void*> open;
  /// Enters the table at `idx`. Errors: recursive table, too deep, no stack room.
  Result<void> enter(lua_State* L, int idx);
  void leave() noexcept { open.pop_back(); }
  /// The error for a value of the wrong kind: "recursive table detected" for a table being read,
  /// else an invalid-type error.
  ConvError wrong(lua_State* L, int idx, std::string_view expected);
};

Result<double> f64_at(lua_State* L, int idx, Walk& w);
Result<std::int64_t> int_at(lua_State* L, int idx, Walk& w, std::int64_t lo, std::int64_t hi, std::string_view name);

}  // namespace lua::conv::detail
