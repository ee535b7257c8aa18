#pragma once
// Numbered signals: 256 process-wide integer cells (0 to 255) through which tasks, scripts and clients
// coordinate. One side sets a signal, another reads it or waits until a newly set value satisfies a comparison.
// Shared by both robot sides, not persisted: every signal is 0 at start.
//   auto& s = *velmar::get_tool()->signal;
//   s.set_signal(3, 5);
//   co_await s.wait_signal(3, orvik::cmp::GTE, 5);   // only values set after the wait began count
// Values are atomic cells: reads never wait. Every set, run set and addition offers the stored value to each
// waiter of that signal, in subscription order, without waiting: a waiter with kQueue values not yet taken
// misses further ones until it takes some.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "orvik/cmp.pb.h"
#include "rc/error.hpp"

namespace velmar::tool::signal {

/// Number of signals.
inline constexpr std::size_t kSignals = 256;
/// Values a waiter's queue holds.
inline constexpr std::size_t kQueue = 16;

namespace detail {
struct Queue;
}

/// The queue of one waiter: the values of its signal set after it subscribed. Dropping it ends the
/// subscription; the next set of the signal removes its entry. Thread: one coroutine or thread at a time.
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<detail::Queue> q) noexcept : q_(std::move(q)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept = default;
  ~Subscription();

  /// The next value, waiting for it. The coroutine resumes on its own executor.
  boost::asio::awaitable<std::int32_t> recv();
  /// The next value without waiting.
  std::optional<std::int32_t> try_recv();
  /// Calls `f` (on the setter's thread, with the table locked: it may only schedule work) after each value
  /// queued from now on, so that one coroutine can wait on several subscriptions at once.
  void set_notify(std::function<void()> f);

 private:
  friend class Signal;
  std::shared_ptr<detail::Queue> q_;
};

/// True when `v` stands in `relation` to `target` (EQ, NEQ, LT, LTE, GT, GTE); false for a number that names
/// no relation.
bool relation_holds(int relation, std::int32_t v, std::int32_t target) noexcept;

/// The signal table. Thread: any.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  /// Stores `value` into signal `n` and offers it to the waiters of `n`.
  void set_signal(std::uint8_t n, std::int32_t value);
  /// Stores `values` into the signals from `first` on and offers each waiter of one of them its value.
  /// Errors: Custom "overflow" when the run would pass signal 255 (nothing is stored).
  Result<void> set_signals(std::uint8_t first, std::span<const std::int32_t> values);
  /// Adds `delta` to signal `n` in one atomic step (32-bit wrap-around), offers the sum to the waiters of `n`
  /// and returns it. Concurrent additions never lose one another.
  std::int32_t add_signal(std::uint8_t n, std::int32_t delta);

  std::int32_t get_signal(std::uint8_t n) const noexcept;
  /// Signals `first` to `first + count - 1`. Errors: Custom "overflow" when that passes signal 255.
  Result<std::vector<std::int32_t>> get_signals(std::uint8_t first, std::size_t count) const;

  /// A new waiter of signal `n`: it receives every value set from now on.
  Subscription subscribe_signal(std::uint8_t n);
  /// Ends `s` at once: its entry leaves the waiter list now rather than at the next set of its signal.
  void unsubscribe(Subscription s);
  /// Returns once a value set after the call satisfies `relation` with `target`; the value the signal holds
  /// when the wait begins is not looked at. A relation number that names no relation never holds.
  boost::asio::awaitable<void> wait_signal(std::uint8_t n, int relation, std::int32_t target);

  /// Waiters registered and not yet removed (tests).
  std::size_t subscriber_count() const;

 private:
  /// Offers `value_of(m)` to each waiter of a signal m in [first, first + count); removes closed ones.
  /// Called with mutex_ held.
  template <class F>
  void notify_locked(std::size_t first, std::size_t count, F&& value_of);

  std::array<std::atomic<std::int32_t>, kSignals> values_{};
  mutable std::mutex mutex_;  // serialises stores with their notification, and the subscriber list
  std::vector<std::pair<std::uint8_t, std::shared_ptr<detail::Queue>>> subscribers_;  // guarded by mutex_
};

}  // namespace velmar::tool::signal
