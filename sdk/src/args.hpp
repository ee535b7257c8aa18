#pragma once
// Argument readers of the module's functions: they raise nothing; a failure is the whole error text,
// "bad argument #<n>: error converting Lua <type> to <target> (<detail>)".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

struct lua_State;

namespace orvik_sdk::args {

template <class T>
using R = std::expected<T, std::string>;

bool absent(lua_State* L, int n);
R<std::uint32_t> u32(lua_State* L, int n);
R<std::int32_t> i32(lua_State* L, int n);
R<double> f64(lua_State* L, int n);
/// A string of valid UTF-8, or a number as its Lua text.
R<std::string> text(lua_State* L, int n);
R<std::optional<std::uint32_t>> opt_u32(lua_State* L, int n);
R<std::optional<double>> opt_f64(lua_State* L, int n);
R<std::optional<std::string>> opt_text(lua_State* L, int n);
/// nil or absent: nothing; otherwise the Lua truth.
std::optional<bool> opt_bool(lua_State* L, int n);
/// A sequence of integers read by the integer conversion (the colours of set_led).
R<std::vector<std::int32_t>> i32_seq(lua_State* L, int n);

}  // namespace orvik_sdk::args
