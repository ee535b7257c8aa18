#pragma once
// A readers-writer lock for critical sections of a few hash-map operations: a reader costs one
// compare-exchange and one subtraction, about half of std::shared_mutex. Waiting spins with a pause
// instruction, then yields the processor; it never sleeps in the kernel. A waiting writer keeps new
// readers out, so writers are not starved.
#include <atomic>
#include <cstdint>

#include <sched.h>

namespace orvik_kvdb {

class RwSpinLock {
 public:
  void lock_shared() noexcept {
    for (int spins = 0;; backoff(spins)) {
      std::uint32_t v = state_.load(std::memory_order_relaxed);
      if ((v & (kWriter | kPending)) == 0 &&
          state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void lock() noexcept {
    for (int spins = 0;; backoff(spins)) {
      std::uint32_t v = state_.fetch_or(kPending, std::memory_order_relaxed) | kPending;
      // Free of readers and of another writer: take it (the pending mark becomes the writer mark).
      if (v == kPending && state_.compare_exchange_weak(v, kWriter, std::memory_order_acquire,
                                                        std::memory_order_relaxed)) {
        return;
      }
    }
  }
  void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kPending = 1u << 30;

  static void backoff(int& spins) noexcept {
    if (spins++ < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    } else {
      ::sched_yield();
    }
  }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace orvik_kvdb
