// Information read-outs: the snapshot's identity, boards, estop reason and update state; installed packages,
// device names and the system description read from a fixture data root.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "cmd/blocking.hpp"
#include "cmd/networks.hpp"
#include "orvik/hardware.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/temp_root.hpp"

namespace file_info_test {
namespace {

namespace fs = std::filesystem;
using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Robot;
using Strings = std::vector<std::string>;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A caller cancelled (its client gone) just as its file work on the blocking pool ends: the pool is busy, so
// anything the cancellation hands to the pool runs after the caller has gone on. It must not reach back into the
// caller's state by then.
TEST(Blocking, CallerCancelledAsTheWorkEnds) {
  namespace asio = boost::asio;
  auto& pool = velmar::cmd::detail::blocking_pool();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::promise<void> free_work, free_pool;
  std::shared_future<void> work_gate = free_work.get_future().share();
  std::shared_future<void> pool_gate = free_pool.get_future().share();
  std::atomic<int> pool_held{0};
  const auto hold_pool_thread = [&] {
    asio::post(pool, [&, pool_gate] {
      ++pool_held;
      pool_gate.wait();
      --pool_held;
    });
  };
  std::atomic<bool> working{false}, returned{false}, resumed{false};
  asio::cancellation_signal cancel;
  int got = 0;
  auto caller = [&]() -> asio::awaitable<void> {
    auto r = co_await velmar::cmd::detail::run_blocking([&]() -> velmar::Result<int> {
      working = true;
      work_gate.wait();
      returned = true;
      return 5;
    });
    got = r ? *r : -1;
    resumed = true;
  };
  hold_pool_thread();  // one of the pool's two threads; the work takes the other
  asio::post(io, [&] { asio::co_spawn(io, caller(), asio::bind_cancellation_slot(cancel.slot(), asio::detached)); });
  ASSERT_TRUE(rc_test::eventually([&] { return working.load() && pool_held.load() == 1; }));
  // The caller's thread is busy while the work ends and hands its result over; then the pool is held, and the
  // caller is cancelled before it sees the result.
  asio::post(io, [&] {
    free_work.set_value();
    (void)rc_test::eventually([&] { return returned.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the result is on its way to this thread
    hold_pool_thread();
    (void)rc_test::eventually([&] { return pool_held.load() == 2; });
    cancel.emit(asio::cancellation_type::terminal);
  });
  ASSERT_TRUE(rc_test::eventually([&] { return resumed.load(); }));
  EXPECT_EQ(got, 5);  // the work ran to its end and its result came back
  free_pool.set_value();
  ASSERT_TRUE(rc_test::eventually([&] { return pool_held.load() == 0; }));
  // What the cancellation queued on the pool has run by now (the pool takes its work in order).
  std::promise<void> drained[2];
  for (auto& d : drained) asio::post(pool, [&d] { d.set_value(); });
  for (auto& d : drained) d.get_future().wait();
  guard.reset();
  runner.join();
}

// Work handed to the pool while the process ends: an exit handler registered before the pool was first used
// runs after the static destructors of everything built later, as a thread the process never stops (a server's
// worker) may run while they do. The pool must still take the work. In a fresh process (the death-test child is a
// new execution of this program), so that this is the pool's first use.
TEST(Blocking, TakesWorkWhileTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { boost::asio::post(velmar::cmd::detail::blocking_pool(), [] {}); });
        std::promise<void> ran;
        boost::asio::post(velmar::cmd::detail::blocking_pool(), [&ran] { ran.set_value(); });
        ran.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Info, SnapshotReadOuts) {
  FakeRobot f;
  controller::status::Status s;
  s.clock_ms = 3;
  s.robot_info.name.assign("arm-7");
  s.robot_info.mac.assign("00:11:22:33:44:55");
  s.robot_info.box_model = 2;
  s.robot_info.arm_model = 1;
  s.robot_info.arm_sn.assign("A123");
  s.estop_reason = controller::status::EstopReason::Collision;
  s.update_step = 2;
  s.update_progress = 250;
  s.comboard_firmware.version.assign("3.1.0");
  s.robot_di.assign(16, false);
  f.publish(s);
  const Robot robot{*f.rc};
  const auto info = robot.get_robot_info();
  EXPECT_EQ(info.name(), "arm-7");
  EXPECT_EQ(info.mac(), "00:11:22:33:44:55");
  EXPECT_EQ(info.box_model(), 2);
  EXPECT_EQ(info.arm_model(), 1);
  EXPECT_EQ(info.arm_sn(), "A123");
  EXPECT_EQ(robot.get_estop_reason(), orvik::system::COLLISION);
  EXPECT_EQ(robot.get_ota_state().step(), orvik::hardware::DOWNLOADING);
  EXPECT_EQ(robot.get_ota_state().progress(), 250u);
  const auto hw = robot.get_hardware_info();
  EXPECT_EQ(hw.comboard().version(), "3.1.0");
  EXPECT_EQ(hw.SerializeAsString(), s.as_hardware_info().SerializeAsString());
  EXPECT_TRUE(f.controller.texts().empty());
}

TEST(Info, SoftwareFromApplicationLinks) {
  FakeRobot f;
  (void)rc_test::tool();
  test_support::TempRoot root;
  const Robot robot{*f.rc};
  const fs::path app = root.path() / "data/application";

  // A missing directory is an error; an empty one an empty map.
  const auto missing = run(robot.get_software_info());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), velmar::Error::Kind::Io);
  fs::create_directories(app);
  EXPECT_TRUE(run(robot.get_software_info()).value().software().empty());

  const std::pair<const char*, const char*> links[] = {
      {"rc", "/opt/pkgs/rc-dev-2.1.0"}, {"core", "../pkgs/3.0.1"}, {"ui", "stable"},
      {"lua", "x/beta.2"},              {"tail", "x/pkg-"},       {"slash", "x/y/"},
      {"root", "/"},                    {"up", "a/.."},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, app / name);
  write(app / "notes", "a regular file");
  fs::create_directories(app / "dir");

  const auto got = run(robot.get_software_info());
  ASSERT_TRUE(got) << got.error().display();
  std::map<std::string, std::pair<std::string, std::string>> m;
  for (const auto& [k, v] : got->software()) m[k] = {v.version(), v.branch()};
  const std::map<std::string, std::pair<std::string, std::string>> expected{
      {"rc", {"2.1.0", "rc-dev"}}, {"core", {"3.0.1", ""}},  {"ui", {"0.0.0", "stable"}},
      {"lua", {"0.0.0", "beta.2"}}, {"tail", {"", "pkg"}},   {"slash", {"0.0.0", "y"}},
  };
  EXPECT_EQ(m, expected);
}

TEST(Info, BoxDevicesByPrefix) {
  FakeRobot f;
  (void)rc_test::tool();
  test_support::TempRoot root;
  const Robot robot{*f.rc};
  EXPECT_EQ(run(robot.get_box_devices("tty")).error().kind(), velmar::Error::Kind::Io);  // no /dev
  const fs::path dev = root.path() / "dev";
  write(dev / "ttyUSB0", "");
  write(dev / "ttyUSB1", "");
  write(dev / "null", "");
  fs::create_directories(dev / "pts");
  fs::create_symlink("ttyUSB0", dev / "gripper");
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(run(robot.get_box_devices("ttyUSB")).value()), (Strings{"0", "1"}));
  EXPECT_TRUE(run(robot.get_box_devices("ttyACM")).value().empty());
  EXPECT_EQ(sorted(run(robot.get_box_devices("")).value()), (Strings{"gripper", "null", "pts", "ttyUSB0", "ttyUSB1"}));
}

TEST(Info, SystemFromProcAndSys) {
  FakeRobot f;
  (void)rc_test::tool();
  test_support::TempRoot root;
  const Robot robot{*f.rc};
  const auto at = [&](std::string_view p) { return root.path() / p.substr(1); };

  // Nothing readable: empty texts, zero figures, the default critical temperature.
  auto bare = robot.get_system_info();
  EXPECT_EQ(bare.name(), "");
  EXPECT_EQ(bare.os_version(), "");
  EXPECT_EQ(bare.memory().total(), 0u);
  EXPECT_EQ(bare.disks_size(), 0);
  EXPECT_EQ(bare.cpu().num(), 0u);
  EXPECT_EQ(bare.cpu().brand(), "");
  EXPECT_EQ(bare.cpu().temperature(), 0.0F);
  EXPECT_EQ(bare.cpu().critical(), 100.0F);
  EXPECT_FALSE(bare.kernel_version().empty());  // from the running kernel

  write(at("/etc/lsb-release"), "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n");
  EXPECT_EQ(robot.get_system_info().name(), "Ubuntu");
  write(at("/etc/os-release"),
        "PRETTY_NAME=\"Debian GNU/Linux 12\"\r\nNAME=\"Debian GNU/Linux\"\r\nVERSION_ID=\"12\"\r\n");
  write(at("/proc/meminfo"), "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     400 kB\n"
                             "SwapTotal:        200 kB\nSwapFree:         150 kB\n");
  write(at("/proc/cpuinfo"), "processor\t: 0\nmodel name\t: Test CPU @ 1.80GHz\ncpu MHz\t\t: 1800.125\n\n"
                             "processor\t: 1\nmodel name\t: Other\ncpu MHz\t\t: 900.000\n\n");
  write(at("/sys/class/thermal/thermal_zone0/temp"), "45000\n");
  write(at("/sys/class/thermal/thermal_zone0/trip_point_0_type"), "passive\n");
  write(at("/sys/class/thermal/thermal_zone0/trip_point_0_temp"), "80000\n");
  write(at("/sys/class/thermal/thermal_zone0/trip_point_1_type"), "critical\n");
  write(at("/sys/class/thermal/thermal_zone0/trip_point_1_temp"), "95000\n");
  write(at("/sys/class/thermal/thermal_zone1/temp"), "50500\n");
  fs::create_directories(at("/sys/class/thermal/cooling_device0"));
  write(at("/proc/mounts"), "proc /proc proc rw 0 0\n/dev/root / ext4 rw 0 0\n/dev/root /mnt ext4 rw 0 0\n");
  write(at("/proc/net/route"), "Iface\tDestination\tGateway \tFlags\n"
                               "lo\t0000A8C0\t00000000\t0001\n"
                               "lo\t00000000\t0100007F\t0003\n");

  const auto info = robot.get_system_info();
  EXPECT_EQ(info.name(), "Debian GNU/Linux");
  EXPECT_EQ(info.os_version(), "12");
  EXPECT_EQ(info.memory().total(), 1024000u);
  EXPECT_EQ(info.memory().used(), 614400u);
  EXPECT_EQ(info.memory().total_swap(), 204800u);
  EXPECT_EQ(info.memory().used_swap(), 51200u);
  EXPECT_EQ(info.cpu().num(), 2u);
  EXPECT_EQ(info.cpu().brand(), "Test CPU @ 1.80GHz");
  EXPECT_EQ(info.cpu().frequency(), 1800u);
  EXPECT_EQ(info.cpu().temperature(), 50.5F);
  EXPECT_EQ(info.cpu().critical(), 95.0F);
  ASSERT_EQ(info.disks_size(), 1);  // one entry per device
  EXPECT_EQ(info.disks(0).name(), "/dev/root");
  EXPECT_GT(info.disks(0).total(), 0u);
  EXPECT_LE(info.disks(0).used(), info.disks(0).total());

  const auto lo = std::find_if(info.networks().begin(), info.networks().end(),
                               [](const auto& n) { return n.ifname() == "lo"; });
  ASSERT_NE(lo, info.networks().end());
  EXPECT_EQ(lo->kind(), orvik::system::LOOPBACK);
  EXPECT_EQ(lo->mac(), "");  // no hardware address
  ASSERT_GE(lo->ips_size(), 1);
  EXPECT_EQ(lo->ips(0), "127.0.0.1");
  EXPECT_EQ(lo->netmask(), "255.0.0.0");
  EXPECT_EQ(lo->gateway(), "127.0.0.1");
  EXPECT_EQ(lo->virtual_ips_size(), 0);
}

TEST(Info, VirtualAddressesJoinTheirInterface) {
  using velmar::cmd::detail::Interface;
  orvik::system::SystemInfo info;
  velmar::cmd::detail::add_networks(
      info,
      {Interface{"eth0", "aa:bb:cc:00:11:22", {"192.168.1.5"}, 24}, Interface{"wlan0", "", {}, -1},
       Interface{"eth0:virtual", "", {"10.0.0.9"}, 8}, Interface{"eth9:virtual", "", {"10.9.9.9"}, 8}},
      {{"eth0", "192.168.1.1"}});
  ASSERT_EQ(info.networks_size(), 2);  // the labels are no interfaces; eth9 is not listed, so its address goes
  const auto& eth0 = info.networks(0);
  EXPECT_EQ(eth0.ifname(), "eth0");
  EXPECT_EQ(eth0.kind(), orvik::system::ETHERNET);
  EXPECT_EQ(eth0.mac(), "aa:bb:cc:00:11:22");
  EXPECT_EQ(eth0.netmask(), "255.255.255.0");
  EXPECT_EQ(eth0.gateway(), "192.168.1.1");
  ASSERT_EQ(eth0.virtual_ips_size(), 1);
  EXPECT_EQ(eth0.virtual_ips(0), "10.0.0.9");
  const auto& wlan = info.networks(1);
  EXPECT_EQ(wlan.kind(), orvik::system::WIRELESS);
  EXPECT_EQ(wlan.ips_size(), 0);
  EXPECT_EQ(wlan.netmask(), "");
  EXPECT_EQ(wlan.gateway(), "");
}

}  // namespace
}  // namespace file_info_test
