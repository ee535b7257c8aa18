// The system area's greeting, information read-outs, device files and virtual addresses (the `ip` program
// replaced by a recording launcher: nothing here reconfigures the machine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "area_helpers.hpp"
#include "kvdb/db.hpp"
#include "orvik/system.pb.h"
#include "rc/cmd/launch.hpp"
#include "rc/cmd/robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/paths.hpp"

namespace file_system_info_test {
namespace {

using namespace areas_test;
namespace fs = std::filesystem;
namespace launch = velmar::cmd::launch;

/// Records the programs started while alive.
class Recorder {
 public:
  Recorder() {
    // The launcher keeps a pointer to this object, so the Recorder has to stay in place and
    // outlive every launch made through it. The launcher it replaces is kept for the destructor.
    previous_ = launch::set_launcher([this](const std::vector<std::string>& argv, bool) -> velmar::Result<void> {
      // Launches may come from another thread than the one polling calls(), so both sides take the
      // lock.
      std::lock_guard lock(mutex_);
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      calls_.push_back(line);
      // Reports success without running anything, so the caller carries on as if the program had
      // worked.
      return {};
    });
  }
  // Later tests depend on this: the failing `ip` test below needs the default launcher back.
  ~Recorder() { launch::set_launcher(std::move(previous_)); }
  std::vector<std::string> calls() const {
    // The list is copied under the lock, so a test can compare it while further launches are
    // recorded.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  launch::Launcher previous_;
};

TEST(SystemInfo, GreetingAndReadOuts) {
  (void)robot();
  EXPECT_EQ(ok("hello"), R"({"data":"hello, "})");
  EXPECT_EQ(ok("hello", args(R"({"data":"there"})")), R"({"data":"hello, there"})");
  // Compared in serialized form against the same query made directly on the rig's robot, so the
  // JSON round trip must not drop or change a field.
  EXPECT_EQ(parse<orvik::system::RobotInfo>(ok("get_robot_info")).SerializeAsString(),
            velmar::cmd::Robot{robot()}.get_robot_info().SerializeAsString());
  (void)parse<orvik::system::SystemInfo>(ok("get_system_info"));
  (void)parse<orvik::system::HardwareInfo>(ok("get_hardware_info"));
  EXPECT_EQ(error_of("hello", args(R"({"data":1})")).code, -32602);
}

TEST(SystemInfo, DeviceFilesAndSoftwarePackages) {
  (void)robot();
  // The path is resolved below the rig's root, so the entries made here are plain empty files and
  // not devices of the machine.
  const fs::path dev = util::paths::sys("/dev");
  fs::create_directories(dev);
  for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyS0"}) std::ofstream(dev / name) << "";
  const auto devices = parse<orvik::system::GetBoxDevicesResponse>(ok("get_box_devices", args(R"({"prefix":"ttyUSB"})")));
  std::vector<std::string> got(devices.devices().begin(), devices.devices().end());
  // Directory order is unspecified, so the names are sorted before the comparison. The prefix is
  // cut from each: "ttyUSB0" is returned as "0".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(parse<orvik::system::GetBoxDevicesResponse>(ok("get_box_devices")).devices_size(), 3);

  // No package directory: the listing fails.
  const fs::path apps = util::paths::sys("/data/application");
  fs::remove_all(apps);
  const auto e = error_of("get_software_info");
  EXPECT_EQ(e.code, -32001);
  EXPECT_EQ(e.message.rfind("io error: ", 0), 0u) << e.message;

  fs::create_directories(apps / "plain");
  // The links may dangle: version and branch are read from the name of the link's target.
  // "main-1.2.3" gives branch main and version 1.2.3, "2.0.1" is a version without a branch, and
  // "dev" is a branch whose version falls back to 0.0.0.
  fs::create_symlink("/opt/main-1.2.3", apps / "rc");
  fs::create_symlink("/opt/2.0.1", apps / "web");
  fs::create_symlink("/opt/dev", apps / "tools");
  const auto info = parse<orvik::system::SoftwareInfo>(ok("get_software_info"));
  ASSERT_EQ(info.software_size(), 3);  // the plain directory is left out
  EXPECT_EQ(info.software().at("rc").version(), "1.2.3");
  EXPECT_EQ(info.software().at("rc").branch(), "main");
  EXPECT_EQ(info.software().at("web").version(), "2.0.1");
  EXPECT_EQ(info.software().at("web").branch(), "");
  EXPECT_EQ(info.software().at("tools").version(), "0.0.0");
  EXPECT_EQ(info.software().at("tools").branch(), "dev");
}

TEST(SystemInfo, VirtualAddressesGoThroughTheLauncherAndAreStored) {
  (void)robot();
  Recorder ip;
  const auto cfg = user_cfg();
  EXPECT_EQ(ok("set_virtual_ip", args(R"({"ip":"10.0.0.5/24"})")), "{}");  // no interface: nothing at all
  EXPECT_EQ(ok("set_virtual_ip", args(R"({"ifname":"eth9","ip":"10.0.0.5/24"})")), "{}");
  EXPECT_EQ(ok("set_virtual_ip", args(R"({"ifname":"eth9","ip":"10.0.0.5/24"})")), "{}");
  // The launches are polled for, as a reply does not promise that its commands have run. Three are
  // expected from the two calls that name an interface: the first adds, the second deletes the
  // stored address and adds it again, even though it is the same one.
  ASSERT_TRUE(eventually([&] { return ip.calls().size() == 3; }));
  EXPECT_EQ(ip.calls(), (std::vector<std::string>{"ip addr add 10.0.0.5/24 dev eth9 label eth9:virtual",
                                                  "ip addr del 10.0.0.5/24 dev eth9 label eth9:virtual",
                                                  "ip addr add 10.0.0.5/24 dev eth9 label eth9:virtual"}));
  EXPECT_EQ(cfg->get_ip("eth9")->ip(), "10.0.0.5/24");

  // Arguments that are not a plain interface name or address are refused: nothing stored or run.
  for (const char* bad : {R"({"ifname":"eth9","ip":"10.0.0.6/24 dev lo"})", R"({"ifname":"-x","ip":""})",
                          R"({"ifname":"eth9","ip":"local"})"}) {
    const auto e = error_of("set_virtual_ip", args(bad));
    EXPECT_EQ(e.code, -32001) << bad;
    EXPECT_NE(e.message.find("set_virtual_ip: invalid"), std::string::npos) << e.message;
  }
  EXPECT_EQ(error_of("set_virtual_ip", args(R"({"ifname":["eth9"]})")).code, -32602);
  EXPECT_EQ(cfg->get_ip("eth9")->ip(), "10.0.0.5/24");

  // Leaving out the address removes the stored one. The count going from 3 to exactly 4 also shows
  // that the refused calls above launched nothing.
  EXPECT_EQ(ok("set_virtual_ip", args(R"({"ifname":"eth9"})")), "{}");
  ASSERT_TRUE(eventually([&] { return ip.calls().size() == 4; }));
  EXPECT_EQ(ip.calls().back(), "ip addr del 10.0.0.5/24 dev eth9 label eth9:virtual");
  EXPECT_FALSE(cfg->get_ip("eth9"));
}

TEST(SystemInfo, AFailingIpIsLoggedAtWarnAndTheAnswerStaysEmpty) {
  (void)robot();
  // An `ip` on the search path that fails; the default launcher runs it.
  const fs::path bin = util::paths::sys("/fake-bin");
  fs::create_directories(bin);
  // The stream is a temporary, closed at the end of this statement; the script must not be open
  // for writing when it is executed.
  std::ofstream(bin / "ip") << "#!/bin/sh\nexit 1\n";
  fs::permissions(bin / "ip", fs::perms::owner_all);
  // Copied into a string before the variable is changed, because setenv may invalidate the pointer
  // getenv returned. The fake directory then goes in front, so its `ip` is found first.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  const auto file = test_support::temp_path("jsonrpc_virtual_ip_warn.log");
  {
    // The inner scope ends the capture before its file is removed below.
    test_support::LogCapture log(file);
    EXPECT_EQ(ok("set_virtual_ip", args(R"({"ifname":"eth8","ip":"10.0.0.8/24"})")), "{}");
    // The failure reaches only the log, since the call has answered "{}". Waiting for the line
    // here also keeps the changed PATH in place until the fake `ip` has run.
    EXPECT_TRUE(log.wait_for("WARN velmar::cmd::system - ip addr add 10.0.0.8/24 dev eth8 label eth8:virtual failed: "
                             "error: ip exited with status 1\n"));
  }
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(user_cfg()->get_ip("eth8")->ip(), "10.0.0.8/24");  // stored for the next start all the same
  fs::remove(file);
}

}  // namespace
}  // namespace file_system_info_test
