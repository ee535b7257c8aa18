// The message log and backup packages.
#include <gtest/gtest.h>

#include "orvik/backup.pb.h"
#include "orvik/message.pb.h"
#include "pkg_support.hpp"

namespace file_pkg_message_test {
namespace {

using namespace orvik::message;
namespace backup = orvik::backup;

// All seven flags are written even when false, in this order. It is a std::string so that the rows
// for nested options can join it with `+` between literal pieces.
const std::string kNoFlags =
    R"({"tmp":false,"arm":false,"config":false,"data":false,"file":false,"docker":false,"ds":false})";

// The `!` tells a row that failure is expected and that the rest is the error text.
std::string err(std::string_view a) { return "!" + std::string(a); }

// An empty entry reads as INFO and ESTOP, the names at number 0, with no `time` key because an
// unset time is left out. JONIT_SPEED_EXCEED and TRAJECTOR_ERROR are matched exactly as spelled. A
// time ending in Z is written with +00:00, and a fraction of .5 becomes .500.
TEST(PkgMessage, LogEntries) {
  const pkg::JsonCase cases[] = {
      {Message::descriptor(), "{}", R"({"level":"INFO","kind":"ESTOP","detail":""})"},
      {Message::descriptor(), R"({"level":"ERROR","kind":"JONIT_SPEED_EXCEED","detail":"joint[1] speed: 2/1","time":"2024-05-06T07:08:09.5Z"})",
       R"({"level":"ERROR","kind":"JONIT_SPEED_EXCEED","detail":"joint[1] speed: 2/1","time":"2024-05-06T07:08:09.500+00:00"})"},
      {Message::descriptor(), R"({"kind":"TRAJECTOR_ERROR"})", R"({"level":"INFO","kind":"TRAJECTOR_ERROR","detail":""})"},
      {Messages::descriptor(), "{}", R"({"messages":[]})"},
  };
  pkg::expect_json(cases);
  // Tag 5a holds the time, with seconds under 08 and nanoseconds under 10. The fraction is written
  // with as few groups of three digits as it needs: 1 ns takes nine digits, e8 07 is 1000 ns and
  // takes six, c0 84 3d is 1000000 ns and takes three, and a whole second takes none. Kind 8 and
  // level 3 have no name, so writing them fails.
  const pkg::WriteCase writes[] = {
      {Message::descriptor(), "10 08", "!Invalid variant 8"},
      {Message::descriptor(), "08 03", "!Invalid variant 3"},
      {Message::descriptor(), "5a 02 10 01", R"({"level":"INFO","kind":"ESTOP","detail":"","time":"1970-01-01T00:00:00.000000001+00:00"})"},
      {Message::descriptor(), "5a 04 10 c0 84 3d", R"({"level":"INFO","kind":"ESTOP","detail":"","time":"1970-01-01T00:00:00.001+00:00"})"},
      {Message::descriptor(), "5a 03 10 e8 07", R"({"level":"INFO","kind":"ESTOP","detail":"","time":"1970-01-01T00:00:00.000001+00:00"})"},
      {Message::descriptor(), "5a 02 08 01", R"({"level":"INFO","kind":"ESTOP","detail":"","time":"1970-01-01T00:00:01+00:00"})"},
  };
  pkg::expect_write(writes);
}

// Presence must survive storage: a log with one empty entry is 0a 00, not the empty bytes of an
// empty log, and a time at exactly the epoch is 5a 00, not a missing time.
TEST(PkgMessage, StoredLog) {
  const pkg::WireCase cases[] = {
      {Message::descriptor(), "{}", ""},
      {Messages::descriptor(), R"({"messages":[{}]})", "0a 00"},
      {Messages::descriptor(), "{}", ""},
      {Message::descriptor(), R"({"level":"ERROR","kind":"OTA_FAILED","detail":"x","time":"1970-01-01T00:00:02+00:00"})",
       "08 02 10 07 1a 01 78 5a 02 08 02"},
      {Message::descriptor(), R"({"time":"1970-01-01T00:00:00+00:00"})", "5a 00"},
  };
  pkg::expect_wire(cases);
  // Field 4 is unknown and is skipped in both its forms, as text (22 01 61) and as a number (20
  // 05), so the level after it is still read as WARN. Two time fields merge: seconds 1 from the
  // first and nanoseconds 2 from the second give 00:00:01.000000002. A bad kind inside one entry
  // fails the whole log.
  const pkg::DecodeCase decodes[] = {
      {Messages::descriptor(), "", R"({"messages":[]})"},
      {Messages::descriptor(), "0a 02 10 08", "!Invalid variant 8"},
      {Message::descriptor(), "22 01 61 20 05 08 01", R"({"level":"WARN","kind":"ESTOP","detail":""})"},
      {Message::descriptor(), "5a 02 08 01 5a 02 10 02",
       R"({"level":"INFO","kind":"ESTOP","detail":"","time":"1970-01-01T00:00:01.000000002+00:00"})"},
  };
  pkg::expect_decode(decodes);
}

// Keys are case-sensitive, so `DS` and `Tmp` are ignored and the flags stay false. Null leaves an
// `option`, `timestamp` or `system` unset, but is an error for a flag or for `file`.
TEST(PkgBackup, RequestsAndDescriptions) {
  // Times are converted to UTC, so 11:04:05+08:00 is written as 03:04:05+00:00. The bad times each
  // reach a different error: a date alone ends too early, a trailing space is extra input, and
  // month 13 is well formed but out of range. Memory sizes are written as text, with "+1024"
  // reduced to "1024". A robot given only `arm_model` gets "QV7" as `box_model`, while its other
  // missing texts are empty.
  const pkg::JsonCase cases[] = {
      {backup::Options::descriptor(), "{}", kNoFlags},
      {backup::Options::descriptor(), R"({"ds":true})",
       R"({"tmp":false,"arm":false,"config":false,"data":false,"file":false,"docker":false,"ds":true})"},
      {backup::Options::descriptor(), R"({"ds":null})", err("invalid type: null, expected a boolean")},
      {backup::Options::descriptor(), R"({"DS":true,"Tmp":true})", kNoFlags},
      {backup::BackupRequest::descriptor(), "{}", R"({"file":""})"},
      {backup::BackupRequest::descriptor(), R"({"option":null})", R"({"file":""})"},
      {backup::BackupRequest::descriptor(), R"({"file":null})", err("invalid type: null, expected a string")},
      {backup::RestoreRequest::descriptor(), R"({"file":"b.zip","option":{}})", "{\"file\":\"b.zip\",\"option\":" + kNoFlags + "}"},
      {backup::GetBackupInfoRequest::descriptor(), R"({"file":"b.zip"})", R"({"file":"b.zip"})"},
      {backup::BackupInfo::descriptor(), "{}", "{}"},
      {backup::BackupInfo::descriptor(), R"({"option":{}})", "{\"option\":" + kNoFlags + "}"},
      {backup::BackupInfo::descriptor(), R"({"timestamp":"2024-01-02T11:04:05+08:00"})", R"({"timestamp":"2024-01-02T03:04:05+00:00"})"},
      {backup::BackupInfo::descriptor(), R"({"timestamp":null,"system":null})", "{}"},
      {backup::BackupInfo::descriptor(), R"({"timestamp":5})", err("invalid type: integer `5`, expected a date string")},
      {backup::BackupInfo::descriptor(), R"({"timestamp":"2024-01-02"})", err("premature end of input")},
      {backup::BackupInfo::descriptor(), R"({"timestamp":"yesterday"})", err("input contains invalid characters")},
      {backup::BackupInfo::descriptor(), R"({"timestamp":"2024-01-02T03:04:05+00:00 "})", err("trailing input")},
      {backup::BackupInfo::descriptor(), R"({"timestamp":"2024-13-02T03:04:05Z"})", err("input is out of range")},
      {backup::BackupInfo::descriptor(), R"({"robot":{"arm_model":"X5Q1"},"software":{"software":{"rc":{"version":"2"}}}})",
       R"({"robot":{"name":"","mac":"","box_model":"QV7","box_sn":"","arm_model":"X5Q1","arm_sn":""},)"
       R"("software":{"software":{"rc":{"version":"2","branch":""}}}})"},
      {backup::BackupInfo::descriptor(), R"({"system":{"memory":{"total":"+1024"}}})",
       R"({"system":{"name":"","kernel_version":"","os_version":"","host_name":"","memory":{"used":"0","total":"1024",)"
       R"("used_swap":"0","total_swap":"0"},"disks":[],"networks":[]}})"},
  };
  pkg::expect_json(cases);
}

}  // namespace
}  // namespace file_pkg_message_test
