#pragma once
// A lock word for very short critical sections shared with a realtime thread: spins with a pause instruction
// for its first attempts, then yields the processor between attempts. Never sleeps in the kernel.
//
// Rules, because a SCHED_FIFO thread that spins never lets a lower-priority holder run on its processor
// (sched_yield only yields to threads of its own priority):
// - a realtime thread only calls try_lock, and gives up (or defers its work to the holder) when it fails;
// - lock() is for threads that wait for a holder of equal or higher priority, e.g. a normal thread waiting for
//   the realtime side, which holds the word for a few instructions and never waits inside it.
#include <atomic>
#include <sched.h>

namespace util {

class SpinLock {
 public:
  /// Waits for the word; see the rules above for who may call it.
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
  /// One attempt; never waits. Thread: any, realtime included.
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
