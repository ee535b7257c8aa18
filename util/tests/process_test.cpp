/*
 * Runs real child processes, mostly small shell scripts, and checks their output, exit status,
 * signals, descriptors and scheduling policy. Each test fills Options and spawns a Child, which
 * then owns the process until it is waited for, handed to the background reaper or dropped. The
 * helpers look at /proc to tell a running process from a zombie and a zombie from a reaped one.
 * Waits on the helpers' side have deadlines, so a lost child fails a test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "util/process.hpp"

namespace file_process_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pr = util::process;

// Reads a non-blocking pipe until its end (or 10 s).
std::string read_all(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    // Polls in slices of 100 ms so the deadline is looked at again even when nothing arrives. The
    // read after a timeout relies on the pipe being non-blocking: it then returns -1 and the loop
    // goes round.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Running (a zombie waiting for whoever inherited it counts as gone).
bool alive(pid_t pid) {
  // Signal 0 delivers nothing and just tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself contain spaces or a ')', so the last one
  // is searched for. The state letter is two characters on: in "42 (sh) Z" the ')' is at 6 and the
  // Z at 8.
  const auto close = s.rfind(')');
  // A stat file that could not be read counts as alive, so callers that poll simply look again.
  return close == std::string::npos || close + 2 >= s.size() || s[close + 2] != 'Z';
}

// Reaped: not even a zombie is left.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The /proc entry of a zombie stays until its parent collects the status, so its absence proves
  // the reaping.
  while (fs::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Process, CapturesOutputArgumentsAndExitStatus) {
  pr::Options o;
  o.program = "/bin/sh";
  // After -c and the script, the shell takes the next argument as $0, here "x". printf repeats its
  // format for each argument, and "y z" must arrive as one, giving "x|y z|".
  o.args = {"-c", "printf '%s|' \"$0\" \"$1\"; echo err >&2; exit 3", "x", "y z"};
  o.capture_stderr = true;
  auto c = pr::spawn(o);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(read_all(c->stdout_fd()), "x|y z|");
  EXPECT_EQ(read_all(c->stderr_fd()), "err\n");
  const auto e = c->wait();
  EXPECT_EQ(e.code, 3);
  EXPECT_TRUE(c->reaped());
  EXPECT_FALSE(c->signal_group(SIGTERM));  // nothing is sent to a reaped child
}

TEST(Process, StartFailuresCarryTheSystemError) {
  const fs::path dir = fs::temp_directory_path() / ("orvik_process_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "not a program\n";
  struct Case {
    // The plain file is created without execute permission, hence EACCES. The failure must come
    // from spawn itself, not as the exit status of a child.
    std::string program;
    int err;
  } cases[] = {{"", ENOENT}, {(dir / "missing").string(), ENOENT}, {(dir / "plain").string(), EACCES}};
  for (const auto& c : cases) {
    pr::Options o;
    o.program = c.program;
    auto r = pr::spawn(o);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().value(), c.err) << c.program;
  }
  EXPECT_EQ(pr::os_error_text(ENOENT), "No such file or directory (os error 2)");
  fs::remove_all(dir);
}

TEST(Process, DroppingAChildKillsItsWholeGroupAndReapsIt) {
  pid_t leader = -1;
  pid_t grandchild = -1;
  {
    pr::Options o;
    o.program = "/bin/sh";
    // The shell prints the pid of its background sleep and then waits, so the group holds two
    // living processes when the Child is dropped.
    o.args = {"-c", "sleep 30 & echo $!; wait"};
    auto c = pr::spawn(o);
    ASSERT_TRUE(c);
    leader = c->pid();
    EXPECT_EQ(::getpgid(leader), leader);  // leads its own group
    std::string line;
    char ch;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Read byte by byte up to the newline: the shell and its sleep keep the pipe open, so
      // read_all would run into its 10 s limit.
      const ssize_t n = ::read(c->stdout_fd(), &ch, 1);
      if (n == 1 && ch == '\n') break;
      if (n == 1) line += ch;
      if (n <= 0) std::this_thread::sleep_for(5ms);
    }
    grandchild = std::stoi(line);
    EXPECT_TRUE(alive(grandchild));
  }
  EXPECT_TRUE(reaped_within(leader, 1min));  // reaped in the background: no zombie left
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (alive(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));  // init reaps it once killed
}

TEST(Process, SignalsReachTheGroupAndTryWaitNeverBlocks) {
  pr::Options o;
  o.program = "sleep";
  o.args = {"30"};
  o.search_path = true;
  o.capture_stdout = false;
  auto c = pr::spawn(o);
  ASSERT_TRUE(c);
  // The sleep still runs, so there is no status yet; an empty result means exactly that.
  EXPECT_FALSE(c->try_wait().has_value());
  EXPECT_TRUE(c->signal_group(SIGTERM));
  const auto e = c->wait();
  // A child ended by a signal has no exit code: code is -1 and signal names the cause.
  EXPECT_EQ(e.code, -1);
  EXPECT_EQ(e.signal, SIGTERM);
}

TEST(Process, ChildHoldsNoDescriptorOfTheParent) {
  // A socket opened without close-on-exec, as Asio opens its sockets.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // On 0, 1 or 2 the socket could not be told apart from the standard streams in the set compared
  // below.
  ASSERT_GE(sock, 3);
  pr::Options o;
  o.program = "/bin/sh";
  // The expansion strips everything up to the last slash, so /proc/17/fd/2 prints as 2.
  o.args = {"-c", "for f in /proc/$$/fd/*; do echo ${f##*/}; done"};
  o.capture_stderr = true;
  o.null_stdin = true;
  auto c = pr::spawn(o);
  ASSERT_TRUE(c);
  std::istringstream lines(read_all(c->stdout_fd()));
  std::set<int> fds;
  for (std::string l; std::getline(lines, l);) fds.insert(std::stoi(l));
  // 3 is the directory the shell reads to expand the pattern; the socket would come on top.
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(c->wait().code, 0);
  ::close(sock);
}

TEST(Process, ChildRunsUnderTheNormalPolicyWhateverTheSpawner) {
  sched_param fifo{};
  fifo.sched_priority = 10;
  // A forked child normally inherits the policy of the calling thread, so this thread turns
  // real-time first. That takes a privilege, without which the test is skipped.
  if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &fifo) != 0) GTEST_SKIP() << "SCHED_FIFO refused here";
  pr::Options o;
  o.program = "/bin/sh";
  // Field 41 of the stat line: the scheduling policy (0: SCHED_OTHER, 1: SCHED_FIFO).
  o.args = {"-c", "cut -d ' ' -f 41 /proc/$$/stat"};
  auto c = pr::spawn(o);
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // the thread real-time for later tests.
  sched_param normal{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(read_all(c->stdout_fd()), "0\n");
  EXPECT_EQ(c->wait().code, 0);
}

TEST(Process, DroppingAStoppedChildHasItReaped) {
  pr::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", "kill -STOP $$; sleep 30"};
  o.capture_stdout = false;
  o.own_group = false;
  auto started = pr::spawn(o);
  ASSERT_TRUE(started);
  std::optional<pr::Child> c(std::move(*started));
  const pid_t pid = c->pid();
  int status = 0;
  // WUNTRACED makes waitpid report the stop as well. The child is not reaped by this and can still
  // be waited for.
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);  // stopped
  ASSERT_TRUE(WIFSTOPPED(status));
  const auto before = std::chrono::steady_clock::now();
  c.reset();
  // Dropping must not wait for the child to end; the reaping happens in the background.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(reaped_within(pid, 1min));  // SIGKILL ends a stopped process too; the reaper reaps it
}

TEST(Process, ReapInBackgroundLeavesNoZombie) {
  pr::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", "sleep 0.2"};
  o.capture_stdout = false;
  auto c = pr::spawn(o);
  ASSERT_TRUE(c);
  const pid_t pid = c->pid();
  c->reap_in_background();
  // The Child has given up its process, which is why the pid was saved before.
  EXPECT_EQ(c->pid(), -1);
  EXPECT_TRUE(reaped_within(pid, 1min));
}

TEST(Process, EndGroupsEndsTheGroupsOfLivingChildren) {
  pr::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", "sleep 30 & echo $!; wait"};
  auto c = pr::spawn(o);
  ASSERT_TRUE(c);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!out.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
    char ch;
    if (::read(c->stdout_fd(), &ch, 1) == 1) {
      out += ch;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  const pid_t grandchild = std::stoi(out);
  pr::end_groups();
  // end_groups kills but leaves the status to the owner, so wait still reports the SIGKILL.
  const auto e = c->wait();
  EXPECT_EQ(e.signal, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (alive(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

}  // namespace
}  // namespace file_process_test
