#include "util/accept.hpp"

#include <fcntl.h>

#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/socket_base.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "util/log.hpp"
#include "util/log_yielding.hpp"
#include "util/will_exit.hpp"

namespace util::accept {

namespace asio = boost::asio;

bool is_shortage(const boost::system::error_code& ec) noexcept {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

bool is_transient(const boost::system::error_code& ec) noexcept {
  if (is_shortage(ec) || ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::interrupted || ec == asio::error::try_again)
    return true;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    // A pending connection's network error, which Linux gives from accept (the listener is fine), and a
    // connection a firewall refused.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

asio::awaitable<bool> Backoff::after(boost::system::error_code ec) {
  if (!is_transient(ec)) co_return false;
  if (!is_shortage(ec)) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, pause_);
  pause_ = std::min(pause_ * 2, most_);
  boost::system::error_code wait_ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  co_return true;
}

void close_on_exec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

boost::system::error_code listen(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& ep) {
  boost::system::error_code ec = open(acceptor, ep.protocol());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  return ec;
}

asio::awaitable<std::tuple<boost::system::error_code, asio::ip::tcp::socket>> accept(asio::ip::tcp::acceptor& acceptor,
                                                                                     asio::any_io_executor ex) {
  asio::ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) co_return std::tuple(ec, std::move(socket));
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple(ec, std::move(socket));
    }
    const int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      // The same errors Asio's accept gives (EMFILE is no_descriptors, and so on).
      co_return std::tuple(boost::system::error_code(e, boost::system::system_category()), std::move(socket));
    }
    co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::tuple(ec, std::move(socket));
  }
}

namespace {
// While its accept loop runs, a listener is one of those the exit closes before its final steps.
struct ClosedAtExit {
  int fd;  // -1: not closed by the exit
  explicit ClosedAtExit(int listener) : fd(listener) { (void)will_exit::add_listener(fd); }
  ~ClosedAtExit() { will_exit::remove_listener(fd); }
  ClosedAtExit(const ClosedAtExit&) = delete;
  ClosedAtExit& operator=(const ClosedAtExit&) = delete;
};
}  // namespace

asio::awaitable<boost::system::error_code> serve(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Slots> slots,
                                                 OnConnection on_connection, ServeOptions options) {
  const auto ex = options.executor ? options.executor : acceptor.get_executor();
  const ClosedAtExit closed_at_exit(options.open_through_exit ? -1 : acceptor.native_handle());
  for (;;) {
    // A named executor, not a temporary in the co_await expression (GCC 12 destroys some of those twice).
    asio::any_io_executor conn_ex = ex;
    if (options.strand) conn_ex = asio::make_strand(ex);
    auto [ec, socket] = co_await accept(acceptor, conn_ex);
    if (ec) {
      if (is_shortage(ec) && options.on_shortage) options.on_shortage(ec);
      if (co_await options.backoff.after(ec)) continue;
      if (will_exit::listeners_closed()) {
        // Closed by the exit, which ends the process within its final steps: nothing failed to report.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      co_return ec;
    }
    options.backoff.reset();
    if (options.no_delay) socket.set_option(asio::ip::tcp::no_delay(true), ec);
    Slots::Slot slot;
    if (slots->per_peer() == 0) {
      slot = slots->take();
    } else if (const auto peer = socket.remote_endpoint(ec); !ec) {
      slot = slots->take(peer.address());
    }
    if (!slot) {
      // Over the cap: the descriptors the other ports need stay free.
      if (options.refuse) {
        options.refuse(std::move(socket));
      } else {
        socket.close(ec);
      }
      continue;
    }
    on_connection(std::move(socket), std::move(slot));
  }
}

namespace {

// One key per address; an IPv4 address mapped into IPv6 counts as the IPv4 address.
std::string peer_key(const asio::ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).to_string();
  }
  return peer.to_string();
}

}  // namespace

Slots::Slot Slots::take(const asio::ip::address& peer) {
  if (per_peer_ == 0) return take();
  if (!take_count()) return Slot();
  std::string key = peer_key(peer);
  {
    std::lock_guard lock(state_->mutex);
    auto& held = state_->per_peer[key];
    if (held >= per_peer_) {
      state_->count.fetch_sub(1, std::memory_order_relaxed);
      return Slot();
    }
    ++held;
  }
  return Slot(state_, std::move(key));
}

Slots::Slot Slots::hand_over(Slot old, const asio::ip::address& peer) {
  if (!old || per_peer_ == 0) return old;
  std::string key = peer_key(peer);
  {
    std::lock_guard lock(state_->mutex);
    if (old.peer_ == key) return old;
    auto& held = state_->per_peer[key];
    if (held < per_peer_) {
      ++held;
      const auto it = state_->per_peer.find(old.peer_);
      if (it != state_->per_peer.end() && --it->second == 0) state_->per_peer.erase(it);
      old.peer_ = std::move(key);
      return old;
    }
    if (held == 0) state_->per_peer.erase(key);
  }
  old = Slot();  // given back outside the lock: its release takes it
  return Slot();
}

std::size_t Slots::held_by(const asio::ip::address& peer) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->per_peer.find(peer_key(peer));
  return it == state_->per_peer.end() ? 0 : it->second;
}

void Slots::Slot::release() noexcept {
  if (!state_) return;
  if (counted_) {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->per_peer.find(peer_);
    if (it != state_->per_peer.end() && --it->second == 0) state_->per_peer.erase(it);
  }
  state_->count.fetch_sub(1, std::memory_order_relaxed);
  state_.reset();
  counted_ = false;
}

std::string refusal_reason(const Slots& slots, const std::optional<asio::ip::address>& peer) {
  if (peer && slots.per_peer() != 0 && slots.held_by(*peer) >= slots.per_peer())
    return fmt::format("its address holds {} of the {} connections", slots.per_peer(), slots.cap());
  return fmt::format("{} connections open", slots.cap());
}

// The places held, in the order they were taken (their ids rise), and how many each address holds. A cap is a
// few dozen places: a place to take back is found by walking them.
struct Evicting::State {
  struct Held {
    std::string peer;
    bool finishing = false;
    std::function<void()> taken_back;
  };
  mutable std::mutex mutex;
  std::map<std::uint64_t, Held> places;
  std::unordered_map<std::string, std::size_t> per_peer;
  std::uint64_t next_id = 1;

  // Under `mutex`: forgets the place `it`, giving back its count; gives its holder's call.
  std::function<void()> forget(std::map<std::uint64_t, Held>::iterator it) {
    auto call = std::move(it->second.taken_back);
    const auto held = per_peer.find(it->second.peer);
    if (held != per_peer.end() && --held->second == 0) per_peer.erase(held);
    places.erase(it);
    return call;
  }

  // Under `mutex`: the place to take back for a newcomer from `peer`, who holds `own_count` places; when it holds
  // its share or all places are taken.
  std::map<std::uint64_t, Held>::iterator to_take_back(const std::string& peer, std::size_t own_count, bool at_share) {
    std::size_t most = own_count + 1;
    for (const auto& [key, n] : per_peer) most = std::max(most, n);
    std::string from;
    if (at_share || (own_count > 0 && own_count + 1 == most)) {
      from = peer;
    } else {
      // The oldest place of an address among those that hold the most.
      for (const auto& [id, held] : places) {
        if (per_peer.at(held.peer) == most) {
          from = held.peer;
          break;
        }
      }
    }
    auto oldest = places.end();
    for (auto it = places.begin(); it != places.end(); ++it) {
      if (it->second.peer != from) continue;
      if (it->second.finishing) return it;
      if (oldest == places.end()) oldest = it;
    }
    return oldest;
  }
};

Evicting::Evicting(std::size_t cap, std::size_t per_peer)
    : cap_(cap), per_peer_(per_peer), state_(std::make_shared<State>()) {}

Evicting::Place Evicting::take(const asio::ip::address& peer, std::function<void()> taken_back) {
  if (cap_ == 0) return Place();
  std::string key = peer_key(peer);
  std::function<void()> told;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    const auto own = state_->per_peer.find(key);
    const std::size_t held = own == state_->per_peer.end() ? 0 : own->second;
    const bool at_share = per_peer_ != 0 && held >= per_peer_;
    if (at_share || state_->places.size() >= cap_) told = state_->forget(state_->to_take_back(key, held, at_share));
    id = state_->next_id++;
    ++state_->per_peer[key];
    state_->places.emplace(id, State::Held{std::move(key), false, std::move(taken_back)});
  }
  if (told) told();
  return Place(state_, id);
}

void Evicting::take_back_all() {
  std::vector<std::function<void()>> told;
  {
    std::lock_guard lock(state_->mutex);
    while (!state_->places.empty()) told.push_back(state_->forget(state_->places.begin()));
  }
  for (auto& call : told)
    if (call) call();
}

std::size_t Evicting::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->places.size();
}

std::size_t Evicting::held_by(const asio::ip::address& peer) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->per_peer.find(peer_key(peer));
  return it == state_->per_peer.end() ? 0 : it->second;
}

void Evicting::Place::finishing() noexcept {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (const auto it = state_->places.find(id_); it != state_->places.end()) it->second.finishing = true;
}

void Evicting::Place::release() noexcept {
  if (!state_) return;
  std::function<void()> unused;  // destroyed outside the lock: it may hold the last reference to its holder
  {
    std::lock_guard lock(state_->mutex);
    if (const auto it = state_->places.find(id_); it != state_->places.end()) unused = state_->forget(it);
  }
  state_.reset();
}

// The addresses refused in the last second. Each has its line's time and the refusals counted since (the newest
// one's line kept); it is forgotten a second after its last line when nothing was counted. The timer runs while
// an address is known, to the end of the earliest second.
struct RefusalLog::Impl : std::enable_shared_from_this<RefusalLog::Impl> {
  using Clock = std::chrono::steady_clock;
  struct Peer {
    Clock::time_point logged;
    std::size_t folded = 0;
    std::string line;
  };

  Impl(asio::any_io_executor ex, std::string_view target) : target(target), timer(std::move(ex)) {}

  void log(std::string_view line) const { util::log::yielding(util::log::Level::Warn, target, "{}", line); }

  // Under `m`.
  void arm() {
    if (armed || peers.empty()) return;
    auto due = Clock::time_point::max();
    for (const auto& [key, p] : peers) due = std::min(due, p.logged + kPeriod);
    armed = true;
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->tick();
    });
  }

  void tick() {
    std::lock_guard lock(m);
    armed = false;
    const auto now = Clock::now();
    for (auto it = peers.begin(); it != peers.end();) {
      Peer& p = it->second;
      if (now - p.logged < kPeriod) {
        ++it;
      } else if (p.folded == 0) {
        it = peers.erase(it);
      } else {
        log(fmt::format("{} ({} {} of this address in the last {:.1f} s)", p.line, p.folded,
                        p.folded == 1 ? "refusal" : "refusals", std::chrono::duration<double>(now - p.logged).count()));
        p.logged = now;
        p.folded = 0;
        p.line = std::string();
        ++it;
      }
    }
    arm();
  }

  const std::string target;
  std::mutex m;
  std::unordered_map<std::string, Peer> peers;
  asio::steady_timer timer;
  bool armed = false;
};

RefusalLog::RefusalLog(asio::any_io_executor ex, std::string_view target)
    : impl_(std::make_shared<Impl>(std::move(ex), target)) {}

void RefusalLog::note(const std::optional<asio::ip::address>& peer, std::string_view line) const {
  const auto now = Impl::Clock::now();
  std::lock_guard lock(impl_->m);
  auto [it, fresh] = impl_->peers.try_emplace(peer ? peer_key(*peer) : std::string());
  Impl::Peer& p = it->second;
  if (fresh || (p.folded == 0 && now - p.logged >= kPeriod)) {
    impl_->log(line);
    p.logged = now;
  } else {
    ++p.folded;
    p.line.assign(line);
  }
  impl_->arm();
}

std::size_t share(std::size_t most, std::size_t divisor, std::size_t least) noexcept {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return most;
  return std::clamp<std::size_t>(static_cast<std::size_t>(l.rlim_cur / divisor), std::min(least, most), most);
}

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 0;
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return l.rlim_cur;
}

}  // namespace util::accept
