#pragma once
// Sending on a util::channel from coroutines on an Asio executor: a full channel suspends the coroutine, not
// the executor's thread, until the receiver takes an item.
//   Command cmd{...};
//   if (auto r = co_await util::channel::send(commands, std::move(cmd)); !r) util::log::warn(...);
// Build the value in a named variable: GCC 12 destroys an aggregate temporary written inside a co_await
// expression (`co_await send(tx, Command{...})`) twice.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <system_error>
#include <utility>

#include "util/channel.hpp"

namespace util::channel {

namespace detail {
/// Completes when `core` has a free slot or its receiver is gone; operation_aborted when cancelled. The caller
/// keeps the channel alive.
boost::asio::awaitable<std::error_code> wait_room(Core& core);
}  // namespace detail

/// Waits for a free slot, then sends `value`. Disconnected when the receiver is gone (the value is dropped with
/// the coroutine). Supports cancellation: nothing is sent and the result is Full. Allocates (coroutine frames;
/// an eventfd while it waits for room). Thread: the executor's.
template <class T>
boost::asio::awaitable<std::expected<void, SendError>> send(Sender<T> tx, T value) {
  for (;;) {
    auto r = tx.try_send(std::move(value));
    if (r || r.error() == SendError::Disconnected) co_return r;
    if (co_await detail::wait_room(tx.state()->core)) co_return std::unexpected(SendError::Full);
  }
}

}  // namespace util::channel
