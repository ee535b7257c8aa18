#pragma once
// Bounded lock-free multi-producer queue of text lines (sequence-numbered ring). Producers never wait for the
// consumer: a push that finds the ring full fails at once. Producers contending for one slot retry.
#include <array>
#include <atomic>
#include <cstddef>
#include <string>

namespace util::log::detail {

template <std::size_t N>
class LineQueue {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");

 public:
  static constexpr std::size_t kCapacity = N;

  LineQueue() noexcept {
    for (std::size_t i = 0; i < N; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }

  /// Moves `line` into the queue; false (and `line` untouched) when the queue is full.
  bool push(std::string& line) noexcept {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots_[pos & (N - 1)];
      const std::size_t seq = s.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          s.line.swap(line);
          s.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  /// True when every pushed line has been taken (a snapshot; for tests and diagnostics).
  bool empty() const noexcept { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

  /// Takes the oldest line into `out`; false when the queue is empty. Single consumer.
  bool pop(std::string& out) noexcept {
    const std::size_t pos = head_.load(std::memory_order_relaxed);
    Slot& s = slots_[pos & (N - 1)];
    const std::size_t seq = s.seq.load(std::memory_order_acquire);
    if (static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1) < 0) return false;
    head_.store(pos + 1, std::memory_order_relaxed);
    out.swap(s.line);
    s.line.clear();
    s.seq.store(pos + N, std::memory_order_release);
    return true;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::size_t> seq;
    std::string line;
  };
  std::array<Slot, N> slots_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace util::log::detail
