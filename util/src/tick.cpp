#include "util/tick.hpp"

#include <mutex>
#include <utility>

#include "futex.hpp"
#include "tick_state.hpp"
#include "util/sys.hpp"

namespace util::tick {

void detail::ThreadWaker::wake() noexcept {
  seq.fetch_add(1, std::memory_order_release);
  util::detail::futex_wake(seq);
}

Tick::Tick() : s_(std::make_shared<detail::TickState>()) {}

std::expected<void, TickError> Tick::tick(std::uint64_t stamp) noexcept {
  detail::TickState& s = *s_;
  if (s.consumed.load(std::memory_order_acquire) >= stamp) return std::unexpected(TickError::Outdated);
  s.latest.store(stamp, std::memory_order_release);
  std::shared_ptr<Waker> w;
  {
    std::lock_guard l(s.lock);
    w = std::move(s.waker);
  }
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
  const std::uint64_t latest = s.latest.load(std::memory_order_acquire);
  if (s.consumed.load(std::memory_order_relaxed) >= latest) return std::nullopt;
  s.consumed.store(latest, std::memory_order_release);
  return latest;
}

std::uint64_t Tick::wait() noexcept {
  auto& tw = s_->thread_waker;
  for (;;) {
    const std::uint32_t seq = tw->seq.load(std::memory_order_acquire);
    if (auto stamp = poll(tw)) return *stamp;
    util::detail::futex_wait(tw->seq, seq, nullptr);
  }
}

std::optional<std::uint64_t> Tick::wait_for(std::chrono::nanoseconds timeout) noexcept {
  auto& tw = s_->thread_waker;
  const timespec deadline = util::detail::monotonic_after(timeout.count());
  for (;;) {
    const std::uint32_t seq = tw->seq.load(std::memory_order_acquire);
    if (auto stamp = poll(tw)) return stamp;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      return std::nullopt;
    }
    util::detail::futex_wait(tw->seq, seq, &deadline);
  }
}

std::uint64_t Tick::consumed() const noexcept { return s_->consumed.load(std::memory_order_acquire); }
std::uint64_t Tick::latest() const noexcept { return s_->latest.load(std::memory_order_acquire); }

}  // namespace util::tick
