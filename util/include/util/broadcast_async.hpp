#pragma once
// Receiving from a util::broadcast channel in coroutines on an Asio executor.
//   for (;;) {
//     auto ev = co_await util::broadcast::recv(rx);
//     if (ev) handle(**ev);
//     else if (ev.error().kind == util::broadcast::RecvError::Kind::Closed) break;   // Lagged: carry on
//   }
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <tuple>

#include "util/broadcast.hpp"

namespace util::broadcast {

namespace detail {
struct Access {
  template <class T>
  static auto parts(Receiver<T>& r) {
    return std::tie(r.core_, r.next_);
  }
};
boost::asio::awaitable<std::expected<std::shared_ptr<const void>, RecvError>> core_recv(std::shared_ptr<Core> core,
                                                                                        std::uint64_t& next);
boost::asio::awaitable<bool> core_ready(std::shared_ptr<Core> core, std::uint64_t next);
}  // namespace detail

/// Waits for the next value. Errors: Lagged (values lost; the next call yields the oldest kept), Closed (every
/// sender gone and nothing left). Supports cancellation: nothing is taken and the error is Empty. `rx` must
/// outlive the wait.
template <class T>
boost::asio::awaitable<std::expected<std::shared_ptr<const T>, RecvError>> recv(Receiver<T>& rx) {
  auto [core, next] = detail::Access::parts(rx);
  auto r = co_await detail::core_recv(core, next);
  if (!r) co_return std::unexpected(r.error());
  co_return std::static_pointer_cast<const T>(std::move(*r));
}

/// Waits until `rx` has something to take (a value, Lagged or Closed) and takes nothing: false when the wait was
/// cancelled. For waiting on several receivers at once (`ready(a) || ready(b)`, then `try_recv` on each): a
/// `recv` that loses such a race may already have taken its value, which the race then drops. `rx` must outlive
/// the wait.
template <class T>
boost::asio::awaitable<bool> ready(Receiver<T>& rx) {
  auto [core, next] = detail::Access::parts(rx);
  co_return co_await detail::core_ready(core, next);
}

}  // namespace util::broadcast
