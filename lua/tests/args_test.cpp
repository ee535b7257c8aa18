/*
 * Feeds Lua values to the argument readers and compares what comes back, value or error, as one
 * text. For a table case, `place` puts the value of an expression at stack index 2, `read` picks
 * the reader by its name, and `show` turns the result into text that `v` and `e` also build for
 * the expected side. The other tests hold number texts against Lua's own tostring and call the
 * conversions that work on a bare stack index.
 */
#include "lua/args.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "lua/state.hpp"

namespace file_args_test {
namespace {

lua::State make() {
  auto s = lua::State::create();
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Argument 1 is a filler, argument 2 the value of `expr` (an empty expression: no argument 2 at all).
void place(lua_State* L, const std::string& expr) {
  // Drops what the case before left, so the filler lands at index 1 and the value at index 2.
  lua_settop(L, 0);
  lua_pushboolean(L, 1);
  // The top stays at 1, so index 2 is absent, which differs from an explicit nil.
  if (expr.empty()) return;
  ASSERT_EQ(luaL_dostring(L, ("return " + expr).c_str()), LUA_OK) << lua_tostring(L, -1);
  // luaL_dostring keeps all results, so an expression must give exactly one value. A failed ASSERT
  // leaves this helper alone; the calling test goes on.
  ASSERT_EQ(lua_gettop(L), 2);
}

// What a reader gave, as one comparable text: the number or text read, "none" for nothing, or the error.
template <class T>
std::string show(const lua::args::R<T>& r) {
  if (!r) return "error: " + r.error();
  // Text is picked out before the last branch, which would not compile for it: a string does not
  // cast to long double.
  if constexpr (std::is_same_v<T, std::string>) return "text: " + *r;
  else if constexpr (requires { r->has_value(); }) {
    if (!r->has_value()) return "none";
    if constexpr (std::is_same_v<typename T::value_type, std::string>) return "text: " + **r;
    else return "value: " + std::to_string(static_cast<long double>(**r));
  } else {
    return "value: " + std::to_string(static_cast<long double>(*r));
  }
}

// `kind` is the type name as the error texts spell it, with "opt_" in front for the optional
// readers. Index 2 matches the "#2" that `e` expects.
std::string read(lua_State* L, const std::string& kind) {
  namespace a = lua::args;
  if (kind == "u8") return show(a::u8(L, 2));
  if (kind == "u16") return show(a::u16(L, 2));
  if (kind == "i16") return show(a::i16(L, 2));
  if (kind == "i32") return show(a::i32(L, 2));
  if (kind == "u32") return show(a::u32(L, 2));
  if (kind == "u64") return show(a::u64(L, 2));
  // Here the type name is passed in, so a 64-bit unsigned reader reports "usize" and not "u64".
  if (kind == "usize") return show(a::integer<std::uint64_t>(L, 2, "usize"));
  if (kind == "f64") return show(a::f64(L, 2));
  if (kind == "text") return show(a::text(L, 2));
  if (kind == "opt_u8") return show(a::opt_u8(L, 2));
  if (kind == "opt_u32") return show(a::opt_u32(L, 2));
  if (kind == "opt_f64") return show(a::opt_f64(L, 2));
  if (kind == "opt_text") return show(a::opt_text(L, 2));
  ADD_FAILURE() << "no reader " << kind;
  return {};
}

// Goes through long double and to_string just as `show` does, so v(3) is "value: 3.000000".
// Differences past the sixth decimal do not show.
std::string v(long double d) { return "value: " + std::to_string(d); }
// "error: " is what `show` puts in front; the rest is the reader's own text.
std::string e(const std::string& text) { return "error: bad argument #2: error converting Lua " + text; }
constexpr const char* kNotNumber = "(expected number or string coercible to number)";

struct Case {
  const char* kind;
  std::string expr;
  std::string expected;
};

// Floats are cut toward zero before the range check: 255.99 reads as 255 and -0.5 as 0, while
// 256.0 is refused. The error names the Lua kind given, so '-1' is reported as a string and -1 as
// an integer.
TEST(LuaArgs, ReadsEachKindWithTheConversionTexts) {
  // The text with a zero byte is built with its length, 6 for "text: " plus 3, because a plain
  // literal would end at the zero.
  const Case cases[] = {
      // Integers: in range, floats truncated, numeral strings, the bounds of each type.
      {"u8", "3", v(3)},
      {"u8", "3.7", v(3)},
      {"u8", "-0.5", v(0)},
      {"u8", "'12'", v(12)},
      {"u8", "' 0x10 '", v(16)},
      {"u8", "'2.9'", v(2)},
      {"u8", "255", v(255)},
      {"u8", "256", e("integer to u8 (out of range)")},
      {"u8", "255.99", v(255)},
      {"u8", "256.0", e("number to u8 (out of range)")},
      {"u8", "-1", e("integer to u8 (out of range)")},
      {"u8", "'-1'", e("string to u8 (out of range)")},
      {"u8", "0/0", e("number to u8 (out of range)")},
      {"u8", "1/0", e("number to u8 (out of range)")},
      {"i16", "-32768", v(-32768)},
      {"i16", "-32768.9", v(-32768)},
      {"i16", "32768", e("integer to i16 (out of range)")},
      {"u16", "65535", v(65535)},
      {"u16", "65536", e("integer to u16 (out of range)")},
      {"i32", "-2147483648", v(-2147483648.0L)},
      {"i32", "2147483648", e("integer to i32 (out of range)")},
      {"u32", "4294967295", v(4294967295.0L)},
      {"u32", "4294967296.0", e("number to u32 (out of range)")},
      {"u64", "math.maxinteger", v(9223372036854775807.0L)},
      {"u64", "2.0^63", v(9223372036854775808.0L)},
      {"u64", "2.0^64", e("number to u64 (out of range)")},
      {"u64", "math.mininteger", e("integer to u64 (out of range)")},
      {"usize", "-1", e("integer to usize (out of range)")},
      {"usize", "7", v(7)},
      // Wrong types and absent arguments.
      {"i32", "'abc'", e(std::string("string to i32 ") + kNotNumber)},
      {"i32", "''", e(std::string("string to i32 ") + kNotNumber)},
      {"i32", "{}", e(std::string("table to i32 ") + kNotNumber)},
      {"u32", "nil", e(std::string("nil to u32 ") + kNotNumber)},
      {"u32", "", e(std::string("nil to u32 ") + kNotNumber)},  // not given
      {"f64", "true", e(std::string("boolean to f64 ") + kNotNumber)},
      {"f64", "print", e(std::string("function to f64 ") + kNotNumber)},
      // Numbers.
      {"f64", "1.5", v(1.5)},
      {"f64", "-7", v(-7)},
      {"f64", "'1e3'", v(1000)},
      {"f64", "'0x1p-1'", v(0.5)},
      {"f64", "'1.5x'", e(std::string("string to f64 ") + kNotNumber)},
      // Texts: strings byte for byte, numbers as their Lua text.
      {"text", "'h\\u{e9}llo'", "text: h\xc3\xa9llo"},
      {"text", "'a\\0b'", std::string("text: a\0b", 9)},
      {"text", "12", "text: 12"},
      {"text", "-3", "text: -3"},
      {"text", "1.5", "text: 1.5"},
      {"text", "2.0", "text: 2.0"},
      {"text", "-0.0", "text: -0.0"},
      {"text", "1e20", "text: 1e+20"},
      {"text", "1/3", "text: 0.33333333333333"},
      {"text", "1/0", "text: inf"},
      {"text", "-1/0", "text: -inf"},
      {"text", "'\\xff'", e("string to String (invalid utf-8)")},
      {"text", "{}", e("table to String (expected string or number)")},
      {"text", "false", e("boolean to String (expected string or number)")},
      {"text", "nil", e("nil to String (expected string or number)")},
      // Optional: nil and absent read as nothing, anything else as the plain reader.
      {"opt_u8", "nil", "none"},
      {"opt_u8", "", "none"},
      {"opt_u8", "'9'", v(9)},
      {"opt_u8", "300", e("integer to u8 (out of range)")},
      {"opt_u32", "nil", "none"},
      {"opt_u32", "-1", e("integer to u32 (out of range)")},
      {"opt_u32", "false", e(std::string("boolean to u32 ") + kNotNumber)},
      {"opt_f64", "", "none"},
      {"opt_f64", "'2.5'", v(2.5)},
      {"opt_f64", "{}", e(std::string("table to f64 ") + kNotNumber)},
      {"opt_text", "nil", "none"},
      {"opt_text", "4", "text: 4"},
      {"opt_text", "'\\xc3'", e("string to String (invalid utf-8)")},
  };
  // One state serves all cases, as `place` clears the stack before each.
  auto s = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " of " + (c.expr.empty() ? "(absent)" : c.expr));
    place(s, c.expr);
    // Taken after `place`: 1 for an absent argument, otherwise 2.
    const int top = lua_gettop(s);
    EXPECT_EQ(read(s, c.kind), c.expected);
    EXPECT_EQ(lua_gettop(s), top);  // a numeral string is converted beside the value and popped
  }
}

// A number's text is the one Lua's own tostring gives.
TEST(LuaArgs, NumberTextIsLuasOwn) {
  auto s = make();
  // In Lua `^` gives a float, so "2^53" and "-2^63" test float text, while the long digit string
  // and math.maxinteger test integer text. The sign printed for a NaN depends on the platform, so
  // the expected text is asked of Lua and not written out.
  for (const char* expr : {"0", "-0.0", "0.1", "100.0", "1e15", "1e16", "123456789012345678", "2^53", "-2^63",
                           "math.pi", "1e-300", "5e-324", "0/0", "-(0/0)", "1/0", "math.maxinteger"}) {
    SCOPED_TRACE(expr);
    place(s, std::string(expr));
    ASSERT_EQ(luaL_dostring(s, (std::string("return tostring(") + expr + ")").c_str()), LUA_OK);
    // Copied before the pop, after which Lua may collect the string.
    const std::string lua_text = lua_tostring(s, -1);
    lua_pop(s, 1);
    auto t = lua::args::text(s, 2);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, lua_text);
    EXPECT_EQ(lua_type(s, 2), LUA_TNUMBER);  // not converted in place
  }
}

// The functions that take a stack index do not know an argument number, so their error lacks the
// "bad argument" part; `bad_argument` adds it.
TEST(LuaArgs, ValuesAtAStackIndexGiveTheConversionAlone) {
  auto s = make();
  lua_pushstring(s, "x");
  auto i = lua::args::to_integer<std::uint32_t>(s, -1, "u32");
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error(), "error converting Lua string to u32 (expected number or string coercible to number)");
  // Both conversions below read the same 2.5 at -1, so the first has to leave the stack as it was.
  lua_pushnumber(s, 2.5);
  EXPECT_EQ(lua::args::to_number(s, -1), 2.5);
  EXPECT_EQ(lua::args::to_text(s, -1), "2.5");
  EXPECT_EQ(lua::args::bad_argument(3, "why"), "bad argument #3: why");
}

}  // namespace
}  // namespace file_args_test
