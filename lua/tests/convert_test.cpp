/*
 * Pins down how Lua values become C++ values and back, down to the exact error text. In the
 * reading tests a Lua expression is run in a fresh state, the value left on the stack goes to a
 * `conv::read_*` function, and the outcome is flattened to one string for comparison. The writing
 * tests go the other way: a `conv::push_*` function leaves a value on the stack, and a Lua
 * condition or a matching reader checks it. Tables of cases drive most of the reading side, so a
 * changed message or a changed rule shows up as a string mismatch.
 */
#include "lua/convert.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <functional>
#include <string>

#include "orvik/claw.pb.h"
#include "orvik/dynamic.pb.h"
#include "orvik/root.pb.h"
#include "orvik/storage.pb.h"
#include "proto/posture.hpp"

namespace file_convert_test {
namespace {

namespace conv = lua::conv;
namespace sp = orvik_proto::script::posture;

// Googletest builds a new fixture for each test, so the globals a test sets, such as `null` or
// `deep`, do not reach the next one.
class Bridge : public ::testing::Test {
 protected:
  // The cyclic tables need a second statement because a table literal cannot refer to itself.
  // `side_by_side` holds one table twice without any cycle, so readers can be checked for telling
  // sharing from recursion.
  void SetUp() override {
    auto s = lua::State::create();
    ASSERT_TRUE(s);
    state_.emplace(std::move(*s));
    // A few fixtures scripts can build but literals cannot.
    ASSERT_TRUE(state_->run(R"(
      self_list = {1, 2}; self_list[3] = self_list
      self_map = {x = 1}; self_map.y = self_map
      shared = {1, 2}
      side_by_side = {shared, shared}
    )"));
  }
  lua_State* L() { return state_->get(); }

  // Evaluates `expr` and runs `read` on it; returns "OK <shown>" or "ERR <cause>".
  template <class R, class Show>
  std::string eval(const std::string& expr, R read, Show show) {
    // The height is taken before the script runs so that the result can be dropped whether or not
    // the read succeeds. The reader has to run before `lua_settop`, since index -1 refers to that
    // result. A script that fails to compile or run gives a third form, "LUA <text>", which keeps
    // a typo in a case apart from a conversion error.
    const int top = lua_gettop(L());
    auto r = state_->run("return " + expr, 1);
    if (!r) return "LUA " + r.error().text;
    auto v = read(L(), -1);
    lua_settop(L(), top);
    if (!v) return "ERR " + v.error().cause;
    return "OK " + show(*v);
  }

  // Optional because creating the state can fail, so it is filled in `SetUp` and not on
  // construction. A failed assertion there makes googletest skip the test body, so `L()` is not
  // reached with an empty value.
  std::optional<lua::State> state_;
};

// Cuts each number to one decimal without rounding: 0.25 prints as "0.250000", the point is at
// index 1, and the first 3 characters give "0.2". Expected values therefore need to differ in the
// first decimal to be told apart. An empty vector shows as "[]".
std::string show_list(const std::vector<double>& v) {
  std::string out;
  for (double d : v) out += (out.empty() ? "" : ",") + std::to_string(d).substr(0, std::to_string(d).find('.') + 2);
  return "[" + out + "]";
}

// The prefix puts the chosen alternative into the compared string, so a pose read as the wrong
// kind fails even if its numbers agree.
std::string show_pose(const sp::Pose& p) {
  if (const auto* j = std::get_if<sp::JointPose>(&p)) return "joint " + show_list(j->joint);
  const auto& c = std::get<sp::CartesianPose>(p);
  return "cart " + show_list({c.x, c.y, c.z, c.rx, c.ry, c.rz});
}

// `expr` is Lua source placed after "return ", and `want` is the full string from `eval`,
// including its "OK" or "ERR" prefix.
struct Case {
  const char* expr;
  const char* want;
};

// A table with x, y, z and also `[1] = 5` reads as joint [5.0], which shows that the joint form
// wins when both could fit. A table that fits neither form gets one generic message, so the cause
// from the single attempts is lost. Recursion is the exception and keeps its own message.
// `{side_by_side}` gets the generic one, because a table that is merely repeated is not a cycle.
TEST_F(Bridge, PoseTriesJointThenCartesian) {
  const Case cases[] = {
      {"{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}", "OK joint [0.1,0.2,0.3,0.4,0.5,0.6]"},
      {"{1, 2, 3}", "OK joint [1.0,2.0,3.0]"},
      {"{x = 0.3, y = 0, z = 0.4}", "OK cart [0.3,0.0,0.4,0.0,0.0,0.0]"},
      {"{x = 1, y = 2, z = 3, rx = 0.5, w = 'ignored'}", "OK cart [1.0,2.0,3.0,0.5,0.0,0.0]"},
      {"{x = 1, y = 2, z = 3, [1] = 5}", "OK joint [5.0]"},
      {"{x = 1, y = 2, z = 3, rx = print}", "OK cart [1.0,2.0,3.0,0.0,0.0,0.0]"},  // unsupported value skipped
      {"{1, print, 3}", "OK joint [1.0,3.0]"},
      {"{}", "ERR data did not match any variant of untagged enum Pose"},
      {"{1, 'a'}", "ERR data did not match any variant of untagged enum Pose"},
      {"{x = 0.3, y = 0}", "ERR data did not match any variant of untagged enum Pose"},
      {"{X = 1, Y = 2, Z = 3}", "ERR data did not match any variant of untagged enum Pose"},
      {"{x = 1, y = 2, z = '3'}", "ERR data did not match any variant of untagged enum Pose"},
      {"{x = 1, y = 2, z = 3, [true] = 1}", "ERR data did not match any variant of untagged enum Pose"},
      {"5", "ERR data did not match any variant of untagged enum Pose"},
      {"nil", "ERR data did not match any variant of untagged enum Pose"},
      {"self_list", "ERR recursive table detected"},
      {"{side_by_side}", "ERR data did not match any variant of untagged enum Pose"},
  };
  // The expression is streamed into the failure text to identify the row, and `EXPECT_EQ` lets the
  // remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr, conv::read_pose, show_pose), c.want) << c.expr;
}

// A nil ends the list, so `{1, 2, nil, 4}` gives two numbers, while a function is passed over and
// reading goes on, so `{1, print, 2}` keeps the 2. String keys are ignored here, which makes `{x =
// 1}` an empty list and not an error. Errors about the outer value name only its type, whereas
// errors about a scalar element also quote the element.
TEST_F(Bridge, JointPoseAndNumberLists) {
  auto joint = [](lua_State* L, int i) { return conv::read_joint_pose(L, i); };
  auto show = [](const sp::JointPose& p) { return show_list(p.joint); };
  const Case cases[] = {
      {"{1, 2, nil, 4}", "OK [1.0,2.0]"},
      {"{x = 1}", "OK []"},
      {"{}", "OK []"},
      {"{1, print, 2}", "OK [1.0,2.0]"},
      {"{1, true, 3}", "ERR invalid type: boolean `true`, expected f64"},
      {"{1, '2', 3}", "ERR invalid type: string \"2\", expected f64"},
      {"{1, {}}", "ERR invalid type: map, expected f64"},
      {"{1, {2}}", "ERR invalid type: sequence, expected f64"},
      {"5", "ERR invalid type: integer, expected table"},
      {"5.5", "ERR invalid type: number, expected table"},
      {"nil", "ERR invalid type: nil, expected table"},
      {"'s'", "ERR invalid type: string, expected table"},
      {"print", "ERR invalid type: function, expected table"},
      {"self_list", "ERR recursive table detected"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr, joint, show), c.want) << c.expr;
}

TEST_F(Bridge, NullMarkerIsSkippedInsideTables) {
  // The marker is a real value, unlike nil, so it occupies its slot in a table: `{1, null, 2}` has
  // three entries and the reader continues past the second.
  lua::push_null(L());
  lua_setglobal(L(), "null");
  auto show = [](const sp::JointPose& p) { return show_list(p.joint); };
  EXPECT_EQ(eval("{1, null, 2}", conv::read_joint_pose, show), "OK [1.0,2.0]");
  // At the top level there is nothing to skip to, so the marker is reported as a type error of its
  // own, worded differently from nil in the `Scalars` cases.
  EXPECT_EQ(eval("null", conv::read_u64, [](std::uint64_t v) { return std::to_string(v); }),
            "ERR invalid type: Option value, expected u64");
  // A null `rx` ends up as 0, the same as leaving the field out.
  EXPECT_EQ(eval("{x = 1, y = 2, z = 3, rx = null}", conv::read_cartesian_pose,
                 [](const sp::CartesianPose& c) { return show_list({c.x, c.rx}); }),
            "OK [1.0,0.0]");
}

// x, y and z are required, while rx, ry and rz fall back to 0. With several fields absent the
// first in x, y, z order is named, so `{z = 1}` reports `x`. Unknown string keys are ignored, but
// an integer key is an error, which is why a plain list is rejected here. Keys are case-sensitive,
// and strings are not converted to numbers.
TEST_F(Bridge, CartesianPoseRecord) {
  auto show = [](const sp::CartesianPose& c) { return show_list({c.x, c.y, c.z, c.rx, c.ry, c.rz}); };
  const Case cases[] = {
      {"{x = 1, y = 2, z = 3, w = 4}", "OK [1.0,2.0,3.0,0.0,0.0,0.0]"},
      {"{x = 1, y = 2, z = 3, rx = 4, ry = 5, rz = 6}", "OK [1.0,2.0,3.0,4.0,5.0,6.0]"},
      {"{1, 2, 3}", "ERR invalid type: integer `1`, expected field identifier"},
      {"{x = 0.3, y = 0}", "ERR missing field `z`"},
      {"{z = 1}", "ERR missing field `x`"},
      {"{X = 1, Y = 2, Z = 3}", "ERR missing field `x`"},
      {"{x = 1, y = 2, z = 'a'}", "ERR invalid type: string \"a\", expected f64"},
      {"{x = 1, y = 2, z = true}", "ERR invalid type: boolean `true`, expected f64"},
      {"true", "ERR invalid type: boolean, expected table"},
      {"self_map", "ERR recursive table detected"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr, conv::read_cartesian_pose, show), c.want) << c.expr;
}

// Unlike the rotations of a Cartesian pose, no field tested here has a default: leaving out `mode`
// or `volume` is an error. Integers are judged by Lua subtype first and range second, so 2.0 is a
// wrong type although it is whole, while 2147483648, one above the i32 maximum, is a wrong value.
TEST_F(Bridge, LedStyleRecord) {
  auto show = [](const orvik_proto::script::led::LedStyle& s) {
    std::string colors;
    for (auto c : s.colors) colors += std::to_string(c) + ";";
    return std::to_string(s.mode) + " " + std::to_string(s.speed) + " " + colors + " " + std::to_string(s.voice) +
           " " + std::to_string(s.volume);
  };
  const Case cases[] = {
      {"{mode = 1, speed = 2, colors = {3, 4}, voice = 5, volume = 6, extra = 1}", "OK 1 2 3;4; 5 6"},
      {"{mode = 1, speed = 2.0, colors = {}, voice = 5, volume = 6}",
       "ERR invalid type: floating point `2.0`, expected i32"},
      {"{mode = 1, speed = 2, colors = {}, voice = 5}", "ERR missing field `volume`"},
      {"{speed = 2, colors = {}, voice = 5}", "ERR missing field `mode`"},
      {"{mode = 2147483648, speed = 2, colors = {}, voice = 5, volume = 6}",
       "ERR invalid value: integer `2147483648`, expected i32"},
      {"{mode = 1, speed = 2, colors = {1.5}, voice = 5, volume = 6}",
       "ERR invalid type: floating point `1.5`, expected i32"},
      {"{mode = 1, speed = 2, colors = 7, voice = 5, volume = 6}", "ERR invalid type: integer, expected table"},
      {"{1}", "ERR invalid type: integer `1`, expected field identifier"},
      {"'x'", "ERR invalid type: string, expected table"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr, conv::read_led_style, show), c.want) << c.expr;
}

TEST_F(Bridge, IntegerFlagAndTextLists) {
  // The integer lists are shown by length only, so these checks cover which elements are accepted
  // and not what they convert to.
  auto u32 = [](const std::vector<std::uint32_t>& v) { return std::to_string(v.size()); };
  EXPECT_EQ(eval("{3}", conv::read_u32_list, u32), "OK 1");
  EXPECT_EQ(eval("{-1}", conv::read_u32_list, u32), "ERR invalid value: integer `-1`, expected u32");
  EXPECT_EQ(eval("{3.0}", conv::read_u32_list, u32), "ERR invalid type: floating point `3.0`, expected u32");
  // 4294967296 is 2^32, one more than a u32 can hold. It must be refused, not wrapped to 0.
  EXPECT_EQ(eval("{4294967296}", conv::read_u32_list, u32), "ERR invalid value: integer `4294967296`, expected u32");
  auto u8 = [](const std::vector<std::uint8_t>& v) { return std::to_string(v.size()); };
  EXPECT_EQ(eval("{0, 255}", conv::read_u8_list, u8), "OK 2");
  EXPECT_EQ(eval("{256}", conv::read_u8_list, u8), "ERR invalid value: integer `256`, expected u8");
  // A Lua string is not accepted as a list of bytes; the caller has to pass a table.
  EXPECT_EQ(eval("'ab'", conv::read_u8_list, u8), "ERR invalid type: string, expected table");
  auto i32 = [](const std::vector<std::int32_t>& v) { return std::to_string(v.size()); };
  // Both ends of the i32 range are accepted, and the next line goes one below the minimum.
  EXPECT_EQ(eval("{-2147483648, 2147483647}", conv::read_i32_list, i32), "OK 2");
  EXPECT_EQ(eval("{-2147483649}", conv::read_i32_list, i32), "ERR invalid value: integer `-2147483649`, expected i32");
  auto flags = [](const std::vector<bool>& v) {
    std::string out;
    for (bool b : v) out += b ? "1" : "0";
    return out;
  };
  EXPECT_EQ(eval("{true, false}", conv::read_bool_list, flags), "OK 10");
  EXPECT_EQ(eval("{1}", conv::read_bool_list, flags), "ERR invalid type: integer `1`, expected a boolean");
  auto texts = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& t : v) out += t + ";";
    return out;
  };
  EXPECT_EQ(eval("{'a', 'b'}", conv::read_text_list, texts), "OK a;b;");
  EXPECT_EQ(eval("{'a', 1}", conv::read_text_list, texts), "ERR invalid type: integer `1`, expected a string");
  // The doubled backslash leaves the escape for Lua to interpret, giving a one-byte string that is
  // not valid UTF-8. Such text is reported as a byte array instead of being quoted in the message.
  EXPECT_EQ(eval("{'\\xff'}", conv::read_text_list, texts), "ERR invalid value: byte array, expected a string");
  // The same inner table occurs twice here, so the complaint has to be about the element type.
  // Only the cyclic `self_list` below may report recursion.
  EXPECT_EQ(eval("side_by_side", [](lua_State* L, int i) { return conv::read_i32_list(L, i); }, i32),
            "ERR invalid type: sequence, expected i32");
  EXPECT_EQ(eval("self_list", conv::read_i32_list, i32), "ERR recursive table detected");
}

// At the top level a scalar reader describes both nil and a function as a unit value, while the
// table readers name them as nil and function. An empty table counts as a map and `{1}` as a
// sequence. Numeric strings and whole floats such as 100.0 are not converted.
TEST_F(Bridge, Scalars) {
  auto u64 = [](std::uint64_t v) { return std::to_string(v); };
  const Case cases[] = {
      {"100", "OK 100"},
      {"100.0", "ERR invalid type: floating point `100.0`, expected u64"},
      {"1.5", "ERR invalid type: floating point `1.5`, expected u64"},
      {"-1", "ERR invalid value: integer `-1`, expected u64"},
      {"nil", "ERR invalid type: unit value, expected u64"},
      {"print", "ERR invalid type: unit value, expected u64"},
      {"'5'", "ERR invalid type: string \"5\", expected u64"},
      {"{}", "ERR invalid type: map, expected u64"},
      {"{1}", "ERR invalid type: sequence, expected u64"},
      {"true", "ERR invalid type: boolean `true`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr, conv::read_u64, u64), c.want) << c.expr;
  auto text = [](const std::string& s) { return s; };
  EXPECT_EQ(eval("'FLANGE'", conv::read_text, text), "OK FLANGE");
  EXPECT_EQ(eval("1", conv::read_text, text), "ERR invalid type: integer `1`, expected a string");
}

TEST_F(Bridge, Enumerations) {
  // Generic so that one lambda can show the different enum types by their numeric value.
  auto num = [](auto v) { return std::to_string(static_cast<int>(v)); };
  // A variant can be given by exact name or by integer, and each route fails differently: a wrong
  // string lists the known names as an unknown variant, while a wrong integer is an invalid value.
  // The repeated "expected" belongs to the text being compared.
  const Case parity[] = {
      {"'Odd'", "OK 1"},
      {"1", "OK 1"},
      {"'None'", "OK 0"},
      {"'odd'", "ERR unknown variant `odd`, expected one of `None`, `Odd`, `Even`"},
      {"3", "ERR invalid value: integer `3`, expected expected one of: [\"None\", \"Odd\", \"Even\"]"},
      {"1.0", "ERR invalid type: floating point `1.0`, expected expected one of: [\"None\", \"Odd\", \"Even\"]"},
      {"print", "ERR invalid type: unit value, expected expected one of: [\"None\", \"Odd\", \"Even\"]"},
  };
  for (const auto& c : parity) EXPECT_EQ(eval(c.expr, conv::read_parity, num), c.want) << c.expr;
  // With two variants the message joins the names with "or" in place of "one of".
  const Case mode[] = {
      {"'OUTPUT'", "OK 1"},
      {"0", "OK 0"},
      {"'IN'", "ERR unknown variant `IN`, expected `INPUT` or `OUTPUT`"},
  };
  for (const auto& c : mode) EXPECT_EQ(eval(c.expr, conv::read_digital_mode, num), c.want) << c.expr;
  const std::string autos = "expected one of: [\"ARM_POWER\", \"ENABLE_JOINT\", \"INIT_CLAW\"]";
  // The expected text is a `std::string` because it is built by concatenation; a `const char*` as
  // in `Case` would point into a destroyed temporary. This reader differs from `read_parity` on a
  // function: it reports an unsupported value type, not a unit value.
  const std::pair<const char*, std::string> auto_cases[] = {
      {"'INIT_CLAW'", "OK 2"},
      {"2", "OK 2"},
      {"3", "ERR invalid value: integer `3`, expected " + autos},
      {"1.0", "ERR invalid type: floating point `1.0`, expected " + autos},
      {"'init_claw'", "ERR unknown variant `init_claw`, expected one of `ARM_POWER`, `ENABLE_JOINT`, `INIT_CLAW`"},
      {"'\\xff'", "ERR invalid type: byte array, expected " + autos},
      {"nil", "ERR invalid type: unit value, expected " + autos},
      {"true", "ERR invalid type: boolean `true`, expected " + autos},
      {"{1}", "ERR invalid type: sequence, expected " + autos},
      {"print", "ERR unsupported value type `function`"},
      {"coroutine.create(print)", "ERR unsupported value type `thread`"},
      {"io.stdout", "ERR unsupported value type `userdata`"},
  };
  for (const auto& [expr, want] : auto_cases) EXPECT_EQ(eval(expr, conv::read_auto_cfg, num), want) << expr;
}

TEST_F(Bridge, MessagesReadInTheirJsonShape) {
  // Reading a message is looser than reading the script records: absent fields become 0, so `{}`
  // is a valid position, and the numeric string '0.1' is accepted for a number. A list is still
  // refused, with the known field names in the error.
  auto pos = [](const orvik::posture::Position& p) { return show_list({p.x(), p.y(), p.z()}); };
  auto read_pos = [](lua_State* L, int i) { return conv::read_message_as<orvik::posture::Position>(L, i); };
  const Case cases[] = {
      {"{x = '0.1', y = 2}", "OK [0.1,2.0,0.0]"},
      {"{x = 1, w = 5}", "OK [1.0,0.0,0.0]"},
      {"{}", "OK [0.0,0.0,0.0]"},
      {"{x = print, y = 1}", "OK [0.0,1.0,0.0]"},
      {"{1}", "ERR invalid type: integer `1`, expected expected one of: [\"x\", \"y\", \"z\"]"},
      {"true", "ERR invalid type: boolean, expected table"},
      {"self_map", "ERR recursive table detected"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr, read_pos, pos), c.want) << c.expr;

  // Nested messages, lists and enumerations by name or number.
  auto led = [](const orvik::led::LedStyle& m) {
    return std::to_string(m.led().mode()) + " " + std::to_string(m.led().colors_size()) + " " +
           std::to_string(m.voice());
  };
  auto read_led = [](lua_State* L, int i) { return conv::read_message_as<orvik::led::LedStyle>(L, i); };
  // The empty table for `colors` is taken as an empty list, although `read_u64` calls the same
  // literal a map; the target field decides.
  EXPECT_EQ(eval("{led = {mode = 1, colors = {}}, voice = 2}", read_led, led), "OK 1 0 2");
}

TEST_F(Bridge, DeepNestingIsBounded) {
  // Each of the 200 levels is a new table, so this is no cycle and a check for repeated tables
  // would not stop it. The depth limit must, and its message has to come through `read_pose` in
  // place of the generic mismatch.
  ASSERT_TRUE(state_->run("deep = {} local t = deep for i = 1, 200 do t[1] = {} t = t[1] end"));
  auto show = [](const sp::Pose& p) { return show_pose(p); };
  EXPECT_EQ(eval("deep", conv::read_pose, show), "ERR recursion limit exceeded");
  auto pos = [](const orvik::posture::Position&) { return std::string(); };
  // The same depth through string keys, for the message reader. `x` holds a table where a number
  // belongs, yet the depth error is the one reported.
  ASSERT_TRUE(state_->run("deepmap = {} local t = deepmap for i = 1, 200 do t.x = {} t = t.x end"));
  EXPECT_EQ(eval("deepmap", [](lua_State* L, int i) { return conv::read_message_as<orvik::posture::Position>(L, i); }, pos),
            "ERR recursion limit exceeded");
}

TEST_F(Bridge, ArgumentErrorText) {
  EXPECT_EQ(conv::argument_error(2, "Robot.movej", conv::ConvError{"data did not match any variant of untagged enum Pose"}),
            "bad argument #2 to `Robot.movej`: deserialize error: data did not match any variant of untagged enum Pose");
  // With an empty function name the "to `...`" part is left out entirely.
  EXPECT_EQ(conv::argument_error(1, "", conv::ConvError{"invalid type: floating point `100.0`, expected u64"}),
            "bad argument #1: deserialize error: invalid type: floating point `100.0`, expected u64");
}

// ---- writing ----

// Pushes with `push`, stores it as global `v`, then runs the Lua check `code` (which must return true).
void expect_lua(lua::State& s, const std::function<std::expected<void, lua::Error>(lua_State*)>& push,
                const char* code) {
  // `ASSERT_TRUE` returns from this helper only, so the calling test carries on after a failure
  // here. `lua_setglobal` pops the pushed value, and each call overwrites `v`.
  ASSERT_TRUE(push(s.get()));
  lua_setglobal(s.get(), "v");
  auto r = s.run(std::string("return ") + code, 1);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(lua_toboolean(s.get(), -1)) << code;
  lua_pop(s.get(), 1);
}

TEST_F(Bridge, WritesScriptForms) {
  auto& s = *state_;
  // `math.type` is checked because 0 == 0.0 holds in Lua, so equality alone would not notice a
  // float written as an integer.
  expect_lua(s, [](lua_State* L) { return conv::push_cartesian_pose(L, {}); },
             "math.type(v.x) == 'float' and v.x == 0 and v.rz == 0 and math.type(v.rz) == 'float'");
  // `getmetatable` returns false only if the metatable has a `__metatable` field set to false. A
  // plain table would give nil, which is not equal to false, so this proves that the list carries
  // a protected metatable.
  expect_lua(s, [](lua_State* L) { return conv::push_joint_pose(L, {{1, 2}}); },
             "#v == 2 and math.type(v[1]) == 'float' and getmetatable(v) == false");
  // `target_joint_pose` stays empty on purpose: an empty list must carry the metatable too, as it
  // has no elements to show that it is a list.
  orvik_proto::script::kinematic::KinData k;
  k.actual_joint_pose = {0.5};
  expect_lua(s, [&](lua_State* L) { return conv::push_kin_data(L, k); },
             "v.actual_joint_pose[1] == 0.5 and #v.target_joint_pose == 0 and v.actual_tcp_pose.x == 0 "
             "and getmetatable(v.target_joint_pose) == false");
  orvik_proto::script::led::LedStyle led{1, 2, {3}, 4, 5};
  expect_lua(s, [&](lua_State* L) { return conv::push_led_style(L, led); },
             "math.type(v.mode) == 'integer' and v.colors[1] == 3 and getmetatable(v.colors) == false and v.volume == 5");
  const std::vector<std::uint8_t> bytes{1, 255};
  expect_lua(s, [&](lua_State* L) { return conv::push_int_list(L, std::span<const std::uint8_t>(bytes)); },
             "v[2] == 255 and math.type(v[2]) == 'integer'");
  expect_lua(s, [](lua_State* L) { return conv::push_bool_list(L, {true, false}); }, "v[1] == true and v[2] == false");
}

TEST_F(Bridge, WritesMessagesInTheirJsonShape) {
  auto& s = *state_;
  orvik::dynamic::Payload payload;
  payload.set_mass(2);
  // An unset nested message is left out and reads as nil, whereas unset scalars are written with
  // their defaults, as `y`, `force` and `done` show below.
  expect_lua(s, [&](lua_State* L) { return conv::push_message(L, payload); },
             "v.mass == 2 and math.type(v.mass) == 'float' and v.cog == nil");
  // Touching `cog` makes it present, so the whole nested table appears, including the `y` that was
  // not set.
  payload.mutable_cog()->set_x(1);
  expect_lua(s, [&](lua_State* L) { return conv::push_message(L, payload); }, "v.cog.x == 1.0 and v.cog.y == 0");
  orvik::claw::Claw claw;
  expect_lua(s, [&](lua_State* L) { return conv::push_message(L, claw); }, "v.hold_on == false and v.force == 0");
  orvik::CommandStdout out;
  out.set_code(-3);
  expect_lua(s, [&](lua_State* L) { return conv::push_message(L, out); },
             "v.done == false and v.stdout == '' and math.type(v.code) == 'integer' and v.code == -3");
  std::vector<orvik::storage::Item> items(2);
  // Only the second item gets a key, which ties C++ index 1 to Lua index 2.
  items[1].set_key("k");
  expect_lua(s, [&](lua_State* L) { return conv::push_messages(L, items); },
             "#v == 2 and v[2].key == 'k' and getmetatable(v) == false");
  // An empty returned list reads back as a (joint) pose.
  expect_lua(s, [](lua_State* L) { return conv::push_f64_list(L, {}); }, "true");
  // The literal `{}` is refused by `read_pose`, but a list pushed from C++ is accepted even when
  // empty, so a script can hand a returned list straight back. The check above is just "true"
  // because that call serves to store `v`.
  lua_getglobal(L(), "v");
  auto pose = conv::read_pose(L(), -1);
  lua_pop(L(), 1);
  ASSERT_TRUE(pose);
  EXPECT_TRUE(std::holds_alternative<sp::JointPose>(*pose));
}

TEST_F(Bridge, MessagesRoundTrip) {
  orvik::led::LedStyle m;
  // The enum fields are set by casting numbers, so the test does not depend on the names of the
  // enumerators.
  m.mutable_led()->set_mode(static_cast<orvik::led::LedMode>(1));
  m.mutable_led()->add_colors(static_cast<orvik::led::LedColor>(2));
  m.set_voice(static_cast<orvik::led::VoiceKind>(3));
  ASSERT_TRUE(conv::push_message(L(), m));
  // The message is read while the table is still on the stack, and the pop comes before the
  // assertion so that a failed read leaves the stack balanced too.
  auto back = conv::read_message_as<orvik::led::LedStyle>(L(), -1);
  lua_pop(L(), 1);
  ASSERT_TRUE(back) << back.error().cause;
  // Generated messages have no `==`, so the serialized bytes are compared, which covers the nested
  // fields as well.
  EXPECT_EQ(back->SerializeAsString(), m.SerializeAsString());
}

}  // namespace
}  // namespace file_convert_test
