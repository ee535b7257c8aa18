#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "util/thread.hpp"

namespace file_thread_test {
namespace {

/// The size of the calling thread's stack block.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  std::size_t stack = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  }
  return stack;
}

TEST(NewThread, RunsTheBodyOnceUnderItsNameAndYieldsItsResult) {
  std::atomic<int> runs{0};
  auto h = util::thread::new_thread("status_db", [&] {
    ++runs;
    return util::thread::current_name();
  });
  EXPECT_EQ(h.join(), "status_db");
  EXPECT_EQ(runs, 1);
}

TEST(NewThread, AsksForATwoMebibyteStack) {
  // glibc gives a new thread the cached stack of a thread that has ended when that one is big enough (up to
  // four times the request), so in a process that has run other threads the block may be larger than asked.
  // In a fresh process (the death-test child is a new execution of this program) nothing is cached: the block
  // is exactly the size asked for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(util::thread::new_thread("ch_status", own_stack_size).join() == util::thread::kStackSize ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  // Here an 8 MiB default stack may be reused: the thread still has at least what it asked for.
  std::thread([] {}).join();
  EXPECT_GE(util::thread::new_thread("ch_event", own_stack_size).join(), util::thread::kStackSize);
}

TEST(NewThread, LongNamesAreCutToFifteenBytes) {
  EXPECT_EQ(util::thread::new_thread("a-very-long-thread-name", [] { return util::thread::current_name(); }).join(),
            "a-very-long-thr");
}

TEST(NewThread, DroppedHandleLeavesTheThreadRunning) {
  std::atomic<bool> ran{false};
  { auto h = util::thread::new_thread("log_usage", [&] { ran = true; }); }
  for (int i = 0; i < 60'000 && !ran; ++i) ::usleep(1000);  // a minute: never
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace file_thread_test
