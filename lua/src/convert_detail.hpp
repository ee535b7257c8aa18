#pragma once
// Helpers shared by the readers and writers of the script bridge.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "lua/convert.hpp"

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace lua::conv::detail {

bool valid_utf8(std::string_view s) noexcept;
/// The bytes of the string at `idx` (which must be a string: no conversion in place).
inline std::string_view string_at(lua_State* L, int idx) noexcept {
  std::size_t n = 0;
  const char* s = lua_tolstring(L, idx, &n);
  return {s, n};
}
/// Gives the table on top of the stack the array marker (an empty table is then a sequence).
inline void mark_array(lua_State* L) {
  push_array_marker(L);
  lua_setmetatable(L, -2);
}
/// A function, thread, userdata or non-null light userdata.
bool unsupported(lua_State* L, int idx) noexcept;
/// Unsupported, or the null marker: skipped inside lists and maps.
bool skipped(lua_State* L, int idx) noexcept;
/// A table whose raw length is above 0 or that carries the array marker.
bool is_sequence(lua_State* L, int idx);
/// A float as error texts show it: the shortest form that reads back ("2.0", "1e-7"), "NaN", "inf", "-inf".
std::string float_text(double v);
/// The value names of an enumeration as "unknown variant" texts list them: "`A` or `B`",
/// "one of `A`, `B`, `C`".
std::string variant_list(const google::protobuf::EnumDescriptor& d);
/// The given value of an error text ("integer `5`", "map", "Option value", ...).
std::string describe(lua_State* L, int idx);
ConvError invalid_type(std::string_view given, std::string_view expected);
ConvError invalid_value(std::string_view given, std::string_view expected);
/// "invalid type: <kind name>, expected table".
ConvError not_a_table(lua_State* L, int idx);

/// The tables being read (for the recursion check); their number is the nesting depth.
struct Walk {
  const void* open[kMaxDepth];
  int depth = 0;
  /// Enters the table at `idx`. Errors: recursive table, too deep, no stack room.
  Result<void> enter(lua_State* L, int idx);
  void leave() noexcept { --depth; }
  /// Whether the table at `idx` is being read.
  bool is_open(lua_State* L, int idx) const noexcept;
  /// The error for a value of the wrong kind: "recursive table detected" for a table being read,
  /// else an invalid-type error.
  ConvError wrong(lua_State* L, int idx, std::string_view expected);
};

/// Values skipped inside lists and maps, by their Lua type: unsupported values (functions,
/// threads, userdata, light userdata) and the null marker (a light userdata).
constexpr bool skipped_type(int type) noexcept {
  return type == LUA_TFUNCTION || type == LUA_TTHREAD || type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA;
}

Result<double> f64_at(lua_State* L, int idx, Walk& w);
Result<std::int64_t> int_at(lua_State* L, int idx, Walk& w, std::int64_t lo, std::int64_t hi, std::string_view name);

}  // namespace lua::conv::detail
