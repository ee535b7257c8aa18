// The web server's listener: the accept loop with its connection cap, and the server's start in the daemon.
#include "daemon/web_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <system_error>

#include "util/accept.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/thread.hpp"
#include "web/web.hpp"

namespace web {

namespace {

/// What the accept loop and its sessions share.
struct Shared {
  Limits limits;
  std::atomic<std::size_t> open{0};  // sessions running
};

/// Holds one of the server's connection slots for a session's life.
class Slot {
 public:
  explicit Slot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Slot(Slot&& o) noexcept : shared_(std::move(o.shared_)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (shared_) shared_->open.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

/// Serves a connection while holding its slot. It runs on a strand of its own: the socket's executor is that
/// strand, so the stream's deadline timer, its reads and writes and the session's own code never run at the
/// same time, and the socket is closed only from there (by the deadline or the session's end).
asio::awaitable<void> session(tcp::socket socket, [[maybe_unused]] Slot slot, std::chrono::milliseconds idle) {
  co_await connection(std::move(socket), idle);
}

asio::awaitable<void> accept_loop(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<Shared> shared,
                                  std::function<void()> on_stopped) {
  util::accept::Backoff backoff;
  for (;;) {
    // Close-on-exec from the start: a child forked by any thread (a Lua program's os.execute) keeps no socket.
    auto [ec, socket] = co_await util::accept::accept(acceptor, asio::make_strand(io));
    if (ec) {
      if (co_await backoff.after(ec)) continue;  // a passing shortage: the listener stays, after a pause
      util::log::error(kTarget, "failed to start web ui: {}", ec.message());
      if (on_stopped) on_stopped();
      co_return;
    }
    backoff.reset();
    // Over the cap the connection is closed at once: the descriptors the robot ports need stay free.
    if (shared->open.fetch_add(1, std::memory_order_relaxed) >= shared->limits.max_connections) {
      shared->open.fetch_sub(1, std::memory_order_relaxed);
      socket.close(ec);
      continue;
    }
    Slot slot(shared);
    socket.set_option(tcp::no_delay(true), ec);  // a reply's last segment must not wait for an ACK
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket), std::move(slot), shared->limits.idle), asio::detached);
  }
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
  auto shared = std::make_shared<Shared>();
  shared->limits = limits;
  if (shared->limits.max_connections == 0) shared->limits.max_connections = default_max_connections();
  asio::co_spawn(io, accept_loop(io, std::move(acceptor), std::move(shared), std::move(on_stopped)), asio::detached);
  return bound;
}

}  // namespace web

namespace tavrin::runtime::ui {

void start_ui(boost::asio::io_context&, std::uint16_t port) {
  // The web server's own io_context and threads: file work and many connections on port 3000 never hold up
  // the robot ports' workers. Never destroyed (the process ends with _exit).
  static auto* io = new boost::asio::io_context(static_cast<int>(web::kThreads));
  static auto* guard = new auto(boost::asio::make_work_guard(*io));
  (void)guard;
  web::serve(*io, port, [] { util::log::warn("tavrin::runtime::ui", "web server stopped"); });
  static const bool started = [] {
    for (unsigned i = 0; i < web::kThreads; ++i) util::thread::new_thread("orvik-web", [] { io->run(); }).detach();
    return true;
  }();
  (void)started;
}

}  // namespace tavrin::runtime::ui
