#pragma once
// The consumer side of a tick for coroutines on an Asio executor.
//   util::tick::AsyncTick waiter(tick, co_await boost::asio::this_coro::executor);
//   for (;;) { auto stamp = co_await waiter.wait(); if (!stamp) break; cycle(*stamp); }
// The producer wakes it through an eventfd, so Tick::tick stays free of allocation.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

#include "util/tick.hpp"

namespace util::tick {

class AsyncTick {
 public:
  /// Registers nothing yet; the first wait() registers this waiter as the tick's consumer. Allocates; opens an
  /// eventfd. Thread: the consumer's.
  AsyncTick(Tick tick, boost::asio::any_io_executor ex);
  ~AsyncTick();
  AsyncTick(const AsyncTick&) = delete;
  AsyncTick& operator=(const AsyncTick&) = delete;

  /// Completes when a pulse newer than the last taken is there; takes it and yields its stamp. Supports
  /// cancellation (e.g. `wait() || command`): the error is then operation_aborted and no pulse is taken.
  /// One wait at a time.
  boost::asio::awaitable<std::expected<std::uint64_t, std::error_code>> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace util::tick
