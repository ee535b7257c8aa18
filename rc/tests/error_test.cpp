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

struct Case {
  const char* name;
  Error error;
  std::string display;
  std::string debug;
};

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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Error, KindsAndPayloads) {
  const Error e = Error::cmd(CmdState::faild(CmdError::Kind::Moving));
  EXPECT_EQ(e.kind(), Error::Kind::Cmd);
  ASSERT_NE(e.cmd_state(), nullptr);
  EXPECT_EQ(*e.cmd_state(), CmdState::faild(CmdError::Kind::Moving));
  EXPECT_EQ(e.custom_text(), nullptr);
  EXPECT_EQ(e, Error::cmd(CmdState::faild(CmdError::Kind::Moving)));
  EXPECT_NE(e, Error::cmd(CmdState::ignored()));
  EXPECT_NE(Error::custom("a"), Error::custom("b"));
}

}  // namespace
}  // namespace file_error_test
