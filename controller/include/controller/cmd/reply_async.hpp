#pragma once
// Awaiting a one-shot reply from coroutines on an Asio executor.
//   std::optional<std::uint32_t> id = co_await controller::cmd::reply::recv(id_rx);
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "controller/cmd/reply.hpp"

namespace controller::cmd::reply {

namespace detail {
/// Completes when `n` has been notified since `mark` (or at once when it already has).
boost::asio::awaitable<void> wait_notified(::controller::cmd::detail::Notifier& n, std::uint32_t mark);
}  // namespace detail

/// The value once sent; nullopt when the sender went away without sending.
template <class T>
boost::asio::awaitable<std::optional<T>> recv(OneshotReceiver<T>& rx) {
  for (;;) {
    const std::uint32_t mark = rx.notifier().mark();
    if (rx.ready()) co_return rx.try_recv();
    co_await detail::wait_notified(rx.notifier(), mark);
  }
}

}  // namespace controller::cmd::reply
