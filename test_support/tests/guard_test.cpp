/*
 * Checks the counters behind NoAllocScope and NoWaitScope against exact expected numbers. Two
 * tables pair a small action with the counts it must produce, and each action runs inside a fresh
 * scope. Elsewhere runs work on a second thread, to show that the counts of one thread do not leak
 * into a scope on another. The expected numbers cover the action's whole effect, including frees
 * and locks made inside the standard library.
 */
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <sched.h>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/no_alloc.hpp"
#include "test_support/no_wait.hpp"

namespace file_guard_test {
namespace {

// Called through volatile pointers so that the compiler cannot pair up and drop an allocation and its free.
void* (*volatile g_malloc)(std::size_t) = &std::malloc;
void* (*volatile g_calloc)(std::size_t, std::size_t) = &std::calloc;
void* (*volatile g_realloc)(void*, std::size_t) = &std::realloc;
void* (*volatile g_aligned_alloc)(std::size_t, std::size_t) = &std::aligned_alloc;
int (*volatile g_posix_memalign)(void**, std::size_t, std::size_t) = &posix_memalign;
void (*volatile g_free)(void*) = &std::free;

// Keeps an allocation observable, so that an optimising build cannot omit a new-expression.
template <class T>
T* escape(T* p) {
  // The empty asm takes the pointer as an input and clobbers memory, so the compiler must assume
  // that the block is used here.
  asm volatile("" : : "g"(p) : "memory");
  return p;
}

struct HeapCase {
  const char* name;
  std::function<void()> run;
  std::size_t allocations;
  std::size_t frees;
};

TEST(NoAllocScope, CountsEveryAllocatorEntryPointAndFree) {
  const HeapCase cases[] = {
      {"malloc", [] { g_free(g_malloc(24)); }, 1, 1},
      {"calloc", [] { g_free(g_calloc(3, 8)); }, 1, 1},
      {"realloc grows a block", [] {
         // A realloc of a live block to a nonzero size counts as one allocation and one free,
         // whether or not the block moves. With the malloc before it and the free after it, that
         // gives 2 and 2.
         void* p = g_malloc(8);
         p = g_realloc(p, 4096);
         g_free(p);
       }, 2, 2},
      {"realloc of null", [] { g_free(g_realloc(nullptr, 16)); }, 1, 1},
      {"aligned_alloc", [] { g_free(g_aligned_alloc(64, 128)); }, 1, 1},
      {"posix_memalign", [] {
         void* p = nullptr;
         ASSERT_EQ(g_posix_memalign(&p, 64, 100), 0);
         g_free(p);
       }, 1, 1},
      {"free of null", [] { g_free(nullptr); }, 0, 0},
      {"strdup inside the C library", [] { g_free(strdup("inside libc")); }, 1, 1},
      {"operator new", [] { delete escape(new std::int64_t(3)); }, 1, 1},
      {"aligned operator new", [] {
         // An alignment of 128 is above the default for operator new, so this expression picks the
         // overload that takes std::align_val_t.
         struct alignas(128) Wide { char c[128]; };
         delete escape(new Wide{});
       }, 1, 1},
      {"vector growth", [] {
         // The capacity grows from 0 to 1 and then to 2, so each push_back allocates. The second
         // one frees the first buffer and the destructor frees the last, which gives 2 and 2.
         std::vector<int> v;
         v.push_back(1);
         v.push_back(2);
         escape(v.data());
       }, 2, 2},
      {"plain arithmetic", [] {
         volatile int x = 2;
         x = x * 3;
       }, 0, 0},
  };
  for (const auto& c : cases) {
    // Starts after the table is built, because constructing its std::function objects may
    // allocate.
    test_support::NoAllocScope guard;
    c.run();
    // Both counts are copied out before the expectations, whose failure messages would themselves
    // allocate.
    const std::size_t allocations = guard.allocations();
    const std::size_t frees = guard.frees();
    EXPECT_EQ(allocations, c.allocations) << c.name;
    EXPECT_EQ(frees, c.frees) << c.name;
    EXPECT_EQ(guard.clean(), c.allocations == 0 && c.frees == 0) << c.name;
  }
}

// A scope counts events since its own construction and does not match blocks to frees, so the
// second scope sees 0 allocations and 1 free for a block made in the first.
TEST(NoAllocScope, SeparatesAnAllocationFromItsLaterFree) {
  void* p = nullptr;
  {
    test_support::NoAllocScope guard;
    p = g_malloc(32);
    EXPECT_EQ(guard.allocations(), 1u);
    EXPECT_EQ(guard.frees(), 0u);
  }
  test_support::NoAllocScope guard;
  g_free(p);
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(guard.frees(), 1u);
  EXPECT_FALSE(guard.clean());
}

// A thread started ahead of time that runs `work` on request while the requesting thread only spins.
class Elsewhere {
 public:
  // The phase goes from 0 to 1 in run() and to 2 once the work is done. Call run() exactly once:
  // without it the jthread destructor would wait for a thread that still spins on phase 1, and a
  // second call would spin for a 2 that no longer comes.
  explicit Elsewhere(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          while (phase_.load() != 1) std::this_thread::yield();
          work();
          // This store, seen by the loop in run(), makes everything the work wrote visible to the
          // caller, so results such as `inner` can be plain variables.
          phase_.store(2);
        }) {}
  void run() {
    phase_.store(1);
    while (phase_.load() != 2) std::this_thread::yield();
  }

 private:
  // Declared before the thread, so that it is initialised before the thread reads it and destroyed
  // only after the thread has been joined.
  std::atomic<int> phase_{0};
  std::jthread thread_;
};

TEST(NoAllocScope, CountsOnlyTheCurrentThread) {
  std::size_t inner = 0;
  Elsewhere other([&inner] {
    test_support::NoAllocScope guard;
    for (int i = 0; i < 10; ++i) g_free(g_malloc(64));
    inner = guard.allocations();
  });
  // Opened after Elsewhere is constructed, since starting a thread allocates on this thread.
  test_support::NoAllocScope guard;
  other.run();
  EXPECT_TRUE(guard.clean());
  EXPECT_EQ(inner, 10u);
}

// Under ThreadSanitizer the wait counting is left out (test_support/CMakeLists.txt): the sanitizer intercepts the
// same functions and must see every call itself, so wait_count() stays 0. Its runtime does not intercept
// pthread_mutex_clocklock either, and reports the unlock after a timed try-lock as an unlock of an unlocked mutex.
#if defined(ORVIK_THREAD_SANITIZER)
#define SKIP_WITHOUT_WAIT_COUNTING() GTEST_SKIP() << "no wait counting under ThreadSanitizer"
#else
// A macro and not a function, because GTEST_SKIP() has to return from the test body that uses it.
#define SKIP_WITHOUT_WAIT_COUNTING() static_cast<void>(0)
#endif

// The expected number is of calls that could block, whether or not they really do.
struct WaitCase {
  const char* name;
  std::function<void()> run;
  std::size_t waits;
};

TEST(NoWaitScope, CountsLocksBlockingWaitsAndSleeps) {
  SKIP_WITHOUT_WAIT_COUNTING();
  std::mutex m;
  std::timed_mutex tm;
  std::shared_mutex sm;
  std::condition_variable cv;
  sem_t sem;
  // The semaphore starts at 0 and the sem_wait case posts before it waits, so sem_trywait later
  // finds 0 and fails without blocking.
  ASSERT_EQ(sem_init(&sem, 0, 0), 0);
  std::atomic<std::uint32_t> word{7};
  const WaitCase cases[] = {
      {"std::mutex lock", [&] { std::lock_guard lock(m); }, 1},
      {"std::mutex try_lock", [&] {
         if (m.try_lock()) m.unlock();
       }, 0},
      {"timed mutex try_lock_for", [&] {
         // The mutex is free here, yet a timed lock is counted on entry to the call, so the result
         // is 1.
         if (tm.try_lock_for(std::chrono::milliseconds(1))) tm.unlock();
       }, 1},
      {"shared lock", [&] { std::shared_lock lock(sm); }, 1},
      {"exclusive lock", [&] { std::unique_lock lock(sm); }, 1},
      {"shared try_lock", [&] {
         if (sm.try_lock_shared()) sm.unlock_shared();
       }, 0},
      {"condition wait with timeout", [&] {
         // One count is for locking m and one for the timed wait. Taking m back happens inside the
         // C library, past the wrappers, so the total is 2 and not 3.
         std::unique_lock lock(m);
         cv.wait_for(lock, std::chrono::microseconds(1));
       }, 2},
      {"sem_wait on a posted semaphore", [&] {
         sem_post(&sem);
         sem_wait(&sem);
       }, 1},
      {"sem_trywait", [&] { sem_trywait(&sem); }, 0},
      {"futex wait through syscall", [&] {
         // The word is 7, not 0: the kernel refuses the wait at once, but the call was made.
         syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, 0u, nullptr,
                 nullptr, FUTEX_BITSET_MATCH_ANY);
       }, 1},
      {"futex wake through syscall", [&] {
         // Uses the same system call number as the wait above; only the operation argument keeps
         // it from being counted.
         syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
       }, 0},
      {"other system call through syscall", [] { syscall(SYS_getpid); }, 0},
      {"nanosleep", [] {
         const timespec ts{0, 1};
         nanosleep(&ts, nullptr);
       }, 1},
      {"sleep_for", [] { std::this_thread::sleep_for(std::chrono::microseconds(1)); }, 1},
      {"sched_yield", [] { sched_yield(); }, 0},
      {"atomic store", [&] { word.store(7); }, 0},
  };
  for (const auto& c : cases) {
    test_support::NoWaitScope guard;
    c.run();
    EXPECT_EQ(guard.waits(), c.waits) << c.name;
  }
  sem_destroy(&sem);
}

TEST(NoWaitScope, CountsOnlyTheCurrentThread) {
  SKIP_WITHOUT_WAIT_COUNTING();
  std::mutex m;
  std::size_t inner = 0;
  Elsewhere other([&] {
    test_support::NoWaitScope guard;
    for (int i = 0; i < 10; ++i) std::lock_guard lock(m);
    inner = guard.waits();
  });
  // run() only spins and yields, so handing over the work adds no wait to this thread, while the
  // ten uncontended locks count as 10 on the other.
  test_support::NoWaitScope guard;
  other.run();
  EXPECT_EQ(guard.waits(), 0u);
  EXPECT_EQ(inner, 10u);
}

}  // namespace
}  // namespace file_guard_test
