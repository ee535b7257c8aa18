#include "kvdb/room.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "disk.hpp"
#include "util/log.hpp"

namespace orvik_kvdb {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using detail::Disk;

namespace {

constexpr std::string_view kRoomTarget = "orvik_kvdb::room";

// The early refusals, logged at most once a period with their count since the last line.
constexpr std::chrono::seconds kRefusalLogPeriod{1};

}  // namespace

namespace detail {

// Takes a waiter's entry out of its list when its wait ends (or its coroutine is destroyed with its context), so a
// writer never touches its channel afterwards.
struct Disk::Ticket {
  Room& room;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> Room::*list;
  std::uint64_t id;
  ~Ticket() {
    std::lock_guard lock(room.mutex);
    std::erase_if(room.*list, [&](const auto& w) { return w.first == id; });
  }
};

// What a call holds while it waits for room, counted in the room from its first wait to its end, however it
// ends: room, a refusal, or its frame destroyed after a cancellation.
struct Disk::Held {
  Room& room;
  std::int64_t bytes = 0;
  bool counted = false;
  ~Held() {
    if (!counted) return;
    std::lock_guard lock(room.mutex);
    room.waiting -= bytes;
  }
};

// Under the room's lock: a call holding `held` may wait while what the waiting calls hold stays within the
// bound. Not shared with the backlog itself, which counts a file's cost for every key besides its bytes: when
// the disk slows and the bound falls below what is queued, small writes still wait for the room that comes. The
// bound of the finished passes: a pass under way that lowers the backlog's bound (the disk slower than measured)
// holds no more memory than before, and small writes still wait through it.
// A call that holds nothing always may, and so does the only one.
bool Disk::may_wait_locked(std::int64_t held) const {
  return held == 0 || room_.waiting == 0 || room_.waiting + held <= pace_.memory_bound();
}

void Disk::log_refusal(std::int64_t pending, std::int64_t waiting, std::int64_t bound) {
  room_.refused.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = room_.refusal_logged_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(kRefusalLogPeriod).count()) return;
  if (!room_.refusal_logged_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  util::log::warn(kRoomTarget,
                  "{} change(s) refused at once: the changes waiting for room hold {} of the bound of {} (the "
                  "stores' backlog holds {})",
                  room_.refused.exchange(0, std::memory_order_relaxed), waiting, bound, pending);
}

asio::awaitable<Changed> Disk::room_for(std::size_t bytes) {
  const std::int64_t need = Backlog::kKeyCost + static_cast<std::int64_t>(bytes);
  const std::int64_t on_disk = reserve_.disk_of(bytes);
  Held held{room_, kHeldCopies * static_cast<std::int64_t>(bytes)};
  const auto deadline = std::chrono::steady_clock::now() + FileDb::kRoomWait;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto ch = std::make_shared<WakeChannel>(ex, 1);
    std::uint64_t id = 0;
    bool refused = false;
    std::int64_t pending = 0;
    std::int64_t waiting = 0;
    {
      std::lock_guard lock(room_.mutex);
      // No change is taken while a writer cannot write: refused at once, as the store itself would.
      if (refuses()) co_return std::unexpected(Refusal::Unwritable);
      if (has_room_locked(need, soft_bound(), on_disk, soft_disk_bound())) break;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(Refusal::Busy);
      if (!held.counted && !may_wait_locked(held.bytes)) {
        refused = true;
        pending = room_.pending;
        waiting = room_.waiting;
      } else {
        if (!held.counted) room_.waiting += held.bytes;
        held.counted = true;
        id = ++room_.next_ticket;
        // Called under the room's lock: try_send only posts the waiter's completion.
        room_.waiters.emplace_back(id, [ch] { (void)ch->try_send(boost::system::error_code{}); });
      }
    }
    if (refused) {
      log_refusal(pending, waiting, pace_.memory_bound());
      co_return std::unexpected(Refusal::Busy);
    }
    const Ticket ticket{room_, &Room::waiters, id};
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    (void)co_await (ch->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return Taken{};
}

asio::awaitable<std::expected<void, std::string>> Disk::on_disk(Taken taken) {
  if (taken.writer == 0) co_return std::expected<void, std::string>{};
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto ch = std::make_shared<WakeChannel>(ex, 1);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(room_.mutex);
      const auto it = std::find_if(room_.frontiers.begin(), room_.frontiers.end(),
                                   [&](const Room::Frontier& f) { return f.writer == taken.writer; });
      // A store closed meanwhile wrote what it could at its close.
      if (it == room_.frontiers.end() || it->frontier >= taken.number) co_return std::expected<void, std::string>{};
      if (it->failing != Failing::No) co_return std::unexpected(it->text);
      id = ++room_.next_ticket;
      // Called under the room's lock: try_send only posts the waiter's completion.
      room_.disk_waiters.emplace_back(id, [ch] { (void)ch->try_send(boost::system::error_code{}); });
    }
    const Ticket ticket{room_, &Room::disk_waiters, id};
    const auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    // Cancelled: its caller has gone, and the change is not known to be on disk.
    if (ec) co_return std::unexpected(display(Refusal::Busy));
  }
}

}  // namespace detail

asio::awaitable<Changed> room_for(std::size_t bytes) { return Disk::process().room_for(bytes); }

asio::awaitable<Changed> room_for(const FileDb& store, std::size_t bytes) { return store.disk().room_for(bytes); }

// The disk of the store that took the change: a store on a disk of its own has no writer among the process's, whose
// wait would answer at once that the change is on disk.
asio::awaitable<std::expected<void, std::string>> on_disk(Taken taken) {
  return (taken.disk != nullptr ? *taken.disk : Disk::process()).on_disk(taken);
}

}  // namespace orvik_kvdb
