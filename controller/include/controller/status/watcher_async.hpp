#pragma once
// Waiting for status snapshots from coroutines on an Asio executor.
//   while (auto s = co_await controller::status::wait_status(watcher)) publish(*s);
//   co_await controller::status::follow(watcher, [cell](const Status& s) mutable { cell.send(view_of(s)); });
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "controller/status/watcher.hpp"

namespace controller::status {

/// Completes when a snapshot newer than the watcher's mark is published; moves the mark and yields it. nullptr
/// once the publishing side is gone. Cancellation (operation_aborted) is passed on as an exception-free nullptr
/// with the mark unchanged.
boost::asio::awaitable<std::shared_ptr<const Status>> wait_status(StatusWatcher& watcher);

/// Completes once the cell holds a snapshot whose publication is at least `publication` (at once when it does
/// already) and yields it; nullptr when the publishing side is gone first or the wait is cancelled. The
/// watcher's mark does not move.
///   co_await wait_published(watcher, watcher.sent());   // get_status() now shows what the controller had done
boost::asio::awaitable<std::shared_ptr<const Status>> wait_published(StatusWatcher watcher, std::uint64_t publication);

/// Follows the robot's status: calls `on_snapshot(const Status&)` with each snapshot newer than the watcher's
/// mark (the latest one at once when the watcher has not seen it), until the publishing side is gone or the
/// coroutine is cancelled. When `on_snapshot` returns bool, false ends the following. A slow `on_snapshot`
/// sees only the newest snapshot, never a backlog. The watcher is the coroutine's own copy.
template <class F>
boost::asio::awaitable<void> follow(StatusWatcher watcher, F on_snapshot) {
  while (const auto s = co_await wait_status(watcher)) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, const Status&>, bool>) {
      if (!on_snapshot(std::as_const(*s))) co_return;
    } else {
      on_snapshot(std::as_const(*s));
    }
  }
}

}  // namespace controller::status
