// The web server's listener: the accept loop with its connection cap, and the server's start in the daemon.
#include "daemon/web_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <system_error>

#include "util/accept.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "web/web.hpp"

namespace web {

namespace {

/// Holds one of the server's connection slots for a session's life.
using Slot = util::accept::Slots::Slot;

/// Serves a connection while holding its slot. It runs on a strand of its own: the socket's executor is that
/// strand, so the stream's deadline timer, its reads and writes and the session's own code never run at the
/// same time, and the socket is closed only from there (by the deadline or the session's end).
asio::awaitable<void> session(tcp::socket socket, [[maybe_unused]] Slot slot, std::chrono::milliseconds idle,
                              util::Reactors* h2_threads) {
  co_await connection(std::move(socket), idle, h2_threads);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Limits limits, std::function<void()> on_stopped) {
  // Over the cap a connection is closed at once: the descriptors the robot ports need stay free.
  auto slots = std::make_shared<util::accept::Slots>(limits.max_connections);
  util::accept::OnConnection on_connection = [idle = limits.idle, h2 = limits.h2_threads](tcp::socket s, Slot slot) {
    const auto ex = s.get_executor();
    asio::co_spawn(ex, session(std::move(s), std::move(slot), idle, h2), asio::detached);
  };
  // Open until the process ends: the browser console polls GET "/exiting" through the exit, and the port writes
  // nothing from the exit's signal on (uploads are refused).
  util::accept::ServeOptions options;
  options.open_through_exit = true;
  const auto ec = co_await util::accept::serve(acceptor, std::move(slots), std::move(on_connection), std::move(options));
  util::log::error(kTarget, "failed to start web ui: {}", ec.message());
  if (on_stopped) on_stopped();
}

std::size_t default_max_connections() { return util::accept::share(kMaxConnections, 4, 16); }

}  // namespace

std::uint16_t serve(asio::io_context& io, std::uint16_t port, std::function<void()> on_stopped, Limits limits) {
  std::error_code fs_ec;
  fs::create_directories(util::paths::sys(kUserFileDir), fs_ec);
  fs::create_directories(util::paths::sys(std::string(kUserFileDir) + "/.log"), fs_ec);

  tcp::acceptor acceptor(io);
  beast::error_code ec = util::accept::listen(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
  const std::uint16_t bound = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec) {
    util::log::error(kTarget, "failed to bind web ui: {}", ec.message());
    if (on_stopped) on_stopped();
    return 0;
  }
  if (limits.max_connections == 0) limits.max_connections = default_max_connections();
  asio::co_spawn(io, accept_loop(std::move(acceptor), limits, std::move(on_stopped)), asio::detached);
  return bound;
}

}  // namespace web

namespace tavrin::runtime::ui {

void start_ui(boost::asio::io_context& web, util::Reactors& h2, std::uint16_t port) {
  web::Limits limits;
  limits.h2_threads = &h2;
  web::serve(web, port, [] { util::log::warn("tavrin::runtime::ui", "web server stopped"); }, limits);
}

}  // namespace tavrin::runtime::ui
