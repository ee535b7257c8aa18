/*
 * Checks realtime thread setup, periodic waiting, a process-wide clock and a stopwatch. The
 * scheduling cases compare the calling thread's policy before and after creation, inside a thread
 * or child of their own, so the test runner keeps its scheduling. The periodic cases read the
 * deadline right after start as the origin of a grid, then compare each later deadline with that
 * origin plus whole periods. The stopwatch reads a settable fake clock, so its results are exact.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "child.hpp"
#include "util/clock.hpp"
#include "util/rt_thread.hpp"

namespace file_rt_clock_test {
namespace {

using namespace std::chrono_literals;
using realtime_core::ErrorKind;
using rt_thread::RtThread;

// Widens the seconds before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
// 2'000'000'005.
std::int64_t ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
std::int64_t mono_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return ns(t);
}

TEST(RtThread, PriorityZeroChangesNothingForAnyUser) {
  std::thread([] {
    int policy_before = 0, policy_after = 0;
    sched_param p{};
    ::pthread_getschedparam(::pthread_self(), &policy_before, &p);
    auto rt = RtThread::create(0);
    ASSERT_TRUE(rt);
    ::pthread_getschedparam(::pthread_self(), &policy_after, &p);
    EXPECT_EQ(policy_after, policy_before);
    EXPECT_EQ(rt->period(), 0ns);
  }).join();
}

// A request of 120 must still succeed, with the priority cut to 99. The FIFO policy ends with the
// short-lived thread.
TEST(RtThread, PriorityAboveNinetyNineIsCappedForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread([] {
    auto rt = RtThread::create(120);
    ASSERT_TRUE(rt);
    int policy = 0;
    sched_param p{};
    ::pthread_getschedparam(::pthread_self(), &policy, &p);
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(p.sched_priority, 99);
  }).join();
}

TEST(RtThread, NonRootGetsNotRootAndKeepsItsScheduling) {
  auto check = [] {
    int before = 0, after = 0;
    sched_param p{};
    ::pthread_getschedparam(::pthread_self(), &before, &p);
    auto rt = RtThread::create(80);
    ::pthread_getschedparam(::pthread_self(), &after, &p);
    // Reports through stdout, because an expectation failing in a child process would not count in
    // the parent. The trailing 1 means the policy is unchanged.
    std::printf("%s %d\n", rt ? "ok" : realtime_core::debug(rt.error()).c_str(), after == before);
  };
  if (::geteuid() == 0) {
    // Drop the effective user id in a child so that the runner keeps its rights.
    const auto r = util_test::run_child([&] {
      // The distinct exit code makes the parent's check for 0 fail if the id could not be dropped.
      if (::seteuid(65534) != 0) ::_exit(100);
      check();
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "NotRoot 1\n");
  } else {
    const auto r = util_test::run_child(check);
    EXPECT_EQ(r.out, "NotRoot 1\n");
  }
}

TEST(RtThread, WaitBeforeStartFailsWithNotStart) {
  auto rt = RtThread::create(0);
  ASSERT_TRUE(rt);
  const timespec before = rt->deadline();
  EXPECT_EQ(rt->wait_period().error(), ErrorKind::not_start());
  EXPECT_EQ(ns(rt->deadline()), ns(before));
  // A negative period is accepted without an error, yet leaves the thread unstarted, so the next
  // wait fails as before.
  EXPECT_TRUE(rt->start(-5ns));
  EXPECT_EQ(rt->wait_period().error(), ErrorKind::not_start());
}

// With a 40 ms period and work lasting until start + 100 ms, the deadlines at 40 and 80 ms have
// passed and their waits return at once. The third, at 120 ms, is still ahead and is slept for.
TEST(RtThread, LateThreadCatchesUpOnTheGridWithoutSkippingPeriods) {
  auto rt = RtThread::create(0);
  ASSERT_TRUE(rt);
  constexpr std::int64_t kPeriod = 40'000'000;
  ASSERT_TRUE(rt->start(std::chrono::nanoseconds(kPeriod)));
  const std::int64_t start = ns(rt->deadline());
  // Work for 2.5 periods.
  while (mono_ns() < start + kPeriod * 5 / 2) ::usleep(1000);
  for (int k = 1; k <= 2; ++k) {
    const std::int64_t called = mono_ns();
    ASSERT_TRUE(rt->wait_period());
    EXPECT_EQ(ns(rt->deadline()), start + k * kPeriod);
    EXPECT_LT(ns(rt->deadline()), called);  // already past: nothing to sleep for
  }
  ASSERT_TRUE(rt->wait_period());
  EXPECT_EQ(ns(rt->deadline()), start + 3 * kPeriod);
  EXPECT_GE(mono_ns(), start + 3 * kPeriod);  // slept until the third deadline
}

// Two periods add 1'999'999'998 ns, so the nanosecond field must carry at least once whatever
// value it starts from.
TEST(RtThread, PeriodsCarryNanosecondsIntoSeconds) {
  auto rt = RtThread::create(0);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->start(std::chrono::nanoseconds(999'999'999)));
  const std::int64_t start = ns(rt->deadline());
  ::usleep(2'100'000);  // late by two periods: no sleeping in what follows
  ASSERT_TRUE(rt->wait_period());
  ASSERT_TRUE(rt->wait_period());
  EXPECT_EQ(ns(rt->deadline()), start + 2 * 999'999'999LL);
  EXPECT_LT(rt->deadline().tv_nsec, 1'000'000'000L);
}

TEST(RealTime, DebugTexts) {
  EXPECT_EQ(realtime_core::debug(ErrorKind::not_root()), "NotRoot");
  EXPECT_EQ(realtime_core::debug(ErrorKind::not_start()), "NotStart");
  EXPECT_EQ(realtime_core::debug(ErrorKind::unknown(-42)), "Unknown(-42)");
}

TEST(Clock, StartsNearZeroAndNeverDecreasesAcrossThreads) {
  // The first call of the process: in a fresh one (the death-test child is a new execution of this program), as
  // a forked child would inherit a reference taken earlier by this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child turns its verdict into an exit code: 0 only if the first reading is below
  // 1'000'000'000 and the second is no smaller.
  EXPECT_EXIT(
      {
        const std::uint64_t first = time_clock::clock();
        const std::uint64_t second = time_clock::clock();
        std::_Exit(first < 1'000'000'000 && second >= first ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  std::vector<std::thread> threads;
  std::atomic<bool> ok{true};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Local to each thread: a reading is compared only with the same thread's previous one.
      std::uint64_t last = 0;
      for (int i = 0; i < 100000; ++i) {
        const std::uint64_t now = clock_source::now();
        if (now < last) ok = false;
        last = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok);
}

// Global because the stopwatch is given a plain function, which cannot capture a test's local.
std::uint64_t g_fake = 0;
std::uint64_t fake_clock() noexcept { return g_fake; }

TEST(Etime, TocMeasuresFromTheSameMarkUntilTheNextTic) {
  etime::Etime watch(&fake_clock);
  g_fake = 1'000;
  watch.tic();
  g_fake = 3'500'000'000;
  EXPECT_EQ(watch.toc(), std::chrono::nanoseconds(3'499'999'000));
  g_fake = 4'000'000'000;
  EXPECT_EQ(watch.toc(), std::chrono::nanoseconds(3'999'999'000));
  EXPECT_EQ(watch.mark(), 1'000u);
  g_fake = 500;  // a clock behind the mark reads as no time
  EXPECT_EQ(watch.toc(), 0ns);
  // Marks anew at 500, so the reading at 600 gives 100 ns; against the old mark of 1'000 it would
  // still give 0.
  watch.tic();
  g_fake = 600;
  EXPECT_EQ(watch.toc(), 100ns);
}

}  // namespace
}  // namespace file_rt_clock_test
