/*
 * Carries the latest stamp from a producer to a consumer, so pulses that arrive between two polls
 * merge into one. A tick stores its stamp and then looks for a waker, while a poll registers its
 * waker and then looks for a stamp; whichever comes second notices the other. The blocking waits
 * loop around poll with the state's own doorbell.
 */
#include "util/tick.hpp"

#include <utility>

#include "tick_state.hpp"
#include "util/sys.hpp"

namespace util::tick {

Tick::Tick() : s_(std::make_shared<detail::TickState>()) {}

std::expected<void, TickError> Tick::tick(std::uint64_t stamp) noexcept {
  detail::TickState& s = *s_;
  // consumed starts at 0, so a stamp of 0 is refused from the beginning.
  if (s.consumed.load(std::memory_order_acquire) >= stamp) return std::unexpected(TickError::Outdated);
  s.latest.store(stamp, std::memory_order_release);
  // Pairs with the fence in poll(): if the consumer holds the cell now, it reads latest after releasing it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!s.lock.try_lock()) return {};  // the consumer is registering: it will see this pulse
  // Moving empties the slot, so one registration gives at most one wake and the consumer must poll
  // again to be woken again.
  std::shared_ptr<Waker> w = std::move(s.waker);
  s.lock.unlock();
  if (w) {
    w->wake();
    return {};
  }
  util::sys::log_usage();
  return std::unexpected(TickError::NoWaker);
}

std::optional<std::uint64_t> Tick::poll(const std::shared_ptr<Waker>& waker) noexcept {
  detail::TickState& s = *s_;
  std::shared_ptr<Waker> previous;  // released outside the lock
  {
    std::lock_guard l(s.lock);
    previous = std::exchange(s.waker, waker);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::uint64_t latest = s.latest.load(std::memory_order_acquire);
  if (s.consumed.load(std::memory_order_relaxed) >= latest) return std::nullopt;
  s.consumed.store(latest, std::memory_order_release);
  return latest;
}

std::uint64_t Tick::wait() noexcept {
  const auto& bell = s_->thread_waker;
  for (;;) {
    // The mark is taken before polling: a wake between poll and wait changes the count, and the
    // wait then returns at once.
    const std::uint32_t mark = bell->mark();
    if (auto stamp = poll(bell)) return *stamp;
    bell->wait(mark);
  }
}

std::optional<std::uint64_t> Tick::wait_for(std::chrono::nanoseconds timeout) noexcept {
  const auto& bell = s_->thread_waker;
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto left = std::chrono::duration_cast<Clock::duration>(timeout);
  // A timeout too large to add to now becomes time_point::max(), which the doorbell takes as no
  // deadline. A zero or negative timeout still gets one poll.
  const auto deadline = left.count() > 0 && Clock::time_point::max() - now <= left ? Clock::time_point::max() : now + left;
  for (;;) {
    const std::uint32_t mark = bell->mark();
    if (auto stamp = poll(bell)) return stamp;
    if (!bell->wait_until(mark, deadline)) return std::nullopt;
  }
}

std::uint64_t Tick::consumed() const noexcept { return s_->consumed.load(std::memory_order_acquire); }
std::uint64_t Tick::latest() const noexcept { return s_->latest.load(std::memory_order_acquire); }

}  // namespace util::tick
