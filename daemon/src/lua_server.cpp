#include "daemon/lua_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "daemon/lua_exec.hpp"
#include "lua_runtime/feed.hpp"
#include "lua_runtime/runtime.hpp"
#include "lua_runtime/stored.hpp"
#include "rc/error.hpp"
#include "rc/task/exec.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "util/accept.hpp"
#include "util/broadcast_async.hpp"
#include "util/idle.hpp"
#include "util/log.hpp"
#include "util/log_yielding.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"
#include "util/to_the_end.hpp"

namespace tavrin::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;
using Item = std::shared_ptr<const std::string>;

namespace {

constexpr std::string_view kTarget = "tavrin::runtime::lua";
constexpr std::size_t kReadSize = 4096;

velmar::tool::task::TaskExec& store() { return velmar::get_tool()->task; }

/// One client connection: its socket (on a strand of its own), its bounded output queue and its slot.
struct Conn {
  Conn(tcp::socket s, util::accept::Slots::Slot sl)
      : sock(std::move(s)), wake(sock.get_executor()), idle_timer(sock.get_executor()), slot(std::move(sl)) {}
  /// On the strand.
  void push(Item item) {
    if (closed) return;
    if (queue.size() >= kMaxQueued) queue.pop_front();
    queue.push_back(std::move(item));
    wake.cancel();
  }
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    wake.cancel();
    idle_timer.cancel();
    slot = {};
  }
  /// True while a program this connection sent has not ended. On the strand.
  bool program_running() {
    std::erase_if(tasks, [](std::uint32_t id) {
      const auto t = store().load_task(id);
      return !t || ::task::exec::is_final(t->state());
    });
    return !tasks.empty();
  }
  tcp::socket sock;
  asio::steady_timer wake;
  asio::steady_timer idle_timer;
  std::deque<Item> queue;
  bool closed = false;
  /// The peer has ended its sending side.
  bool eof = false;
  /// When it did (steady clock ticks; 0 before): read off the strand to find the oldest such connection.
  std::atomic<std::chrono::steady_clock::rep> eof_at{0};
  /// The last time bytes came in or went out.
  std::chrono::steady_clock::time_point active = std::chrono::steady_clock::now();
  /// Ids of the programs this connection sent (those seen running; the ended ones are dropped).
  std::vector<std::uint32_t> tasks;
  util::accept::Slots::Slot slot;
  /// The peer's address (unspecified when it could not be read).
  asio::ip::address peer;
  /// Ends the multi-VM output pump. The pump's cancellation state lives in this signal's memory and is touched
  /// on every resumption of the pump until its completion handler runs, so the signal must outlive the whole
  /// pump: the pump's completion handler holds the connection.
  asio::cancellation_signal stop_pump;
};

asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
  while (!c->closed) {
    if (c->queue.empty()) {
      c->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    Item item = std::move(c->queue.front());
    c->queue.pop_front();
    auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(*item), asio::as_tuple(asio::use_awaitable));
    if (ec) c->close();
    c->active = std::chrono::steady_clock::now();
  }
}

/// Closes the connection once nothing has come in or gone out for `idle` and none of its programs runs.
void watch(const std::shared_ptr<Conn>& c, Limits limits) {
  const auto idle = [c, limits] { return c->eof ? std::min(limits.idle, limits.idle_after_eof) : limits.idle; };
  auto deadline = [c, idle]() -> std::optional<util::accept::IdleClock::time_point> {
    if (c->closed) return std::nullopt;
    return c->active + idle();
  };
  auto expire = [c, idle] {
    if (c->program_running()) {
      c->active = std::chrono::steady_clock::now();
      return false;
    }
    util::log::info(kTarget, "lua client idle for {} s: closed",
                    std::chrono::duration_cast<std::chrono::seconds>(idle()).count());
    c->close();
    return true;
  };
  asio::co_spawn(c->sock.get_executor(),
                 util::accept::watch_idle(c->idle_timer, limits.idle, std::move(deadline), std::move(expire)),
                 asio::detached);
}

/// Takes one program a connection sent (records it, hands it on), on the connection's strand, in the order the
/// programs came. Never waits: the program's file is written behind it (lua::task::to_proto).
using Take = lua::parser::Feed::Take;

/// Takes the program `t` that the connection `weak` sent (from `peer`, its address and port), or refuses it when
/// too much of what was sent waits for the disk or for its turn on a virtual machine (the side's one machine is
/// busy, or the connection's own): the refusal goes to that connection alone (while it is there),
/// and to the log (at most a line per address per second). On the connection's strand.
std::optional<lua::task::Received> taken(const std::weak_ptr<Conn>& weak, const asio::ip::address& address,
                                         const std::string& peer, const lua::task::LuaTask& t, bool simu,
                                         bool parallel, const util::accept::RefusalLog& refusals) {
  auto got = lua::task::to_proto(t, simu, parallel, address.to_string());
  if (got) return std::move(*got);
  refusals.note(address, fmt::format("lua client from:{}: {}", peer, got.error()));
  if (auto c = weak.lock()) c->push(std::make_shared<const std::string>(got.error() + "\r\n"));
  return std::nullopt;
}

/// Reads programs until the peer stops sending; `take` gets each one, in order, on the connection's strand. The
/// framer's checks run on a thread of their own, off the workers; a program sent just before the peer stopped
/// is still taken. Gives how reading ended: no error for the peer's end of stream.
asio::awaitable<boost::system::error_code> reader(std::shared_ptr<Conn> c, Take take) {
  const auto ex = c->sock.get_executor();
  auto framer = lua::parser::Feed::create(ex, std::move(take));
  std::array<char, kReadSize> buf{};
  boost::system::error_code end = asio::error::operation_aborted;
  while (!c->closed) {
    auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      end = ec == asio::error::eof ? boost::system::error_code() : ec;
      break;
    }
    c->active = std::chrono::steady_clock::now();
    // Look for a program once the bytes that have arrived are read: a long stream is framed once per burst,
    // not once per read.
    boost::system::error_code aec;
    const bool more = c->sock.available(aec) > 0 && !aec;
    framer->receive(std::string_view(buf.data(), n), !more);
  }
  framer->close();
  co_return end;
}

std::string peer_of(const tcp::socket& sock) {
  boost::system::error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

/// Refuses `sock`, logged in `refusals` (at most a line per address per second).
void refuse(tcp::socket sock, const util::accept::Slots& slots, const util::accept::RefusalLog& refusals) {
  boost::system::error_code ec;
  const auto remote = sock.remote_endpoint(ec);
  std::optional<asio::ip::address> peer;
  if (!ec) peer = remote.address();
  refusals.note(peer, fmt::format("lua client from:{} refused: {}", peer_of(sock),
                                  util::accept::refusal_reason(slots, peer)));
  boost::system::error_code ignored;
  sock.close(ignored);
}

/// The connections that may give their place to a new client, the one to try first first (empty: none may).
using Evictable = std::function<std::vector<std::shared_ptr<Conn>>()>;

/// Closes `old` for a new client when it still may give its place: its peer has ended its sending side and
/// none of its programs runs. Its slot, taken before the close, so that the place is never free for another
/// client in between (empty: it may not). On the connection's strand.
asio::awaitable<util::accept::Slots::Slot> give_place(std::shared_ptr<Conn> old) {
  if (old->closed || !old->eof || old->program_running()) co_return util::accept::Slots::Slot();
  // Gives way to other records: a client in a connect/close loop makes one such line per cycle.
  util::log::yielding(util::log::Level::Info, kTarget, "lua client half-closed: closed for a new client");
  auto slot = std::move(old->slot);
  old->close();
  co_return slot;
}

/// A client from `peer` that came while every slot was taken or its address held its share: the candidates of
/// `evictable` are asked in order (only those from its own address when its share is full: no other place
/// would do), and the first that gives its place hands it over; refused when none does.
asio::awaitable<void> make_room(tcp::socket sock, asio::ip::address peer, std::vector<std::shared_ptr<Conn>> olds,
                                std::shared_ptr<util::accept::Slots> slots, util::accept::OnConnection on_connection,
                                util::accept::RefusalLog refusals) {
  const bool share_full = slots->per_peer() != 0 && slots->held_by(peer) >= slots->per_peer();
  for (auto& old : olds) {
    if (share_full && old->peer != peer) continue;
    auto freed = co_await util::to_the_end(old->sock.get_executor(), give_place(old));
    if (!freed) continue;
    if (auto slot = slots->hand_over(std::move(freed), peer)) {
      on_connection(std::move(sock), std::move(slot));
      co_return;
    }
  }
  refuse(std::move(sock), *slots, refusals);
}

/// Accepts connections until the listener fails; shortages of descriptors or memory back off. A connection
/// beyond the cap is closed at once, unless `evictable` names a connection that gives it its place.
template <class OnConn>
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<util::accept::Slots> slots,
                                  OnConn on_conn, Evictable evictable = {}) {
  util::accept::ServeOptions options;
  options.no_delay = false;
  util::accept::OnConnection on_connection = [on_conn = std::move(on_conn)](tcp::socket sock,
                                                                            util::accept::Slots::Slot slot) {
    auto from = peer_of(sock);
    boost::system::error_code ec;
    const auto peer = sock.remote_endpoint(ec).address();
    auto c = std::make_shared<Conn>(std::move(sock), std::move(slot));
    c->peer = peer;
    on_conn(std::move(c), std::move(from));
  };
  options.refuse = [slots, on_connection, evictable = std::move(evictable),
                    refusals = util::accept::RefusalLog(acceptor.get_executor(), kTarget)](tcp::socket sock) {
    auto olds = evictable ? evictable() : std::vector<std::shared_ptr<Conn>>();
    boost::system::error_code ec;
    const auto peer = sock.remote_endpoint(ec);
    if (olds.empty() || ec) return refuse(std::move(sock), *slots, refusals);
    const auto ex = sock.get_executor();
    asio::co_spawn(ex, make_room(std::move(sock), peer.address(), std::move(olds), slots, on_connection, refusals),
                   asio::detached);
  };
  const auto ec = co_await util::accept::serve(acceptor, std::move(slots), std::move(on_connection), std::move(options));
  util::log::error(kTarget, "lua accept stopped: {}", ec.message());
}

std::shared_ptr<util::accept::Slots> make_slots(const Limits& limits) {
  return std::make_shared<util::accept::Slots>(
      limits.max_connections,
      limits.per_peer != 0 ? limits.per_peer : util::accept::Slots::half(limits.max_connections));
}

tcp::acceptor listen_on(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor a(io);
  if (auto ec = util::accept::listen(a, tcp::endpoint(asio::ip::address_v4::any(), port)))
    util::panic(fmt::format("failed to start the Lua server on 0.0.0.0:{}: {}", port, ec.message()));
  return a;
}

}  // namespace

namespace lua_single {

namespace {

struct Relay {
  std::mutex m;
  std::vector<std::weak_ptr<Conn>> conns;
};

asio::awaitable<void> relay(util::broadcast::Receiver<std::string> rx, std::shared_ptr<Relay> r) {
  for (;;) {
    auto item = co_await util::broadcast::recv(rx);
    if (!item) {
      if (item.error().kind == util::broadcast::RecvError::Kind::Closed) co_return;
      continue;  // lost items: go on with the next
    }
    std::lock_guard l(r->m);
    std::erase_if(r->conns, [&](const std::weak_ptr<Conn>& w) {
      auto c = w.lock();
      if (!c) return true;
      asio::post(c->sock.get_executor(), [c, it = *item] { c->push(it); });
      return false;
    });
  }
}

}  // namespace

std::uint16_t start_single_lua(asio::io_context& io, bool simu, std::uint16_t port,
                               util::broadcast::Receiver<std::string> code_ch, Limits limits) {
  auto acceptor = listen_on(io, port);
  boost::system::error_code ec;
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  util::log::info(kTarget, "Lua Server listening: {}", bound);
  auto r = std::make_shared<Relay>();
  asio::co_spawn(asio::make_strand(io), relay(std::move(code_ch), r), asio::detached);
  auto on_conn = [r, simu, limits, refusals = util::accept::RefusalLog(io.get_executor(), kTarget)](
                     std::shared_ptr<Conn> c, std::string peer) {
    util::log::info(kTarget, "new lua client from:{}.", peer);
    {
      std::lock_guard l(r->m);
      r->conns.push_back(c);
    }
    const auto ex = c->sock.get_executor();
    asio::co_spawn(ex, writer(c), asio::detached);
    watch(c, limits);
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Conn> c, std::string peer, bool simu,
           util::accept::RefusalLog refusals) -> asio::awaitable<void> {
          // The take holds the connection by a weak reference: the framer may hand it a last program after the
          // connection has gone, which is taken all the same.
          Take take = [weak = std::weak_ptr<Conn>(c), address = c->peer, peer = std::move(peer), simu,
                       refusals = std::move(refusals)](lua::task::LuaTask t) {
            auto got = taken(weak, address, peer, t, simu, false, refusals);
            if (!got) return;
            const auto id = tavrin::exec::lua::new_received_task(std::move(got->record), std::move(got->code),
                                                                 std::move(got->turn), std::move(got->file));
            if (auto c = weak.lock()) c->tasks.push_back(id);
          };
          const auto ec = co_await reader(c, std::move(take));
          // A peer that only ended its sending side still gets the output, until it closes the connection (a
          // write then fails) or the connection has been idle too long.
          if (ec) {
            c->close();
          } else {
            c->eof = true;
            c->eof_at.store(std::max<std::chrono::steady_clock::rep>(
                std::chrono::steady_clock::now().time_since_epoch().count(), 1));
            c->idle_timer.cancel();  // the idle watch takes the shorter idle time
          }
        }(c, std::move(peer), simu, refusals),
        asio::detached);
  };
  // When the port is full, a client that closed (which looks half-closed until a write fails) gives its place
  // to a new one rather than hold it for the shorter idle time: the oldest such connection first.
  Evictable evictable = [r] {
    std::vector<std::pair<std::chrono::steady_clock::rep, std::shared_ptr<Conn>>> found;
    {
      std::lock_guard l(r->m);
      for (const auto& w : r->conns) {
        if (auto c = w.lock()) {
          if (const auto at = c->eof_at.load(); at != 0) found.emplace_back(at, std::move(c));
        }
      }
    }
    std::ranges::sort(found, {}, &decltype(found)::value_type::first);
    std::vector<std::shared_ptr<Conn>> olds;
    for (auto& f : found) olds.push_back(std::move(f.second));
    return olds;
  };
  asio::co_spawn(io, accept_loop(std::move(acceptor), make_slots(limits),
                                 std::move(on_conn), std::move(evictable)),
                 asio::detached);
  return bound;
}

}  // namespace lua_single

namespace lua_mul {

namespace {

asio::awaitable<void> pump(util::broadcast::Receiver<std::string> rx, std::shared_ptr<Conn> c) {
  while (!c->closed) {
    auto item = co_await util::broadcast::recv(rx);
    if (!item) {
      if (item.error().kind == util::broadcast::RecvError::Kind::Lagged) continue;
      co_return;
    }
    c->push(*item);
  }
}

/// Serves a connection whose Lua state has been built; on the connection's strand.
void serve_conn(std::shared_ptr<Conn> c, std::string peer, lua::client::LuaCh ch, bool simu, Limits limits,
                util::accept::RefusalLog refusals) {
  auto out = std::move(ch.out);
  auto tasks = std::make_shared<lua::client::LuaCh>(std::move(ch));
  const auto ex = c->sock.get_executor();
  asio::co_spawn(ex, writer(c), asio::detached);
  watch(c, limits);
  // The pump ends with the connection: the reader's close wakes nothing it waits on, so it is cancelled.
  asio::co_spawn(ex, pump(std::move(out), c),
                 asio::bind_cancellation_slot(c->stop_pump.slot(), [c](const std::exception_ptr&) {}));
  asio::co_spawn(ex,
                 [](std::shared_ptr<Conn> c, std::string peer, std::shared_ptr<lua::client::LuaCh> tasks, bool simu,
                    util::accept::RefusalLog refusals) -> asio::awaitable<void> {
                   Take take = [weak = std::weak_ptr<Conn>(c), address = c->peer, peer = std::move(peer), tasks, simu,
                                refusals = std::move(refusals)](lua::task::LuaTask t) {
                     auto got = taken(weak, address, peer, t, simu, true, refusals);
                     if (!got) return;
                     t.id = store().new_task(std::move(got->record), false);
                     t.held = std::move(got->file);  // until its run ends
                     if (auto c = weak.lock()) c->tasks.push_back(t.id);
                     if (!tasks->send(std::move(t), std::move(got->turn))) {
                       util::log::error(kTarget, "lua cmd ch close.");
                     }
                   };
                   (void)co_await reader(c, std::move(take));
                   c->close();
                   c->stop_pump.emit(asio::cancellation_type::terminal);
                 }(c, std::move(peer), std::move(tasks), simu, std::move(refusals)),
                 asio::detached);
}

}  // namespace

std::uint16_t start_mul_lua(asio::io_context& io, bool simu, std::uint16_t port, Limits limits) {
  auto acceptor = listen_on(io, port);
  boost::system::error_code ec;
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  util::log::info(kTarget, "Lua Mul Server listening: {}", bound);
  auto on_conn = [simu, limits, refusals = util::accept::RefusalLog(io.get_executor(), kTarget)](
                     std::shared_ptr<Conn> c, std::string peer) {
    // Taken before any of the connection's coroutines runs (its close would give the slot back).
    auto slot = std::move(c->slot);
    // The connection's own thread builds its Lua state (which opens a WebSocket to the JSON-RPC port and runs
    // the preamble), never the accept loop, so a slow build holds up no other client; then it runs the state's
    // programs. It holds the connection's slot: it ends after the connection (once the programs already queued
    // are done), and until then its Lua state holds a thread and a connection to the JSON-RPC port.
    util::thread::new_thread("lua-mul-client", [c = std::move(c), peer = std::move(peer), simu, limits, refusals,
                                                slot = std::move(slot)]() mutable {
      {
        auto [client, ch] = lua::client::LuaClient::create(simu);
        if (!client) {
          util::log::error(kTarget, "lua mul client from:{}: the Lua state failed: {}", peer, client.error().text);
          asio::post(c->sock.get_executor(), [c] { c->close(); });
          return;
        }
        util::log::info(kTarget, "new lua mul client from:{}.", peer);
        const auto ex = c->sock.get_executor();
        asio::post(ex, [c = std::move(c), peer, ch = std::move(*ch), simu, limits, refusals]() mutable {
          serve_conn(std::move(c), std::move(peer), std::move(ch), simu, limits, std::move(refusals));
        });
        client->deamon();
      }
      // The state and its WebSocket are gone before the slot is given back.
      slot = {};
    });
  };
  asio::co_spawn(io, accept_loop(std::move(acceptor), make_slots(limits),
                                 std::move(on_conn)),
                 asio::detached);
  return bound;
}

}  // namespace lua_mul

}  // namespace tavrin::runtime
