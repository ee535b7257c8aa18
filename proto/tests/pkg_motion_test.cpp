// The motion package: JSON forms of moves, point streams, trajectories and force mode, and the
// stored trajectory records.
#include <gtest/gtest.h>

#include "orvik/motion.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_motion_test {
namespace {

using namespace orvik::motion;

// The text itself begins with "expected one of", and the cases append it after "expected ", so the
// compared message reads "expected expected one of: [...]". Both halves are needed for the exact
// match. This quoted list belongs to wrong numbers and wrong JSON types; an unknown name gets a
// different list, written with backticks.
constexpr std::string_view kPvatNames = R"(expected one of: ["PT", "PVT", "PVAT"])";
// A position in this list is not the number of the value. The cases below read 11 as WEIGHT1 and
// 21 as TORQUE6, while 5 and 12 are undefined.
constexpr std::string_view kSensorNames =
    R"(expected one of: ["DISABLE", "INSTANTANEOUS", "CONTINUOUS", "WEIGHT1", "TORQUE6"])";

// Marks an expected result as an error text: the leading "!" sets it apart from expected JSON,
// which starts with a brace in these tables. The second part lets several cases share one of the
// name lists above and is empty when the message is complete in itself. Both views are copied into
// strings first, since a string and a view cannot be joined with + in C++17 or C++20.
std::string err(std::string_view a, std::string_view b = {}) { return "!" + std::string(a) + std::string(b); }

// Plain numbers and booleans have no notion of being absent, so they are written even when zero. A
// sub-message is written only when it was given, and null counts as not given. In the second
// MovecRequest case "pose":{} therefore comes out as {"kind":"UNKNOWN"}, while "pose_via":null
// leaves no key at all.
TEST(PkgMotion, MovesAndSpeedsWriteEveryPlainFieldAndOnlyPresentSubMessages) {
  // Each row holds the message type, the JSON to read and the JSON expected after writing it
  // again. Keys come out in the message's own order, not the input's: param is given before pose
  // but is written after it. Numbers may arrive as strings, so "1e-3" ends up as 0.001, but a
  // boolean does not accept 1. A JSON array in place of a message is refused both at the top level
  // and inside a field.
  const pkg::JsonCase cases[] = {
      {MoveRequest::descriptor(), "{}", "{}"},
      {MoveParam::descriptor(), "{}", R"({"velocity":0.0,"acc":0.0,"time":0.0,"radius":0.0})"},
      {SpeedParam::descriptor(), "{}", R"({"acc":0.0,"time":0.0,"constrained":false})"},
      {MoveRequest::descriptor(),
       R"({"param":{"velocity":1,"acc":"2.5","radius":"1e-3"},"pose":{"kind":"JOINT","joint":{"joint":[0.1,"0.2"]}}})",
       R"({"pose":{"kind":"JOINT","joint":{"joint":[0.1,0.2]}},"param":{"velocity":1.0,"acc":2.5,"time":0.0,"radius":0.001}})"},
      {MovecRequest::descriptor(), "{}", R"({"rad":0.0})"},
      {MovecRequest::descriptor(), R"({"param":{},"rad":"1.5","pose":{},"pose_via":null})",
       R"({"pose":{"kind":"UNKNOWN"},"rad":1.5,"param":{"velocity":0.0,"acc":0.0,"time":0.0,"radius":0.0}})"},
      {SpeedJRequest::descriptor(), R"({"speed":{"joint":[1,-2]},"param":{"constrained":true}})",
       R"({"speed":{"joint":[1.0,-2.0]},"param":{"acc":0.0,"time":0.0,"constrained":true}})"},
      {SpeedLRequest::descriptor(), R"({"frame":{},"speed":{"position":{"x":0.1}}})",
       R"({"speed":{"position":{"x":0.1,"y":0.0,"z":0.0}},"frame":{"position_kind":"BASE","rotation_kind":"BASE"}})"},
      {Wrench::descriptor(), R"({"force":{"x":1}})", R"({"force":{"x":1.0,"y":0.0,"z":0.0}})"},
      {StartForceModeRequest::descriptor(), R"({"limit":null,"wrench":{}})", R"({"wrench":{}})"},
      // Keys are the declared names only.
      {MoveRequest::descriptor(), R"({"Pose":{},"poseVia":1})", "{}"},
      {SpeedParam::descriptor(), R"({"constrained":1})", err("invalid type: integer `1`, expected a boolean")},
      {MoveParam::descriptor(), R"({"velocity":null})", err("data did not match any variant of untagged enum Content")},
      {MoveParam::descriptor(), R"({"velocity":1,"velocity":1})", err("duplicate field `velocity`")},
      {MoveRequest::descriptor(), R"({"pose":[]})", err("invalid type: sequence, expected struct orvik.posture.Pose")},
      {MoveRequest::descriptor(), R"([])", err("invalid type: sequence, expected struct orvik.motion.MoveRequest")},
      {SpeedJRequest::descriptor(), R"({"speed":[1,2]})",
       err("invalid type: sequence, expected struct orvik.posture.JointPose")},
  };
  pkg::expect_json(cases);
}

// Here pose is a plain number while velocity and acc can be absent. A velocity of 0 is kept and
// written as 0.0, whereas a null or omitted one leaves no key, so a reader can tell a given zero
// from no value.
TEST(PkgMotion, PointsKeepPresenceOfVelocityAndAcceleration) {
  // Null does not count as a first value: null followed by 2 gives 2.0, but 2 followed by null is
  // a duplicate because the field already holds something. Lists are stricter than optional
  // numbers, as null is refused both for the list and for an element. An empty object is a valid
  // element and becomes {"pose":0.0}.
  const pkg::JsonCase cases[] = {
      {JointMove::descriptor(), R"({"pose":0.5,"velocity":null})", R"({"pose":0.5})"},
      {JointMove::descriptor(), R"({"pose":0.5,"velocity":0,"acc":"-1.5"})", R"({"pose":0.5,"velocity":0.0,"acc":-1.5})"},
      {JointMove::descriptor(), R"({"velocity":null,"velocity":2})", R"({"pose":0.0,"velocity":2.0})"},
      {JointMove::descriptor(), R"({"velocity":2,"velocity":null})", err("duplicate field `velocity`")},
      {JointMove::descriptor(), R"({"pose":null})", err("data did not match any variant of untagged enum Content")},
      {MovePvatRequest::descriptor(), "{}", R"({"joints":[],"duration":0.0})"},
      {MovePvatRequest::descriptor(), R"({"joints":[{},{"acc":1}],"duration":"0.01"})",
       R"({"joints":[{"pose":0.0},{"pose":0.0,"acc":1.0}],"duration":0.01})"},
      {MovePvatRequest::descriptor(), R"({"joints":[null]})",
       err("invalid type: null, expected struct orvik.motion.JointMove")},
      {MovePvatRequest::descriptor(), R"({"joints":null})", err("invalid type: null, expected a sequence")},
      {MovePvatRequest::descriptor(), R"({"joints":{}})", err("invalid type: map, expected a sequence")},
  };
  pkg::expect_json(cases);
  // A velocity that is not a number is written as null, and reads back as absent.
  JointMove nan;
  // JSON has no number token for NaN, so the value is set on the message directly instead of going
  // through a table row.
  nan.set_velocity(std::numeric_limits<double>::quiet_NaN());
  // The field counts as set, which is why the key appears at all; an unset velocity would leave
  // only pose in the output.
  EXPECT_EQ(pkg::write_json(nan), R"({"pose":0.0,"velocity":null})");
  EXPECT_EQ(pkg::round_trip(JointMove::descriptor(), R"({"pose":0.0,"velocity":null})"), R"({"pose":0.0})");
}

// A string is looked up as an exact, case-sensitive name and an integer as a defined number, with
// no crossing between the two. "1" is therefore an unknown name, although numeric fields such as
// address do accept "7", and 1.0 is refused for being a floating point value.
TEST(PkgMotion, EnumerationsReadByNameOrDefinedNumber) {
  // For kind, 1 reads as PVT and 2 as PVAT, while 3 and -1 lie outside the defined values. The
  // sensor numbers have gaps, so a range check would not do: 11 and 21 are accepted but 5 is
  // refused. A missing enumeration takes the value numbered zero, as "{}" giving "PT" shows.
  const pkg::JsonCase cases[] = {
      {Trajectory::descriptor(), R"({"kind":"PVT","data":[]})", R"({"kind":"PVT","data":[]})"},
      {Trajectory::descriptor(), R"({"kind":1})", R"({"kind":"PVT","data":[]})"},
      {Trajectory::descriptor(), R"({"kind":2,"data":[{"joints":[{}],"duration":0.1}]})",
       R"({"kind":"PVAT","data":[{"joints":[{"pose":0.0}],"duration":0.1}]})"},
      {Trajectory::descriptor(), R"({"kind":3})", err("invalid value: integer `3`, expected ", kPvatNames)},
      {Trajectory::descriptor(), R"({"kind":-1})", err("invalid value: integer `-1`, expected ", kPvatNames)},
      {Trajectory::descriptor(), R"({"kind":"pvt"})", err("unknown variant `pvt`, expected one of `PT`, `PVT`, `PVAT`")},
      {Trajectory::descriptor(), R"({"kind":"1"})", err("unknown variant `1`, expected one of `PT`, `PVT`, `PVAT`")},
      {Trajectory::descriptor(), R"({"kind":1.0})", err("invalid type: floating point `1.0`, expected ", kPvatNames)},
      {Trajectory::descriptor(), R"({"kind":null})", err("invalid type: null, expected ", kPvatNames)},
      {Trajectory::descriptor(), R"({"kind":true})", err("invalid type: boolean `true`, expected ", kPvatNames)},
      {Trajectory::descriptor(), R"({"data":[null]})",
       err("invalid type: null, expected struct orvik.motion.MovePvatRequest")},
      {StartRecordTrajectoryRequest::descriptor(), "{}", R"({"kind":"PT","duration":0.0})"},
      {SetForceSensorRequest::descriptor(), R"({"sensor":11,"address":"7"})", R"({"sensor":"WEIGHT1","address":7})"},
      {SetForceSensorRequest::descriptor(), R"({"sensor":"WEIGHT1"})", R"({"sensor":"WEIGHT1","address":0})"},
      {SetForceSensorRequest::descriptor(), R"({"sensor":21})", R"({"sensor":"TORQUE6","address":0})"},
      {SetForceSensorRequest::descriptor(), R"({"sensor":5})", err("invalid value: integer `5`, expected ", kSensorNames)},
      {SetForceSensorRequest::descriptor(), R"({"sensor":"weight1"})",
       err("unknown variant `weight1`, expected one of `DISABLE`, `INSTANTANEOUS`, `CONTINUOUS`, `WEIGHT1`, `TORQUE6`")},
      {GetMotionStateResponse::descriptor(), R"({"state":"FINISHED"})", R"({"state":"FINISHED"})"},
      {GetMotionStateResponse::descriptor(), R"({"state":3})",
       err(R"(invalid value: integer `3`, expected expected one of: ["WAIT", "RUNNING", "FINISHED"])")},
  };
  pkg::expect_json(cases);
}

// The JSON reader refuses undefined numbers, so these messages start from record bytes, where a
// proto3 enumeration can carry any number. Writing must then fail with the number in the text
// rather than emit a bare integer.
TEST(PkgMotion, UndefinedEnumerationNumbersAreNotWritten) {
  // The byte 08 is the tag of field 1 with a varint value, so "08 05" means number 5. A negative
  // enumeration value is sign-extended to 64 bits, which is why -1 takes ten bytes. The last row
  // is the counterpart that succeeds: hex 15 is 21, the defined TORQUE6.
  const pkg::WriteCase cases[] = {
      {GetMotionStateResponse::descriptor(), "08 05", "!Invalid variant 5"},
      {Trajectory::descriptor(), "08 03", "!Invalid variant 3"},
      {Trajectory::descriptor(), "08 ff ff ff ff ff ff ff ff ff 01", "!Invalid variant -1"},
      {SetForceSensorRequest::descriptor(), "08 0c", "!Invalid variant 12"},
      {StartRecordTrajectoryRequest::descriptor(), "08 07", "!Invalid variant 7"},
      {SetForceSensorRequest::descriptor(), "08 15", R"({"sensor":"TORQUE6","address":0})"},
  };
  pkg::expect_write(cases);
}

// Both spellings of a threshold key are read into one field, but only the camelCase one is
// written. All four fields can be absent, so "{}" stays "{}", and a damping of 0 that was given is
// kept.
TEST(PkgMotion, ForceThresholdsKeepTheirCamelCaseKeys) {
  // Since the two spellings share a field, giving both is a duplicate in either order, and the
  // error names the camelCase key even when the other one came second. A null under the first
  // spelling leaves the field free for the second. Other capitalizations are unknown keys and are
  // skipped.
  const pkg::JsonCase cases[] = {
      {SetForceModeParamRequest::descriptor(), "{}", "{}"},
      {SetForceModeParamRequest::descriptor(), R"({"force_threshold":10})", R"({"forceThreshold":10.0})"},
      {SetForceModeParamRequest::descriptor(), R"({"torque_threshold":"2","damping":0,"mass":null})",
       R"({"damping":0.0,"torqueThreshold":2.0})"},
      {SetForceModeParamRequest::descriptor(), R"({"torqueThreshold":1,"forceThreshold":2,"mass":3,"damping":4})",
       R"({"damping":4.0,"mass":3.0,"forceThreshold":2.0,"torqueThreshold":1.0})"},
      {SetForceModeParamRequest::descriptor(), R"({"forceThreshold":1,"force_threshold":2})",
       err("duplicate field `forceThreshold`")},
      {SetForceModeParamRequest::descriptor(), R"({"force_threshold":1,"forceThreshold":2})",
       err("duplicate field `forceThreshold`")},
      {SetForceModeParamRequest::descriptor(), R"({"torque_threshold":null,"torqueThreshold":3})",
       R"({"torqueThreshold":3.0})"},
      {SetForceModeParamRequest::descriptor(), R"({"forcethreshold":1,"ForceThreshold":2})", "{}"},
  };
  pkg::expect_json(cases);
}

// The error text depends on how the number was spelled. A JSON number that does not fit fails with
// the general Content message, while a string goes through an integer parser that names the exact
// reason.
TEST(PkgMotion, MotionIdsAndAddressesAreUnsigned32Bit) {
  // The limit is 4294967295, or 2^32 - 1; one more is refused in both spellings. In a string a
  // leading plus is accepted, but a minus sign or a leading space counts as an invalid digit, so
  // nothing is trimmed.
  const pkg::JsonCase cases[] = {
      {MotionIndex::descriptor(), "{}", R"({"id":0})"},
      {MotionIndex::descriptor(), R"({"id":"12"})", R"({"id":12})"},
      {MotionIndex::descriptor(), R"({"id":"+12"})", R"({"id":12})"},
      {MotionIndex::descriptor(), R"({"id":4294967295})", R"({"id":4294967295})"},
      {MotionIndex::descriptor(), R"({"id":4294967296})", err("data did not match any variant of untagged enum Content")},
      {MotionIndex::descriptor(), R"({"id":-1})", err("data did not match any variant of untagged enum Content")},
      {MotionIndex::descriptor(), R"({"id":1.0})", err("data did not match any variant of untagged enum Content")},
      {MotionIndex::descriptor(), R"({"id":"4294967296"})", err("number too large to fit in target type")},
      {MotionIndex::descriptor(), R"({"id":"-1"})", err("invalid digit found in string")},
      {MotionIndex::descriptor(), R"({"id":""})", err("cannot parse integer from empty string")},
      {SetForceSensorRequest::descriptor(), R"({"address":" 7"})", err("invalid digit found in string")},
  };
  pkg::expect_json(cases);
}

// Strings are not converted from other types: a name of 1 is refused, although number fields
// accept strings. Name and dir are plain and are written even when empty. Null drops the optional
// data but is an error for name.
TEST(PkgMotion, SaveAndRecordRequests) {
  const pkg::JsonCase cases[] = {
      {SaveTrajectoryRequest::descriptor(), "{}", R"({"name":"","dir":""})"},
      {SaveTrajectoryRequest::descriptor(), R"({"name":"t","data":null,"dir":"d"})", R"({"name":"t","dir":"d"})"},
      {SaveTrajectoryRequest::descriptor(), R"({"dir":"d","data":{"kind":"PT"},"name":"t"})",
       R"({"name":"t","data":{"kind":"PT","data":[]},"dir":"d"})"},
      {SaveTrajectoryRequest::descriptor(), R"({"name":null})", err("invalid type: null, expected a string")},
      {EndRecordTrajectoryRequest::descriptor(), R"({"name":"r"})", R"({"name":"r","dir":""})"},
      {EndRecordTrajectoryRequest::descriptor(), R"({"name":1})", err("invalid type: integer `1`, expected a string")},
  };
  pkg::expect_json(cases);
}

// These bytes pin the field numbers and the rule for leaving out defaults. A changed field number
// would make records that are already stored read differently.
TEST(PkgMotion, StoredTrajectoriesByteForByte) {
  // In the first row "08 01" is kind 1, then 5a opens field 11 with 1d, or 29, bytes. Inside, 52
  // opens field 10 with 18 bytes, two doubles of 1 + 8 bytes each, and 59 carries the duration in
  // 9 bytes: 2 + 18 + 9 = 29. Plain zeros are left out, a given velocity of zero is written, and
  // an empty list element still costs a tag and a zero length, so the element count survives.
  const pkg::WireCase cases[] = {
      {Trajectory::descriptor(), R"({"kind":"PVT","data":[{"duration":0.5,"joints":[{"pose":1.0,"velocity":0.0}]}]})",
       "08 01 5a 1d 52 12 09 00 00 00 00 00 00 f0 3f 11 00 00 00 00 00 00 00 00 59 00 00 00 00 00 00 e0 3f"},
      {Trajectory::descriptor(), R"({"kind":"PT"})", ""},
      {Trajectory::descriptor(), R"({"kind":"PVAT","data":[{}]})", "08 02 5a 00"},
      {MovePvatRequest::descriptor(), R"({"joints":[{},{}]})", "52 00 52 00"},
      {JointMove::descriptor(), R"({"pose":0.0})", ""},
      {JointMove::descriptor(), R"({"velocity":0.0})", "11 00 00 00 00 00 00 00 00"},
      {JointMove::descriptor(), R"({"pose":1,"velocity":2,"acc":3})",
       "09 00 00 00 00 00 00 f0 3f 11 00 00 00 00 00 00 00 40 19 00 00 00 00 00 00 08 40"},
  };
  pkg::expect_wire(cases);
}

TEST(PkgMotion, StoredTrajectoriesDecode) {
  // The skipped rows use field 5 once per wire type: 28 varint, 29 eight bytes, 2a
  // length-prefixed, 2d four bytes, and 2b to 2c a group. Each ends in "08 01", so kind comes out
  // as PVT only if the skip consumed exactly the right number of bytes. In "2a 02 01 02" the
  // length 2 covers "01 02".
  const pkg::DecodeCase cases[] = {
      {Trajectory::descriptor(), "08 07", "!Invalid variant 7"},
      {Trajectory::descriptor(), "", R"({"kind":"PT","data":[]})"},
      // Undeclared fields of every wire type are skipped.
      {Trajectory::descriptor(), "28 01 08 01", R"({"kind":"PVT","data":[]})"},
      {Trajectory::descriptor(), "29 00 00 00 00 00 00 00 00 08 01", R"({"kind":"PVT","data":[]})"},
      {Trajectory::descriptor(), "2a 02 01 02 08 01", R"({"kind":"PVT","data":[]})"},
      {Trajectory::descriptor(), "2d 00 00 00 00 08 01", R"({"kind":"PVT","data":[]})"},
      {Trajectory::descriptor(), "2b 08 01 2c 08 01", R"({"kind":"PVT","data":[]})"},
  };
  pkg::expect_decode(cases);
}

}  // namespace
}  // namespace file_pkg_motion_test
