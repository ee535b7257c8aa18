// The kinematic and dynamic packages: DH parameters, speed factor, kinematic data, calibration
// requests and payloads, and the stored payload record.
#include <gtest/gtest.h>

#include <limits>

#include "orvik/dynamic.pb.h"
#include "orvik/kinematic.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_kinematic_test {
namespace {

using namespace orvik::kinematic;
using namespace orvik::dynamic;

// Builds an expected failure for the case tables: the leading `!` sets error text apart from JSON
// output, so err("trailing comma") becomes "!trailing comma".
std::string err(std::string_view a) { return "!" + std::string(a); }

// Absent fields show three outcomes here. Plain numbers are written at zero and lists as `[]`,
// while an unset nested message is left out and an empty one stays as `{}`. Null follows the same
// split: it means unset for a nested message such as `o`, but is an error for a list or a number
// inside one.
TEST(PkgKinematic, JsonForms) {
  // Numbers may arrive as text, so "-5" reads as -5, and the text rows one step outside the 32-bit
  // range, 2147483648 and -2147483649, must fail. `speedFactor` is an unknown key and leaves
  // `speed_factor` at 0. Skipped values are still parsed: `[1` ends inside a list, `[1,` ends
  // where a value is due, and `[1,]` has a trailing comma, each with its own error.
  const pkg::JsonCase cases[] = {
      {DhParam::descriptor(), R"({"a":1,"alpha":"0.5"})", R"({"a":1.0,"alpha":0.5,"d":0.0,"theta":0.0})"},
      {DhParams::descriptor(), R"({"params":[{"alpha":0.5,"d":0.2}]})",
       R"({"params":[{"a":0.0,"alpha":0.5,"d":0.2,"theta":0.0}]})"},
      {DhParams::descriptor(), R"({"params":[{"a":1},{"a":2}],"params":[]})", err("duplicate field `params`")},
      {DhParams::descriptor(), R"({"params":null})", err("invalid type: null, expected a sequence")},
      {DhParams::descriptor(), R"({"params":[[]]})", err("invalid type: sequence, expected struct orvik.kinematic.DhParam")},
      {KinFactor::descriptor(), R"({"speed_factor":80})", R"({"speed_factor":80})"},
      {KinFactor::descriptor(), R"({"speed_factor":"-5"})", R"({"speed_factor":-5})"},
      {KinFactor::descriptor(), R"({"speed_factor":-2147483648})", R"({"speed_factor":-2147483648})"},
      {KinFactor::descriptor(), R"({"speed_factor":1.5})", err("data did not match any variant of untagged enum Content")},
      {KinFactor::descriptor(), R"({"speed_factor":"2147483648"})", err("number too large to fit in target type")},
      {KinFactor::descriptor(), R"({"speed_factor":"-2147483649"})", err("number too small to fit in target type")},
      {KinFactor::descriptor(), R"({"speedFactor":80})", R"({"speed_factor":0})"},
      {KinData::descriptor(), "{}",
       R"({"actual_joint_pose":[],"actual_joint_speed":[],"actual_joint_acc":[],"actual_joint_torque":[],)"
       R"("target_joint_pose":[],"target_joint_speed":[],"target_joint_acc":[],"target_joint_torque":[]})"},
      {KinData::descriptor(), R"({"target_joint_torque":[1,"2"],"actual_flange_pose":{}})",
       R"({"actual_joint_pose":[],"actual_joint_speed":[],"actual_joint_acc":[],"actual_joint_torque":[],)"
       R"("target_joint_pose":[],"target_joint_speed":[],"target_joint_acc":[],"target_joint_torque":[1.0,2.0],)"
       R"("actual_flange_pose":{}})"},
      {KinData::descriptor(), R"({"actual_joint_pose":[null]})", err("data did not match any variant of untagged enum Content")},
      {CalcTcpRequest::descriptor(), "{}", R"({"poses":[]})"},
      {CalcTcpRequest::descriptor(), R"({"poses":[{},{"position":{"z":1}}]})",
       R"({"poses":[{},{"position":{"x":0.0,"y":0.0,"z":1.0}}]})"},
      {CalcFrameRequest::descriptor(), R"({"o":null,"x":{},"xy":{}})", R"({"x":{},"xy":{}})"},
      {SaveTcpRequest::descriptor(), R"({"data":null,"extra":[1,{"a":[]}],"name":"t"})", R"({"name":"t","dir":""})"},
      {SaveTcpRequest::descriptor(), R"({"extra":[1)", err("EOF while parsing a list")},
      {SaveTcpRequest::descriptor(), R"({"extra":[1,)", err("EOF while parsing a value")},
      {SaveTcpRequest::descriptor(), R"({"extra":[1,]})", err("trailing comma")},
  };
  pkg::expect_json(cases);

  // This message is filled in code because JSON has no literal for infinity.
  KinData nan;
  nan.add_actual_joint_speed(std::numeric_limits<double>::infinity());
  nan.add_actual_joint_speed(0.5);
  // Infinity is written as null and keeps its place, so 0.5 stays the second element. The text
  // cannot be read back the same way, since a null inside a joint list is refused in the table
  // above.
  EXPECT_NE(pkg::write_json(nan).find(R"("actual_joint_speed":[null,0.5])"), std::string::npos);
}

// `mass` behaves differently in the two messages. Payload writes it even when unset and rejects
// null; SetPayloadRequest tracks presence, so a missing or null mass gives `{}` while an explicit
// 0 is kept as 0.0. The text "inf" is accepted as a number and comes out as null.
TEST(PkgDynamic, JsonForms) {
  const pkg::JsonCase cases[] = {
      {Payload::descriptor(), "{}", R"({"mass":0.0})"},
      {Payload::descriptor(), R"({"mass":1.5,"cog":{"z":0.1}})", R"({"mass":1.5,"cog":{"x":0.0,"y":0.0,"z":0.1}})"},
      {Payload::descriptor(), R"({"mass":null})", err("data did not match any variant of untagged enum Content")},
      {SetPayloadRequest::descriptor(), "{}", "{}"},
      {SetPayloadRequest::descriptor(), R"({"mass":0})", R"({"mass":0.0})"},
      {SetPayloadRequest::descriptor(), R"({"mass":null,"cog":null})", "{}"},
      {SetPayloadRequest::descriptor(), R"({"mass":"inf"})", R"({"mass":null})"},
      {SavePayloadRequest::descriptor(), R"({"name":"p","data":{"mass":2},"dir":"d"})",
       R"({"name":"p","data":{"mass":2.0},"dir":"d"})"},
      {SavePayloadRequest::descriptor(), R"({"data":1})", err("invalid type: integer `1`, expected struct orvik.dynamic.Payload")},
  };
  pkg::expect_json(cases);
}

TEST(PkgDynamic, StoredPayloads) {
  // Tag 09 is field 1 as a 64-bit value, and 1.5 follows with its low byte first, ending in f8 3f.
  // A zero mass takes no bytes, but an empty `cog` still costs 12 00, which is how a present but
  // empty message stays distinct from an absent one.
  const pkg::WireCase cases[] = {
      {Payload::descriptor(), R"({"mass":1.5})", "09 00 00 00 00 00 00 f8 3f"},
      {Payload::descriptor(), R"({"mass":1.5,"cog":{}})", "09 00 00 00 00 00 00 f8 3f 12 00"},
      {Payload::descriptor(), R"({"cog":{"x":1}})", "12 09 09 00 00 00 00 00 00 f0 3f"},
      {Payload::descriptor(), "{}", ""},
  };
  pkg::expect_wire(cases);
  // The first `cog` holds tag 09, x = 1.0, and the second holds tag 19, z = 2.0. If the later one
  // replaced the earlier, x would come back as 0.0.
  const pkg::DecodeCase decodes[] = {
      // A second centre of gravity merges into the first.
      {Payload::descriptor(), "12 09 09 00 00 00 00 00 00 f0 3f 12 09 19 00 00 00 00 00 00 00 40",
       R"({"mass":0.0,"cog":{"x":1.0,"y":0.0,"z":2.0}})"},
  };
  pkg::expect_decode(decodes);
}

}  // namespace
}  // namespace file_pkg_kinematic_test
