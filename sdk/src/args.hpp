#pragma once
// Argument readers of the module's functions: the embedding layer's (lua/args.hpp), which raise nothing; a
// failure is the whole error text, "bad argument #<n>: error converting Lua <type> to <target> (<detail>)".
#include <cstdint>
#include <optional>
#include <vector>

#include "lua/args.hpp"

struct lua_State;

namespace orvik_sdk::args {

using lua::args::R;

using lua::args::absent;
using lua::args::f64;
using lua::args::i32;
using lua::args::opt_f64;
using lua::args::opt_text;
using lua::args::opt_u32;
/// A string of valid UTF-8, or a number as its Lua text.
using lua::args::text;
using lua::args::u32;
/// nil or absent: nothing; otherwise the Lua truth.
std::optional<bool> opt_bool(lua_State* L, int n);
/// A sequence of integers read by the integer conversion (the colours of set_led). An element's error names the
/// element's stack position as the argument.
R<std::vector<std::int32_t>> i32_seq(lua_State* L, int n);

}  // namespace orvik_sdk::args
