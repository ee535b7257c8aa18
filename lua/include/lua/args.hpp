#pragma once
// Argument readers of native functions. They read the value in place and raise nothing (a numeral string is
// converted on the stack's free slot, a number's text is formatted here), so they may run outside a protected
// call. A failure is the whole error text: "bad argument #<n>: error converting Lua <type> to <target>
// (<detail>)", where <type> is the value's kind (kind_name) and <detail> one of "expected number or string
// coercible to number", "out of range", "expected string or number", "invalid utf-8".
//
// Numbers are Lua numbers or strings Lua converts to one. An integer target takes an integer in its range, or
// a float whose truncation is in its range (3.7 reads as 3, -0.5 as 0 for an unsigned target). A text is a
// string of valid UTF-8 (kept byte for byte), or a number as its Lua text ("3", "1.5", "2.0", "1e+20").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct lua_State;

namespace lua::args {

template <class T>
using R = std::expected<T, std::string>;

/// "error converting Lua <type of the value at idx> to <target> (<detail>)".
std::string conversion_error(lua_State* L, int idx, std::string_view target, std::string_view detail);
/// "bad argument #<n>: <cause>".
std::string bad_argument(int n, std::string_view cause);

// ---- Values at a stack index; a failure is the conversion error alone ------------------------------------
/// An integer of T (u8, u16, i16, i32, u32 or u64); `target` names it in the error text.
template <class T>
R<T> to_integer(lua_State* L, int idx, std::string_view target);
/// Target "f64".
R<double> to_number(lua_State* L, int idx);
/// Target "String".
R<std::string> to_text(lua_State* L, int idx);

// ---- Arguments (positions from 1) -------------------------------------------------------------------------
/// nil or a missing argument.
bool absent(lua_State* L, int n) noexcept;
/// As to_integer; the readers below name their type ("u8", "u16", ...).
template <class T>
R<T> integer(lua_State* L, int n, std::string_view target);
R<std::uint8_t> u8(lua_State* L, int n);
R<std::uint16_t> u16(lua_State* L, int n);
R<std::int16_t> i16(lua_State* L, int n);
R<std::int32_t> i32(lua_State* L, int n);
R<std::uint32_t> u32(lua_State* L, int n);
R<std::uint64_t> u64(lua_State* L, int n);
R<double> f64(lua_State* L, int n);
R<std::string> text(lua_State* L, int n);
// Absent (nil or a missing argument) reads as nothing; anything else as above.
R<std::optional<std::uint8_t>> opt_u8(lua_State* L, int n);
R<std::optional<std::uint32_t>> opt_u32(lua_State* L, int n);
R<std::optional<double>> opt_f64(lua_State* L, int n);
R<std::optional<std::string>> opt_text(lua_State* L, int n);

}  // namespace lua::args
