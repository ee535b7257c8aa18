// The control box's hard reset: "reboot" started from the realtime bus thread runs under the normal policy and
// is reaped. A stand-in "reboot" on PATH reports its scheduling policy and its pid.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "controller/ethercat_arm/master.hpp"
#include "test_support/temp_root.hpp"

namespace file_reboot_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Reboot, RunsUnderTheNormalPolicyAndIsReaped) {
  test_support::TempRoot root;
  const fs::path bin = root.path() / "bin";
  const fs::path report = root.path() / "report";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "reboot");
    // Field 41 of the stat line: the scheduling policy (0: SCHED_OTHER, 1: SCHED_FIFO).
    script << "#!/bin/sh\necho \"$$ $(cut -d ' ' -f 41 /proc/$$/stat)\" > " << report.string() << ".tmp\nmv "
           << report.string() << ".tmp " << report.string() << "\n";
  }
  fs::permissions(bin / "reboot", static_cast<fs::perms>(0755));
  const std::string path = bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);

  // As the "ecat" thread: SCHED_FIFO 99.
  bool refused = false;
  std::thread ecat([&] {
    sched_param p{};
    p.sched_priority = 99;
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) != 0) {
      refused = true;
      return;
    }
    ::controller::ethercat_arm::rtdm::run_reboot();
  });
  ecat.join();
  if (refused) GTEST_SKIP() << "SCHED_FIFO refused here";

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(report));
  int pid = 0;
  int policy = -1;
  std::ifstream(report) >> pid >> policy;
  EXPECT_EQ(policy, SCHED_OTHER);
  // Reaped: not even a zombie is left.
  while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace file_reboot_test
