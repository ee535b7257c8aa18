#pragma once
// Waking a consumer that sleeps until one of its sources has something: the tick, a bounded channel, or both.
// A producer calls Waker::wake after publishing; it never blocks and never allocates, so realtime threads may
// call it. A plain thread waits on a Doorbell:
//   const std::uint32_t mark = bell->mark();        // first the mark,
//   if (auto cmd = commands.try_recv()) { ... }      // then every source,
//   else if (auto stamp = tick.poll(bell)) { ... }
//   else bell->wait(mark);                           // then sleep unless rung since the mark
#include <atomic>
#include <chrono>
#include <cstdint>

namespace util::wake {

/// Wakes a waiting consumer. wake() runs on the producer's thread, which may be a realtime thread: it must not
/// block, allocate or throw.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() noexcept = 0;
};

/// A wake-up word for plain threads (futex based). Any number of producers ring it; one or more threads wait on
/// it. A ring is never lost: a wait returns at once when the bell was rung after its mark was read.
class Doorbell final : public Waker {
 public:
  /// Rings the bell. Thread: any, realtime included; lock-free, no allocation; one system call only when a
  /// thread sleeps on the bell.
  void wake() noexcept override;

  /// The bell's current count, to pass to a wait. Read it before looking at the sources.
  std::uint32_t mark() const noexcept { return seq_.load(std::memory_order_seq_cst); }

  /// Sleeps until the bell has rung since `mark` was read (at once when it already has).
  void wait(std::uint32_t mark) noexcept;
  /// As wait(); false when `deadline` (CLOCK_MONOTONIC) passes first.
  bool wait_until(std::uint32_t mark, std::chrono::steady_clock::time_point deadline) noexcept;
  /// As wait(); false when `timeout` passes first (a timeout too long for the clock counts as none).
  bool wait_for(std::uint32_t mark, std::chrono::nanoseconds timeout) noexcept;

 private:
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace util::wake
