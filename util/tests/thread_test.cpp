#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "util/thread.hpp"

namespace {

TEST(NewThread, RunsTheBodyOnceUnderItsNameWithATwoMebibyteStack) {
  auto h = util::thread::new_thread("status_db", [] {
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &stack);
      ::pthread_attr_destroy(&attr);
    }
    return std::make_pair(util::thread::current_name(), stack);
  });
  const auto [name, stack] = h.join();
  EXPECT_EQ(name, "status_db");
  EXPECT_EQ(stack, util::thread::kStackSize);
}

TEST(NewThread, LongNamesAreCutToFifteenBytes) {
  EXPECT_EQ(util::thread::new_thread("a-very-long-thread-name", [] { return util::thread::current_name(); }).join(),
            "a-very-long-thr");
}

TEST(NewThread, DroppedHandleLeavesTheThreadRunning) {
  std::atomic<bool> ran{false};
  { auto h = util::thread::new_thread("log_usage", [&] { ran = true; }); }
  for (int i = 0; i < 2000 && !ran; ++i) ::usleep(1000);
  EXPECT_TRUE(ran);
}

}  // namespace
