#include "kvdb/room.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "room_core.hpp"

namespace orvik_kvdb {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using detail::g_room;
using detail::Room;

// Takes a waiter's entry out of the list when its wait ends (or its coroutine is destroyed with its context),
// so a writer never touches its channel afterwards.
struct Ticket {
  std::uint64_t id;
  ~Ticket() {
    std::lock_guard lock(g_room.mutex);
    std::erase_if(g_room.waiters, [&](const auto& w) { return w.first == id; });
  }
};

}  // namespace

asio::awaitable<Changed> room_for(std::size_t bytes) {
  const std::int64_t need = Backlog::kKeyCost + static_cast<std::int64_t>(bytes);
  const auto deadline = std::chrono::steady_clock::now() + FileDb::kRoomWait;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto ch = std::make_shared<Channel>(ex, 1);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(g_room.mutex);
      if (g_room.has_room_locked(need, Room::soft_bound())) break;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(Refusal::Busy);
      id = ++g_room.next_ticket;
      // Called under the room's lock: try_send only posts the waiter's completion.
      g_room.waiters.emplace_back(id, [ch] { (void)ch->try_send(boost::system::error_code{}); });
    }
    const Ticket ticket{id};
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    (void)co_await (ch->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return Changed{};
}

std::size_t detail::room_waiters() noexcept {
  std::lock_guard lock(g_room.mutex);
  return g_room.waiters.size();
}

}  // namespace orvik_kvdb
