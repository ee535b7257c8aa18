// The default launcher of system programs: the program holds none of the daemon's descriptors, and one left to
// run on is reaped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "rc/cmd/launch.hpp"
#include "test_support/temp_root.hpp"

namespace file_launch_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace launch = velmar::cmd::launch;

TEST(Launch, ProgramsGetNoDescriptorOfTheDaemonAndAreReaped) {
  test_support::TempRoot root;
  const fs::path fds = root.path() / "fds";
  // Not close-on-exec, as Asio opens them; well above what the program opens itself.
  const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(raw, 3);
  const int sock = ::fcntl(raw, F_DUPFD, 100);
  ::close(raw);
  ASSERT_GE(sock, 100);
  // Waits for the program: its descriptors are listed when launch returns.
  ASSERT_TRUE(launch::launch({"sh", "-c", "ls /proc/$$/fd > " + fds.string()}, true));
  std::set<std::string> listed;
  std::ifstream in(fds);
  for (std::string l; std::getline(in, l);) listed.insert(l);
  // 0-2, and whatever `ls` opened for the listing and the redirection; never the socket.
  EXPECT_FALSE(listed.contains(std::to_string(sock)));
  EXPECT_LE(listed.size(), 5u);

  // Left to run on: reaped once it ends, no zombie stays.
  const fs::path pid_file = root.path() / "pid";
  ASSERT_TRUE(launch::launch({"sh", "-c", "echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                                              ".tmp " + pid_file.string()},
                             false));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  ::close(sock);
}

}  // namespace
}  // namespace file_launch_test
