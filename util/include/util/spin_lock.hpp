#pragma once
// A lock word for very short critical sections shared with a realtime thread: spins with a pause instruction
// for its first attempts, then yields the processor between attempts. Never sleeps in the kernel.
#include <atomic>
#include <sched.h>

namespace util {

class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (spins < kPauseSpins) {
          pause();
          ++spins;
        } else {
          ::sched_yield();
        }
      }
    }
  }
  bool try_lock() noexcept { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kPauseSpins = 64;
  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::atomic<bool> locked_{false};
};

}  // namespace util
