/*
 * Reads an optional boolean and a list of integers from the Lua stack, reporting a wrong type as
 * error text and leaving the stack height as it was.
 */
#include "args.hpp"

#include <lua.hpp>

#include <utility>

namespace orvik_sdk::args {

std::optional<bool> opt_bool(lua_State* L, int n) {
  if (absent(L, n)) return std::nullopt;
  return lua_toboolean(L, n) != 0;
}

R<std::vector<std::int32_t>> i32_seq(lua_State* L, int n) {
  if (lua_type(L, n) != LUA_TTABLE) {
    return std::unexpected(lua::args::bad_argument(n, lua::args::conversion_error(L, n, "Vec", "expected table")));
  }
  std::vector<std::int32_t> out;
  const lua_Unsigned len = lua_rawlen(L, n);
  for (lua_Unsigned k = 1; k <= len; ++k) {
    lua_rawgeti(L, n, static_cast<lua_Integer>(k));
    auto v = i32(L, lua_gettop(L));
    // Popped before the result is checked, so the failure return leaves nothing behind.
    lua_pop(L, 1);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

}  // namespace orvik_sdk::args
