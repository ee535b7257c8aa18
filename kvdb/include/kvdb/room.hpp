#pragma once
// Waiting for room in the file stores' backlog from a coroutine (see kvdb/kvdb.hpp, back-pressure): an
// operation that runs on the asynchronous runtime awaits room first, then makes its change at once, so a full
// backlog suspends the call instead of holding a thread that serves other clients.
//   if (auto r = co_await orvik_kvdb::room_for(value.size()); !r) co_return refused(r.error());
//   db.set(key, value);  // no suspension in between
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "kvdb/kvdb.hpp"

namespace orvik_kvdb {

/// Suspends the calling coroutine until the backlog has room for a change of `bytes` value bytes, below the
/// level at which FileDb::set itself waits (half of it), so that the change made right after the wait is taken
/// without waiting even when the other threads make theirs at the same moment. Completes at once when there is
/// room, and once the exit's final write has begun. Errors: Busy after FileDb::kRoomWait.
/// Thread: a coroutine on any executor; its thread is never held.
boost::asio::awaitable<Changed> room_for(std::size_t bytes);

namespace detail {
/// For tests: the coroutines waiting in room_for now (a test sees that a call waits for room, not its thread).
std::size_t room_waiters() noexcept;
}  // namespace detail

}  // namespace orvik_kvdb
