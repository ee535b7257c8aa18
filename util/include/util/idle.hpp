#pragma once
// The idle limit of a connection, beside the accept loop (`util/accept.hpp`): one coroutine per connection, on
// the connection's executor, closes it once its deadline passes. The deadline belongs to the connection and is
// read only when the watch's timer fires, so moving it (a request read, a reply written) costs no timer
// operation; `kBusy` means "busy, look again after the period":
//   struct Conn { tcp::socket socket; asio::steady_timer timer; util::accept::IdleClock::time_point deadline; };
//   auto deadline = [c]() -> std::optional<util::accept::IdleClock::time_point> {
//     if (!c->socket.is_open()) return std::nullopt;     // closed first: the watch ends
//     return c->deadline;                                // kBusy while a request is served
//   };
//   auto expire = [c] { log_idle(); c->close(); return true; };
//   co_spawn(c->socket.get_executor(), util::accept::watch_idle(c->timer, idle, std::move(deadline),
//                                                               std::move(expire)), detached);
// The connection cancels the timer when it closes (the watch then ends at once instead of holding the
// connection until the timer fires), or to have a deadline that came closer read now.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>
#include <optional>
#include <type_traits>

namespace util::accept {

using IdleClock = boost::asio::steady_timer::clock_type;
/// The deadline of a connection that is busy (a request being served, ...): the watch looks again after its period.
inline constexpr IdleClock::time_point kBusy = IdleClock::time_point::max();

/// Watches a connection's idle deadline with `timer` (the connection's, on the executor the watch runs on) until
/// the connection closes, the deadline passes or the watch is cancelled (terminal cancellation of its coroutine).
/// Each time the timer fires (or is cancelled) it calls `deadline()`: nothing once the connection has closed
/// (the watch ends without touching it again), `kBusy` (look again after `period`), or the time point at which
/// the connection is idle. Once that has passed it calls `expire()`, which gives true when it closed the
/// connection (the watch ends: it closes once) or false when it kept it (having moved the deadline; one it left
/// in the past counts as busy). `timer`, and what the two callables reach, must outlive the watch: let them
/// hold the connection. Inside a `co_await` expression pass the callables as named values moved in, never as
/// lambdas built in the expression (GCC 12 destroys such temporaries twice).
template <class Deadline, class Expire>
  requires std::same_as<std::invoke_result_t<Deadline&>, std::optional<IdleClock::time_point>> &&
           std::same_as<std::invoke_result_t<Expire&>, bool>
boost::asio::awaitable<void> watch_idle(boost::asio::steady_timer& timer, IdleClock::duration period,
                                        Deadline deadline, Expire expire) {
  namespace asio = boost::asio;
  for (;;) {
    std::optional<IdleClock::time_point> at = deadline();
    if (!at) co_return;
    const auto now = IdleClock::now();
    if (*at <= now) {
      if (expire()) co_return;
      at = deadline();
      if (!at) co_return;
      if (*at <= now) at = kBusy;
    }
    timer.expires_at(*at == kBusy ? now + period : *at);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace util::accept
