/*
 * Lets threads sleep on a counter that each wake raises. A waiter takes a mark of the count,
 * checks its own condition, and then sleeps only while the count still equals that mark. The
 * number of sleepers is tracked so that a wake with nobody asleep skips the system call.
 */
#include "util/wake.hpp"

#include "futex.hpp"

namespace util::wake {

void Doorbell::wake() noexcept {
  seq_.fetch_add(1, std::memory_order_seq_cst);
  // Pairs with the sleeper's increment before its futex wait: either we see it, or its wait sees the new count.
  if (sleepers_.load(std::memory_order_seq_cst) != 0) util::detail::futex_wake(seq_);
}

void Doorbell::wait(std::uint32_t mark) noexcept {
  // A futex wait may return without a wake, so the count decides when to leave.
  while (seq_.load(std::memory_order_seq_cst) == mark) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    util::detail::futex_wait(seq_, mark, nullptr);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool Doorbell::wait_until(std::uint32_t mark, std::chrono::steady_clock::time_point deadline) noexcept {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    wait(mark);
    return true;
  }
  // steady_clock is CLOCK_MONOTONIC.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // The futex takes seconds and nanoseconds apart: 2'500'000'000 becomes 2 and 500'000'000.
  const timespec abs{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (seq_.load(std::memory_order_seq_cst) == mark) {
    // The count is compared before the clock, so a wake that has already come gives true even
    // after the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    util::detail::futex_wait(seq_, mark, &abs);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  return true;
}

bool Doorbell::wait_for(std::uint32_t mark, std::chrono::nanoseconds timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto left = std::chrono::duration_cast<Clock::duration>(timeout);
  // Subtracting from the maximum tests the sum without overflowing; a timeout that does not fit
  // waits without limit.
  if (left.count() > 0 && Clock::time_point::max() - now <= left) return wait_until(mark, Clock::time_point::max());
  return wait_until(mark, now + left);
}

}  // namespace util::wake
