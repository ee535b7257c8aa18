#pragma once
// The edge of every listener: close-on-exec descriptors, a cap on the open connections (and one on the refused
// connections kept to be answered, shared fairly between addresses), and accept loops that survive running out
// of descriptors. `serve` is the one accept loop of the daemon's ports:
//   auto slots = std::make_shared<util::accept::Slots>(cap);
//   util::accept::OnConnection on_connection = [](tcp::socket s, util::accept::Slots::Slot slot) {
//     co_spawn(s.get_executor(), session(std::move(s), std::move(slot)), detached);
//   };
//   const auto ec = co_await util::accept::serve(acceptor, slots, std::move(on_connection));
//   log_error(ec);                                   // the listener failed for good (or was closed)
// When the process (EMFILE) or the system (ENFILE) has no descriptor left, or the kernel no buffer (ENOBUFS,
// ENOMEM), the listener stays readable, so a loop that retries at once spins on the same error. `Backoff`
// makes it pause instead, 10 ms at first and twice as long per further failure up to 1 s, and starts again
// from the first pause after an accepted connection.
// Thread: a Backoff belongs to one accept loop.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <tuple>

namespace util::accept {

/// True for the errors after which a listener is still good: the descriptor and memory shortages, a connection
/// that was aborted before it could be accepted, and the network errors Linux passes on from a pending
/// connection (ENETDOWN, EPROTO, EHOSTUNREACH, ...; accept(2) asks to treat them as EAGAIN) or a firewall's
/// refusal of it (EPERM).
bool is_transient(const boost::system::error_code& ec) noexcept;
/// True for the shortages among them (the next accept would fail the same way unless the loop pauses).
bool is_shortage(const boost::system::error_code& ec) noexcept;

class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMost{1000};

  Backoff() = default;
  /// Pauses from `first`, doubling up to `most` (equal: always the same pause).
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds most) noexcept
      : first_(first), most_(std::max(first, most)), pause_(first) {}

  /// For an accept that failed with `ec`: false when the listener cannot go on (the caller stops); else true,
  /// after a pause on the caller's executor when `ec` is a shortage.
  boost::asio::awaitable<bool> after(boost::system::error_code ec);
  /// The pause the next shortage would get (it grows with every shortage until `reset`).
  std::chrono::milliseconds next_pause() const noexcept { return pause_; }
  /// An accept succeeded.
  void reset() noexcept { pause_ = first_; }

 private:
  std::chrono::milliseconds first_ = kFirst;
  std::chrono::milliseconds most_ = kMost;
  std::chrono::milliseconds pause_ = kFirst;
};

/// Marks a descriptor close-on-exec (sockets Asio opens or accepts are not), so children the daemon starts
/// never hold its listeners or connections.
void close_on_exec(int fd) noexcept;

/// Opens `s` (a socket or an acceptor, not yet open) for `protocol` with a descriptor that is close-on-exec from its creation: a child
/// forked by another thread at any moment (libc's `system()` and `popen()` close nothing) never inherits it.
/// Asio's own `open()` and `async_connect` create sockets without it.
template <class Socket, class Protocol>
boost::system::error_code open(Socket& s, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

/// Opens `acceptor` (not yet open) close-on-exec (as `open`), with SO_REUSEADDR, binds it to `ep` and
/// listens; the acceptor is left non-blocking, as `accept` needs it.
boost::system::error_code listen(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& ep);

/// Waits for the next connection on `acceptor` and takes it with accept4 (close-on-exec and non-blocking from
/// the start) as a socket on `ex`. Gives the error an accept or the wait failed with (operation_aborted once the
/// acceptor is closed). The acceptor is made non-blocking if it is not.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor ex);

/// A cap on the open connections of a listener (or of a group of listeners sharing it), and optionally on the
/// share of them one peer address may hold. The accept loop takes a `Slot` per accepted connection and refuses
/// the connection when none is left, or when its peer address already holds its share; the connection holds
/// its slot until its last part ends. A port whose connections may stay busy for as long as their client likes
/// (streams, subscriptions) sets a share below the cap, so that one machine can never fill the port and another
/// always gets in. Thread-safe.
class Slots {
  struct State {
    std::atomic<std::size_t> count{0};
    std::mutex mutex;  // guards per_peer, held for one map operation
    std::unordered_map<std::string, std::size_t> per_peer;
  };

 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : state_(std::move(o.state_)), peer_(std::move(o.peer_)), counted_(o.counted_) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        peer_ = std::move(o.peer_);
        counted_ = o.counted_;
      }
      return *this;
    }
    ~Slot() { release(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class Slots;
    explicit Slot(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Slot(std::shared_ptr<State> s, std::string peer) : state_(std::move(s)), peer_(std::move(peer)), counted_(true) {}
    void release() noexcept;
    std::shared_ptr<State> state_;
    std::string peer_;  // the peer address whose share this slot counts in (counted_)
    bool counted_ = false;
  };

  /// At most `cap` slots; `per_peer` (0: no share) slots for one peer address.
  explicit Slots(std::size_t cap, std::size_t per_peer = 0) : cap_(cap), per_peer_(per_peer) {}
  /// The share for a port whose connections may stay busy for good: half of `cap` (at least 1).
  static std::size_t half(std::size_t cap) noexcept { return std::max<std::size_t>(1, cap / 2); }

  /// A slot, or an empty one when all are taken.
  Slot take() {
    if (!take_count()) return Slot();
    return Slot(state_);
  }
  /// A slot for a connection from `peer`, or an empty one when all are taken or `peer` holds its share.
  Slot take(const boost::asio::ip::address& peer);
  /// The place `old` (a slot of these) holds, handed to a connection from `peer` without ever being free for
  /// another: `old` counted in `peer`'s share instead of its own. Empty, with `old` given back, when `peer`
  /// holds its share already.
  Slot hand_over(Slot old, const boost::asio::ip::address& peer);

  std::size_t in_use() const noexcept { return state_->count.load(std::memory_order_relaxed); }
  /// The slots `peer` holds (counted only when a share is set).
  std::size_t held_by(const boost::asio::ip::address& peer) const;
  std::size_t cap() const noexcept { return cap_; }
  std::size_t per_peer() const noexcept { return per_peer_; }

 private:
  bool take_count() {
    if (state_->count.fetch_add(1, std::memory_order_relaxed) >= cap_) {
      state_->count.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  std::size_t cap_;
  std::size_t per_peer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Why `slots` had no slot for a connection from `peer` (unknown: empty): "its address holds <share> of the
/// <cap> connections" when its address holds its share, else "<cap> connections open".
std::string refusal_reason(const Slots& slots, const std::optional<boost::asio::ip::address>& peer);

/// A cap on connections that are kept only to be turned away well (a refused connection waiting for its request,
/// to answer it), where a newcomer is never refused: a place is taken back from its holder for it instead. When
/// the newcomer's address holds its share already, the place is one of that address's own; else, when every place
/// is taken, one of the peer address that holds the most of them, the newcomer counted in its own (its own
/// address when that is among those that hold the most and has a place, else the one among them that holds the
/// oldest place). Of that address's places, the oldest whose holder only finishes (`Place::finishing`: its
/// client has its answer) goes first, else its oldest. So an address's places are taken back for another only
/// while it holds more than that other one, and an address that keeps many connections open only ever closes
/// its own. Thread-safe.
class Evicting {
  struct State;

 public:
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        id_ = o.id_;
      }
      return *this;
    }
    ~Place() { release(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }
    /// The holder has done what it held the place for and only finishes: its place goes before its address's
    /// others when one is taken back.
    void finishing() noexcept;

   private:
    friend class Evicting;
    Place(std::shared_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    void release() noexcept;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  /// At most `cap` places; `per_peer` (0: no share) for one peer address.
  explicit Evicting(std::size_t cap, std::size_t per_peer = 0);
  /// A place for a connection from `peer`: always one, unless the cap is 0. When `peer` holds its share or all
  /// were taken, one is taken back first (see the class): it counts no longer, and its holder's `taken_back` is
  /// called, on this thread and outside any lock; the holder ends its connection soon after.
  Place take(const boost::asio::ip::address& peer, std::function<void()> taken_back);
  /// Takes back every place (their holders told), as when the listener stops.
  void take_back_all();

  std::size_t in_use() const;
  /// The places `peer` holds.
  std::size_t held_by(const boost::asio::ip::address& peer) const;
  std::size_t cap() const noexcept { return cap_; }
  std::size_t per_peer() const noexcept { return per_peer_; }

 private:
  std::size_t cap_;
  std::size_t per_peer_;
  std::shared_ptr<State> state_;
};

/// The log of a listener's refused connections, at most one line per peer address per second: a client that is
/// refused in a loop never floods the log. An address's first refusal is logged at once; those that follow
/// within the second are counted, and at the second's end the newest of them is logged with their count
/// (" (<n> refusals of this address in the last 1.0 s)"); the next second starts there. The lines give way to
/// the other records of the log (`util::log::yielding`). Thread-safe; copies share one log.
class RefusalLog {
 public:
  static constexpr std::chrono::milliseconds kPeriod{1000};

  /// Lines at Warn under `target`; the ends of the seconds are timed on `ex`.
  RefusalLog(boost::asio::any_io_executor ex, std::string_view target);
  /// A connection from `peer` (empty: its address is unknown) was refused; `line` says so.
  void note(const std::optional<boost::asio::ip::address>& peer, std::string_view line) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

/// How `serve` treats one listener's connections.
struct ServeOptions {
  /// Where connections run; empty: the acceptor's executor (which must not be a strand when `strand` is set,
  /// or every connection would wait for the others).
  boost::asio::any_io_executor executor;
  /// Each connection's socket on a strand of its own on `executor`; false: on `executor` itself (for a
  /// connection that makes its own strand).
  bool strand = true;
  /// TCP_NODELAY on each accepted socket: a reply's last segment never waits for the peer's delayed ACK.
  bool no_delay = true;
  /// The listener stays open through the exit's final steps, until the process ends, instead of being closed at
  /// the end of the grace period: for a port that writes nothing from the exit's signal on and answers what a
  /// client polls during the exit (the web server's GET "/exiting").
  bool open_through_exit = false;
  /// The pauses after shortages.
  Backoff backoff;
  /// Gets a connection accepted while every slot is taken; empty: it is closed at once.
  std::function<void(boost::asio::ip::tcp::socket)> refuse;
  /// Told of each shortage before its pause.
  std::function<void(const boost::system::error_code&)> on_shortage;
};

/// A connection `serve` accepted, on its executor (a strand of its own unless the options say otherwise), with
/// the slot it holds until its last part ends.
using OnConnection = std::function<void(boost::asio::ip::tcp::socket, Slots::Slot)>;

/// The accept loop of a listener: accepts on `acceptor` (listening, as `listen` leaves it) close-on-exec
/// descriptors, pauses after shortages (`Backoff`), takes a slot of `slots` for each connection (in its peer
/// address's share when `slots` sets one) and hands it to `on_connection`, or to `options.refuse` when none is
/// left. Runs on the caller's executor (the acceptor is used only there) until an accept fails for good: gives that error (operation_aborted or bad_descriptor once
/// the acceptor is closed). While it runs, the exit closes the listener at the end of its grace period
/// (will_exit::add_listener; not with ServeOptions::open_through_exit); the loop then waits for the end of the process and gives nothing. Pass the
/// handler as a named value, not a lambda converted in the co_await expression: GCC 12 destroys such a
/// temporary twice (its captures are released once too often).
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                                        std::shared_ptr<Slots> slots, OnConnection on_connection,
                                                        ServeOptions options = {});

/// A listener's share of the descriptor budget: `most`, or the soft descriptor limit divided by `divisor` when
/// that is less (but at least `least`), so that the caps of all listeners together stay well inside the limit.
std::size_t share(std::size_t most, std::size_t divisor, std::size_t least = 8) noexcept;

/// Raises the process's soft limit of open descriptors to its hard limit. Gives the soft limit in force
/// afterwards (the old one when it cannot be raised). Thread: start-up.
std::uint64_t raise_descriptor_limit() noexcept;

}  // namespace util::accept
