#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <array>
#include <utility>
#include <stdexcept>
#include <thread>

#include "child.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"
#include "util/will_exit.hpp"

namespace file_will_exit_test {
namespace {

using namespace std::chrono_literals;

// Reports on standard output once the flag is seen; when it is never raised, the exit ends the process first and
// nothing is reported.
void report_exiting() {
  while (!will_exit::will_exit()) ::usleep(1000);
  std::printf("exiting\n");
  std::fflush(stdout);
}

[[noreturn]] void idle() {
  for (;;) ::pause();
}

TEST(WillExit, SignalRaisesTheFlagAtOnceAndExitsWithItsNumberAfterTheGracePeriod) {
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGABRT}) {
    const auto r = util_test::run_child([sig] {
      if (!will_exit::init(300)) ::_exit(100);
      util_test::mark();
      ::kill(::getpid(), sig);
      report_exiting();
      idle();
    });
    EXPECT_EQ(r.exit_code, sig) << sig;
    EXPECT_EQ(r.out, "exiting\n") << sig;
    EXPECT_GE(r.since_mark, 300ms) << sig;
  }
}

TEST(WillExit, SecondSignalNeitherShortensTheWaitNorChangesTheStatus) {
  const auto r = util_test::run_child([] {
    if (!will_exit::init(400)) ::_exit(100);
    util_test::mark();
    ::kill(::getpid(), SIGTERM);
    ::usleep(100'000);
    ::kill(::getpid(), SIGINT);
    idle();
  });
  EXPECT_EQ(r.exit_code, SIGTERM);
  EXPECT_GE(r.since_mark, 400ms);
}

// The second period replaces the first: the child ends long before the first (a minute) could have passed.
TEST(WillExit, SecondInitChangesOnlyThePeriod) {
  const auto r = util_test::run_child(
      [] {
        if (!will_exit::init(60000)) ::_exit(100);
        if (!will_exit::init(200)) ::_exit(101);
        if (will_exit::EXIT_TIME.load() != 200) ::_exit(102);
        util_test::mark();
        ::kill(::getpid(), SIGINT);
        idle();
      },
      2min);
  EXPECT_EQ(r.exit_code, SIGINT);
  EXPECT_GE(r.since_mark, 200ms);
  EXPECT_LT(r.since_mark, 60000ms);
}

std::chrono::steady_clock::time_point g_signalled;

// Final flushes: one that reports how long after the signal it ran, one that never returns.
void timed_flush(std::chrono::milliseconds limit) {
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_signalled);
  std::printf("flushed %lld %lld\n", static_cast<long long>(after.count()), static_cast<long long>(limit.count()));
  std::fflush(stdout);
}
void stuck_flush(std::chrono::milliseconds) {
  std::printf("stuck\n");
  std::fflush(stdout);
  idle();
}

TEST(WillExit, FinalFlushRunsAtTheEndOfTheGracePeriodAndHoldsTheExitForAtMostItsLimit) {
  struct Case {
    const char* what;
    will_exit::FinalFlush hook;
    int sig;  // 0: a panic
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"SIGINT", timed_flush, SIGINT, SIGINT, "flushed"},
      {"SIGTERM", timed_flush, SIGTERM, SIGTERM, "flushed"},
      {"SIGQUIT", timed_flush, SIGQUIT, SIGQUIT, "flushed"},
      {"panic", timed_flush, 0, 255, "flushed"},
      {"stuck", stuck_flush, SIGINT, SIGINT, "stuck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = util_test::run_child([&c] {
      if (!will_exit::init(300)) ::_exit(100);
      if (!will_exit::add_exit_step(c.hook)) ::_exit(101);
      util_test::mark();
      g_signalled = std::chrono::steady_clock::now();
      if (c.sig == 0) util::panic("lost");
      ::kill(::getpid(), c.sig);
      idle();
    });
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_GE(r.since_mark, 300ms);
    // The limit's promise, told apart from the bound a step that stays is given (kFinalWriteBound, 20 s): a step
    // that did not ask to stay holds the exit for the limit only. The margin is what a loaded machine takes.
    EXPECT_LT(r.since_mark, 300ms + will_exit::kFinalWriteBound);
    long long after = 0;
    long long limit = 0;
    if (const auto at = r.out.find("flushed "); at != std::string::npos) {
      ASSERT_EQ(std::sscanf(r.out.c_str() + at, "flushed %lld %lld", &after, &limit), 2) << r.out;
      EXPECT_GE(after, 300) << "the flush ran before the grace period ended";
      // What is left of the limit when it begins: all of it, less the moment its thread took to start.
      EXPECT_LE(limit, will_exit::kFinalFlushLimit.count());
      EXPECT_GT(limit, 0);
    }
  }
}

// Exit steps that report their order and the time they were given; the first also takes 300 ms of it.
void slow_first_step(std::chrono::milliseconds limit) {
  std::printf("first %lld\n", static_cast<long long>(limit.count()));
  std::fflush(stdout);
  std::this_thread::sleep_for(300ms);
}
void second_step(std::chrono::milliseconds limit) {
  std::printf("second %lld\n", static_cast<long long>(limit.count()));
  std::fflush(stdout);
}
void third_step(std::chrono::milliseconds limit) {
  std::printf("third %lld\n", static_cast<long long>(limit.count()));
  std::fflush(stdout);
}

TEST(WillExit, ExitStepsRunOnceEachInTheOrderOfRegistrationWithinTheOneLimit) {
  const auto r = util_test::run_child([] {
    if (!will_exit::init(100)) ::_exit(100);
    if (!will_exit::add_exit_step(slow_first_step) || !will_exit::add_exit_step(second_step) ||
        !will_exit::add_exit_step(slow_first_step) || !will_exit::add_exit_step(third_step)) {
      ::_exit(101);
    }
    util_test::mark();
    ::kill(::getpid(), SIGTERM);
    idle();
  });
  EXPECT_EQ(r.exit_code, SIGTERM);
  long long first = 0, second = 0, third = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "first %lld\nsecond %lld\nthird %lld\n", &first, &second, &third), 3) << r.out;
  EXPECT_EQ(r.out.find("first", 1), std::string::npos) << "a step registered twice ran twice:\n" << r.out;
  EXPECT_LE(first, will_exit::kFinalFlushLimit.count());
  // The steps share the one limit: the second is given what the first left of it.
  EXPECT_LE(second, first - 300) << r.out;
  EXPECT_LE(third, second) << r.out;
}

// As many distinct steps as the list holds (different bodies, so no two are folded into one function).
int g_ran[will_exit::kMaxExitSteps];
template <std::size_t N>
void nth_step(std::chrono::milliseconds) {
  g_ran[N] = static_cast<int>(N) + 1;
}
template <std::size_t... N>
std::array<will_exit::FinalFlush, sizeof...(N)> distinct_steps(std::index_sequence<N...>) {
  return {nth_step<N>...};
}

TEST(WillExit, AStuckExitStepHoldsTheExitForAtMostTheLimitAndTheListIsBounded) {
  const auto r = util_test::run_child([] {
    if (!will_exit::init(100)) ::_exit(100);
    if (!will_exit::add_exit_step(stuck_flush) || !will_exit::add_exit_step(second_step)) ::_exit(101);
    util_test::mark();
    ::kill(::getpid(), SIGINT);
    idle();
  });
  EXPECT_EQ(r.exit_code, SIGINT);
  EXPECT_EQ(r.out, "stuck\n");
  // The limit, not the bound of a step that stays (as above).
  EXPECT_LT(r.since_mark, 100ms + will_exit::kFinalWriteBound);

  const auto full = util_test::run_child([] {
    const auto steps = distinct_steps(std::make_index_sequence<will_exit::kMaxExitSteps>());
    for (const auto step : steps) {
      if (!will_exit::add_exit_step(step)) ::_exit(1);
    }
    ::_exit(will_exit::add_exit_step(second_step) ? 2 : 0);
  });
  EXPECT_EQ(full.exit_code, 0) << "1: a step was refused below the bound; 2: a step beyond it was accepted";
}

// A step that stays for its work (2 s, beyond the steps' usual limit) is given the bound, says why, and runs to its
// end before the process ends; the step after it still runs. Outside the steps, stay_for does nothing.
void staying_step(std::chrono::milliseconds limit) {
  const auto longer = will_exit::stay_for("the step is still working");
  std::printf("given %lld then %lld\n", static_cast<long long>(limit.count()), static_cast<long long>(longer.count()));
  std::fflush(stdout);
  std::this_thread::sleep_for(2s);
  std::printf("done\n");
  std::fflush(stdout);
}

TEST(WillExit, AStepThatStaysForItsWorkKeepsTheProcessUpToTheBound) {
  const auto r = util_test::run_child([] {
    if (will_exit::stay_for("not in the exit") != 0ms) ::_exit(102);
    if (!will_exit::init(100)) ::_exit(100);
    if (!will_exit::add_exit_step(staying_step) || !will_exit::add_exit_step(second_step)) ::_exit(101);
    util_test::mark();
    ::kill(::getpid(), SIGTERM);
    idle();
  });
  EXPECT_EQ(r.exit_code, SIGTERM);
  long long given = 0, longer = 0, second = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "WARN will_exit - the step is still working\ngiven %lld then %lld\ndone\nsecond %lld\n",
                        &given, &longer, &second),
            3)
      << r.out;
  EXPECT_LE(given, will_exit::kFinalFlushLimit.count());
  EXPECT_GT(longer, will_exit::kFinalFlushLimit.count());
  EXPECT_LE(longer, will_exit::kFinalWriteBound.count());
  EXPECT_GT(second, 0) << "the step after the staying one was given nothing";
  EXPECT_GE(r.since_mark, 2100ms);
}

// A step that may stay decides so at once, without a word, and is then waited for beyond the usual limit (its
// thread may wait long for its turn on a loaded machine); outside the steps may_stay does nothing.
void quietly_staying_step(std::chrono::milliseconds) {
  const auto longer = will_exit::may_stay();
  std::this_thread::sleep_for(1500ms);
  std::printf("done %lld\n", static_cast<long long>(longer.count()));
  std::fflush(stdout);
}

TEST(WillExit, AStepThatMayStayIsWaitedForWithoutAWord) {
  const auto r = util_test::run_child([] {
    if (will_exit::may_stay() != 0ms) ::_exit(102);
    if (!will_exit::init(100)) ::_exit(100);
    if (!will_exit::add_exit_step(quietly_staying_step)) ::_exit(101);
    util_test::mark();
    ::kill(::getpid(), SIGTERM);
    idle();
  });
  EXPECT_EQ(r.exit_code, SIGTERM);
  long long longer = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "done %lld\n", &longer), 1) << r.out;
  EXPECT_GT(longer, will_exit::kFinalFlushLimit.count());
  EXPECT_EQ(r.out.find("WARN"), std::string::npos) << r.out;
  EXPECT_GE(r.since_mark, 1600ms);
}

// A step whose thread gets to its work only long after the usual limit (a loaded machine), with work registered
// as left (stay_while) when the steps began: the process waits for it and it finishes. Without work left the limit
// holds (the step's words never come).
std::atomic<std::int64_t> g_work_left{0};
void late_step(std::chrono::milliseconds) {
  // Far past the usual limit, so that an exit that keeps to it has long ended however slow the machine, and far
  // within the bound.
  std::this_thread::sleep_for(5 * will_exit::kFinalFlushLimit);
  std::printf("finished\n");
  std::fflush(stdout);
}

TEST(WillExit, WorkLeftAsTheStepsBeginWaitsForAStepWhoseThreadIsLate) {
  for (const std::int64_t left : {1, 0}) {
    SCOPED_TRACE(left);
    const auto r = util_test::run_child([left] {
      g_work_left.store(left);
      will_exit::stay_while(&g_work_left);
      if (!will_exit::init(100)) ::_exit(100);
      if (!will_exit::add_exit_step(late_step)) ::_exit(101);
      ::kill(::getpid(), SIGTERM);
      idle();
    });
    EXPECT_EQ(r.exit_code, SIGTERM);
    EXPECT_EQ(r.out.find("finished") != std::string::npos, left > 0) << r.out;
  }
}

// Listening sockets on loopback for the exit to close, and a connection one of them accepted before.
struct Listeners {
  int closed_port = 0;
  int kept_port = 0;    // taken out of the exit's listeners again
  int client = -1;      // connected to the closed one before the exit
  int served = -1;      // its accepted end
} g_listeners;

int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ::_exit(102);
  }
  port = ntohs(a.sin_port);
  return fd;
}

bool connects(int port, int* fd_out = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok && fd_out != nullptr) {
    *fd_out = fd;
  } else {
    ::close(fd);
  }
  return ok;
}

// The first exit step: what a client of each port meets now, and whether the connection of before carries bytes.
void probing_step(std::chrono::milliseconds) {
  const bool closed_accepts = connects(g_listeners.closed_port);
  const bool kept_accepts = connects(g_listeners.kept_port);
  char byte = 0;
  const bool open = ::write(g_listeners.client, "x", 1) == 1 && ::read(g_listeners.served, &byte, 1) == 1;
  std::printf("closed %s, kept %s, the connection of before %s\n", closed_accepts ? "accepts" : "refuses",
              kept_accepts ? "accepts" : "refuses", open ? "carries bytes" : "is gone");
  std::fflush(stdout);
}

// At the end of the grace period the exit closes its listeners before its first step runs, and says so first: a
// port refuses connections from then on, while a connection it accepted before is still served. A listener taken
// out of the list again is left as it is.
TEST(WillExit, TheListenersAreClosedBeforeTheFirstExitStep) {
  const auto r = util_test::run_child([] {
    if (!will_exit::init(100)) ::_exit(100);
    const int closed = listen_on_loopback(g_listeners.closed_port);
    const int kept = listen_on_loopback(g_listeners.kept_port);
    if (!will_exit::add_listener(closed) || !will_exit::add_listener(kept)) ::_exit(101);
    will_exit::remove_listener(kept);
    if (!connects(g_listeners.closed_port, &g_listeners.client)) ::_exit(103);
    g_listeners.served = ::accept(closed, nullptr, nullptr);
    if (!will_exit::add_exit_step(probing_step)) ::_exit(104);
    ::kill(::getpid(), SIGTERM);
    idle();
  });
  EXPECT_EQ(r.exit_code, SIGTERM);
  EXPECT_EQ(r.out,
            "INFO will_exit - the listeners are closed: the exit's final steps begin\n"
            "closed refuses, kept accepts, the connection of before carries bytes\n");
}

TEST(WillExit, ExitStatusIsTheCodesLowByte) {
  const auto r = util_test::run_child([] {
    will_exit::EXIT_TIME = 0;
    will_exit::exit(-1);
  });
  EXPECT_EQ(r.exit_code, 255);
}

TEST(Panic, PrintsTheDescriptionThenExitsWith255AfterTheGracePeriod) {
  const auto r = util_test::run_child([] {
    if (!will_exit::init(250)) ::_exit(100);
    util_test::mark();
    util::panic("failed to init kdl");
  });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_GE(r.since_mark, 250ms);
  EXPECT_NE(r.out.find("panicked at"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nfailed to init kdl\n"), std::string::npos) << r.out;
}

TEST(Panic, UncaughtExceptionsInNamedThreadsAndOnTerminateTakeThePanicPath) {
  const auto in_thread = util_test::run_child([] {
    util::thread::new_thread("ch_event", []() -> int { throw std::runtime_error("lost channel"); }).detach();
    idle();
  });
  EXPECT_EQ(in_thread.exit_code, 255);
  EXPECT_NE(in_thread.out.find("thread 'ch_event' panicked"), std::string::npos) << in_thread.out;
  EXPECT_NE(in_thread.out.find("lost channel"), std::string::npos) << in_thread.out;

  const auto terminated = util_test::run_child([] {
    will_exit::install_panic_hook();
    std::thread([] { throw std::logic_error("escaped"); }).detach();
    idle();
  });
  EXPECT_EQ(terminated.exit_code, 255);
  EXPECT_NE(terminated.out.find("uncaught exception: escaped"), std::string::npos) << terminated.out;
}

}  // namespace
}  // namespace file_will_exit_test
