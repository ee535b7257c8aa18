#include "util/broadcast_async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_notify.hpp"
#include "broadcast_core.hpp"

namespace util::broadcast::detail {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::shared_ptr<const void>, RecvError>> core_recv(std::shared_ptr<Core> core,
                                                                                 std::uint64_t& next) {
  for (;;) {
    auto r = core->try_recv(next);
    if (r || r.error().kind != RecvError::Kind::Empty) co_return r;
    if (!co_await core_ready(core, next)) co_return std::unexpected(RecvError::empty());
  }
}

asio::awaitable<bool> core_ready(std::shared_ptr<Core> core, std::uint64_t next) {
  // Looks on a copy of the receiver's position: what is there stays to be taken.
  const auto there = [&] {
    std::uint64_t at = next;
    auto r = core->try_recv(at);
    return r || r.error().kind != RecvError::Kind::Empty;
  };
  if (there()) co_return true;
  // One channel per wait, so that nothing of Asio outlives the coroutine that waits.
  const util::detail::ArmedNotify notify(co_await asio::this_coro::executor);
  core->notifiers.add(notify.get());
  for (;;) {
    // Registered before looking, so a value sent in between leaves a notification behind.
    if (there()) co_return true;
    auto [ec] = co_await notify.ch().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

}  // namespace util::broadcast::detail
