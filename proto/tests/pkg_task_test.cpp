// The task package and the root package: task records (JSON and stored), start requests,
// outputs, subscription pacing.
#include <gtest/gtest.h>

#include "orvik/root.pb.h"
#include "orvik/task.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_task_test {
namespace {

using namespace orvik::task;
using orvik::CommandStdout;
using orvik::SubscribeRequest;

// The three timestamps are missing here because unset ones are left out, whereas unset scalars and
// the params list are written. A null started_at gives this same text.
const std::string kDefaultTask =
    R"({"id":0,"block_id":"","event_id":0,"state":"NONE","loop_count":0,"loop_to":0,"is_parallel":false,)"
    R"("is_simu":false,"stdout":"","pre_pause":0,"kind":"LUA","dir":"","name":"","params":[]})";

// Takes a single part, since the variant lists in this file are written out in the rows that need
// them.
std::string err(std::string_view a) { return "!" + std::string(a); }

TEST(PkgTask, TaskJson) {
  // The full row gives its keys in reverse to show that output order does not depend on input.
  // Times are brought to UTC: 11:04:05+08:00 becomes 03:04:05+00:00, and Z is written as +00:00. A
  // fraction of .5 is written as .500, while whole seconds get no fraction. State 10 is WAIT and
  // kind 10 is APP, but state 6 falls in a gap.
  const pkg::JsonCase cases[] = {
      {Task::descriptor(), "{}", kDefaultTask},
      {Task::descriptor(),
       R"({"params":["a",""],"name":"n","dir":"d","kind":"APP","pre_pause":3000,"pause_at":"2024-01-02T03:04:05.5+00:00",)"
       R"("ended_at":"2024-01-02T11:04:05+08:00","started_at":"1970-01-01T00:00:00Z","stdout":"x\n","is_simu":true,)"
       R"("is_parallel":true,"loop_to":3,"loop_count":2,"state":"RUNNING","event_id":7,"block_id":"b","id":4})",
       R"({"id":4,"block_id":"b","event_id":7,"state":"RUNNING","loop_count":2,"loop_to":3,"is_parallel":true,)"
       R"("is_simu":true,"stdout":"x\n","started_at":"1970-01-01T00:00:00+00:00","ended_at":"2024-01-02T03:04:05+00:00",)"
       R"("pause_at":"2024-01-02T03:04:05.500+00:00","pre_pause":3000,"kind":"APP","dir":"d","name":"n","params":["a",""]})"},
      {Task::descriptor(), R"({"state":10,"kind":10})",
       R"({"id":0,"block_id":"","event_id":0,"state":"WAIT","loop_count":0,"loop_to":0,"is_parallel":false,)"
       R"("is_simu":false,"stdout":"","pre_pause":0,"kind":"APP","dir":"","name":"","params":[]})"},
      {Task::descriptor(), R"({"state":6})",
       err(R"(invalid value: integer `6`, expected expected one of: ["NONE", "RUNNING", "PAUSE", "SUCCESS", )"
           R"("INTERRUPT", "FAIL", "WAIT", "BEGIN", "INTERRUPTING"])")},
      {Task::descriptor(), R"({"started_at":1})", err("invalid type: integer `1`, expected a date string")},
      {Task::descriptor(), R"({"started_at":null})", kDefaultTask},
      {Tasks::descriptor(), "{}", R"({"tasks":[]})"},
      {TaskIds::descriptor(), "{}", R"({"ids":[]})"},
      {TaskIds::descriptor(), R"({"ids":[1,"2"]})", R"({"ids":[1,2]})"},
      {TaskIndex::descriptor(), R"({"id":"9"})", R"({"id":9})"},
      {TaskStdout::descriptor(), "{}", R"({"id":0,"done":false,"stdout":""})"},
  };
  pkg::expect_json(cases);
}

TEST(PkgTask, StartRequests) {
  // Counts may be text, so "3" becomes 3, but params takes strings only and fails on the bare 1.
  // Camel-case keys are unknown and skipped, which leaves is_parallel false and loop_to 0 in the
  // output without an error.
  const pkg::JsonCase cases[] = {
      {StartTaskRequest::descriptor(), R"({"name":"main","loop_to":"3","kind":10})",
       R"({"name":"main","is_parallel":false,"loop_to":3,"dir":"","kind":"APP","params":[]})"},
      {StartTaskRequest::descriptor(), R"({"kind":1})",
       err(R"(invalid value: integer `1`, expected expected one of: ["LUA", "APP"])")},
      {StartTaskRequest::descriptor(), R"({"kind":"lua"})", err("unknown variant `lua`, expected `LUA` or `APP`")},
      {StartTaskRequest::descriptor(), R"({"isParallel":true,"loopTo":5})",
       R"({"name":"","is_parallel":false,"loop_to":0,"dir":"","kind":"LUA","params":[]})"},
      {StartTaskRequest::descriptor(), R"({"name":"a","name":"a"})", err("duplicate field `name`")},
      {StartTaskRequest::descriptor(), R"({"params":["a",1]})", err("invalid type: integer `1`, expected a string")},
  };
  pkg::expect_json(cases);
}

TEST(PkgTask, StoredTasks) {
  // A start time at the epoch is stored as 92 01 00, field 18 with length 0, so it stays distinct
  // from a time that was not set. Empty params likewise keep one 8a 02 00 each, or the list would
  // lose its length. Varints put the low seven bits first: b8 17 is 56 + 23 * 128 = 3000. The last
  // row holds 1 second and, in 80 ca b5 ee 01, 500000000 nanoseconds.
  const pkg::WireCase cases[] = {
      {Task::descriptor(), "{}", ""},
      {Task::descriptor(), R"({"id":0,"started_at":"1970-01-01T00:00:00+00:00"})", "92 01 00"},
      {Task::descriptor(), R"({"id":1,"state":"RUNNING","kind":"APP","params":["",""]})",
       "08 01 60 01 f0 01 0a 8a 02 00 8a 02 00"},
      {Task::descriptor(), R"({"block_id":"b","stdout":"o","pre_pause":3000,"name":"n","dir":"d"})",
       "52 01 62 8a 01 01 6f a8 01 b8 17 fa 01 01 64 82 02 01 6e"},
      {Task::descriptor(), R"({"ended_at":"1970-01-01T00:00:01.5+00:00"})", "9a 01 08 08 01 10 80 ca b5 ee 01"},
  };
  pkg::expect_wire(cases);
  // Unknown fields 5 and 25 are skipped, and the id after them is still read. A message field that
  // comes twice is merged: the first part brings 1 second, the second 5 nanoseconds, together
  // 00:00:01.000000005. A scalar that comes twice keeps the last value, so state 1 gives way to 3,
  // SUCCESS.
  const pkg::DecodeCase decodes[] = {
      {Task::descriptor(), "60 07", "!Invalid variant 7"},
      {Task::descriptor(), "28 05 c8 01 06 08 02",
       R"({"id":2,"block_id":"","event_id":0,"state":"NONE","loop_count":0,"loop_to":0,"is_parallel":false,)"
       R"("is_simu":false,"stdout":"","pre_pause":0,"kind":"LUA","dir":"","name":"","params":[]})"},
      {Task::descriptor(), "92 01 02 08 01 92 01 02 10 05",
       R"({"id":0,"block_id":"","event_id":0,"state":"NONE","loop_count":0,"loop_to":0,"is_parallel":false,)"
       R"("is_simu":false,"stdout":"","started_at":"1970-01-01T00:00:01.000000005+00:00","pre_pause":0,"kind":"LUA",)"
       R"("dir":"","name":"","params":[]})"},
      {Task::descriptor(), "60 01 60 03",
       R"({"id":0,"block_id":"","event_id":0,"state":"SUCCESS","loop_count":0,"loop_to":0,"is_parallel":false,)"
       R"("is_simu":false,"stdout":"","pre_pause":0,"kind":"LUA","dir":"","name":"","params":[]})"},
  };
  pkg::expect_decode(decodes);
  // Each row parses as protobuf but has no JSON form. The first has nanoseconds of -1, the second
  // has seconds of 64 * 2^56 = 2^62, far beyond any calendar date, and the third has kind 1, which
  // lies between LUA and APP.
  const pkg::WriteCase writes[] = {
      {Task::descriptor(), "92 01 0b 10 ff ff ff ff ff ff ff ff ff 01", "!out of range integral type conversion attempted"},
      {Task::descriptor(), "92 01 0a 08 80 80 80 80 80 80 80 80 40", "!invalid or out-of-range datetime"},
      {Task::descriptor(), "f0 01 01", "!Invalid variant 1"},
  };
  pkg::expect_write(writes);
}

TEST(PkgRoot, SubscribeRequestAndCommandOutput) {
  const pkg::JsonCase cases[] = {
      {SubscribeRequest::descriptor(), "{}", R"({"interval_min":"0","interval_max":"0"})"},
      {SubscribeRequest::descriptor(), R"({"interval_min":"250","interval_max":250})",
       R"({"interval_min":"250","interval_max":"250"})"},
      {SubscribeRequest::descriptor(), R"({"interval_min":18446744073709551615})",
       R"({"interval_min":"18446744073709551615","interval_max":"0"})"},
      {SubscribeRequest::descriptor(), R"({"interval_min":"18446744073709551616"})", err("number too large to fit in target type")},
      {SubscribeRequest::descriptor(), R"({"interval_min":-1})", err("data did not match any variant of untagged enum Content")},
      {SubscribeRequest::descriptor(), R"({"interval_min":1.5})", err("data did not match any variant of untagged enum Content")},
      {SubscribeRequest::descriptor(), R"({"intervalMin":5})", R"({"interval_min":"0","interval_max":"0"})"},
      {SubscribeRequest::descriptor(), "[]", err("invalid type: sequence, expected struct orvik.SubscribeRequest")},
      {CommandStdout::descriptor(), "{}", R"({"done":false,"stdout":"","stderr":"","code":0})"},
      {CommandStdout::descriptor(), R"({"done":true,"stdout":"a\u0001","stderr":"\"e\"","code":-2})",
       R"({"done":true,"stdout":"a\u0001","stderr":"\"e\"","code":-2})"},
      {CommandStdout::descriptor(), "null", err("invalid type: null, expected struct orvik.CommandStdout")},
  };
  pkg::expect_json(cases);
}

}  // namespace
}  // namespace file_pkg_task_test
