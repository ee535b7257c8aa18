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

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "daemon/lua_exec.hpp"
#include "lua/runtime/feed.hpp"
#include "lua/runtime/runtime.hpp"
#include "lua/runtime/stored.hpp"
#include "rc/error.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "util/accept.hpp"
#include "util/broadcast_async.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace tavrin::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;
using Item = std::shared_ptr<const std::string>;

namespace {

constexpr std::string_view kTarget = "tavrin::runtime::lua";
constexpr std::size_t kReadSize = 4096;

/// One client connection: its socket (on a strand of its own) and its bounded output queue.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), wake(sock.get_executor()) {}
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
  }
  tcp::socket sock;
  asio::steady_timer wake;
  std::deque<Item> queue;
  bool closed = false;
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
  }
}

/// Reads programs until the peer is gone; `take` gets each one, on the connection's strand. The framer's checks
/// run on its own thread, off the workers.
template <class Take>
asio::awaitable<void> reader(std::shared_ptr<Conn> c, Take take) {
  auto framer = lua::parser::Feed::create(c->sock.get_executor(), std::move(take));
  std::array<char, kReadSize> buf{};
  while (!c->closed) {
    auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Look for a program once the bytes that have arrived are read: a long stream is framed once per burst,
    // not once per read.
    boost::system::error_code aec;
    const bool more = c->sock.available(aec) > 0 && !aec;
    framer->receive(std::string_view(buf.data(), n), !more);
  }
  framer->close();
  c->close();
}

/// Accepts connections until the listener fails; shortages of descriptors or memory back off.
template <class OnConn>
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, OnConn on_conn) {
  util::accept::Backoff backoff;
  for (;;) {
    auto [ec, sock] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (co_await backoff.after(ec)) continue;
      util::log::error(kTarget, "lua accept stopped: {}", ec.message());
      co_return;
    }
    backoff.reset();
    util::accept::close_on_exec(sock.native_handle());
    boost::system::error_code pec;
    const auto peer = sock.remote_endpoint(pec);
    on_conn(std::make_shared<Conn>(std::move(sock)), fmt::format("{}:{}", peer.address().to_string(), peer.port()));
  }
}

tcp::acceptor listen_on(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor a(io);
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4::any(), port);
  a.open(ep.protocol(), ec);
  if (!ec) util::accept::close_on_exec(a.native_handle());
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) util::panic(fmt::format("failed to start the Lua server on 0.0.0.0:{}: {}", port, ec.message()));
  return a;
}

velmar::tool::task::TaskExec& store() { return velmar::get_tool()->task; }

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

void start_single_lua(asio::io_context& io, bool simu, std::uint16_t port,
                      util::broadcast::Receiver<std::string> code_ch) {
  auto acceptor = listen_on(io, port);
  util::log::info(kTarget, "Lua Server listening: {}", port);
  auto r = std::make_shared<Relay>();
  asio::co_spawn(asio::make_strand(io), relay(std::move(code_ch), r), asio::detached);
  auto on_conn = [r, simu](std::shared_ptr<Conn> c, std::string peer) {
    util::log::info(kTarget, "new lua client from:{}.", peer);
    {
      std::lock_guard l(r->m);
      r->conns.push_back(c);
    }
    const auto ex = c->sock.get_executor();
    asio::co_spawn(ex, writer(c), asio::detached);
    asio::co_spawn(ex, reader(c, [simu](lua::task::LuaTask t) {
                     (void)store().new_task(lua::task::to_proto(t, simu, false), true);
                   }),
                   asio::detached);
  };
  asio::co_spawn(io, accept_loop(std::move(acceptor), std::move(on_conn)), asio::detached);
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

}  // namespace

void start_mul_lua(asio::io_context& io, bool simu, std::uint16_t port) {
  auto acceptor = listen_on(io, port);
  util::log::info(kTarget, "Lua Mul Server listening: {}", port);
  auto on_conn = [simu](std::shared_ptr<Conn> c, std::string peer) {
    auto [client, ch] = lua::client::LuaClient::create(simu);
    if (!client) {
      util::log::error(kTarget, "lua mul client from:{}: the Lua state failed: {}", peer, client.error().text);
      asio::post(c->sock.get_executor(), [c] { c->close(); });
      return;
    }
    util::log::info(kTarget, "new lua mul client from:{}.", peer);
    auto out = std::move(ch->out);
    auto tasks = std::make_shared<lua::client::LuaCh>(std::move(*ch));
    const auto ex = c->sock.get_executor();
    asio::co_spawn(ex, writer(c), asio::detached);
    // The pump ends with the connection: the reader's close wakes nothing it waits on, so it is cancelled.
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, pump(std::move(out), c), asio::bind_cancellation_slot(stop->slot(), asio::detached));
    asio::co_spawn(ex,
                   [](std::shared_ptr<Conn> c, std::shared_ptr<lua::client::LuaCh> tasks, bool simu,
                      std::shared_ptr<asio::cancellation_signal> stop) -> asio::awaitable<void> {
                     co_await reader(c, [tasks, simu](lua::task::LuaTask t) {
                       t.id = store().new_task(lua::task::to_proto(t, simu, true), false);
                       if (!tasks->send(std::move(t))) util::log::error(kTarget, "lua cmd ch close.");
                     });
                     stop->emit(asio::cancellation_type::terminal);
                   }(c, std::move(tasks), simu, stop),
                   asio::detached);
    util::thread::new_thread("lua-mul-client", [cl = std::move(*client)]() mutable { cl.deamon(); });
  };
  asio::co_spawn(io, accept_loop(std::move(acceptor), std::move(on_conn)), asio::detached);
}

}  // namespace lua_mul

}  // namespace tavrin::runtime
