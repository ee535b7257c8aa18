#pragma once
// Waiting for status snapshots from coroutines on an Asio executor.
//   while (auto s = co_await controller::status::wait_status(watcher)) publish(*s);
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "controller/status/watcher.hpp"

namespace controller::status {

/// Completes when a snapshot newer than the watcher's mark is published; moves the mark and yields it. nullptr
/// once the publishing side is gone. Cancellation (operation_aborted) is passed on as an exception-free nullptr
/// with the mark unchanged.
boost::asio::awaitable<std::shared_ptr<const Status>> wait_status(StatusWatcher& watcher);

}  // namespace controller::status
