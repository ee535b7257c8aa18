// The LED package: lighting, voice and fan commands, the style table and stored styles.
#include <gtest/gtest.h>

#include "orvik/led.pb.h"
#include "pkg_support.hpp"
#include "proto/json_mapping.hpp"

namespace file_pkg_led_test {
namespace {

using namespace orvik::led;

// The names stand in number order, from HOLD_LED at 0 to BLINK at 6, so 7 is the first number
// refused. The text opens with its own "expected one of", which is why messages joined from it
// read "expected expected one of"; the doubled word is part of the exact match.
constexpr std::string_view kModes =
    R"(expected one of: ["HOLD_LED", "CLOSE_LED", "OPEN_LED", "BREATH", "FOUR", "WATER", "BLINK"])";

// The optional second part lets several rows share one long list of names, as with kModes; left
// out, it adds nothing after the `!` and the first text.
std::string err(std::string_view a, std::string_view b = {}) { return "!" + std::string(a) + std::string(b); }

// An enum is read from its exact name or from an integer, and is written back as its name. Text is
// looked up only as a name, so 4 gives FOUR but "4" is an unknown variant, and 4.0 is refused for
// its type. The two kinds of failure list the names differently: backticks for an unknown name, a
// bracketed list for a bad number.
TEST(PkgLed, LightingVoiceAndFan) {
  // Spellings such as STOPING and FINE_TUNNING_ON are the accepted names, and STOPPING is refused,
  // so correcting one would change what clients may send. Colours keep their order and repeats:
  // RED, 15, GREEN, RED, BLUE yields five entries with 15 as WHITE. A null `led` may be followed
  // by a real one, whereas `mode` given twice is a duplicate.
  const pkg::JsonCase cases[] = {
      {LedData::descriptor(), "{}", R"({"mode":"HOLD_LED","speed":"HOLD_LED_SPEED","colors":[]})"},
      {LedData::descriptor(), R"({"colors":["RED",15,"GREEN","RED","BLUE"],"mode":4})",
       R"({"mode":"FOUR","speed":"HOLD_LED_SPEED","colors":["RED","WHITE","GREEN","RED","BLUE"]})"},
      {LedData::descriptor(), R"({"mode":"4"})",
       err("unknown variant `4`, expected one of `HOLD_LED`, `CLOSE_LED`, `OPEN_LED`, `BREATH`, `FOUR`, `WATER`, `BLINK`")},
      {LedData::descriptor(), R"({"mode":7})", err("invalid value: integer `7`, expected ", kModes)},
      {LedData::descriptor(), R"({"mode":-1})", err("invalid value: integer `-1`, expected ", kModes)},
      {LedData::descriptor(), R"({"mode":4.0})", err("invalid type: floating point `4.0`, expected ", kModes)},
      {LedData::descriptor(), R"({"mode":1,"mode":1})", err("duplicate field `mode`")},
      {LedData::descriptor(), R"({"colors":null})", err("invalid type: null, expected a sequence")},
      {LedData::descriptor(), R"({"colors":[16]})",
       err(R"(invalid value: integer `16`, expected expected one of: ["RED", "GREEN", "BLUE", "PINK", "YELLOW", )"
           R"("CYAN", "GRAY", "BROWN", "ORANGE", "GOLD", "INDIGO", "LIGHT_SKY_BLUE", "DARK_VIOLET", "CHOCOLATE", )"
           R"("LIGHT_RED", "WHITE"])")},
      {LedData::descriptor(), R"({"x":{"y":[null,true]},"speed":"SLOW"})",
       R"({"mode":"HOLD_LED","speed":"SLOW","colors":[]})"},
      {LedStyle::descriptor(), "{}", R"({"voice":"OFF","volume":"MUTE"})"},
      {LedStyle::descriptor(), R"({"led":{}})",
       R"({"led":{"mode":"HOLD_LED","speed":"HOLD_LED_SPEED","colors":[]},"voice":"OFF","volume":"MUTE"})"},
      {LedStyle::descriptor(), R"({"led":null,"led":{"mode":"BLINK"},"voice":"STOPING","volume":"HIGH"})",
       R"({"led":{"mode":"BLINK","speed":"HOLD_LED_SPEED","colors":[]},"voice":"STOPING","volume":"HIGH"})"},
      {LedStyle::descriptor(), R"({"voice":"FINE_TUNNING_ON"})", R"({"voice":"FINE_TUNNING_ON","volume":"MUTE"})"},
      {LedStyle::descriptor(), R"({"voice":"STOPPING"})",
       err("unknown variant `STOPPING`, expected one of `OFF`, `BOOTING`, `STOPING`, `COLLISION_DETECTED`, `UPGRADE`, "
           "`TEACH_MODE_ON`, `TEACH_MODE_OFF`, `FINE_TUNNING_ON`, `FINE_TUNNING_OFF`, `FINE_TUNNING_CHANGE`, `BORING`, "
           "`CUSTOM1`, `CUSTOM2`, `CUSTOM3`, `CUSTOM4`, `CUSTOM5`")},
      {VoiceData::descriptor(), R"({"voice":15,"volume":2})", R"({"voice":"CUSTOM5","volume":"MID"})"},
      {FanData::descriptor(), "{}", R"({"mode":"HOLD_FAN"})"},
      {FanData::descriptor(), R"({"mode":3})",
       err(R"(invalid value: integer `3`, expected expected one of: ["HOLD_FAN", "CLOSE_FAN", "OPEN_FAN"])")},
      {SaveLedStyleRequest::descriptor(), R"({"name":"s","data":null,"dir":"d"})", R"({"name":"s","dir":"d"})"},
      {SaveLedStyleRequest::descriptor(), R"({"dir":null})", err("invalid type: null, expected a string")},
      {LedStyleItem::descriptor(), R"({"state":"IDLE"})", R"({"state":"IDLE"})"},
      {LedStyleItem::descriptor(), R"({"state":5,"style":{"volume":1}})", R"({"state":"IDLE","style":{"voice":"OFF","volume":"LOW"}})"},
      {LedStyleItem::descriptor(), R"({"state":13})",
       err(R"(invalid value: integer `13`, expected expected one of: ["DISCONNECTED", "ESTOP", "BOOTING", "ROBOT_OFF", )"
           R"("ROBOT_ON", "IDLE", "PAUSED", "MOVING", "UPDATING", "STARTING", "STOPPING", "TEACHING", "STOP"])")},
      {LedStyles::descriptor(), "[]", err("invalid type: sequence, expected struct orvik.led.LedStyles")},
  };
  pkg::expect_json(cases);
  // On the wire an enum is a bare number, so bytes can carry values that the JSON reader above
  // refuses. Here 08 07 is mode 7, and 1a 03 00 01 10 packs colours 0, 1 and 16, where the single
  // bad entry fails the whole write. 0a 02 10 04 puts speed 4 inside `led`, so nested messages are
  // checked too.
  const pkg::WriteCase writes[] = {
      {LedData::descriptor(), "08 07", "!Invalid variant 7"},
      {LedData::descriptor(), "1a 03 00 01 10", "!Invalid variant 16"},
      {LedStyle::descriptor(), "0a 02 10 04", "!Invalid variant 4"},
      {LedStyle::descriptor(), "18 04", "!Invalid variant 4"},
  };
  pkg::expect_write(writes);
}

// JSON object keys must be text, so the state number is parsed from the key and written back in
// plain form: "+2" returns as "2". Any 32-bit number will do, even -3, which names no state. A
// null entry is an error, unlike a null `led` field, which counts as unset.
TEST(PkgLed, StyleTableKeysAreStateNumbersAsText) {
  // When a key repeats, the later entry wins without a duplicate error: "1" given first as `{}`
  // and then with LOW ends up as LOW. Empty text, a non-digit and values beyond either 32-bit
  // limit each have their own message.
  const pkg::JsonCase cases[] = {
      {LedStyles::descriptor(), "{}", R"({"styles":{}})"},
      {LedStyles::descriptor(), R"({"styles":{}})", R"({"styles":{}})"},
      {LedStyles::descriptor(), R"({"styles":{"3":{"voice":"BOOTING"}}})", R"({"styles":{"3":{"voice":"BOOTING","volume":"MUTE"}}})"},
      {LedStyles::descriptor(), R"({"styles":{"1":{},"1":{"volume":"LOW"}}})", R"({"styles":{"1":{"voice":"OFF","volume":"LOW"}}})"},
      {LedStyles::descriptor(), R"({"styles":{"+2":{}}})", R"({"styles":{"2":{"voice":"OFF","volume":"MUTE"}}})"},
      {LedStyles::descriptor(), R"({"styles":{"-3":{}}})", R"({"styles":{"-3":{"voice":"OFF","volume":"MUTE"}}})"},
      {LedStyles::descriptor(), R"({"styles":{"x":{}}})", err("invalid digit found in string")},
      {LedStyles::descriptor(), R"({"styles":{"":{}}})", err("cannot parse integer from empty string")},
      {LedStyles::descriptor(), R"({"styles":{"2147483648":{}}})", err("number too large to fit in target type")},
      {LedStyles::descriptor(), R"({"styles":{"-2147483649":{}}})", err("number too small to fit in target type")},
      {LedStyles::descriptor(), R"({"styles":null})", err("invalid type: null, expected a map")},
      {LedStyles::descriptor(), R"({"styles":{"1":null}})", err("invalid type: null, expected struct orvik.led.LedStyle")},
  };
  pkg::expect_json(cases);

  // The table as the user configuration store keeps it: indented, read back whole.
  LedStyles table;
  (*table.mutable_styles())[5].set_voice(BOOTING);
  auto text = orvik_proto::json::to_json(table, orvik_proto::json::Style::Indented);
  // The result has to be checked before `*text` is used below; the assert ends the test if writing
  // failed.
  ASSERT_TRUE(text);
  // The whole text is compared, so this pins the two-space indent, the space after each colon and
  // the lack of a final newline. `volume` appears as MUTE although only the voice was set.
  EXPECT_EQ(*text, "{\n  \"styles\": {\n    \"5\": {\n      \"voice\": \"BOOTING\",\n      \"volume\": \"MUTE\"\n    }\n  }\n}");
  LedStyles back;
  // Reading must succeed before `at(5)` is called, because that lookup needs the key to exist.
  ASSERT_TRUE(orvik_proto::json::read(*text, back));
  EXPECT_EQ(back.styles().at(5).voice(), BOOTING);
}

// Fields at their zero value take no space when stored, so a default style is an empty byte
// string, while an empty `led` is kept as 0a 00.
TEST(PkgLed, StoredStyles) {
  // In the first row 0a 06 opens a six-byte `led`: 08 03 is BREATH and 1a 02 00 0f packs RED and
  // WHITE. Then 10 01 is BOOTING and 18 03 is HIGH. List entries are written even at zero, so a
  // lone RED still needs 1a 01 00.
  const pkg::WireCase cases[] = {
      {LedStyle::descriptor(), R"({"led":{"mode":"BREATH","colors":["RED","WHITE"]},"voice":"BOOTING","volume":"HIGH"})",
       "0a 06 08 03 1a 02 00 0f 10 01 18 03"},
      {LedStyle::descriptor(), "{}", ""},
      {LedStyle::descriptor(), R"({"led":{}})", "0a 00"},
      {LedData::descriptor(), R"({"speed":"FAST","colors":["RED"]})", "10 01 1a 01 00"},
  };
  pkg::expect_wire(cases);
  // Tag 18 carries one unpacked colour at a time, so 18 02 18 05 gives BLUE and CYAN, and the
  // later `led` adds mode 6, BLINK, without clearing them. For a repeated plain field the last
  // value counts: 10 01 10 02 gives voice 2, STOPING. Field 4, tag 20, is unknown and skipped.
  const pkg::DecodeCase decodes[] = {
      // Colours one value per field, and a second lighting merged into the first.
      {LedStyle::descriptor(), "0a 04 18 02 18 05 0a 02 08 06",
       R"({"led":{"mode":"BLINK","speed":"HOLD_LED_SPEED","colors":["BLUE","CYAN"]},"voice":"OFF","volume":"MUTE"})"},
      {LedStyle::descriptor(), "10 01 10 02", R"({"voice":"STOPING","volume":"MUTE"})"},
      {LedStyle::descriptor(), "20 01 10 01", R"({"voice":"BOOTING","volume":"MUTE"})"},
      {LedStyle::descriptor(), "0a 02 08 07", "!Invalid variant 7"},
  };
  pkg::expect_decode(decodes);
}

}  // namespace
}  // namespace file_pkg_led_test
