// The safety package: joint and Cartesian limits and the collision detector.
#include <gtest/gtest.h>

#include "orvik/safety.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_safety_test {
namespace {

using namespace orvik::safety;

// As in the motion tests, the text follows "expected " in the cases, so the word appears twice in
// the compared message. The numbers have a gap: 99 is NONE, while 3 is undefined.
constexpr std::string_view kActions = R"(expected one of: ["ESTOP", "PAUSE", "STOP_MOVE", "NONE"])";

// The "!" marks the row as an expected failure; the second part carries the shared action list.
std::string err(std::string_view a, std::string_view b = {}) { return "!" + std::string(a) + std::string(b); }

// ESTOP is the value numbered zero, so a detector that names no action reads as ESTOP. NONE has to
// be asked for, by its exact name or by 99.
TEST(PkgSafety, JsonForms) {
  // Pause time is an unsigned integer that may come as a string, so "5" is read and -1 is refused.
  // An empty joint limit is accepted and written with four zeros, and each element of diffs goes
  // through the same float parsing as a single field, with the same error texts.
  const pkg::JsonCase cases[] = {
      {CollisionDetector::descriptor(), "{}", R"({"action":"ESTOP","pause_time":0,"sensitivity":0})"},
      {CollisionDetector::descriptor(), R"({"action":"PAUSE","pause_time":3,"sensitivity":80})",
       R"({"action":"PAUSE","pause_time":3,"sensitivity":80})"},
      {CollisionDetector::descriptor(), R"({"action":99})", R"({"action":"NONE","pause_time":0,"sensitivity":0})"},
      {CollisionDetector::descriptor(), R"({"action":"NONE"})", R"({"action":"NONE","pause_time":0,"sensitivity":0})"},
      {CollisionDetector::descriptor(), R"({"action":3})", err("invalid value: integer `3`, expected ", kActions)},
      {CollisionDetector::descriptor(), R"({"action":"none"})",
       err("unknown variant `none`, expected one of `ESTOP`, `PAUSE`, `STOP_MOVE`, `NONE`")},
      {CollisionDetector::descriptor(), R"({"action":1.0})", err("invalid type: floating point `1.0`, expected ", kActions)},
      {CollisionDetector::descriptor(), R"({"action":{}})", err("invalid type: map, expected ", kActions)},
      {CollisionDetector::descriptor(), R"({"pause_time":"5"})", R"({"action":"ESTOP","pause_time":5,"sensitivity":0})"},
      {CollisionDetector::descriptor(), R"({"pause_time":-1})", err("data did not match any variant of untagged enum Content")},
      {JointsLimit::descriptor(), R"({"joints":[{},{"max_v":"2.5"}]})",
       R"({"joints":[{"min_position":0.0,"max_position":0.0,"max_a":0.0,"max_v":0.0},)"
       R"({"min_position":0.0,"max_position":0.0,"max_a":0.0,"max_v":2.5}]})"},
      {JointsLimit::descriptor(), R"({"joints":[{"min_position":-3,"max_position":3,"max_a":10,"max_v":3}]})",
       R"({"joints":[{"min_position":-3.0,"max_position":3.0,"max_a":10.0,"max_v":3.0}]})"},
      {JointsLimit::descriptor(), R"({"joints":null})", err("invalid type: null, expected a sequence")},
      {CartesianLimit::descriptor(), "{}", R"({"max_a":0.0,"max_v":0.0,"eq_radius":0.0})"},
      {CartesianLimit::descriptor(), R"({"max_a":2,"max_v":0.5,"eq_radius":"0.1"})",
       R"({"max_a":2.0,"max_v":0.5,"eq_radius":0.1})"},
      {CollisionTorqueDiff::descriptor(), "{}", R"({"diffs":[]})"},
      {CollisionTorqueDiff::descriptor(), R"({"diffs":[1,"2.5",3]})", R"({"diffs":[1.0,2.5,3.0]})"},
      {CollisionTorqueDiff::descriptor(), R"({"diffs":["x"]})", err("invalid float literal")},
      {CollisionTorqueDiff::descriptor(), R"({"diffs":[""]})", err("cannot parse float from empty string")},
  };
  pkg::expect_json(cases);
}

TEST(PkgSafety, UndefinedActionIsNotWritten) {
  // In the second row hex 63 is 99, the defined NONE, and "10 03" sets field 2, the pause time, to
  // 3. Sensitivity is missing from the bytes and is still written as 0. The first row shows that
  // one undefined action makes the whole write fail.
  const pkg::WriteCase cases[] = {
      {CollisionDetector::descriptor(), "08 07", "!Invalid variant 7"},
      {CollisionDetector::descriptor(), "08 63 10 03", R"({"action":"NONE","pause_time":3,"sensitivity":0})"},
  };
  pkg::expect_write(cases);
}

}  // namespace
}  // namespace file_pkg_safety_test
