// The auto, trigger and comparison packages.
#include <gtest/gtest.h>

#include "orvik/auto.pb.h"
#include "orvik/cmp.pb.h"
#include "orvik/signal.pb.h"
#include "orvik/trigger.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_auto_test {
namespace {

namespace autostart = orvik::auto_;
using namespace orvik::trigger;
using orvik::signal::WaitSignalRequest;

// The text itself starts with "expected one of", and the error puts "expected " before it, so the
// full message says "expected expected one of". The doubled word is part of the exact text
// compared.
constexpr std::string_view kAutoNames = R"(expected one of: ["ARM_POWER", "ENABLE_JOINT", "INIT_CLAW"])";
constexpr std::string_view kFunctions =
    R"(expected one of: ["NONE", "START_TEACH_MODE", "END_TEACH_MODE", "SET_ZERO", "CHANGE_POWER", "SHORT_TASK1", )"
    R"("SHORT_TASK2", "SHORT_TASK3", "SHORT_TASK4", "SHORT_TASK5", "SHORT_TASK6", "SHORT_TASK7", "SHORT_TASK8", )"
    R"("SHORT_TASK9"])";
// These lists are used for a bad number or a value of the wrong type. An unknown name gets another
// wording, with the names in backquotes and no brackets.
constexpr std::string_view kRelations = R"(expected one of: ["EQ", "NEQ", "LT", "LTE", "GT", "GTE"])";

// The leading "!" marks an expected refusal, which keeps error texts apart from expected JSON in
// the same column.
std::string err(std::string_view a, std::string_view b = {}) { return "!" + std::string(a) + std::string(b); }

TEST(PkgAuto, StartUpFlags) {
  // An enumeration may be given by name or number and is written back by name: 2 comes out as
  // INIT_CLAW. Names are case-sensitive, and 1.0 is refused although it is whole. Left-out fields
  // of SetAutoRequest come back as their defaults, while GetAutoResponse tells an absent value
  // from false: {} stays {}, and null counts as absent.
  const pkg::JsonCase cases[] = {
      {autostart::SetAutoRequest::descriptor(), R"({"name":"INIT_CLAW","value":true})", R"({"name":"INIT_CLAW","value":true})"},
      {autostart::SetAutoRequest::descriptor(), R"({"name":2,"value":true})", R"({"name":"INIT_CLAW","value":true})"},
      {autostart::SetAutoRequest::descriptor(), "{}", R"({"name":"ARM_POWER","value":false})"},
      {autostart::SetAutoRequest::descriptor(), R"({"name":3})", err("invalid value: integer `3`, expected ", kAutoNames)},
      {autostart::GetAutoRequest::descriptor(), R"({"name":"arm_power"})",
       err("unknown variant `arm_power`, expected one of `ARM_POWER`, `ENABLE_JOINT`, `INIT_CLAW`")},
      {autostart::GetAutoRequest::descriptor(), R"({"name":1.0})", err("invalid type: floating point `1.0`, expected ", kAutoNames)},
      {autostart::GetAutoResponse::descriptor(), "{}", "{}"},
      {autostart::GetAutoRequest::descriptor(), "[]", err("invalid type: sequence, expected struct orvik.auto.GetAutoRequest")},
      {autostart::SetAutoRequest::descriptor(), "null", err("invalid type: null, expected struct orvik.auto.SetAutoRequest")},
      {autostart::GetAutoResponse::descriptor(), R"({"value":false})", R"({"value":false})"},
      {autostart::GetAutoResponse::descriptor(), R"({"value":null})", "{}"},
      {autostart::GetAutoResponse::descriptor(), R"({"value":0})", err("invalid type: integer `0`, expected a boolean")},
  };
  pkg::expect_json(cases);
}

TEST(PkgTrigger, ConditionsAndFunctions) {
  // The numbers 5, 10 and 20 probe the gaps around 11 to 19 and the end of the range. A null is
  // accepted for a single optional message but not as a list element. The long Condition case also
  // shows that the text "500" is read as the number 500, that an empty list entry is filled with
  // defaults, and that the output order does not follow the input order.
  const pkg::JsonCase cases[] = {
      {Trigger::descriptor(), R"({"function":"SHORT_TASK1"})", R"({"function":"SHORT_TASK1"})"},
      {Trigger::descriptor(), R"({"function":19})", R"({"function":"SHORT_TASK9"})"},
      {Trigger::descriptor(), R"({"condition":null,"function":"NONE"})", R"({"function":"NONE"})"},
      {Trigger::descriptor(), R"({"function":5})", err("invalid value: integer `5`, expected ", kFunctions)},
      {Trigger::descriptor(), R"({"function":10})", err("invalid value: integer `10`, expected ", kFunctions)},
      {Trigger::descriptor(), R"({"function":20})", err("invalid value: integer `20`, expected ", kFunctions)},
      {Triggers::descriptor(), "{}", R"({"triggers":[]})"},
      {Condition::descriptor(), "{}", R"({"pressed":[]})"},
      {Condition::descriptor(), R"({"button":{"device":"FLANGE_BTN","pin":1},"status":{"state":3,"time":"500"},"pressed":[{}]})",
       R"({"pressed":[{"device":"ROBOT","pin":0}],"button":{"device":"FLANGE_BTN","pin":1},"status":{"state":"CLICK","time":500}})"},
      {Condition::descriptor(), R"({"button":null,"status":null})", R"({"pressed":[]})"},
      {Condition::descriptor(), R"({"pressed":[null]})", err("invalid type: null, expected struct orvik.io.ButtonIndex")},
      {Condition::descriptor(), R"({"button":{"device":5}})",
       err(R"(invalid value: integer `5`, expected expected one of: ["ROBOT", "FLANGE", "EXTRA", "ROBOT_BTN", "SHOULDER", "FLANGE_BTN"])")},
  };
  pkg::expect_json(cases);
  // These go the other way, from encoded bytes to JSON, where an undeclared enumeration number
  // stops the writing. In the second case the first trigger holds 0b, SHORT_TASK1, and is fine;
  // the second holds 14, which is 20, and the error names that number.
  const pkg::WriteCase writes[] = {
      {Trigger::descriptor(), "10 05", "!Invalid variant 5"},
      {Triggers::descriptor(), "0a 02 10 0b 0a 02 10 14", "!Invalid variant 20"},
      {Condition::descriptor(), "12 02 08 03", "!Invalid variant 3"},
      {Condition::descriptor(), "1a 02 08 04", "!Invalid variant 4"},
  };
  pkg::expect_write(writes);
}

TEST(PkgCmp, RelationSkipsNumberOne) {
  // NEQ is 2, so the number 1 has no name and is refused, not rounded to a neighbour. A quoted "6"
  // is looked up as a name, so it fails although the bare number 6 gives GTE. Key and value are
  // left out of the inputs and come back as 0.
  const pkg::JsonCase cases[] = {
      {WaitSignalRequest::descriptor(), R"({"relation":"NEQ"})", R"({"key":0,"value":0,"relation":"NEQ"})"},
      {WaitSignalRequest::descriptor(), R"({"relation":2})", R"({"key":0,"value":0,"relation":"NEQ"})"},
      {WaitSignalRequest::descriptor(), R"({"relation":6})", R"({"key":0,"value":0,"relation":"GTE"})"},
      {WaitSignalRequest::descriptor(), R"({"relation":1})", err("invalid value: integer `1`, expected ", kRelations)},
      {WaitSignalRequest::descriptor(), R"({"relation":"ne"})",
       err("unknown variant `ne`, expected one of `EQ`, `NEQ`, `LT`, `LTE`, `GT`, `GTE`")},
      {WaitSignalRequest::descriptor(), R"({"relation":"6"})",
       err("unknown variant `6`, expected one of `EQ`, `NEQ`, `LT`, `LTE`, `GT`, `GTE`")},
  };
  pkg::expect_json(cases);
}

}  // namespace
}  // namespace file_pkg_auto_test
