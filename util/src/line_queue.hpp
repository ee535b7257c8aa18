#pragma once
// Bounded lock-free multi-producer queue of text lines (sequence-numbered ring) whose slots are fixed buffers:
// a producer claims a slot, writes its line straight into it and commits it, so queuing a line never allocates.
// Producers never wait for the consumer or for each other: a claim that finds the ring full fails at once, and
// producers contending for one slot retry with the next. The consumer stops at a slot that is claimed but not
// yet committed and finds it on its next pass.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace util::log::detail {

template <std::size_t N, std::size_t LineBytes>
class LineQueue {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");

 public:
  static constexpr std::size_t kCapacity = N;
  static constexpr std::size_t kLineBytes = LineBytes;

  /// A slot a producer holds: `text` has room for kLineBytes bytes.
  struct Claim {
    char* text = nullptr;
    std::size_t pos = 0;
  };

  LineQueue() noexcept {
    for (std::size_t i = 0; i < N; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }

  /// Claims the next free slot; false when the queue is full, or when it would leave fewer than `keep_free`
  /// slots free (a claim that gives way to others). Thread: any producer.
  bool claim(Claim& c, std::size_t keep_free = 0) noexcept {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& s = slots_[pos & (N - 1)];
      const std::size_t seq = s.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        // The slots taken, as the consumer last left them (it only ever frees more).
        if (keep_free > 0 && pos - head_.load(std::memory_order_acquire) + keep_free >= N) return false;
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c = {s.text, pos};
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  /// Hands a claimed slot to the consumer with the first `length` bytes of its text (0: nothing to print).
  void commit(const Claim& c, std::size_t length) noexcept {
    Slot& s = slots_[c.pos & (N - 1)];
    s.length = static_cast<std::uint32_t>(std::min(length, LineBytes));
    s.seq.store(c.pos + 1, std::memory_order_release);
  }

  /// Queues a copy of `line`, cut to kLineBytes bytes; false when the queue is full.
  bool push(std::string_view line) noexcept {
    Claim c;
    if (!claim(c)) return false;
    const std::size_t n = std::min(line.size(), LineBytes);
    std::memcpy(c.text, line.data(), n);
    commit(c, n);
    return true;
  }

  /// The slots claimed and not yet taken by the consumer (a snapshot).
  std::size_t backlog() const noexcept {
    const std::size_t head = head_.load(std::memory_order_acquire);  // first: the tail never falls behind it
    return tail_.load(std::memory_order_acquire) - head;
  }

  /// True when every claimed slot has been taken (a snapshot; for tests and diagnostics).
  bool empty() const noexcept { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

  /// Passes the oldest line to `f` (a std::string_view, valid during the call) and frees its slot; false when
  /// the queue is empty or its oldest slot is not committed yet. Thread: the one consumer.
  template <class F>
  bool pop(F&& f) {
    const std::size_t pos = head_.load(std::memory_order_relaxed);
    Slot& s = slots_[pos & (N - 1)];
    const std::size_t seq = s.seq.load(std::memory_order_acquire);
    if (static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1) < 0) return false;
    f(std::string_view(s.text, s.length));
    head_.store(pos + 1, std::memory_order_relaxed);
    s.seq.store(pos + N, std::memory_order_release);
    return true;
  }

  /// Takes the oldest line into `out`.
  bool pop(std::string& out) {
    return pop([&](std::string_view line) { out.assign(line); });
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::size_t> seq;
    std::uint32_t length = 0;
    char text[LineBytes];
  };
  std::array<Slot, N> slots_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace util::log::detail
