/*
 * Turns Lua values into C++ numbers and strings and returns a failed conversion as error text. The
 * `to_*` functions convert the value at a stack index; the accessors named after a target type
 * call them and put the argument number in front of any error. The `opt_*` accessors test for a
 * missing argument first and then use the plain accessor. The values stay on the Lua stack
 * unchanged, so an error text can still name the kind of the value it refused.
 */
#include "lua/args.hpp"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "lua/state.hpp"
#include "util/utf8.hpp"

namespace lua::args {

namespace {

constexpr std::string_view kNumberDetail = "expected number or string coercible to number";

// `is_int` tells which member holds the value: `i` when true, `d` when false. Keeping integers
// apart spares large ones a rounding trip through double.
struct Num {
  bool is_int = false;
  lua_Integer i = 0;
  double d = 0;
};

// The number at `idx`: a Lua number, or a string that converts to one (lua_stringtonumber pushes only on
// success, onto a slot that is always free in a native function: LUA_MINSTACK; a number needs no memory).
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
    // Asks about the pushed number, not `idx`: lua_isinteger is false for a string even when its
    // text is an integer.
    num.is_int = lua_isinteger(L, -1) != 0;
    if (num.is_int) num.i = lua_tointeger(L, -1);
    else num.d = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return num;
  }
  return std::nullopt;
}

template <class T>
R<T> argument(R<T> r, int n) {
  if (!r) return std::unexpected(bad_argument(n, r.error()));
  return r;
}

// Wraps a present value. An error passes unchanged, as it already carries its argument number.
template <class T>
R<std::optional<T>> optional(R<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

std::string conversion_error(lua_State* L, int idx, std::string_view target, std::string_view detail) {
  return fmt::format("error converting Lua {} to {} ({})", kind_name(L, idx), target, detail);
}

std::string bad_argument(int n, std::string_view cause) { return fmt::format("bad argument #{}: {}", n, cause); }

template <class T>
R<T> to_integer(lua_State* L, int idx, std::string_view target) {
  const auto num = number_at(L, idx);
  if (!num) return std::unexpected(conversion_error(L, idx, target, kNumberDetail));
  if (num->is_int) {
    // Compares by value across signedness: -1 is refused for an unsigned target, where a bare cast
    // would wrap it to a huge number.
    if (!std::in_range<T>(num->i)) return std::unexpected(conversion_error(L, idx, target, "out of range"));
    return static_cast<T>(num->i);
  }
  // Drops the fraction towards zero before the range check, so 255.9 fits a uint8_t as 255 and
  // -0.5 becomes 0.
  const double t = std::trunc(num->d);
  // Bounds as floats: the lowest is exact, the upper bound is the first value past the range.
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  // `digits` leaves out the sign bit: 256 for uint8_t, 32768 for int16_t. For uint64_t the maximum
  // itself has no exact double, but 2^64 does.
  const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
  // Written as a negation so that NaN, which fails both comparisons, is refused before the cast,
  // which would be undefined for it.
  if (!(t >= lo && t < hi)) return std::unexpected(conversion_error(L, idx, target, "out of range"));
  return static_cast<T>(t);
}

R<double> to_number(lua_State* L, int idx) {
  const auto num = number_at(L, idx);
  if (!num) return std::unexpected(conversion_error(L, idx, "f64", kNumberDetail));
  return num->is_int ? static_cast<double>(num->i) : num->d;
}

R<std::string> to_text(lua_State* L, int idx) {
  const int t = lua_type(L, idx);
  // The type is tested first because lua_tolstring would turn a number into a string in its stack
  // slot.
  if (t == LUA_TSTRING) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    std::string_view v(s, len);
    if (!util::utf8::valid(v)) return std::unexpected(conversion_error(L, idx, "String", "invalid utf-8"));
    return std::string(v);
  }
  if (t == LUA_TNUMBER) {
    // Lua's own text of the number (lua_Number2str), without converting the value in place.
    if (lua_isinteger(L, idx)) return fmt::format("{}", lua_tointeger(L, idx));
    char buf[64];
    std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, static_cast<LUAI_UACNUMBER>(lua_tonumber(L, idx)));
    std::string s(buf);
    // A float 3.0 prints as "3" and becomes "3.0"; "1e+15", "inf" and "nan" hold other characters
    // and stay as they are.
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";  // looks like an integer
    return s;
  }
  return std::unexpected(conversion_error(L, idx, "String", "expected string or number"));
}

// LUA_TNONE is -1 and LUA_TNIL is 0, so one comparison covers both a missing argument and an
// explicit nil.
bool absent(lua_State* L, int n) noexcept { return lua_type(L, n) <= LUA_TNIL; }

template <class T>
R<T> integer(lua_State* L, int n, std::string_view target) {
  return argument(to_integer<T>(L, n, target), n);
}

R<std::uint8_t> u8(lua_State* L, int n) { return integer<std::uint8_t>(L, n, "u8"); }
R<std::uint16_t> u16(lua_State* L, int n) { return integer<std::uint16_t>(L, n, "u16"); }
R<std::int16_t> i16(lua_State* L, int n) { return integer<std::int16_t>(L, n, "i16"); }
R<std::int32_t> i32(lua_State* L, int n) { return integer<std::int32_t>(L, n, "i32"); }
R<std::uint32_t> u32(lua_State* L, int n) { return integer<std::uint32_t>(L, n, "u32"); }
// Lua integers end at 2^63-1, so larger values arrive as floats: the text "18446744073709551615"
// rounds to 2^64 and is out of range.
R<std::uint64_t> u64(lua_State* L, int n) { return integer<std::uint64_t>(L, n, "u64"); }
R<double> f64(lua_State* L, int n) { return argument(to_number(L, n), n); }
R<std::string> text(lua_State* L, int n) { return argument(to_text(L, n), n); }

// Absence is a success holding an empty optional; a present value of the wrong kind, such as
// false, is still an error.
R<std::optional<std::uint8_t>> opt_u8(lua_State* L, int n) {
  if (absent(L, n)) return std::nullopt;
  return optional(u8(L, n));
}
R<std::optional<std::uint32_t>> opt_u32(lua_State* L, int n) {
  if (absent(L, n)) return std::nullopt;
  return optional(u32(L, n));
}
R<std::optional<double>> opt_f64(lua_State* L, int n) {
  if (absent(L, n)) return std::nullopt;
  return optional(f64(L, n));
}
R<std::optional<std::string>> opt_text(lua_State* L, int n) {
  if (absent(L, n)) return std::nullopt;
  return optional(text(L, n));
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here.
#define LUA_ARGS_INTEGER(T)                                             \
  template R<T> to_integer<T>(lua_State*, int, std::string_view); \
  template R<T> integer<T>(lua_State*, int, std::string_view);
LUA_ARGS_INTEGER(std::uint8_t)
LUA_ARGS_INTEGER(std::uint16_t)
LUA_ARGS_INTEGER(std::int16_t)
LUA_ARGS_INTEGER(std::int32_t)
LUA_ARGS_INTEGER(std::uint32_t)
LUA_ARGS_INTEGER(std::uint64_t)
#undef LUA_ARGS_INTEGER

}  // namespace lua::args
