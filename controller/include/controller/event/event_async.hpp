#pragma once
// Receiving robot events from coroutines on an Asio executor.
//   for (;;) { auto e = co_await controller::event::recv(rx); if (!e && e.error().kind == RecvError::Kind::Closed) break; }
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "controller/event/event.hpp"

namespace controller::event {

/// As EventReceiver::recv, suspending the coroutine instead of its thread. Cancellation gives
/// RecvError::Kind::Empty.
boost::asio::awaitable<std::expected<std::shared_ptr<const Event>, RecvError>> recv(EventReceiver& rx);

}  // namespace controller::event
