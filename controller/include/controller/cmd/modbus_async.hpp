#pragma once
// Awaiting a Modbus reply from coroutines on an Asio executor.
//   std::optional<modbus_common::Reply> reply = co_await modbus_common::recv(reply_rx);
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "controller/cmd/modbus_request.hpp"
#include "controller/cmd/reply_async.hpp"

namespace modbus_common {

/// The reply once it has arrived; nullopt when the channel closed without one.
inline boost::asio::awaitable<std::optional<Reply>> recv(ReplyReceiver& rx) {
  for (;;) {
    const std::uint32_t mark = rx.notifier().mark();
    if (rx.ready()) co_return rx.try_recv();
    co_await controller::cmd::reply::detail::wait_notified(rx.notifier(), mark);
  }
}

}  // namespace modbus_common
