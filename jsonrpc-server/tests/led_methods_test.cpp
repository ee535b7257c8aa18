// The LED area against the simulated arm: named styles per user directory, the style of each robot state stored
// and handed to the controller, the ring, voice and fan driven directly, and what the ring cannot show refused.
#include <gtest/gtest.h>

#include <string>

#include "area_helpers.hpp"
#include "orvik/led.pb.h"

namespace file_led_methods_test {
namespace {

using namespace areas_test;

// Drives the LED calls by method name with JSON parameters and compares the answers as exact text
// or as parsed messages. State styles are checked twice, in the stored user configuration and in
// what the get call returns, so a change that reaches only one side is noticed. Refusals are told
// apart by code: -32602 when the parameters do not decode, -32001 when they decode but the call
// fails. The tests that touch state styles or the ring call ready_arm() first.
const char* kStyle = R"({"led":{"mode":"WATER","speed":"FAST","colors":["RED","BLUE"]},"voice":"BOOTING","volume":"MID"})";

TEST(LedArea, NamedStylesAreSavedListedAndDeleted) {
  (void)robot();
  const std::string none = R"({"voice":"OFF","volume":"MUTE"})";  // the default style
  // A name that was never saved answers the default style, not an error, so only the name list can
  // tell a missing style from a saved default one.
  EXPECT_EQ(ok("load_led_style", args(R"({"name":"never"})")), none);
  EXPECT_EQ(ok("save_led_style", args(std::string(R"({"name":"red","data":)") + kStyle + "}")), "{}");
  EXPECT_EQ(ok("load_led_style", args(R"({"name":"red"})")),
            R"({"led":{"mode":"WATER","speed":"FAST","colors":["RED","BLUE"]},"voice":"BOOTING","volume":"MID"})");
  // The exact match needs a directory that holds no other style.
  EXPECT_EQ(ok("load_led_style_list"), R"({"names":["red"]})");

  EXPECT_EQ(ok("save_led_style", args(R"({"name":"red"})")), "{}");  // no data: deleted
  EXPECT_EQ(ok("load_led_style_list"), R"({"names":[]})");
  EXPECT_EQ(ok("load_led_style", args(R"({"name":"red"})")), none);

  for (const char* method : {"save_led_style", "load_led_style", "load_led_style_list"}) {
    // For the save call these parameters carry no data, which would otherwise mean a deletion; the
    // missing directory must still be reported.
    const auto e = error_of(method, args(R"({"name":"x","dir":"no such dir"})"));
    EXPECT_EQ(e.code, -32001) << method;
    EXPECT_EQ(e.message, "error: non dir") << method;
  }
}

TEST(LedArea, StylesOfTheRobotStatesAreStoredAndApplied) {
  ready_arm();
  // An absent entry and an empty map both read as zero styles here.
  const auto stored = [] { return user_cfg()->get_led_styles().value_or(orvik::led::LedStyles{}); };

  EXPECT_EQ(ok("set_led_styles", args("{}")), "{}");
  EXPECT_EQ(stored().styles_size(), 0);
  EXPECT_EQ(ok("get_led_styles"), R"({"styles":{}})");

  EXPECT_EQ(ok("set_led_style", args(std::string(R"({"state":"IDLE","style":)") + kStyle + "}")), "{}");
  // IDLE is key 5 in the map. The assertion on the count stops the test before at(5) could be
  // asked for a missing key.
  ASSERT_EQ(stored().styles().count(5), 1u);
  const auto applied = parse<orvik::led::LedStyles>(ok("get_led_styles"));
  ASSERT_EQ(applied.styles().count(5), 1u);
  EXPECT_EQ(applied.styles().at(5).voice(), orvik::led::BOOTING);

  EXPECT_EQ(ok("set_led_style", args(R"({"state":"IDLE"})")), "{}");  // no style: removed
  EXPECT_EQ(stored().styles().count(5), 0u);
  EXPECT_EQ(parse<orvik::led::LedStyles>(ok("get_led_styles")).styles().count(5), 0u);

  // JSON object keys are strings, so "1" becomes the integer key 1.
  EXPECT_EQ(ok("set_led_styles", args(std::string(R"({"styles":{"1":)") + kStyle + "}}")), "{}");
  EXPECT_EQ(stored().styles().count(1), 1u);
}

TEST(LedArea, RingVoiceAndFan) {
  ready_arm();
  EXPECT_EQ(ok("set_led", args(R"({"mode":"OPEN_LED","colors":["GREEN"]})")), "{}");
  EXPECT_EQ(ok("set_voice", args(R"({"voice":"BOOTING","volume":"HIGH"})")), "{}");
  EXPECT_EQ(ok("set_fan"), "{}");  // no params: HOLD_FAN
  EXPECT_EQ(ok("set_fan", args(R"({"mode":"OPEN_FAN"})")), "{}");
}

TEST(LedArea, WhatTheRingCannotShowIsRefusedAndNothingChanges) {
  ready_arm();
  std::string colors;
  // The comma is left out only for i = 0, giving a valid list of 17 entries.
  for (int i = 0; i < 17; ++i) colors += std::string(i ? "," : "") + "\"RED\"";
  const std::string led = R"({"mode":"OPEN_LED","colors":[)" + colors + "]}";
  EXPECT_EQ(error_of("set_led", args(led)).code, -32001);
  EXPECT_EQ(error_of("set_led_style", args(R"({"state":"IDLE","style":{"led":)" + led + "}}")).code, -32001);
  // State 13 as a map key is a plain integer that decodes and is refused afterwards with -32001,
  // while the same number in the state field below fails decoding with -32602.
  EXPECT_EQ(error_of("set_led_styles", args(R"({"styles":{"13":{}}})")).code, -32001);
  EXPECT_EQ(error_of("set_led_styles", args(R"({"styles":{"-1":{}}})")).code, -32001);
  // Stricter than an empty map: no styles entry may exist at all after the refusals.
  EXPECT_FALSE(user_cfg()->get_led_styles().has_value());

  // Numbers outside the enumerations and values of the wrong type do not decode.
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"set_voice", R"({"voice":16})"},
           {"set_voice", R"({"volume":4})"},
           {"set_fan", R"({"mode":3})"},
           {"set_fan", R"({"mode":"ON"})"},
           {"set_led_style", R"({"state":13})"},
           {"set_led", R"({"colors":"RED"})"},
           {"save_led_style", R"({"name":7})"},
       }) {
    EXPECT_EQ(error_of(method, args(params)).code, -32602) << method << " " << params;
  }
}

}  // namespace
}  // namespace file_led_methods_test
