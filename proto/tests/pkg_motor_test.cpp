// The motor package: servo parameters (also the JSON list of the arm configuration store), extra
// gains and zeroing requests.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "orvik/motor.pb.h"
#include "pkg_support.hpp"
#include "proto/json_mapping.hpp"

namespace file_pkg_motor_test {
namespace {

using namespace orvik::motor;

// Reported when a number field gets null, a boolean or an object. A string does reach the float
// parser, which is why "" and "abc" have texts of their own.
constexpr std::string_view kNoContent = "data did not match any variant of untagged enum Content";
// This is what a ServoParam with nothing set looks like. The positionKp case expects it because
// only the underscore key is known here, so the camelCase one is skipped and its 5 is lost.
const std::string kZeroServo = R"({"position_kp":0.0,"speed_kp":0.0,"speed_it":0.0,"torque_cmd_filter":0.0})";

std::string err(std::string_view a) { return "!" + std::string(a); }

TEST(PkgMotor, JsonForms) {
  // The string "nan" is accepted as a number but comes out as null, which a plain number refuses
  // on reading, so that output could not be read again. Booleans take no strings, hence the
  // refusal of "true" in quotes. Three empty gain objects come out as three full sets of nine
  // zeros, because none of those fields can be absent.
  const pkg::JsonCase cases[] = {
      {ServoParam::descriptor(), R"({"position_kp":100,"speed_kp":"2.5","speed_it":"1e2"})",
       R"({"position_kp":100.0,"speed_kp":2.5,"speed_it":100.0,"torque_cmd_filter":0.0})"},
      {ServoParam::descriptor(), R"({"positionKp":5})", kZeroServo},
      {ServoParam::descriptor(), R"({"speed_kp":null})", err(kNoContent)},
      {ServoParam::descriptor(), R"({"speed_kp":true})", err(kNoContent)},
      {ServoParam::descriptor(), R"({"speed_kp":{}})", err(kNoContent)},
      {ServoParam::descriptor(), R"({"speed_kp":""})", err("cannot parse float from empty string")},
      {ServoParam::descriptor(), R"({"speed_kp":"abc"})", err("invalid float literal")},
      {ServoParam::descriptor(), R"({"speed_kp":"nan"})",
       R"({"position_kp":0.0,"speed_kp":null,"speed_it":0.0,"torque_cmd_filter":0.0})"},
      {ServoParams::descriptor(), "{}", R"({"params":[]})"},
      {ServoParams::descriptor(), R"({"params":[null]})", err("invalid type: null, expected struct orvik.motor.ServoParam")},
      {ServoParams::descriptor(), "[]", err("invalid type: sequence, expected struct orvik.motor.ServoParams")},
      {SetZeroRequest::descriptor(), "{}", R"({"pose":[],"valids":[]})"},
      {SetZeroRequest::descriptor(), R"({"pose":[0.1],"valids":[true,false]})", R"({"pose":[0.1],"valids":[true,false]})"},
      {SetZeroRequest::descriptor(), R"({"valids":["true"]})", err(R"(invalid type: string "true", expected a boolean)")},
      {SetZeroRequest::descriptor(), R"({"pose":null})", err("invalid type: null, expected a sequence")},
      {ResetExtraServoParamsRequest::descriptor(), R"({"valids":[true]})", R"({"valids":[true]})"},
      {SetExtraServoParamsRequest::descriptor(), R"({"params":[{},{},{}],"valids":[true,true,true,true,true,true]})",
       R"({"params":[)"
       R"({"acc_position_kp":0.0,"acc_speed_kp":0.0,"acc_speed_it":0.0,"uni_position_kp":0.0,"uni_speed_kp":0.0,)"
       R"("uni_speed_it":0.0,"dec_position_kp":0.0,"dec_speed_kp":0.0,"dec_speed_it":0.0},)"
       R"({"acc_position_kp":0.0,"acc_speed_kp":0.0,"acc_speed_it":0.0,"uni_position_kp":0.0,"uni_speed_kp":0.0,)"
       R"("uni_speed_it":0.0,"dec_position_kp":0.0,"dec_speed_kp":0.0,"dec_speed_it":0.0},)"
       R"({"acc_position_kp":0.0,"acc_speed_kp":0.0,"acc_speed_it":0.0,"uni_position_kp":0.0,"uni_speed_kp":0.0,)"
       R"("uni_speed_it":0.0,"dec_position_kp":0.0,"dec_speed_kp":0.0,"dec_speed_it":0.0}],)"
       R"("valids":[true,true,true,true,true,true]})"},
      {SetExtraServoParamsRequest::descriptor(), R"({"params":[1]})",
       err("invalid type: integer `1`, expected struct orvik.motor.ExtraServoParam")},
  };
  pkg::expect_json(cases);

  ServoParam p;
  p.set_speed_kp(3);
  // Infinity, like NaN, has no JSON number form and is written as null. The fields are set out of
  // order on purpose of the comparison below, which expects the message's own key order and the
  // exponent form 1e-7.
  p.set_speed_it(std::numeric_limits<double>::infinity());
  p.set_position_kp(1e-7);
  EXPECT_EQ(pkg::write_json(p), R"({"position_kp":1e-7,"speed_kp":3.0,"speed_it":null,"torque_cmd_filter":0.0})");
}

TEST(PkgMotor, StoredServoListIsAnIndentedArray) {
  std::vector<ServoParam> list(2);
  list[0].set_position_kp(1.5);
  // The list is written as a bare array, without the "params" wrapper that ServoParams uses.
  auto text = orvik_proto::json::to_json_list_of(list);
  ASSERT_TRUE(text);
  auto back = orvik_proto::json::from_json_list<ServoParam>(*text);
  ASSERT_TRUE(back);
  // This has to stop the test on a mismatch, since the next line indexes the first element.
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].position_kp(), 1.5);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // fixes the two-space indent and the first key.
  EXPECT_EQ(text->rfind("[\n  {\n    \"position_kp\": 1.5,", 0), 0u);
  // One unreadable element makes the whole list fail; no partial list is returned.
  EXPECT_FALSE(orvik_proto::json::from_json_list<ServoParam>(R"([{"speed_kp":null}])"));
}

}  // namespace
}  // namespace file_pkg_motor_test
