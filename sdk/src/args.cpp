#include "args.hpp"

#include <lua.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "lua/state.hpp"
#include "util/utf8.hpp"

namespace orvik_sdk::args {

namespace {

constexpr std::string_view kNumberDetail = "expected number or string coercible to number";

std::string conv_error(lua_State* L, int n, std::string_view target, std::string_view detail) {
  return fmt::format("bad argument #{}: error converting Lua {} to {} ({})", n, lua::kind_name(L, n), target, detail);
}

struct Num {
  bool is_int = false;
  lua_Integer i = 0;
  double d = 0;
};

// A number, or a string Lua converts to one. lua_stringtonumber pushes only on success (no raise on a
// preallocated stack slot: LUA_MINSTACK is always free in a C function).
std::optional<Num> number_at(lua_State* L, int idx) {
  Num num;
  const int t = lua_type(L, idx);
  if (t == LUA_TNUMBER) {
    num.is_int = lua_isinteger(L, idx) != 0;
    if (num.is_int) num.i = lua_tointeger(L, idx);
    else num.d = lua_tonumber(L, idx);
    return num;
  }
  if (t == LUA_TSTRING) {
    if (lua_stringtonumber(L, lua_tostring(L, idx)) == 0) return std::nullopt;
    num.is_int = lua_isinteger(L, -1) != 0;
    if (num.is_int) num.i = lua_tointeger(L, -1);
    else num.d = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return num;
  }
  return std::nullopt;
}

template <class T>
R<T> int_at(lua_State* L, int n, std::string_view target) {
  const auto num = number_at(L, n);
  if (!num) return std::unexpected(conv_error(L, n, target, kNumberDetail));
  if (num->is_int) {
    if (!std::in_range<T>(num->i)) return std::unexpected(conv_error(L, n, target, "out of range"));
    return static_cast<T>(num->i);
  }
  const double t = std::trunc(num->d);
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
  if (!(t >= lo && t < hi)) return std::unexpected(conv_error(L, n, target, "out of range"));
  return static_cast<T>(t);
}

}  // namespace

bool absent(lua_State* L, int n) { return lua_type(L, n) <= LUA_TNIL; }

R<std::uint32_t> u32(lua_State* L, int n) { return int_at<std::uint32_t>(L, n, "u32"); }
R<std::int32_t> i32(lua_State* L, int n) { return int_at<std::int32_t>(L, n, "i32"); }

R<double> f64(lua_State* L, int n) {
  const auto num = number_at(L, n);
  if (!num) return std::unexpected(conv_error(L, n, "f64", kNumberDetail));
  return num->is_int ? static_cast<double>(num->i) : num->d;
}

R<std::string> text(lua_State* L, int n) {
  const int t = lua_type(L, n);
  if (t == LUA_TSTRING) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, n, &len);
    std::string_view v(s, len);
    if (!util::utf8::valid(v)) return std::unexpected(conv_error(L, n, "String", "invalid utf-8"));
    return std::string(v);
  }
  if (t == LUA_TNUMBER) {
    // The number's Lua text, without converting the argument in place.
    if (lua_isinteger(L, n)) return fmt::format("{}", lua_tointeger(L, n));
    const double d = lua_tonumber(L, n);
    char buf[64];
    std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, d);
    std::string s(buf);
    if (s.find_first_of(".eEnN") == std::string::npos) s += ".0";
    return s;
  }
  return std::unexpected(conv_error(L, n, "String", "expected string or number"));
}

R<std::optional<std::uint32_t>> opt_u32(lua_State* L, int n) {
  if (absent(L, n)) return std::optional<std::uint32_t>();
  auto v = u32(L, n);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::uint32_t>(*v);
}

R<std::optional<double>> opt_f64(lua_State* L, int n) {
  if (absent(L, n)) return std::optional<double>();
  auto v = f64(L, n);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<double>(*v);
}

R<std::optional<std::string>> opt_text(lua_State* L, int n) {
  if (absent(L, n)) return std::optional<std::string>();
  auto v = text(L, n);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

std::optional<bool> opt_bool(lua_State* L, int n) {
  if (absent(L, n)) return std::nullopt;
  return lua_toboolean(L, n) != 0;
}

R<std::vector<std::int32_t>> i32_seq(lua_State* L, int n) {
  if (lua_type(L, n) != LUA_TTABLE) return std::unexpected(conv_error(L, n, "Vec", "expected table"));
  std::vector<std::int32_t> out;
  const lua_Unsigned len = lua_rawlen(L, n);
  for (lua_Unsigned k = 1; k <= len; ++k) {
    lua_rawgeti(L, n, static_cast<lua_Integer>(k));
    auto v = int_at<std::int32_t>(L, lua_gettop(L), "i32");
    lua_pop(L, 1);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

}  // namespace orvik_sdk::args
