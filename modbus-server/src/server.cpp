#include "orvik_modbus_server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "orvik_modbus_server/lib.hpp"
#include "util/accept.hpp"
#include "util/idle.hpp"
#include "rc/error.hpp"
#include "util/log.hpp"
#include "util/reactors.hpp"

namespace orvik_modbus_server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;  ///< the idle watch's
  /// The idle deadline; kBusy while a request is served. Moving it does not touch the timer: the watch reads it
  /// when the timer fires, so a busy connection costs no timer operations per request.
  util::accept::IdleClock::time_point deadline = util::accept::kBusy;
  bool timed_out = false;
};

// Closes the connection once its deadline passes. While a request is served it looks again every `idle`.
void watch(const std::shared_ptr<Conn>& c, asio::steady_timer::duration idle) {
  auto deadline = [c]() -> std::optional<util::accept::IdleClock::time_point> {
    if (!c->socket.is_open()) return std::nullopt;
    return c->deadline;
  };
  auto expire = [c] {
    c->timed_out = true;
    boost::system::error_code ignored;
    c->socket.close(ignored);
    return true;
  };
  asio::co_spawn(c->socket.get_executor(),
                 util::accept::watch_idle(c->timer, idle, std::move(deadline), std::move(expire)), asio::detached);
}

std::error_code to_std(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset) return std::make_error_code(std::errc::connection_reset);
  return std::error_code(ec.value(), std::system_category());
}

std::error_code errno_to_std(int e) {
  if (e == ECONNRESET) return std::make_error_code(std::errc::connection_reset);
  return std::error_code(e, std::system_category());
}

// Serves one connection until it ends; the error that ended it.
//
// A request is read, handled and answered without a trip through the executor's queue where nothing forces
// one: the socket is tried before it is waited for, and a reply is written on the spot. Only a socket with
// nothing to read is waited for, and only a reply the socket does not take whole is left to an asynchronous
// write (a peer that does not read holds up its own connection only).
asio::awaitable<std::error_code> serve(std::shared_ptr<Conn> c, bool simu, ServeSettings settings,
                                       asio::any_io_executor writes) {
  const MbServer server(simu);
  std::array<std::uint8_t, frame::kMaxFrameBytes> in{};
  std::size_t have = 0;
  std::vector<std::uint8_t> out;
  out.reserve(frame::kMaxFrameBytes);
  c->deadline = util::accept::IdleClock::now() + settings.idle_timeout;
  watch(c, settings.idle_timeout);
  // Whether the socket may hold bytes not read yet. Just after a reply that left nothing buffered, a master
  // that waits for each reply has sent nothing more: the read goes straight to waiting (on the connection's own
  // thread a read that finds data at once completes there too).
  bool try_first = true;
  for (;;) {
    auto decoded = frame::decode_request(std::span(in.data(), have));
    if (!decoded) {
      util::log::warn(kLogTarget, "modbus frame refused: {}", frame::display(decoded.error()));
      co_return std::make_error_code(std::errc::bad_message);
    }
    if (!decoded->has_value()) {
      // The idle watch closes the socket only while this coroutine waits (both run on the connection's thread).
      if (!c->socket.is_open()) co_return std::make_error_code(std::errc::timed_out);
      // A frame is never longer than the buffer, so an incomplete one always has room to grow.
      if (try_first) {
        const ssize_t n = ::recv(c->socket.native_handle(), in.data() + have, in.size() - have, MSG_DONTWAIT);
        if (n > 0) {
          have += static_cast<std::size_t>(n);
          continue;
        }
        if (n == 0) {
          util::log::info(kLogTarget, "modbus disconnect");
          co_return std::make_error_code(std::errc::connection_reset);
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) co_return errno_to_std(e);
      }
      // Nothing yet: the read completes on the thread that sees the data arrive.
      auto [ec, got] = co_await c->socket.async_read_some(asio::buffer(in.data() + have, in.size() - have), kNoThrow);
      if (ec) {
        if (c->timed_out) co_return std::make_error_code(std::errc::timed_out);
        if (ec == asio::error::eof) util::log::info(kLogTarget, "modbus disconnect");
        co_return to_std(ec);
      }
      have += got;
      try_first = true;
      continue;
    }
    auto& d = **decoded;
    c->deadline = util::accept::kBusy;  // a request being served never times out
    auto reply = co_await server.call(std::move(d.request), writes);
    if (!reply) co_return reply.error();
    out.clear();
    if (!frame::encode_reply(d.header, *reply, out)) co_return std::make_error_code(std::errc::invalid_argument);
    if (!c->socket.is_open()) co_return std::make_error_code(std::errc::timed_out);
    // The reply, as much of it as the socket takes now; the rest (a peer that does not read) asynchronously,
    // so that this connection alone waits for it.
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(c->socket.native_handle(), out.data() + sent, out.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) co_return errno_to_std(e);
      // The peer is not reading: the connection is idle again until the write moves. A write that makes no
      // progress for the idle time ends the connection, as a missing request does (no timer operation here:
      // the watch reads the deadline when its timer fires, at the latest one period after it was kBusy).
      c->deadline = util::accept::IdleClock::now() + settings.idle_timeout;
      auto [ec, written] =
          co_await c->socket.async_write_some(asio::buffer(out.data() + sent, out.size() - sent), kNoThrow);
      if (ec) {
        if (c->timed_out) co_return std::make_error_code(std::errc::timed_out);
        co_return to_std(ec);
      }
      sent += written;
    }
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(d.size), in.begin() + static_cast<std::ptrdiff_t>(have), in.begin());
    have -= d.size;
    try_first = have != 0;
    c->deadline = util::accept::IdleClock::now() + settings.idle_timeout;
  }
}

asio::awaitable<void> serve_at_home(tcp::socket socket, util::accept::Slots::Slot slot, bool simu,
                                    ServeSettings settings, asio::any_io_executor writes, util::Reactors::Lease home) {
  auto c = std::make_shared<Conn>(std::move(socket));
  const auto ec = co_await serve(c, simu, settings, std::move(writes));
  util::log::warn(kLogTarget, "modbus server error: {}", debug_error(ec));
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  c->timer.cancel();
  slot = {};
  (void)home;  // counted until the connection has ended
}

// Moves the accepted connection to its home thread; its writes still run on the strand it was accepted on.
asio::awaitable<void> connection(tcp::socket socket, util::accept::Slots::Slot slot, bool simu,
                                 ServeSettings settings, util::Reactors& homes) {
  auto writes = socket.get_executor();
  auto home = homes.take();
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  tcp::socket moved(home.io());
  if (!ec) moved.assign(tcp::v4(), fd, ec);
  if (ec) {
    util::log::warn(kLogTarget, "modbus server error: {}", ec.message());
    if (fd >= 0) ::close(fd);
    co_return;
  }
  auto& io = home.io();
  asio::co_spawn(
      io, serve_at_home(std::move(moved), std::move(slot), simu, settings, std::move(writes), std::move(home)),
      asio::detached);
  co_return;
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, bool simu, ServeSettings settings,
                                  util::Reactors& homes) {
  const std::size_t cap =
      settings.max_connections != 0 ? settings.max_connections : util::accept::share(kMaxConnections, 32);
  util::accept::ServeOptions options;
  options.backoff = util::accept::Backoff(settings.accept_backoff, settings.accept_backoff);
  options.on_shortage = [](const boost::system::error_code& ec) {
    util::log::warn(kLogTarget, "modbus accept: {}; retrying", std::generic_category().message(ec.value()));
  };
  auto slots = std::make_shared<util::accept::Slots>(
      cap, settings.per_peer != 0 ? settings.per_peer : util::accept::Slots::half(cap));
  // At most a line per address per second.
  options.refuse = [slots, refusals = util::accept::RefusalLog(acceptor->get_executor(), kLogTarget)](
                       tcp::socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    std::optional<asio::ip::address> peer;
    if (!ec) peer = remote.address();
    refusals.note(peer, fmt::format("modbus client from {} refused: {}", peer ? peer->to_string() : "?",
                                    util::accept::refusal_reason(*slots, peer)));
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  util::accept::OnConnection on_connection = [simu, settings, &homes](tcp::socket socket,
                                                                     util::accept::Slots::Slot slot) {
    const auto ex = socket.get_executor();
    asio::co_spawn(ex, connection(std::move(socket), std::move(slot), simu, settings, homes), asio::detached);
  };
  const auto ec = co_await util::accept::serve(*acceptor, std::move(slots), std::move(on_connection), std::move(options));
  util::log::warn(kLogTarget, "modbus server stopped: {}", ec.message());
}

}  // namespace

util::Reactors make_homes() {
  const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMaxHomeThreads);
  return util::Reactors(kHomeThreadName, n, util::Reactors::Names::Same, [](const std::exception& e) {
    util::log::warn(kLogTarget, "modbus server thread: {}", e.what());
  });
}

std::expected<std::uint16_t, std::error_code> start_modbus(asio::io_context& io, util::Reactors& homes,
                                                           bool simu, std::uint16_t port, ServeSettings settings) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  // Close-on-exec from its creation, bound, listening and non-blocking.
  boost::system::error_code ec = util::accept::listen(*acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  const auto bound = acceptor->local_endpoint(ec).port();
  asio::co_spawn(io, accept_loop(acceptor, simu, settings, homes), asio::detached);
  return bound;
}

}  // namespace orvik_modbus_server
