#pragma once
// Counts the calls of the current thread that may put it to sleep in the kernel, to prove that code which
// promises never to wait takes no lock and blocks nowhere. Every test executable links the counting: it wraps
// pthread_mutex_lock, pthread_mutex_timedlock and _clocklock, the pthread_rwlock read and write locks (plain,
// timed and clock), sem_wait, sem_timedwait and sem_clockwait, pthread_cond_wait, _timedwait and _clockwait,
// the futex waits made through syscall() (FUTEX_WAIT, FUTEX_WAIT_BITSET, FUTEX_LOCK_PI and relatives,
// futex_waitv), and nanosleep, clock_nanosleep, usleep and sleep. Each call counts whether or not it actually
// had to wait: a lock the thread finds free today is one another thread may hold tomorrow. try-locks, unlocks,
// wakes and sched_yield are not counted.
#include <cstddef>

namespace test_support {

/// Calls that may wait, made by this thread since counting began.
std::size_t wait_count() noexcept;

/// Counts the calls that may wait made by this thread while it is alive.
///   NoWaitScope guard; step(); EXPECT_EQ(guard.waits(), 0u);
class NoWaitScope {
 public:
  NoWaitScope() noexcept;
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;
  /// Calls that may wait on this thread since construction.
  std::size_t waits() const noexcept;

 private:
  std::size_t start_;
};

}  // namespace test_support
