// Display texts and debug forms of the core error: both are what the front ends send to clients.
#include <gtest/gtest.h>

#include <cerrno>

#include "rc/error.hpp"

namespace file_error_test {
namespace {

using velmar::Error;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using controller::cmd::state::IoKind;

// Pins down how an Error reads, how it is classed and when two are equal. The rows of cases() pair
// an error with its display and debug texts, and the first test compares both. The second test has
// a table of its own that sorts errors by refusal(), and shows that two errors with the same texts
// can still differ there. The last one covers the accessors and equality. The tests share no
// state, so a new kind of error needs a row in each table.
struct Case {
  const char* name;
  Error error;
  std::string display;
  std::string debug;
};

// For errors with a payload the two forms mostly differ in the outer layer: "cmd error: Ignored"
// against "Cmd(Ignored)". Custom text differs more, as display gives it raw while debug quotes and
// escapes it, so the byte 1 comes out as a braced hex escape. The IoOs row expects the platform's
// own message for ENOENT, which is code 2.
std::vector<Case> cases() {
  return {
      {"None", Error::none(), "none error", "None"},
      {"Timeout", Error::timeout(), "timeout", "Timeout"},
      {"CmdFaild", Error::cmd(CmdState::faild(CmdError::Kind::HardEstop)), "cmd error: Faild(HardEstop)",
       "Cmd(Faild(HardEstop))"},
      {"CmdIgnored", Error::cmd(CmdState::ignored()), "cmd error: Ignored", "Cmd(Ignored)"},
      {"CmdKdl", Error::cmd(CmdState::faild(CmdError::kdl("init", -3))), "cmd error: Faild(KdlErr(\"init\", -3))",
       "Cmd(Faild(KdlErr(\"init\", -3)))"},
      {"CmdIo", Error::cmd(CmdState::faild(CmdError::io(IoKind::NotFound))), "cmd error: Faild(IoErr(NotFound))",
       "Cmd(Faild(IoErr(NotFound)))"},
      {"Custom", Error::custom("non dir"), "error: non dir", "Custom(\"non dir\")"},
      {"CustomEscapes", Error::custom("a \"b\"\n\\c\x01"), "error: a \"b\"\n\\c\x01",
       "Custom(\"a \\\"b\\\"\\n\\\\c\\u{1}\")"},
      {"Driver", Error::driver(controller::event::fault::JointHighTemp{1, 81.5}),
       "driver error: JointHighTemp { j: 1, temperature: 81.5 }",
       "Driver(JointHighTemp { j: 1, temperature: 81.5 })"},
      {"DriverUnit", Error::driver(controller::event::fault::EthercatFail{}), "driver error: EthercatFail",
       "Driver(EthercatFail)"},
      {"Json", Error::json(orvik_proto::json::Error{"expected value", 1, 2}),
       "json error: Error(\"expected value\", line: 1, column: 2)",
       "Json(Error(\"expected value\", line: 1, column: 2))"},
      {"IoKind", Error::io(velmar::error::IoError{IoKind::TimedOut, std::nullopt}), "io error: Kind(TimedOut)",
       "Io(Kind(TimedOut))"},
      {"IoOs", Error::io(std::error_code(ENOENT, std::generic_category())),
       "io error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
  };
}

TEST(Error, DisplayAndDebugForms) {
  for (const auto& c : cases()) {
    // The checks in the loop share their lines, so the row's name is what tells a failure apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// What kind of no an error is, by which it is answered where a front end has kinds of its own (Modbus): decided
// where the error is made, never read from its text. A refusal for now and one on its merits may read alike.
TEST(Error, RefusedForNowOnItsMeritsOrFailed) {
  using R = Error::Refusal;
  // The kind of Error alone does not settle the refusal: Faild(Moving), Faild(InvalidData) and
  // Faild(Timeout) are all Cmd errors and land in three different classes. Two rows concern limits
  // and part ways too: below_planned clashes with a pending motion and is for now, while
  // beyond_limit is a target that stays wrong.
  const struct {
    const char* what;
    Error error;
    R refusal;
  } cases[] = {
      {"a pending motion", Error::cmd(CmdState::faild(CmdError::Kind::Moving)), R::ForNow},
      {"an upgrade", Error::cmd(CmdState::faild(CmdError::Kind::Otaing)), R::ForNow},
      {"a stop's ramp", Error::cmd(CmdState::faild(CmdError::Kind::Stopping)), R::ForNow},
      {"a limit lowered under a pending motion",
       Error::cmd(CmdState::faild(CmdError::below_planned({"max_v", 0, 1.0, 3.14}))), R::ForNow},
      {"the handle's busy words", Error::busy("a power-down is under way"), R::ForNow},
      {"a value refused", Error::cmd(CmdState::faild(CmdError::Kind::InvalidData)), R::OnItsMerits},
      {"a target beyond the limits",
       Error::cmd(CmdState::faild(CmdError::beyond_limit("the target", {0, 2.0, 1.0}))), R::OnItsMerits},
      {"no joint solution", Error::cmd(CmdState::faild(CmdError::kdl("buffer_move_line", 8))), R::OnItsMerits},
      {"the handle's checks", Error::custom("joint 1 of the target is 2, beyond its limit 1"), R::OnItsMerits},
      {"a JSON error", Error::json(orvik_proto::json::Error{"expected value", 1, 2}), R::OnItsMerits},
      {"a controller's failure", Error::cmd(CmdState::faild(CmdError::Kind::Timeout)), R::Failed},
      {"a motion dropped by a stop", Error::cmd(CmdState::faild(CmdError::Kind::Stopped)), R::Failed},
      {"ignored", Error::cmd(CmdState::ignored()), R::Failed},
      {"a time-out", Error::timeout(), R::Failed},
      {"an input/output error", Error::io(velmar::error::IoError{IoKind::TimedOut, std::nullopt}), R::Failed},
  };
  // Compares the names of the classes, so that a failure prints words.
  for (const auto& c : cases) EXPECT_EQ(name(c.error.refusal()), name(c.refusal)) << c.what;
  const Error busy = Error::busy("later");
  EXPECT_EQ(busy.display(), Error::custom("later").display());
  EXPECT_EQ(busy.debug(), Error::custom("later").debug());
  // Both texts are equal here, so equality must also look at the refusal class; comparing texts
  // alone would make the two the same.
  EXPECT_NE(busy, Error::custom("later"));
}

TEST(Error, KindsAndPayloads) {
  const Error e = Error::cmd(CmdState::faild(CmdError::Kind::Moving));
  EXPECT_EQ(e.kind(), Error::Kind::Cmd);
  // The accessor returns a pointer to the payload, so it must be checked before it is followed.
  // For a payload of another kind the pointer is null, as custom_text() shows below.
  ASSERT_NE(e.cmd_state(), nullptr);
  EXPECT_EQ(*e.cmd_state(), CmdState::faild(CmdError::Kind::Moving));
  EXPECT_EQ(e.custom_text(), nullptr);
  // Equality goes by content: two errors built separately from the same state are equal, while the
  // same kind with another state or text is not.
  EXPECT_EQ(e, Error::cmd(CmdState::faild(CmdError::Kind::Moving)));
  EXPECT_NE(e, Error::cmd(CmdState::ignored()));
  EXPECT_NE(Error::custom("a"), Error::custom("b"));
}

}  // namespace
}  // namespace file_error_test
