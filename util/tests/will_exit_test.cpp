#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "child.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"
#include "util/will_exit.hpp"

namespace file_will_exit_test {
namespace {

using namespace std::chrono_literals;

// Waits up to a second for the flag, reporting on standard output when it is seen.
void report_exiting() {
  for (int i = 0; i < 1000 && !will_exit::will_exit(); ++i) ::usleep(1000);
  std::printf(will_exit::will_exit() ? "exiting\n" : "running\n");
  std::fflush(stdout);
}

[[noreturn]] void idle() {
  for (;;) ::pause();
}

TEST(WillExit, SignalRaisesTheFlagAtOnceAndExitsWithItsNumberAfterTheGracePeriod) {
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGABRT}) {
    const auto r = util_test::run_child([sig] {
      if (!will_exit::init(300)) ::_exit(100);
      ::kill(::getpid(), sig);
      report_exiting();
      idle();
    });
    EXPECT_EQ(r.exit_code, sig) << sig;
    EXPECT_EQ(r.out, "exiting\n") << sig;
    EXPECT_GE(r.elapsed, 300ms) << sig;
  }
}

TEST(WillExit, SecondSignalNeitherShortensTheWaitNorChangesTheStatus) {
  const auto r = util_test::run_child([] {
    if (!will_exit::init(400)) ::_exit(100);
    ::kill(::getpid(), SIGTERM);
    ::usleep(100'000);
    ::kill(::getpid(), SIGINT);
    idle();
  });
  EXPECT_EQ(r.exit_code, SIGTERM);
  EXPECT_GE(r.elapsed, 400ms);
}

TEST(WillExit, SecondInitChangesOnlyThePeriod) {
  const auto r = util_test::run_child([] {
    if (!will_exit::init(10000)) ::_exit(100);
    if (!will_exit::init(200)) ::_exit(101);
    ::kill(::getpid(), SIGINT);
    idle();
  });
  EXPECT_EQ(r.exit_code, SIGINT);
  EXPECT_GE(r.elapsed, 200ms);
  EXPECT_LT(r.elapsed, 8000ms);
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
    util::panic("failed to init kdl");
  });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_GE(r.elapsed, 250ms);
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
