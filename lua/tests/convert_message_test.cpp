// API messages to and from Lua values: the JSON mapping's rules with Lua values in place of JSON
// values, including the values JSON text cannot carry (bytes that are not UTF-8, non-finite floats).
#include <gtest/gtest.h>
#include <lua.hpp>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/empty.pb.h>

#include <cmath>
#include <memory>
#include <string>

#include "json_detour.hpp"
#include "lua/convert.hpp"
#include "orvik/file.pb.h"
#include "orvik/led.pb.h"
#include "orvik/message.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/multi_devices.pb.h"
#include "orvik/options.pb.h"
#include "orvik/plugin.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/root.pb.h"
#include "orvik/storage.pb.h"
#include "orvik/system.pb.h"
#include "proto/json_ext.hpp"
#include "proto/json_registry.hpp"

namespace file_convert_message_test {
namespace {

namespace conv = lua::conv;
namespace detour = lua_test::detour;
using ReadFn = conv::Result<void> (*)(lua_State*, int, google::protobuf::Message&);

// `expr` is a Lua expression without "return"; `want` is the whole text that `read` answers, with
// its "OK " or "ERR " in front.
struct Case {
  const char* expr;
  const char* want;
};

// Holds one fresh Lua state for each test. The helpers run a conversion directly and through the
// `detour` functions, which go by way of JSON text, so that the two can be held against each
// other.
class MessageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any conversion: a message that names a codec is refused while that codec is not
    // registered.
    orvik_proto::json::register_json_extensions();
    auto s = lua::State::create();
    ASSERT_TRUE(s);
    state_.emplace(std::move(*s));
    // `self_map` contains itself and `deep` has 200 tables below its root. `same` walks the keys
    // of both sides, since the first loop cannot see a key that only `b` has. It compares
    // metatables because an array carries the marker, whose getmetatable answer is false where a
    // plain table gives nil. It does not detect cycles, so it must not be given `self_map`.
    ASSERT_TRUE(state_->run(R"(
      self_map = {x = 1}; self_map.y = self_map
      deep = {} local t = deep for i = 1, 200 do t.w = {} t = t.w end
      -- Same shape, same kinds of numbers, same array marks (NaN equals NaN).
      function same(a, b)
        if type(a) ~= type(b) then return false end
        if type(a) == 'number' then return math.type(a) == math.type(b) and (a == b or (a ~= a and b ~= b)) end
        if type(a) ~= 'table' then return a == b end
        if getmetatable(a) ~= getmetatable(b) then return false end
        for k, v in pairs(a) do if not same(v, b[k]) then return false end end
        for k in pairs(b) do if a[k] == nil then return false end end
        return true
      end
    )"));
  }
  lua_State* L() { return state_->get(); }

  // Evaluates `expr` and reads it as a message of type T: "OK " and the message's debug form, or
  // "ERR <cause>".
  template <class T>
  std::string read(const std::string& expr, ReadFn fn = &conv::read_message) {
    // Restored after the read, so neither the value nor anything a failed read left behind reaches
    // the next case.
    const int top = lua_gettop(L());
    auto r = state_->run("return " + expr, 1);
    // A prefix of its own keeps a broken test expression apart from a value that the reader
    // refused.
    if (!r) return "LUA " + r.error().text;
    T m;
    auto v = fn(L(), -1, m);
    lua_settop(L(), top);
    if (!v) return "ERR " + v.error().cause;
    return "OK " + m.ShortDebugString();
  }

  // Each case reads as `want`, and so it did through JSON text.
  template <class T>
  void expect_reads(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      // The template's default reader is the direct one; the line after it holds the JSON path to
      // the same text.
      EXPECT_EQ(read<T>(c.expr), c.want) << c.expr;
      EXPECT_EQ(read<T>(c.expr, &detour::read_message), c.want) << "through JSON: " << c.expr;
    }
  }

  // Pushes `m` as global `v` and runs the Lua check `code`, which must return true.
  void expect_pushed(const google::protobuf::Message& m, const char* code) {
    // A failed ASSERT in a helper ends the helper, not the test that called it.
    ASSERT_TRUE(conv::push_message(L(), m));
    // Takes the value off the stack and gives the check a name for it.
    lua_setglobal(L(), "v");
    auto r = state_->run(std::string("return ") + code, 1);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(lua_toboolean(L(), -1)) << code;
    lua_pop(L(), 1);
  }

  // Pushes `m` directly and through JSON text; both must give the same Lua value.
  void expect_pushed_as_before(const google::protobuf::Message& m) {
    ASSERT_TRUE(conv::push_message(L(), m)) << m.ShortDebugString();
    lua_setglobal(L(), "direct");
    ASSERT_TRUE(detour::push_message(L(), m)) << m.ShortDebugString();
    lua_setglobal(L(), "reference");
    // The comparison is left to Lua, where integer and float subtypes and array marks can be seen.
    auto r = state_->run("return same(direct, reference)", 1);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(lua_toboolean(L(), -1)) << m.ShortDebugString();
    lua_pop(L(), 1);
  }

  std::optional<lua::State> state_;
};

// These run directly and not through JSON, whose text cannot hold such keys. The doubled backslash
// leaves the escape to Lua: `\xff` never occurs in UTF-8, `\xc3\x28` lacks its continuation byte,
// and `\xed\xa0\x80` would encode a surrogate. The known field beside each key must still be read.
TEST_F(MessageBridge, KeysThatNameNoFieldAreSkippedWhateverTheirBytes) {
  const Case cases[] = {
      {"{x = 1, ['\\xff'] = 2}", "OK x: 1"},
      {"{['\\xc3\\x28'] = {1, 2}, y = 2}", "OK y: 2"},
      {"{['\\xed\\xa0\\x80'] = 'surrogate', z = 3}", "OK z: 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<orvik::posture::Position>(c.expr), c.want) << c.expr;
}

// Valid text passes and comes out in the debug form with octal escapes: bytes c3 a9 print as
// \303\251. The second message shows that the elements of a repeated text field are checked as
// well.
TEST_F(MessageBridge, TextFieldsRefuseBytesThatAreNotUtf8) {
  const Case item[] = {
      {"{key = '\\xff'}", "ERR invalid value: byte array, expected a string"},
      {"{key = 'k', value = 'caf\\xc3\\xa9'}", "OK key: \"k\" value: \"caf\\303\\251\""},
  };
  for (const auto& c : item) EXPECT_EQ(read<orvik::storage::Item>(c.expr), c.want) << c.expr;
  EXPECT_EQ(read<orvik::plugin::RunPluginCmdRequest>("{params = {'a', '\\x80'}}"),
            "ERR invalid value: byte array, expected a string");
}

TEST_F(MessageBridge, NonFiniteFloatsAreNumbersBothWays) {
  ASSERT_TRUE(state_->run("v = {x = 0/0, y = math.huge, z = -math.huge}"));
  lua_getglobal(L(), "v");
  orvik::posture::Position p;
  auto r = conv::read_message(L(), -1, p);
  // Popped before the ASSERT, which would otherwise leave the value on the stack when it ends the
  // test.
  lua_pop(L(), 1);
  ASSERT_TRUE(r) << r.error().cause;
  // NaN is not equal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(p.x()));
  EXPECT_EQ(p.y(), HUGE_VAL);
  EXPECT_EQ(p.z(), -HUGE_VAL);

  // Written back, every scalar keeps its key.
  expect_pushed(p, "v.x ~= v.x and v.y == math.huge and v.z == -math.huge and math.type(v.x) == 'float'");
  orvik::system::PhyData phy;
  phy.add_joint_temp(NAN);
  phy.add_joint_temp(1);
  phy.set_flange_voltage(-INFINITY);
  // The length of 2 shows that NaN takes a slot of its own in the list; a nil in its place would
  // leave a hole.
  expect_pushed(phy, "#v.joint_temp == 2 and v.joint_temp[1] ~= v.joint_temp[1] and v.flange_voltage == -math.huge");
  orvik::system::CpuInfo cpu;
  cpu.set_temperature(INFINITY);
  cpu.set_critical(NAN);
  expect_pushed(cpu, "v.temperature == math.huge and v.critical ~= v.critical");
}

// An enumeration is given by its exact name or its integer; 'joint' in lower case and the float
// 1.0 are refused. A key that fits no field, such as `Param`, is skipped, and a field whose value
// is a function counts as not given.
TEST_F(MessageBridge, ReadsNestedMessagesEnumerationsAndLists) {
  // Where {0, 0.5} stands for a message, the error speaks of integer `1`: that is the first key of
  // the table, not one of its values. Numbers in a list may also be numeral strings, so '-2e1'
  // reads as -20. The repeated "expected" belongs to the compared text.
  expect_reads<orvik::motion::MoveRequest>({
      {"{pose = {kind = 'JOINT', joint = {joint = {0.1, 2, -3}}}, param = {velocity = 1, acc = 0.5}}",
       "OK pose { kind: JOINT joint { joint: 0.1 joint: 2 joint: -3 } } param { velocity: 1 acc: 0.5 }"},
      {"{pose = {kind = 1, joint = {joint = {0, '1.5', '-2e1'}}}}", "OK pose { kind: JOINT joint { joint: 0 joint: 1.5 joint: -20 } }"},
      {"{pose = {kind = 2, cart_frame = {position_kind = 'LAST_TCP'}}, Param = 1}",
       "OK pose { kind: CARTESIAN cart_frame { position_kind: LAST_TCP } }"},
      {"{pose = {}, param = {radius = print}}", "OK pose { } param { }"},
      {"{pose = {kind = 'joint'}}", "ERR unknown variant `joint`, expected one of `UNKNOWN`, `JOINT`, `CARTESIAN`"},
      {"{pose = {kind = 3}}", "ERR invalid value: integer `3`, expected expected one of: [\"UNKNOWN\", \"JOINT\", \"CARTESIAN\"]"},
      {"{pose = {kind = 1.0}}",
       "ERR invalid type: floating point `1.0`, expected expected one of: [\"UNKNOWN\", \"JOINT\", \"CARTESIAN\"]"},
      {"{pose = {kind = {}}}", "ERR invalid type: map, expected expected one of: [\"UNKNOWN\", \"JOINT\", \"CARTESIAN\"]"},
      {"{pose = {joint = {0, 0.5}}}", "ERR invalid type: integer `1`, expected expected one of: [\"joint\"]"},
      {"{pose = {joint = {joint = {0, 'x'}}}}", "ERR invalid float literal"},
      {"{pose = {joint = {joint = {0, ''}}}}", "ERR cannot parse float from empty string"},
      {"{pose = {joint = {joint = {true}}}}", "ERR data did not match any variant of untagged enum Content"},
      {"{pose = {joint = {joint = {{1}}}}}", "ERR data did not match any variant of untagged enum Content"},
      {"{pose = {joint = {joint = 5}}}", "ERR invalid type: integer `5`, expected a sequence"},
      {"{pose = {joint = {joint = 'abc'}}}", "ERR invalid type: string \"abc\", expected a sequence"},
      {"{pose = 'p'}", "ERR invalid type: string \"p\", expected struct orvik.posture.Pose"},
      {"{pose = {cart_frame_index = {name = 5}}}", "ERR invalid type: integer `5`, expected a string"},
      {"{pose = {cart_frame_index = {name = {'a'}}}}", "ERR invalid type: sequence, expected a string"},
      {"{param = {velocity = {}}}", "ERR data did not match any variant of untagged enum Content"},
      {"{param = {velocity = false}}", "ERR data did not match any variant of untagged enum Content"},
  });
  // A table with only named keys gives a list without elements, hence the bare "OK ". In the first
  // case `velocity: 0` is printed because a zero that was given still counts as present, while the
  // second joint has no velocity at all.
  expect_reads<orvik::motion::MovePvatRequest>({
      {"{joints = {{pose = 1, velocity = 0}, {pose = 2}}, duration = 1}",
       "OK joints { pose: 1 velocity: 0 } joints { pose: 2 } duration: 1"},
      {"{joints = {x = {}}}", "OK "},
      {"{joints = {1}}", "ERR invalid type: integer `1`, expected struct orvik.motion.JointMove"},
  });
  // A function inside a list is dropped and the elements around it close up: three entries give
  // two `params`.
  expect_reads<orvik::plugin::RunPluginCmdRequest>({
      {"{name = 'n', params = {'a', print, 'b'}}", "OK name: \"n\" params: \"a\" params: \"b\""},
      {"{params = {'a', 2}}", "ERR invalid type: integer `2`, expected a string"},
  });
  expect_reads<orvik::multi_devices::DeviceInfo>({
      {"{online = 1}", "ERR invalid type: integer `1`, expected a boolean"},
      {"{online = 'a\tb\1'}", "ERR invalid type: string \"a\\tb\\u{1}\", expected a boolean"},
      {"{name = true}", "ERR invalid type: boolean `true`, expected a string"},
  });
}

TEST_F(MessageBridge, ReadsNumbersByTheirFieldsKind) {
  // An integer field takes a Lua integer in range or a decimal string. The float 7.0 is refused
  // although it is whole, '+7' is taken, and ' 7' is not, since spaces are not trimmed. A number
  // out of range gives the general text, while a string out of range says in which direction. For
  // the enumeration a string is looked up as a name only, so '11' is no number there.
  expect_reads<orvik::motion::SetForceSensorRequest>({
      {"{sensor = 'WEIGHT1', address = 7}", "OK sensor: WEIGHT1 address: 7"},
      {"{sensor = 21, address = '+7'}", "OK sensor: TORQUE6 address: 7"},
      {"{address = 4294967295}", "OK address: 4294967295"},
      {"{address = -1}", "ERR data did not match any variant of untagged enum Content"},
      {"{address = 7.0}", "ERR data did not match any variant of untagged enum Content"},
      {"{address = 4294967296}", "ERR data did not match any variant of untagged enum Content"},
      {"{address = '-1'}", "ERR invalid digit found in string"},
      {"{address = ' 7'}", "ERR invalid digit found in string"},
      {"{address = ''}", "ERR cannot parse integer from empty string"},
      {"{address = '4294967296'}", "ERR number too large to fit in target type"},
      {"{sensor = 3}", "ERR invalid value: integer `3`, expected expected one of: [\"DISABLE\", \"INSTANTANEOUS\", "
                       "\"CONTINUOUS\", \"WEIGHT1\", \"TORQUE6\"]"},
      {"{sensor = '11'}", "ERR unknown variant `11`, expected one of `DISABLE`, `INSTANTANEOUS`, `CONTINUOUS`, "
                          "`WEIGHT1`, `TORQUE6`"},
  });
  // The lower bound of a signed 32-bit field is accepted; the string one below it is reported as
  // too small.
  expect_reads<orvik::CommandStdout>({
      {"{code = -2147483648}", "OK code: -2147483648"},
      {"{code = 2147483648}", "ERR data did not match any variant of untagged enum Content"},
      {"{code = '-2147483649'}", "ERR number too small to fit in target type"},
  });
  // The largest unsigned 64-bit value lies above Lua's largest integer, 9223372036854775807, so it
  // can only be given exactly as a string.
  expect_reads<orvik::SubscribeRequest>({
      {"{interval_min = 5, interval_max = '18446744073709551615'}", "OK interval_min: 5 interval_max: 18446744073709551615"},
      {"{interval_min = -1}", "ERR data did not match any variant of untagged enum Content"},
  });
  // These fields are single precision, whose largest value is about 3.4e38: 1e39 as a string and
  // 1e300 as a number both become infinity and are not refused.
  expect_reads<orvik::system::CpuInfo>({
      {"{brand = 'b', num = 4, frequency = 2400, temperature = 0.1, critical = '1e39'}",
       "OK brand: \"b\" num: 4 frequency: 2400 temperature: 0.1 critical: inf"},
      {"{temperature = 1e300}", "OK temperature: inf"},
  });
  // As strings, NaN and infinity pass through JSON text too, so both paths can be checked here.
  expect_reads<orvik::motion::SetForceModeParamRequest>({
      {"{damping = 'NaN', mass = '-inf'}", "OK damping: nan mass: -inf"},
  });
}

TEST_F(MessageBridge, ReadsAliasesMapsTimestampsAndCodecs) {
  // `force_threshold` and `forceThreshold` are two keys of one field, so giving both is a
  // duplicate even though the spellings differ. Case matters: `forcethreshold` names nothing and
  // is skipped, which is why the last case keeps 1.
  expect_reads<orvik::motion::SetForceModeParamRequest>({
      {"{force_threshold = 1, torqueThreshold = '2'}", "OK forceThreshold: 1 torqueThreshold: 2"},
      {"{forceThreshold = 1, force_threshold = 2}", "ERR duplicate field `forceThreshold`"},
      {"{forceThreshold = 1, forcethreshold = 2}", "OK forceThreshold: 1"},
  });
  // The map is keyed by integers, but its keys are given as text, as in a JSON object: '-01' is
  // parsed to -1, and the Lua integer key 3 is refused.
  expect_reads<orvik::led::LedStyles>({
      {"{styles = {['3'] = {voice = 1}}}", "OK styles { key: 3 value { voice: BOOTING } }"},
      {"{styles = {['-01'] = {}}}", "OK styles { key: -1 value { } }"},
      {"{styles = {x = {}}}", "ERR invalid digit found in string"},
      {"{styles = {[3] = {}}}", "ERR invalid type: integer `3`, expected field identifier"},
      {"{styles = {['3'] = 1}}", "ERR invalid type: integer `1`, expected struct orvik.led.LedStyle"},
      {"{styles = 5}", "ERR invalid type: integer `5`, expected a map"},
  });
  // The offset is taken off: 03:04:05.5 at +01:00 is 02:04:05.5 UTC, which makes 1704161045
  // seconds and 500000000 nanos.
  expect_reads<orvik::message::Message>({
      {"{detail = 'd', time = '2024-01-02T03:04:05.5+01:00'}", "OK detail: \"d\" time { seconds: 1704161045 nanos: 500000000 }"},
      {"{time = 5}", "ERR invalid type: integer `5`, expected a date string"},
      {"{time = {}}", "ERR invalid type: map, expected a date string"},
  });
  // 'aGk=' is the base64 form of "hi". `is_dir` is missing from the result because a false flag
  // without presence is not printed.
  expect_reads<orvik::file::File>({
      {"{is_dir = false, data = 'aGk='}", "OK data: \"hi\""},
      {"{data = 5}", "ERR invalid type: integer `5`, expected a base64 string"},
  });
  // Unlike the other messages here, this one refuses an unknown key. {print} still passes, since
  // an entry holding a function counts as not given.
  expect_reads<google::protobuf::Empty>({
      {"{}", "OK "},
      {"{print}", "OK "},
      {"{a = 1}", "ERR unknown field `a`, there are no fields"},
  });
}

TEST_F(MessageBridge, NestingChecksCoverKeysThatNameNoField) {
  // Position has no field `w`, yet the value below it is walked, so a cycle there is an error and
  // not skipped. `deep` goes past the nesting limit both as the message itself and below the known
  // field `x`.
  expect_reads<orvik::posture::Position>({
      {"{w = self_map}", "ERR recursive table detected"},
      {"{x = 1, w = {1, {2, {}}}}", "OK x: 1"},
      {"deep", "ERR recursion limit exceeded"},
      {"{x = deep}", "ERR recursion limit exceeded"},
  });
  // Read directly, a value under such a key is not written out first: its keys need not be text.
  EXPECT_EQ(read<orvik::posture::Position>("{x = 1, w = {[true] = 1, [2.5] = {}}}"), "OK x: 1");
  // The JSON path has to write the skipped value as text first, where a boolean cannot be a key.
  // The two paths differ here, so the case cannot go through `expect_reads`.
  EXPECT_EQ(read<orvik::posture::Position>("{x = 1, w = {[true] = 1}}", &detour::read_message),
            "ERR invalid type: boolean `true`, expected field identifier");
}

TEST_F(MessageBridge, TextOnlyTargetsAndNonFiniteFloatsGetTheirOwnTexts) {
  // Values that JSON text cannot carry, given where the mapping has a text for them.
  const std::pair<const char*, std::string> pose[] = {
      {"{kind = '\xff'}", "ERR invalid type: byte array, expected expected one of: [\"UNKNOWN\", \"JOINT\", \"CARTESIAN\"]"},
      {"{kind = 0/0}", "ERR invalid type: floating point `NaN`, expected expected one of: [\"UNKNOWN\", \"JOINT\", \"CARTESIAN\"]"},
      {"{joint = {joint = {'\xff'}}}", "ERR invalid float literal"},
      {"{cart_frame_index = {name = {'\xff'}}}", "ERR invalid type: sequence, expected a string"},
  };
  // The single backslash in these cases puts the raw byte into the Lua source itself. For `name`
  // the list is refused by its type, before the bad byte inside it matters.
  for (const auto& [expr, want] : pose) EXPECT_EQ(read<orvik::posture::Pose>(expr), want) << expr;
  // The target decides the text: an integer field, and below it the integer key of a map, complain
  // of a digit, while `data` wants a string before any base64 is looked at.
  EXPECT_EQ(read<orvik::motion::SetForceSensorRequest>("{address = '\xff'}"), "ERR invalid digit found in string");
  EXPECT_EQ(read<orvik::motion::SetForceSensorRequest>("{address = 0/0}"),
            "ERR data did not match any variant of untagged enum Content");
  EXPECT_EQ(read<orvik::led::LedStyles>("{styles = {['\xff'] = {}}}"), "ERR invalid digit found in string");
  EXPECT_EQ(read<orvik::file::File>("{data = '\xff'}"), "ERR invalid value: byte array, expected a string");
}

// The first half compares the direct result with the one through JSON text; the checks at the end
// pin down the Lua values themselves, which a change made to both paths alike would otherwise slip
// past.
TEST_F(MessageBridge, WritesWhatTheJsonFormHolds) {
  orvik::motion::MoveRequest move;
  move.mutable_pose()->set_kind(orvik::posture::Pose::JOINT);
  // The values cover fractions, zero, a whole number and both small and large exponents. `same`
  // compares subtypes, so 3.0 must be a float on both paths, not an integer on one of them.
  for (double j : {0.1, -0.2, 0.0, 1e-7, 3.0, 1e16}) move.mutable_pose()->mutable_joint()->add_joint(j);
  move.mutable_param()->set_velocity(0.5);
  expect_pushed_as_before(move);
  orvik::posture::Pose cart;
  cart.set_kind(orvik::posture::Pose::CARTESIAN);
  cart.mutable_cart()->mutable_rotation()->mutable_quaternion()->set_w(1);
  cart.mutable_cart_frame()->set_position_kind(orvik::posture::CartesianFrame::LAST_TCP);
  cart.mutable_cart_frame_index()->set_name("f");
  expect_pushed_as_before(cart);
  orvik::system::CpuInfo cpu;
  // A newline and a control byte, both of which JSON text has to escape and restore.
  cpu.set_brand("b\n\x01");
  cpu.set_num(4);
  cpu.set_frequency(18446744073709551615ULL);
  cpu.set_temperature(0.1F);
  cpu.set_critical(3.4e38F);
  expect_pushed_as_before(cpu);
  orvik::led::LedStyles styles;
  (*styles.mutable_styles())[3].set_voice(static_cast<orvik::led::VoiceKind>(1));
  (*styles.mutable_styles())[-1].mutable_led()->add_colors(static_cast<orvik::led::LedColor>(2));
  expect_pushed_as_before(styles);
  orvik::message::Message message;
  message.set_detail("d");
  message.mutable_time()->set_seconds(1704161045);
  message.mutable_time()->set_nanos(500000000);
  expect_pushed_as_before(message);
  orvik::file::File file;
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  file.set_data(std::string("\xff\x00hi", 4));
  expect_pushed_as_before(file);
  orvik::motion::SetForceModeParamRequest force;
  force.set_forcethreshold(2);
  expect_pushed_as_before(force);
  orvik::motion::MovePvatRequest pvat;
  pvat.add_joints()->set_velocity(1);
  // An element with nothing set must still take its place in the list.
  pvat.add_joints();
  expect_pushed_as_before(pvat);
  expect_pushed_as_before(google::protobuf::Empty());
  orvik::CommandStdout out;
  out.set_code(-7);
  expect_pushed_as_before(out);

  // The same values by their Lua kinds.
  expect_pushed(cpu, "math.type(v.num) == 'integer' and v.frequency == '18446744073709551615' and v.temperature == 0.1");
  // Map keys become strings, and the map carries no array marker, so it cannot be mistaken for a
  // list.
  expect_pushed(styles, "v.styles['3'].voice == 'BOOTING' and getmetatable(v.styles) == nil and #v.styles['-1'].led.colors == 1");
  // Times are written in UTC with three decimals here. `level` was never set and still appears,
  // under the name of its default value.
  expect_pushed(message, "v.time == '2024-01-02T02:04:05.500+00:00' and v.detail == 'd' and v.level == 'INFO'");
  // The four bytes ff 00 68 69 encode to /wBoaQ==. The unset flag is written as false and not left
  // out.
  expect_pushed(file, "v.data == '/wBoaQ==' and v.is_dir == false");
  // Writing uses the declared name and not the alias. `damping` was not set and has presence, so
  // its key is missing.
  expect_pushed(force, "v.forceThreshold == 2.0 and v.damping == nil and v.force_threshold == nil");
}

TEST_F(MessageBridge, ReadsBackWhatItWrites) {
  orvik::motion::MovePvatRequest pvat;
  pvat.add_joints()->set_velocity(1);
  pvat.mutable_joints(0)->set_pose(NAN);
  pvat.add_joints()->set_acc(-INFINITY);
  pvat.set_duration(0.25);
  ASSERT_TRUE(conv::push_message(L(), pvat));
  orvik::motion::MovePvatRequest back;
  auto r = conv::read_message(L(), -1, back);
  lua_pop(L(), 1);
  ASSERT_TRUE(r) << r.error().cause;
  // Compared as bytes because of the NaN: a comparison by value would fail even for a perfect
  // round trip.
  EXPECT_EQ(back.SerializeAsString(), pvat.SerializeAsString());
}

TEST_F(MessageBridge, UndefinedEnumerationNumberPushesNothing) {
  orvik::motion::MoveRequest move;
  // A proto3 enumeration field can hold a number that has no name, and the writer has no text for
  // it.
  move.mutable_pose()->set_kind(static_cast<orvik::posture::Pose::Kind>(7));
  const int top = lua_gettop(L());
  auto r = conv::push_message(L(), move);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Invalid variant 7");
  // The failure comes from inside a nested message, after tables may have been pushed, so this
  // checks that none stay on the stack.
  EXPECT_EQ(lua_gettop(L()), top);
  std::vector<orvik::motion::MoveRequest> list(2);
  // The first element is fine and only the second fails, so the error strikes when the list has
  // already been started.
  list[1] = move;
  auto rl = conv::push_messages(L(), list);
  ASSERT_FALSE(rl);
  EXPECT_EQ(rl.error().text, "Invalid variant 7");
  EXPECT_EQ(lua_gettop(L()), top);
}

// ---- message types with a form of their own ----

namespace gp = google::protobuf;
namespace json = orvik_proto::json;

// lua_test.Pair {a, b} is written as the JSON array [a, b] by a registered codec; lua_test.Lost
// names a codec that nobody registers; lua_test.Holder holds both.
bool read_pair(json::Reader& r, gp::Message& m) {
  // Looks at the kind of the value without taking it, so that the error can still name what was
  // given.
  json::Type t;
  if (!r.peek(t)) return false;
  if (t != json::Type::Array) return r.fail_invalid_type("a pair");
  if (!r.begin_array()) return false;
  // Three rounds for two numbers: the last one only checks that the list ends. [1] fails at i = 1,
  // where an element is missing, and [1, 2, 3] fails at i = 2, where there is one too many.
  for (int i = 0; i < 3; ++i) {
    bool more;
    if (!r.next_element(more)) return false;
    if (more != (i < 2)) return r.fail("a pair has two numbers");
    if (!more) break;
    json::Number n;
    if (!r.read_number(n)) return false;
    // Fields go by declaration order, so the first number lands in `a` and the second in `b`. A
    // fraction is cut off by the cast.
    m.GetReflection()->SetInt32(&m, m.GetDescriptor()->field(i), static_cast<std::int32_t>(n.as_double()));
  }
  return true;
}

// The counterpart of `read_pair`: it writes the two fields in the same order, zeros included, so
// that what it writes always has the two elements the reader asks for.
bool write_pair(json::Writer& w, const gp::Message& m, std::string&) {
  w.begin_array();
  for (int i = 0; i < 2; ++i) w.number(std::int64_t{m.GetReflection()->GetInt32(m, m.GetDescriptor()->field(i))});
  w.end_array();
  return true;
}

// The types live as long as the process: converters keep what they learn of a type by its descriptor.
const gp::Descriptor* own_form_type(const char* name) {
  // Built once, on the first call; later calls get the same descriptors, which both the converters
  // and the message factory use as keys.
  static const gp::FileDescriptor* file = [] {
    gp::FileDescriptorProto f;
    f.set_name("lua_test/own_form.proto");
    f.set_package("lua_test");
    f.set_syntax("proto3");
    // Adds one field: a message field when a type name is given, otherwise an int32.
    auto field = [](gp::DescriptorProto* m, const char* n, int number, const char* type_name = nullptr,
                    bool repeated = false) {
      auto* fd = m->add_field();
      fd->set_name(n);
      fd->set_number(number);
      fd->set_label(repeated ? gp::FieldDescriptorProto::LABEL_REPEATED : gp::FieldDescriptorProto::LABEL_OPTIONAL);
      fd->set_type(type_name ? gp::FieldDescriptorProto::TYPE_MESSAGE : gp::FieldDescriptorProto::TYPE_INT32);
      if (type_name) fd->set_type_name(type_name);
    };
    auto* pair = f.add_message_type();
    pair->set_name("Pair");
    field(pair, "a", 1);
    field(pair, "b", 2);
    // The option names the codec by text only. The codec itself is registered later, in the test,
    // and the one named for Lost is left out on purpose.
    pair->mutable_options()->SetExtension(orvik::options::json_message_codec, "lua_test.pair");
    auto* lost = f.add_message_type();
    lost->set_name("Lost");
    lost->mutable_options()->SetExtension(orvik::options::json_message_codec, "lua_test.unregistered");
    auto* holder = f.add_message_type();
    holder->set_name("Holder");
    // The leading dot marks a full name, package included.
    field(holder, "pair", 1, ".lua_test.Pair");
    field(holder, "pairs", 2, ".lua_test.Pair", true);
    field(holder, "lost", 3, ".lua_test.Lost");
    // Never deleted, since the descriptors belong to the pool and are used until the process ends.
    auto* pool = new gp::DescriptorPool();
    return pool->BuildFile(f);
  }();
  return file->FindMessageTypeByName(name);
}

std::unique_ptr<gp::Message> new_message(const char* type) {
  // Kept for good as well: the prototypes belong to the factory, and messages made from them need
  // it alive.
  static auto* factory = new gp::DynamicMessageFactory();
  return std::unique_ptr<gp::Message>(factory->GetPrototype(own_form_type(type))->New());
}

TEST_F(MessageBridge, TypesWithAFormOfTheirOwnGoThroughTheirCodec) {
  // Has to come before the first conversion below that meets a Pair.
  json::register_message_codec("lua_test.pair", {&read_pair, &write_pair});
  // The fixture's `read` needs the message class at compile time; these types exist only as
  // descriptors, so the message is made by name.
  auto read = [&](const char* type, const std::string& expr) -> std::string {
    auto r = state_->run("return " + expr, 1);
    if (!r) return "LUA " + r.error().text;
    auto m = new_message(type);
    auto v = conv::read_message(L(), -1, *m);
    lua_pop(L(), 1);
    if (!v) return "ERR " + v.error().cause;
    return "OK " + m->ShortDebugString();
  };
  // An empty Lua table counts as a map, so {} is refused by its kind and not for lacking two
  // numbers. A missing codec is an error of its own once `lost` is given.
  const Case cases[] = {
      {"{pair = {1, 2}, pairs = {{3, 4}, {5, 6}}}", "OK pair { a: 1 b: 2 } pairs { a: 3 b: 4 } pairs { a: 5 b: 6 }"},
      {"{pair = {1}}", "ERR a pair has two numbers"},
      {"{pair = 'x'}", "ERR invalid type: string \"x\", expected a pair"},
      {"{pairs = {{1, 2}, {}}}", "ERR invalid type: map, expected a pair"},
      {"{lost = {}}", "ERR no JSON codec registered under `lua_test.unregistered`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read("Holder", c.expr), c.want) << c.expr;
  // The codec also applies when the type is the whole message and not a field of another.
  EXPECT_EQ(read("Pair", "{7, 8}"), "OK a: 7 b: 8");

  auto holder = new_message("Holder");
  ASSERT_TRUE(gp::TextFormat::ParseFromString("pair { a: 1 b: 2 } pairs { a: 3 b: 4 }", holder.get()));
  // A result of false from getmetatable is the sign of the array marker, so the list a codec
  // writes is marked like any other. `lost` was not set and gives no key, so its missing codec
  // does no harm yet.
  expect_pushed(*holder, "v.pair[1] == 1 and v.pair[2] == 2 and getmetatable(v.pair) == false and v.pairs[1][2] == 4 "
                         "and v.lost == nil");
  // Merely asking for the mutable message makes `lost` present, though it is empty, and that is
  // enough for writing to need its codec.
  holder->GetReflection()->MutableMessage(holder.get(), holder->GetDescriptor()->FindFieldByName("lost"));
  const int top = lua_gettop(L());
  auto r = conv::push_message(L(), *holder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no JSON codec registered under `lua_test.unregistered`");
  // `pair` and `pairs` come before `lost` in the type, so this also covers a failure after other
  // fields have had their turn.
  EXPECT_EQ(lua_gettop(L()), top);
}

}  // namespace
}  // namespace file_convert_message_test
