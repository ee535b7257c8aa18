/*
 * Holds the publishing side and the blocking waits of a versioned, type-erased value. Publishing
 * replaces the value, raises the version and then notifies both futex sleepers and registered
 * asynchronous waiters. A waiter compares the version with the caller's seen, and sleeps only
 * while the wake-up count it read beforehand is unchanged.
 */
#include <algorithm>
#include <climits>
#include <thread>

#include "futex.hpp"
#include "watch_core.hpp"

namespace util::watch::detail {

void Core::publish(std::shared_ptr<const void> v) {
  {
    // The value and version change under one lock, so that a reader holding it gets a matching
    // pair.
    std::unique_lock l(m_);
    value_.swap(v);
    version_.fetch_add(1, std::memory_order_acq_rel);
  }
  wake_all();
  // The old value is released here, outside the lock.
}

void Core::close() {
  // The version stays as it is: waiters leave because of closed_, not because of a new value.
  closed_.store(true, std::memory_order_release);
  wake_all();
}

void Core::wake_all() {
  // Comes after the change it announces, so a waiter that missed the change finds its count
  // outdated and does not sleep.
  seq_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) util::detail::futex_wake(seq_);
  notifiers_.notify_all();
}

Clock::time_point deadline_after(Clock::time_point t0, std::uint64_t ms) noexcept {
  // More than 9'223'372'036'854 ms would overflow as 64-bit nanoseconds; such an interval becomes
  // no deadline.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (ms > kMaxMs) return Clock::time_point::max();
  const auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  // The interval may fit and its sum with t0 may not, hence the second test.
  if (Clock::time_point::max() - t0 < d) return Clock::time_point::max();
  return t0 + d;
}

SenderGuard::~SenderGuard() {
  if (core) core->close();
}

std::shared_ptr<Core> core_new(std::shared_ptr<const void> initial) { return std::make_shared<Core>(std::move(initial)); }
void core_publish(Core& c, std::shared_ptr<const void> value) { c.publish(std::move(value)); }
std::shared_ptr<const void> core_borrow(const Core& c) { return c.borrow(); }
std::uint64_t core_version(const Core& c) noexcept { return c.version(); }
bool core_closed(const Core& c) noexcept { return c.closed(); }
std::size_t core_registered(const Core& c) { return c.registered(); }

// Returns true for a new version or a closed core, and false at the deadline. Only a new version
// changes seen.
bool core_wait_changed_until(Core& c, std::uint64_t& seen, Clock::time_point deadline) noexcept {
  for (;;) {
    const std::uint32_t seq = c.seq_.load(std::memory_order_seq_cst);
    const std::uint64_t v = c.version();
    // Tested before closed, so a value published just before closing is still reported.
    if (v != seen) {
      seen = v;
      return true;
    }
    if (c.closed()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    c.sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (deadline == Clock::time_point::max()) {
      util::detail::futex_wait(c.seq_, seq, nullptr);
    } else {
      // steady_clock is CLOCK_MONOTONIC.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
      const timespec abs{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      util::detail::futex_wait(c.seq_, seq, &abs);
    }
    c.sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

std::shared_ptr<const void> core_changed_interval_blocking(Core& c, std::uint64_t& seen, std::uint64_t interval_min,
                                                           std::uint64_t interval_max) noexcept {
  const auto t0 = Clock::now();
  // A maximum of 0 means no limit. With a minimum of 100 and a maximum of 1000, a change at 30 ms
  // returns at 100, one at 400 returns at once, and without any change the current value is
  // returned at 1000.
  const auto hard = interval_max == 0 ? Clock::time_point::max() : deadline_after(t0, interval_max);
  std::uint64_t observed = seen;
  if (core_wait_changed_until(c, observed, hard)) {
    // The cap keeps a minimum longer than the maximum from delaying the return. A closed core also
    // waits out the minimum.
    const auto until = std::min(deadline_after(t0, interval_min), hard);
    // Sleep out the minimum; nothing else can end it.
    if (Clock::now() < until) std::this_thread::sleep_until(until);
  }
  // The value and its version together: a publication during the minimum is delivered now and counts as seen.
  auto [value, version] = c.borrow_versioned();
  seen = version;
  return std::move(value);
}

}  // namespace util::watch::detail
