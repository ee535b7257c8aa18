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

#include "reserve_core.hpp"
#include "room_core.hpp"
#include "util/log.hpp"

namespace orvik_kvdb {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using detail::g_room;
using detail::Room;

constexpr std::string_view kRoomTarget = "orvik_kvdb::room";

// Takes a waiter's entry out of the list when its wait ends (or its coroutine is destroyed with its context),
// so a writer never touches its channel afterwards.
struct Ticket {
  std::uint64_t id;
  ~Ticket() {
    std::lock_guard lock(g_room.mutex);
    std::erase_if(g_room.waiters, [&](const auto& w) { return w.first == id; });
  }
};

// As Ticket, for a coroutine waiting for the disk.
struct DiskTicket {
  std::uint64_t id;
  ~DiskTicket() {
    std::lock_guard lock(g_room.mutex);
    std::erase_if(g_room.disk_waiters, [&](const auto& w) { return w.first == id; });
  }
};

// What a call holds while it waits for room, counted in the room from its first wait to its end, however it
// ends: room, a refusal, or its frame destroyed after a cancellation.
struct Held {
  std::int64_t bytes = 0;
  bool counted = false;
  ~Held() {
    if (!counted) return;
    std::lock_guard lock(g_room.mutex);
    g_room.waiting -= bytes;
  }
};

// Under the room's lock: a call holding `held` may wait while what the waiting calls hold stays within the
// bound. Not shared with the backlog itself, which counts a file's cost for every key besides its bytes: when
// the disk slows and the bound falls below what is queued, small writes still wait for the room that comes. The
// bound of the finished passes: a pass under way that lowers the backlog's bound (the disk slower than measured)
// holds no more memory than before, and small writes still wait through it.
// A call that holds nothing always may, and so does the only one.
bool may_wait_locked(std::int64_t held) {
  return held == 0 || g_room.waiting == 0 || g_room.waiting + held <= Room::memory_bound();
}

// The early refusals, logged at most once a period with their count since the last line.
struct Refused {
  std::int64_t pending = 0;
  std::int64_t waiting = 0;
  std::int64_t bound = 0;
};
constexpr std::chrono::seconds kRefusalLogPeriod{1};
std::atomic<std::int64_t> g_refused{0};    // refused at once since the last line
std::atomic<std::int64_t> g_logged_ns{0};  // steady clock of the last line; 0: none yet

void log_refusal(const Refused& r) {
  g_refused.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = g_logged_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(kRefusalLogPeriod).count()) return;
  if (!g_logged_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  util::log::warn(kRoomTarget,
                  "{} change(s) refused at once: the changes waiting for room hold {} of the bound of {} (the "
                  "stores' backlog holds {})",
                  g_refused.exchange(0, std::memory_order_relaxed), r.waiting, r.bound, r.pending);
}

}  // namespace

asio::awaitable<Changed> room_for(std::size_t bytes) {
  const std::int64_t need = Backlog::kKeyCost + static_cast<std::int64_t>(bytes);
  const std::int64_t disk = detail::disk_of(bytes);
  Held held{kHeldCopies * static_cast<std::int64_t>(bytes)};
  const auto deadline = std::chrono::steady_clock::now() + FileDb::kRoomWait;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto ch = std::make_shared<Channel>(ex, 1);
    std::uint64_t id = 0;
    std::optional<Refused> refused;
    {
      std::lock_guard lock(g_room.mutex);
      // No change is taken while a writer cannot write: refused at once, as the store itself would.
      if (Room::unwritable()) co_return std::unexpected(Refusal::Unwritable);
      if (g_room.has_room_locked(need, Room::soft_bound(), disk, Room::soft_disk_bound())) break;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(Refusal::Busy);
      if (!held.counted && !may_wait_locked(held.bytes)) {
        refused = Refused{g_room.pending, g_room.waiting, Room::memory_bound()};
      } else {
        if (!held.counted) g_room.waiting += held.bytes;
        held.counted = true;
        id = ++g_room.next_ticket;
        // Called under the room's lock: try_send only posts the waiter's completion.
        g_room.waiters.emplace_back(id, [ch] { (void)ch->try_send(boost::system::error_code{}); });
      }
    }
    if (refused) {
      log_refusal(*refused);
      co_return std::unexpected(Refusal::Busy);
    }
    const Ticket ticket{id};
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    (void)co_await (ch->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return Changed{};
}

asio::awaitable<Changed> on_disk() {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(g_room.mutex);
    mine = g_room.taken;
  }
  for (;;) {
    const auto ch = std::make_shared<Channel>(ex, 1);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(g_room.mutex);
      if (g_room.frontier_locked() >= mine) co_return Changed{};
      if (Room::some_writer_stuck()) co_return std::unexpected(Refusal::Unwritable);
      id = ++g_room.next_ticket;
      // Called under the room's lock: try_send only posts the waiter's completion.
      g_room.disk_waiters.emplace_back(id, [ch] { (void)ch->try_send(boost::system::error_code{}); });
    }
    const DiskTicket ticket{id};
    const auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    // Cancelled: its caller has gone, and the change is not known to be on disk.
    if (ec) co_return std::unexpected(Refusal::Busy);
  }
}

namespace {
thread_local Noted* t_noted = nullptr;  // the calling thread's noting under way, if any
}  // namespace

void detail::note_taken(const void* writer, std::uint64_t number) noexcept {
  Noted* const noted = t_noted;
  if (noted == nullptr) return;
  for (auto& e : noted->writers) {
    if (e.first != writer) continue;
    e.second = std::max(e.second, number);
    return;
  }
  try {
    noted->writers.emplace_back(writer, number);
  } catch (...) {
    // Out of memory: the change is not waited for; its store writes it all the same.
  }
}

Noting::Noting() noexcept : outer_(std::exchange(t_noted, &noted_)) {}

Noting::~Noting() { (void)take(); }

Noted Noting::take() noexcept {
  if (std::exchange(noting_, false)) t_noted = outer_;
  return std::move(noted_);
}

asio::awaitable<std::expected<void, std::string>> on_disk(Noted noted) {
  if (noted.writers.empty()) co_return std::expected<void, std::string>{};
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto ch = std::make_shared<Channel>(ex, 1);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(g_room.mutex);
      bool written = true;
      const std::string* refused = nullptr;
      for (const auto& [writer, number] : noted.writers) {
        const auto it = std::find_if(g_room.frontiers.begin(), g_room.frontiers.end(),
                                     [w = writer](const Room::Frontier& f) { return f.writer == w; });
        // A store closed meanwhile wrote what it could at its close.
        if (it == g_room.frontiers.end() || it->frontier >= number) continue;
        if (it->failing != detail::Failing::No) {
          refused = &it->text;
          break;
        }
        written = false;
      }
      if (refused != nullptr) co_return std::unexpected(*refused);
      if (written) co_return std::expected<void, std::string>{};
      id = ++g_room.next_ticket;
      // Called under the room's lock: try_send only posts the waiter's completion.
      g_room.disk_waiters.emplace_back(id, [ch] { (void)ch->try_send(boost::system::error_code{}); });
    }
    const DiskTicket ticket{id};
    const auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    // Cancelled: its caller has gone, and the change is not known to be on disk.
    if (ec) co_return std::unexpected(display(Refusal::Busy));
  }
}

std::size_t detail::room_waiters() noexcept {
  std::lock_guard lock(g_room.mutex);
  return g_room.waiters.size();
}

}  // namespace orvik_kvdb
