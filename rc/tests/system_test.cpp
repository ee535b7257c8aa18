// Arm power and joint enable; virtual network addresses through the `ip` program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "orvik/system.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/fs.hpp"

namespace file_system_test {
namespace {

using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Robot;
using Command = controller::cmd::command::Command;
using Strings = std::vector<std::string>;

// Checks the handle's power-up sequence against a fake controller, and its virtual address call
// against a fake `ip` script. The power tests look at which commands were sent and in what order,
// also when one is refused. The address tests compare the script's recorded arguments with what
// the settings store holds. That store outlives a single test, so tests that store an address use
// interface names of their own and delete leftovers. The script must be in place before the call,
// because it is found through PATH.
TEST(System, StartSysPowersOnThenEnablesTheJoints) {
  FakeRobot f;
  const auto file = test_support::temp_path("rc_start_sys.log");
  test_support::LogCapture log(file);
  ASSERT_TRUE(run(Robot{*f.rc}.start_sys()));
  EXPECT_EQ(f.controller.names(), (Strings{"ArmPower", "Enable"}));
  // Index 1 is the Enable command. Its name alone does not tell enabling from disabling, so its
  // text must carry true.
  EXPECT_NE(f.controller.texts_without_sleeps().at(1).find("true"), std::string::npos);
  // The call goes through on and start_joint, which log lines of their own after that of
  // start_sys.
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::system - start_sys(())\nINFO velmar::cmd::system - on(())\n"
                           "INFO velmar::cmd::system - start_joint(())\n"));
  std::filesystem::remove(file);
}

TEST(System, StartSysStopsWhenThePowerFails) {
  struct Case {
    const char* refused;
    CmdState state;
    Strings sent;
  };
  // A refused ArmPower must keep Enable from being sent; a refused Enable comes after ArmPower has
  // already gone out.
  const Case cases[] = {
      {"ArmPower", CmdState::faild(CmdError::Kind::HardEstop), {"ArmPower"}},
      {"Enable", CmdState::faild(CmdError::Kind::PowerOff), {"ArmPower", "Enable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    FakeRobot f;
    // Returning false leaves a command to the fake's usual answer, so ArmPower still succeeds in
    // the Enable case; true makes the state set here the answer.
    f.controller.set_handler([&](Command& cmd) {
      if (controller::cmd::cmd::name(cmd.cmd()) != c.refused) return false;
      cmd.set_state(c.state);
      return true;
    });
    const auto r = run(Robot{*f.rc}.start_sys());
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().cmd_state(), c.state);
    EXPECT_EQ(f.controller.names(), c.sent);
  }
}

/// An `ip` on the search path that appends its arguments to a file.
class FakeIp {
 public:
  /// `status`: the exit status of every run.
  explicit FakeIp(int status = 0) {
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    calls_ = dir_.path() / "calls.txt";
    // Each run adds one line, its arguments joined by spaces. The temporary stream closes at the
    // end of this statement, so the script is complete and no longer open for writing when it is
    // run.
    std::ofstream(bin / "ip") << "#!/bin/sh\necho \"$@\" >> '" << calls_.string() << "'\nexit " << status << "\n";
    std::filesystem::permissions(bin / "ip", std::filesystem::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer from getenv. The script's
    // directory then goes in front, so this `ip` is found before the system's.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }
  // PATH belongs to the whole process, so it has to be put back for later tests. Nested instances
  // restore it correctly if destroyed in reverse order.
  ~FakeIp() { ::setenv("PATH", saved_path_.c_str(), 1); }
  /// The calls so far, once `n` lines are there.
  Strings calls(std::size_t n) const {
    Strings lines;
    // The file is read again from the start on each try, hence the clear; a missing file counts as
    // no lines. The outcome of the wait is ignored, so a shortfall shows up in the caller's
    // comparison.
    rc_test::eventually([&] {
      lines.clear();
      std::istringstream in(util::fs::read_file(calls_).value_or(""));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines.size() >= n;
    });
    return lines;
  }

 private:
  test_support::TempRoot dir_;  // only for a directory: the data root is put back when it ends
  std::filesystem::path calls_;
  std::string saved_path_;
};

TEST(System, VirtualAddressesAreAddedReplacedAndRemoved) {
  FakeRobot f;
  const auto user_cfg = rc_test::tool().user_cfg->db("");
  // A leftover address would turn the first add below into a replacement, with an extra `addr
  // del`.
  user_cfg->delete_ip("vt0");
  const Robot robot{*f.rc};
  FakeIp ip;
  ASSERT_TRUE(run(robot.set_virtual_ip("", "10.0.0.1/24")));  // no interface: nothing at all
  ASSERT_TRUE(run(robot.set_virtual_ip("vt0", "")));            // nothing stored, nothing to remove
  EXPECT_FALSE(user_cfg->get_ip("vt0"));

  ASSERT_TRUE(run(robot.set_virtual_ip("vt0", "10.0.0.5/24")));
  // A list of exactly one line also shows that the two calls above ran no `ip`.
  EXPECT_EQ(ip.calls(1), (Strings{"addr add 10.0.0.5/24 dev vt0 label vt0:virtual"}));
  ASSERT_TRUE(user_cfg->get_ip("vt0"));
  EXPECT_EQ(user_cfg->get_ip("vt0")->ip(), "10.0.0.5/24");
  EXPECT_EQ(user_cfg->get_ip("vt0")->ifname(), "vt0");

  ASSERT_TRUE(run(robot.set_virtual_ip("vt0", "10.0.0.6/24")));
  // The record is cumulative. Replacing removes the old address, known from the store, before
  // adding the new one: add .5, then del .5, add .6.
  EXPECT_EQ(ip.calls(3), (Strings{"addr add 10.0.0.5/24 dev vt0 label vt0:virtual",
                                  "addr del 10.0.0.5/24 dev vt0 label vt0:virtual",
                                  "addr add 10.0.0.6/24 dev vt0 label vt0:virtual"}));
  EXPECT_EQ(user_cfg->get_ip("vt0")->ip(), "10.0.0.6/24");

  ASSERT_TRUE(run(robot.set_virtual_ip("vt0", "")));
  EXPECT_EQ(ip.calls(4).back(), "addr del 10.0.0.6/24 dev vt0 label vt0:virtual");
  EXPECT_FALSE(user_cfg->get_ip("vt0"));
  EXPECT_TRUE(f.controller.texts().empty());
}

TEST(System, VirtualAddressLogLine) {
  FakeRobot f;
  const auto file = test_support::temp_path("rc_virtual_ip.log");
  test_support::LogCapture log(file);
  // With an empty interface name nothing is run, so no fake `ip` is needed, yet the call is still
  // logged.
  ASSERT_TRUE(run(Robot{*f.rc}.set_virtual_ip("", "1.2.3.4/8")));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::system - set_virtual_ip((\"\", \"1.2.3.4/8\"))\n"));
  std::filesystem::remove(file);
}

TEST(System, AFailingIpIsLoggedAtWarnAndTheCallStillSucceeds) {
  FakeRobot f;
  const auto user_cfg = rc_test::tool().user_cfg->db("");
  user_cfg->delete_ip("vt1");
  const auto file = test_support::temp_path("rc_virtual_ip_warn.log");
  test_support::LogCapture log(file);
  // The script records its arguments before it exits with 2, so the failed run can be compared
  // too.
  FakeIp ip(2);
  ASSERT_TRUE(run(Robot{*f.rc}.set_virtual_ip("vt1", "10.0.0.7/24")));
  EXPECT_EQ(ip.calls(1), (Strings{"addr add 10.0.0.7/24 dev vt1 label vt1:virtual"}));
  EXPECT_TRUE(log.wait_for("WARN velmar::cmd::system - ip addr add 10.0.0.7/24 dev vt1 label vt1:virtual failed: "
                           "error: ip exited with status 2\n"));
  EXPECT_EQ(user_cfg->get_ip("vt1")->ip(), "10.0.0.7/24");  // stored all the same, for the next start
  user_cfg->delete_ip("vt1");
  std::filesystem::remove(file);
}

TEST(System, VirtualAddressArgumentsThatAreNotPlainAreRefused) {
  FakeRobot f;
  const auto user_cfg = rc_test::tool().user_cfg->db("");
  FakeIp ip;
  struct Case {
    const char* ifname;
    const char* ip;
  };
  // Names are checked even when the address is empty, which asks for a removal. The long name has
  // 22 characters, above Linux's limit of 15; prefix lengths 33 and 129 are one above the IPv4 and
  // IPv6 maximum.
  for (const Case c : {Case{"-f", "10.0.0.5/24"}, Case{"eth0 x", "10.0.0.5/24"}, Case{"a/b", ""},
                       Case{"eth0:virtual", "10.0.0.5"}, Case{"averylonginterfacename", ""},
                       Case{"vt2", "broadcast"}, Case{"vt2", "10.0.0.5/33"}, Case{"vt2", "10.0.0.5/"},
                       Case{"vt2", "-x"}, Case{"vt2", "10.0.0.5/24 dev lo"}, Case{"vt2", "fe80::1/129"}}) {
    SCOPED_TRACE(std::string(c.ifname) + " " + c.ip);
    const auto r = run(Robot{*f.rc}.set_virtual_ip(c.ifname, c.ip));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("set_virtual_ip: invalid"), std::string::npos) << r.error().display();
    EXPECT_FALSE(user_cfg->get_ip(c.ifname));
  }
  ASSERT_TRUE(run(Robot{*f.rc}.set_virtual_ip("vt2", "fe80::1/64")));
  // The same script served the refused calls, so this single line shows that none of them reached
  // `ip`.
  EXPECT_EQ(ip.calls(1), (Strings{"addr add fe80::1/64 dev vt2 label vt2:virtual"}));
  user_cfg->delete_ip("vt2");
}

}  // namespace
}  // namespace file_system_test
