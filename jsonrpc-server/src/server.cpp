// The transports: one TCP port carrying HTTP/1.1 POST (keep-alive) and WebSocket, with permissive CORS.
#include "jsonrpc_server/server.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine.hpp"
#include "util/accept.hpp"
#include "util/log.hpp"
#include "util/log_yielding.hpp"

namespace jsonrpc_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace detail {

class ConnectionSlot;

// A refused connection has the header time of an accepted one (the idle time) for its request's header; once it
// is answered, it has this long for the answer and for what the client still sends behind its header.
inline constexpr std::chrono::milliseconds kRefusalEnd{1000};

// `cap` places, of which one peer address holds at most half of `clients` when the settings ask for a share.
std::shared_ptr<util::accept::Slots> make_slots(std::size_t cap, std::size_t clients, bool per_peer_share) {
  return std::make_shared<util::accept::Slots>(cap, per_peer_share ? util::accept::Slots::half(clients) : 0);
}

// What one WebSocket connection holds queued for its peer, counted in its address's share, and whether its peer
// takes the server's bytes.
struct Queued {
  using Clock = std::chrono::steady_clock;
  // Its outgoing queue's bytes and those of the message being written.
  std::atomic<std::int64_t> bytes{0};
  // Asks the connection's strand to drop it for the reason given. Thread: any.
  std::function<void(std::string)> drop;
  // Has the connection read requests again once its address no longer holds more than it may. Thread: any.
  std::function<void()> resume;
  // Guarded by the share's mutex: since when its socket has held bytes for the peer at every look (none: it held
  // none at the latest); the bytes its peer had taken a second after that (`base`) and at the latest look, with
  // when; whether it is being dropped (its bytes no longer count).
  std::optional<Clock::time_point> behind;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> base;
  std::pair<Clock::time_point, std::uint64_t> last{};
  bool dropping = false;
};

// The WebSocket connections of one peer address and what they hold queued in all.
struct AddressShare {
  explicit AddressShare(std::string a) : address(std::move(a)) {}
  const std::string address;
  std::atomic<std::int64_t> bytes{0};
  std::mutex m;
  std::vector<std::shared_ptr<Queued>> conns;  // guarded by m
};

struct ServerState {
  ServerState(asio::io_context& io, std::shared_ptr<const rpc::Methods> m, const ServerSettings& s)
      : io(io),
        methods(std::move(m)),
        settings(s),
        acceptor(asio::make_strand(io)),
        clients(make_slots(s.max_connections, s.max_connections, s.per_peer_share)),
        own(s.own_connections > 0 ? std::make_shared<util::accept::Slots>(s.own_connections) : nullptr),
        caps(own ? make_slots(s.max_connections + s.own_connections, s.max_connections, s.per_peer_share)
                 : clients),
        refusals(io.get_executor(), "jsonrpc_server"),
        refusing(std::make_shared<util::accept::Evicting>(s.max_refused, util::accept::Slots::half(s.max_refused))) {}

  asio::io_context& io;
  std::shared_ptr<const rpc::Methods> methods;
  ServerSettings settings;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  // The places: the clients' (one address's share of them, when set), the process's own connections' (none:
  // every connection is a client's; no share), and the one a connection takes when it is accepted: a client's
  // place when there are no own places, else one of both caps together (with the clients' share) until its
  // first request's header says whose it is.
  std::shared_ptr<util::accept::Slots> clients;
  std::shared_ptr<util::accept::Slots> own;
  std::shared_ptr<util::accept::Slots> caps;
  util::accept::RefusalLog refusals;
  // The refused connections still waiting for their header or taking their answer. One beyond the cap, or beyond
  // its address's half of it, takes the place of another: refused connections never hold more descriptors than
  // the cap, and an address that keeps refused connections open only ever closes its own.
  std::shared_ptr<util::accept::Evicting> refusing;
  std::atomic<bool> stopping{false};
  Latch stopped;
  // The open connections, so that stop() can end them.
  std::mutex m;
  std::uint64_t next_key = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionSlot>> slots;
  bool accept_ended = false;

  // Sets `stopped` once accepting has ended and the last connection is gone. Call with `m` held.
  void check_stopped() {
    if (accept_ended && slots.empty()) stopped.set();
  }

  // The share of the WebSocket connections from `address`, made for its first one and gone with its last.
  std::shared_ptr<AddressShare> share_of(const asio::ip::address& address) {
    std::lock_guard lk(shares_m);
    std::erase_if(shares, [](const auto& e) { return e.second.expired(); });
    auto& weak = shares[address];
    auto share = weak.lock();
    if (!share) {
      share = std::make_shared<AddressShare>(address.to_string());
      weak = share;
    }
    return share;
  }
  std::mutex shares_m;
  std::map<asio::ip::address, std::weak_ptr<AddressShare>> shares;  // guarded by shares_m
};

}  // namespace detail

namespace {

using detail::AddressShare;
using detail::Queued;
using detail::ServerState;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kJson = "application/json";
// A reader's buffer keeps at most this much room between messages (WebSocket) or requests (HTTP).
constexpr std::size_t kKeptReadBuffer = 1 << 20;
// What a watch reads of the bytes waiting behind a running call, at most, per wake-up.
constexpr std::size_t kReadAhead = 65536;
// The bytes of a WebSocket connection's messages its socket holds unsent, at most: what a peer does not read
// waits in the connection's outgoing queue, which is bounded and which the subscriptions' pumps follow, rather
// than in a socket buffer the system may grow to megabytes.
constexpr int kUnsentInKernel = 65536;
// How often a WebSocket connection with bytes waiting for its peer looks at whether the peer takes them.
constexpr std::chrono::seconds kShareLook{1};
// While the connections of an address hold more than they may, one whose peer has taken none of the bytes
// waiting for it for this long (from a second after they began to wait) is dropped.
constexpr std::chrono::seconds kNoneTaken{5};

// What a watch saw of the bytes waiting on a readable socket.
enum class Input : std::uint8_t {
  Ended,    // the end of the peer's input, or an error
  Read,     // bytes, now in the buffer (or none after all)
  Full,     // bytes, but the buffer holds its limit: they stay where they are
};

// Reads what waits on `socket` (readable) into `buf`, which holds at most `limit` bytes: the requests a client
// sends behind a running call (pipelined) wait there for their turn, and the end of the input behind them can be
// seen. Reads what one read gives; the next readiness of the socket brings the rest. On the socket's strand,
// while nothing else reads it.
Input read_waiting(tcp::socket& socket, beast::flat_buffer& buf, std::size_t limit) {
  const std::size_t room = std::min(limit - std::min(limit, buf.size()), kReadAhead);
  if (room == 0) return Input::Full;
  asio::mutable_buffer into;
  try {
    // Past kKeptReadBuffer the buffer takes the limit at once (its pages are touched only as bytes come) rather
    // than doubling its way up, where a step could make room for twice what it held, beyond the limit, and
    // every step left a freed block as large as what it copied.
    if (buf.size() + room > std::max(buf.capacity(), kKeptReadBuffer)) buf.reserve(limit);
    into = buf.prepare(room);
  } catch (const std::exception&) {
    return Input::Full;  // no memory for it: the bytes wait in the socket
  }
  ssize_t n;
  do {
    n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    buf.commit(static_cast<std::size_t>(n));
    return Input::Read;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Input::Read;
  return Input::Ended;
}

// "address:port" of the peer of `socket` ("?" once it is unknown).
std::string peer_text(const tcp::socket& socket) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  return ec ? std::string("?") : fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

// Says why the server ends a connection of `kind` ("WebSocket", "HTTP") whose peer is `peer`: Info, target
// "jsonrpc_server", giving way to the other records (a flood of clients could bring a flood of these).
void log_drop(std::string_view kind, std::string_view peer, std::string_view why) {
  util::log::yielding(util::log::Level::Info, "jsonrpc_server", "jsonrpc {} client from {} dropped: {}", kind, peer,
                      why);
}

// Why a read or a write that failed with `ec` ends its connection, for log_drop; empty when the peer left (the
// end of its input, a reset, its close frame), which is not logged.
std::string ended_by(const detail::ServerState& s, const beast::error_code& ec) {
  if (s.stopping.load()) return "the server stops";
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted)
    return {};
  if (ec == websocket::condition::protocol_violation) return fmt::format("protocol error: {}", ec.message());
  return ec.message();
}

}  // namespace

namespace detail {

// One counted connection, registered for stop() while it lives. stop() never touches a descriptor: it shuts the
// connection's socket down on the connection's strand, where the socket is used and closed (a descriptor number
// kept aside could by then belong to another file).
class ConnectionSlot : public std::enable_shared_from_this<ConnectionSlot> {
 public:
  static std::shared_ptr<ConnectionSlot> open(std::shared_ptr<ServerState> s, asio::any_io_executor strand,
                                              util::accept::Slots::Slot cap) {
    auto slot = std::shared_ptr<ConnectionSlot>(new ConnectionSlot(std::move(s), std::move(strand), std::move(cap)));
    std::lock_guard lk(slot->s_->m);
    slot->key_ = slot->s_->next_key++;
    slot->s_->slots.emplace(slot->key_, slot);
    if (slot->s_->stopping.load()) slot->request_stop();  // accepted while stopping
    return slot;
  }
  ~ConnectionSlot() {
    release();
    std::lock_guard lk(s_->m);
    s_->slots.erase(key_);
    s_->check_stopped();
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The socket that stop() shuts down; on the strand. Detach before the socket is destroyed.
  void attach(tcp::socket* socket) {
    std::lock_guard lk(m_);
    socket_ = socket;
  }
  void detach() { attach(nullptr); }

  // Takes `place` as the connection's place, giving back the one it held. On the strand.
  void replace(util::accept::Slots::Slot place) {
    if (!released_.load()) cap_ = std::move(place);
  }

  // Gives the connection's place back before its last part ends: its peer has gone, and what still runs for it
  // has been cancelled. Idempotent. Thread: any.
  void release() {
    if (!released_.exchange(true)) cap_ = {};
  }

  // Shuts the socket down on the strand (a closed socket is left alone). Thread: any.
  void request_stop() {
    asio::post(strand_, [self = shared_from_this()] {
      std::lock_guard lk(self->m_);
      beast::error_code ignored;
      if (self->socket_ && self->socket_->is_open()) self->socket_->shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

 private:
  ConnectionSlot(std::shared_ptr<ServerState> s, asio::any_io_executor strand, util::accept::Slots::Slot cap)
      : s_(std::move(s)), strand_(std::move(strand)), cap_(std::move(cap)) {}

  std::shared_ptr<ServerState> s_;
  asio::any_io_executor strand_;
  util::accept::Slots::Slot cap_;
  std::uint64_t key_ = 0;
  std::atomic<bool> released_{false};
  // Set and cleared on the strand; the mutex orders a detach from a last owner off the strand.
  std::mutex m_;
  tcp::socket* socket_ = nullptr;
};

}  // namespace detail

namespace {

using detail::ConnectionSlot;

// Detaches the slot's socket when it goes out of scope; declared after the stream it names.
class Attached {
 public:
  Attached(ConnectionSlot& slot, tcp::socket& socket) : slot_(slot) { slot_.attach(&socket); }
  ~Attached() { slot_.detach(); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  ConnectionSlot& slot_;
};

template <class Body>
void add_cors(http::response<Body>& res) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_expose_headers, "*");
  res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

http::response<http::string_body> make_response(const http::request<http::string_body>& req, http::status status,
                                                std::string body) {
  http::response<http::string_body> res{status, req.version()};
  add_cors(res);
  if (!body.empty()) res.set(http::field::content_type, kJson);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

http::response<http::string_body> preflight(const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  add_cors(res);
  auto method = req[http::field::access_control_request_method];
  res.set(http::field::access_control_allow_methods, method.empty() ? beast::string_view("*") : method);
  auto headers = req[http::field::access_control_request_headers];
  res.set(http::field::access_control_allow_headers, headers.empty() ? beast::string_view("*") : headers);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// Follows the frame headers of what a WebSocket client sends, in the bytes as they are read, and makes a frame
// whose 64-bit payload length has its most significant bit set (which RFC 6455 forbids) a frame of a non-minimal
// length, which the WebSocket stream refuses as a protocol error (close 1002). The stream itself takes such a
// length as it comes and would read and drop up to 2^64 bytes.
class FrameHeaders {
 public:
  // The next `n` bytes of the stream, in `buffers`; may rewrite bytes of a length field not yet parsed.
  template <class Buffers>
  void scan(const Buffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers); n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer b = *it;
      const std::size_t k = std::min(n, b.size());
      scan(static_cast<unsigned char*>(b.data()), k);
      n -= k;
    }
  }

 private:
  enum class State : std::uint8_t { First, Second, Length, Mask, Payload, Refused };

  void scan(unsigned char* p, std::size_t n) {
    while (n > 0) {
      switch (state_) {
        case State::First:
          state_ = State::Second;
          ++p, --n;
          break;
        case State::Second: {
          const unsigned char b = *p;
          ++p, --n;
          mask_left_ = (b & 0x80) != 0 ? 4 : 0;
          const unsigned len = b & 0x7f;
          length_ = 0;
          length_left_ = len == 127 ? 8 : len == 126 ? 2 : 0;
          if (length_left_ == 0) length_ = len;
          long_length_ = len == 127;
          state_ = length_left_ > 0 ? State::Length : State::Mask;
          break;
        }
        case State::Length:
          if (long_length_ && length_left_ == 8 && (*p & 0x80) != 0) {
            refuse_left_ = 8;
            state_ = State::Refused;
            break;
          }
          length_ = length_ << 8 | *p;
          ++p, --n;
          if (--length_left_ == 0) state_ = State::Mask;
          break;
        case State::Mask: {
          const std::size_t k = std::min<std::size_t>(n, mask_left_);
          p += k, n -= k, mask_left_ -= static_cast<unsigned>(k);
          if (mask_left_ == 0) state_ = length_ > 0 ? State::Payload : State::First;
          break;
        }
        case State::Payload: {
          const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_));
          p += k, n -= k, length_ -= k;
          if (length_ == 0) state_ = State::First;
          break;
        }
        case State::Refused:
          // The eight length bytes become zero (not a minimal length); nothing after them is parsed.
          for (; n > 0 && refuse_left_ > 0; ++p, --n, --refuse_left_) *p = 0;
          return;
      }
    }
  }

  State state_ = State::First;
  bool long_length_ = false;
  unsigned length_left_ = 0;
  unsigned mask_left_ = 0;
  unsigned refuse_left_ = 0;
  std::uint64_t length_ = 0;
};

// The layer between the WebSocket stream and the TCP stream that shows the read bytes to FrameHeaders. Bytes
// read ahead while the connection was not read (`read_waiting`) are given to the next reads first.
class CheckedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  explicit CheckedStream(beast::tcp_stream next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  // Reads what waits on the socket, behind the bytes read ahead before, up to `limit` of them. While no read
  // runs.
  Input read_ahead(std::size_t limit) {
    const std::size_t before = ahead_.size();
    const Input in = read_waiting(next_.socket(), ahead_, limit);
    if (ahead_.size() > before) heard_ = std::chrono::steady_clock::now();
    return in;
  }
  // When a byte last came from the peer, read by a reader or read ahead (or, through `heard_now`, when the
  // connection last held what the peer had sent).
  std::chrono::steady_clock::time_point heard() const noexcept { return heard_; }
  void heard_now() noexcept { heard_ = std::chrono::steady_clock::now(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        [this, buffers, started = false, taken = std::size_t{0}](auto& self, beast::error_code ec = {},
                                                                std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (ahead_.size() > 0 && asio::buffer_size(buffers) > 0) {
              // Completed from the bytes read ahead, never inside the call that started the read.
              taken = asio::buffer_copy(buffers, ahead_.data());
              ahead_.consume(taken);
              if (ahead_.size() == 0 && ahead_.capacity() > kKeptReadBuffer) ahead_ = beast::flat_buffer();
              asio::post(next_.get_executor(), std::move(self));
              return;
            }
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          if (taken > 0) n = taken;
          if (n > 0 && taken == 0) heard_ = std::chrono::steady_clock::now();
          headers_.scan(buffers, n);
          self.complete(ec, n);
        },
        token, next_);
  }
  // Since when the write under way has waited for the socket to take a byte of it (its buffer full); nothing
  // while no write waits. Each part of a message is a write of its own: the time runs from the last byte the
  // socket took, not from the start of the message.
  std::optional<std::chrono::steady_clock::time_point> write_waits_since() const noexcept { return write_since_; }
  // How many of the server's bytes the peer's end has taken (acknowledged) so far; nothing when the system does
  // not tell. It grows while a write waits only as the peer reads: the socket's buffer is full because the peer's
  // is.
  std::optional<std::uint64_t> taken() const noexcept {
    const auto q = in_socket();
    if (!q) return std::nullopt;
    return q->taken;
  }
  // The server's bytes its socket holds (sent and not yet acknowledged, or not yet sent), and those the peer's
  // end has taken (acknowledged) so far; nothing when the system does not tell.
  struct InSocket {
    std::uint64_t held;
    std::uint64_t taken;
  };
  std::optional<InSocket> in_socket() const noexcept {
    int queued = 0;
    if (::ioctl(const_cast<tcp::socket&>(next_.socket()).native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
      return std::nullopt;
    const auto held = static_cast<std::uint64_t>(queued);
    return InSocket{held, written_ - std::min(written_, held)};
  }
  // What taken() gave when the write under way began.
  std::optional<std::uint64_t> taken_at_write() const noexcept { return taken_at_write_; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, beast::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            write_since_ = std::chrono::steady_clock::now();
            taken_at_write_ = taken();
            next_.async_write_some(buffers, std::move(self));
            return;
          }
          write_since_.reset();
          written_ += n;
          self.complete(ec, n);
        },
        token, next_);
  }

 private:
  beast::tcp_stream next_;
  FrameHeaders headers_;
  beast::flat_buffer ahead_;
  std::chrono::steady_clock::time_point heard_ = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> write_since_;
  std::uint64_t written_ = 0;  // the bytes the socket has taken
  std::optional<std::uint64_t> taken_at_write_;
};

template <class Handler>
void async_teardown(beast::role_type role, CheckedStream& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

inline void teardown(beast::role_type role, CheckedStream& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

void count_queued(AddressShare& share, Queued& q, std::int64_t delta, std::size_t bound);

// One WebSocket connection, shared by the tasks that serve it. Every task runs on the connection's strand, and
// only there is the socket used or closed.
// Reading: one reader at a time; a reader that got a message first starts the next reader, then answers its
// message itself, so a slow call delays only its own reply. No reader is started while max_calls_in_flight
// calls run or while the outgoing queue is full (a client that does not read its replies is not read either),
// nor while the connections of its address hold more than they may for their peers (a message read meanwhile
// waits before it is served); whatever ends a call or takes a message from the queue, or the address's bytes
// falling back within their bound, starts the reader again; while reading is held, the
// socket is watched for the peer going. Writing: whoever finds no write under way writes the queued messages until the
// queue is empty (flush); messages queued from other threads (notifications) request a flush on the strand.
// Leaving: once the peer has gone (a read or a write fails, or a reset or the end of its input is seen while
// reading is held), the calls still running are cancelled (terminal cancellation), the socket is closed and the
// connection's place is given back at once; a call that ends after that sends nothing.
struct WsSession : std::enable_shared_from_this<WsSession> {
  WsSession(std::shared_ptr<ServerState> state, beast::tcp_stream stream, std::shared_ptr<ConnectionSlot> slot)
      : ws(std::move(stream)),
        s(std::move(state)),
        slot(std::move(slot)),
        conn(std::make_shared<detail::Connection>(s->methods, s->settings, true)),
        peer(peer_text(beast::get_lowest_layer(ws).socket())) {
    this->slot->attach(&beast::get_lowest_layer(ws).socket());
  }
  ~WsSession() {
    conn->close();
    slot->detach();
    if (share) {
      {
        std::lock_guard lk(share->m);
        std::erase(share->conns, queued);
      }
      count_queued(*share, *queued, -queued->bytes.load(), s->settings.max_queued_per_address);
    }
  }

  websocket::stream<CheckedStream> ws;
  std::shared_ptr<ServerState> s;
  std::shared_ptr<ConnectionSlot> slot;
  std::shared_ptr<detail::Connection> conn;
  std::string peer;        // for the log
  beast::flat_buffer buf;  // the reader's
  bool reading = false;
  bool read_ended = false;  // the peer has gone
  std::size_t in_flight = 0;
  // One signal per reader, which goes on as the call of the message it read; erased once it has ended.
  std::list<asio::cancellation_signal> calls;
  bool watching = false;  // a wait for the peer's going is under way
  asio::cancellation_signal watch_cancel;
  bool input_full = false;  // the bytes read ahead reach the limit: the end of the input cannot be seen behind them
  bool writing = false;
  std::atomic<bool> flush_requested{false};
  asio::steady_timer keep_alive{ws.get_executor()};  // the next look at when the peer was last heard
  bool pinging = false;                               // a ping is under way
  // When the peer last took a whole message of the server's (an answer, a notification; not a ping).
  std::chrono::steady_clock::time_point took = std::chrono::steady_clock::now();
  // What it holds queued, counted in its address's share (none for the process's own connections, or without a
  // bound).
  std::shared_ptr<AddressShare> share;
  std::shared_ptr<Queued> queued;
  // A message read waits for its address to hold less than it may; woken (cancelled) when it does.
  bool message_waits = false;
  asio::steady_timer share_room{ws.get_executor()};
  std::chrono::steady_clock::time_point next_look{};  // keep_alive's next look
};

asio::awaitable<void> read_one(std::shared_ptr<WsSession> w);
void read_next(const std::shared_ptr<WsSession>& w);

// Whether the connections of `w`'s address hold more than they may for their peers.
bool over_share(const WsSession& w) {
  return w.share && w.share->bytes.load() > static_cast<std::int64_t>(w.s->settings.max_queued_per_address);
}

// The peer has gone, or is dropped for `why` (logged; empty when the peer left by itself). On the strand;
// idempotent.
void leave(const std::shared_ptr<WsSession>& w, std::string_view why = {}) {
  if (why.empty() && w->s->stopping.load()) why = "the server stops";
  if (!w->read_ended && !why.empty()) log_drop("WebSocket", w->peer, why);
  w->read_ended = true;
  w->conn->close();
  beast::error_code ignored;
  beast::get_lowest_layer(w->ws).socket().close(ignored);
  w->slot->release();
  w->keep_alive.cancel();
  w->share_room.cancel();
  // The signals of calls that have ended but are not yet erased reach nothing.
  for (auto& call : w->calls) call.emit(asio::cancellation_type::terminal);
}

// For how long the peer of `q` has been seen taking none of the bytes its socket holds for it, from a second after
// the socket was first seen holding some (what the systems' buffers took at once is not its reading), as last
// looked at; nothing when it has taken some since, or before that second. With the share's mutex held.
std::optional<std::chrono::steady_clock::duration> none_taken_for(const Queued& q) {
  if (!q.behind || !q.base || q.last.second > q.base->second) return std::nullopt;
  return q.last.first - q.base->first;
}

// While the connections of `share` hold more than `bound`, drops those whose peers have taken none of the bytes
// waiting for them for kNoneTaken, the one holding the most first, until the others fit. A peer that takes some,
// however slowly, or that has not been looked at long enough, is never dropped for it: its address waits for
// it. Thread: any.
void keep_within_share(AddressShare& share, std::int64_t bound) {
  std::vector<std::pair<std::shared_ptr<Queued>, std::string>> drops;
  {
    std::lock_guard lk(share.m);
    std::int64_t held = share.bytes.load();
    for (const auto& q : share.conns)
      if (q->dropping) held -= q->bytes.load();
    while (held > bound) {
      std::shared_ptr<Queued> fullest;
      std::int64_t most = 0;
      std::chrono::steady_clock::duration idle{};
      for (const auto& q : share.conns) {
        const std::int64_t bytes = q->bytes.load();
        if (q->dropping || bytes <= most) continue;
        if (const auto none = none_taken_for(*q); none && *none >= kNoneTaken) {
          fullest = q;
          most = bytes;
          idle = *none;
        }
      }
      if (!fullest) break;
      fullest->dropping = true;
      drops.emplace_back(fullest,
                         fmt::format("the connections from {} hold {} bytes for their peers, above the {} one address "
                                     "may, and its peer took none of the {} bytes waiting for it in {} ms",
                                     share.address, held, bound, most,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()));
      held -= most;
    }
  }
  for (auto& [q, why] : drops) q->drop(std::move(why));
}

// Has the connections of `share` read again (it no longer holds more than it may). Thread: any.
void resume_share(AddressShare& share) {
  std::vector<std::shared_ptr<Queued>> conns;
  {
    std::lock_guard lk(share.m);
    conns = share.conns;
  }
  for (const auto& q : conns)
    if (q->resume) q->resume();
}

// Counts `delta` bytes more (or fewer) queued for the peer of `q`'s connection. Beyond the address's bound its
// connections read no further request (read_next), and those whose peers take none of the bytes go; back within
// it, they read again. Thread: any.
void count_queued(AddressShare& share, Queued& q, std::int64_t delta, std::size_t bound) {
  const auto limit = static_cast<std::int64_t>(bound);
  q.bytes.fetch_add(delta);
  const std::int64_t before = share.bytes.fetch_add(delta);
  const std::int64_t held = before + delta;
  if (delta > 0 && held > limit) keep_within_share(share, limit);
  if (delta < 0 && before > limit && held <= limit) resume_share(share);
}

// Notes, for its address's share, what the socket of `w` holds of the server's bytes and how many its peer has
// taken (`seen`, as the socket tells; nothing when it does not). The peer is behind while its socket holds bytes
// for it at every look: that is where what it does not read waits (a write the server has not got to yet, on a
// busy machine, is not the peer's doing); nothing is behind once the connection holds nothing for it (`seen`
// none, from the writer). A peer seen taking none long enough goes while its address holds more than it may. On
// the strand.
void note_taking(const std::shared_ptr<WsSession>& w, std::optional<CheckedStream::InSocket> seen) {
  if (!w->share) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(w->share->m);
    Queued& q = *w->queued;
    if (!seen || seen->held == 0 || q.bytes.load() == 0) {
      q.behind.reset();
      q.base.reset();
      return;
    }
    if (!q.behind) q.behind = now;
    q.last = {now, seen->taken};
    // What the peer's buffers took at once, as its socket filled, is not its reading.
    if (!q.base && now - *q.behind >= kShareLook) q.base = q.last;
  }
  const auto bound = static_cast<std::int64_t>(w->s->settings.max_queued_per_address);
  if (w->share->bytes.load() > bound) keep_within_share(*w->share, bound);
}

// The idle limit of a WebSocket connection: a peer from which nothing has come for half the idle time is pinged,
// and dropped once the other half has passed too. Whatever the peer sends counts, the pong among it, whether a
// reader takes it or it is read ahead while reading is held; so a peer that answers is kept while its calls
// hold the reading, however long they take. Once what it sent fills what the connection holds while its
// reading is held (the input read ahead up to the limit), its pong cannot be read: it then counts as heard
// whenever it takes a message of the server's (an answer, a notification), and a peer that takes none is
// dropped like any silent one, whatever its calls.
// A write that waits for the peer (its socket's buffer full) is watched by the bytes the peer takes of it, looked
// at every quarter of the idle time: a peer seen taking none for the idle time is dropped (within a quarter more
// of it after its last byte), whatever it sends; one
// that keeps taking them, however slowly, is kept, and counts as heard while it does, so a ping queued behind
// what it is still reading is not taken for unanswered. What waits for a slow peer is bounded all the same: the
// outgoing queue's messages, and kUnsentInKernel bytes in its socket; the pumps of its subscriptions wait for
// room meanwhile and send the value current when they get it. On the strand.
asio::awaitable<void> keep_alive(std::shared_ptr<WsSession> w) {
  using Clock = std::chrono::steady_clock;
  const auto idle = w->s->settings.idle_timeout;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
  auto& in = w->ws.next_layer();
  std::optional<Clock::time_point> pinged;  // a ping sent since the peer was last heard
  // The write under way that waits, as last looked at: when it began, the peer's count of bytes taken then, and
  // when it was last seen to grow (the write's beginning until it does).
  std::optional<Clock::time_point> wait;
  std::optional<std::uint64_t> taken;
  Clock::time_point taking{};
  Clock::time_point took_while_waiting{};  // when the peer was last seen taking bytes of a waiting write
  while (!w->read_ended) {
    const auto now = Clock::now();
    const auto waits = in.write_waits_since();
    if (waits != wait) {
      wait = waits;
      taken = in.taken_at_write();
      taking = waits.value_or(now);
    }
    if (waits) {
      const auto t = in.taken();
      if (t && taken && *t > *taken) {
        taking = now;
        took_while_waiting = now;
      }
      if (t) taken = t;
      if (now - taking >= idle) {
        leave(w, fmt::format("it took none of the server's bytes for {} ms", ms));
        co_return;
      }
    }
    // While something waits for the peer, what its socket holds for it is looked at for its address's share.
    if (w->share && (waits || w->queued->bytes.load() > 0)) note_taking(w, in.in_socket());
    auto heard = std::max(in.heard(), took_while_waiting);
    if (w->input_full) heard = std::max(heard, w->took);
    if (pinged && *pinged < heard) pinged.reset();
    if (pinged && now - heard >= idle) {
      leave(w, fmt::format("nothing heard from it for {} ms, its ping unanswered{}", ms,
                           w->input_full ? " (what it sent fills the connection while its calls run)" : ""));
      co_return;
    }
    if (!pinged && now - heard >= idle / 2) {
      pinged = now;
      // Beside a write under way, the ping waits for it (a peer that reads nothing never gets it); one at a time.
      if (!w->pinging) {
        w->pinging = true;
        asio::co_spawn(w->ws.get_executor(), [w]() -> asio::awaitable<void> {
          co_await w->ws.async_ping({}, kTuple);
          w->pinging = false;
        }, asio::detached);
      }
    }
    // A look every quarter of the idle time at least, so that a write's wait is seen soon after it begins.
    auto next = std::min(heard + (pinged ? idle : idle / 2), now + idle / 4);
    if (waits) next = std::min(next, taking + idle);
    // While something waits for the peer, how fast it takes the bytes is looked at every second for its
    // address's share.
    if (w->share && (waits || w->queued->bytes.load() > 0)) next = std::min(next, now + kShareLook);
    w->next_look = next;
    w->keep_alive.expires_at(next);
    co_await w->keep_alive.async_wait(kTuple);
  }
}

// Watches the socket while no reader runs (a read would see what it sees): a reset or an error, and the end of
// the peer's input, are the peer going; a peer that goes while its calls fill the connection's share is seen as
// well. One wait: for a readable socket (which an error makes readable too), whose bytes are read ahead for the
// next reader (up to the request limit) so that the end of the input behind further messages is seen too; once
// the bytes read ahead reach the limit, for an error only, until a reader runs. On the strand.
void watch_peer(const std::shared_ptr<WsSession>& w) {
  if (w->watching) return;
  w->watching = true;
  const auto what = w->input_full ? tcp::socket::wait_error : tcp::socket::wait_read;
  beast::get_lowest_layer(w->ws).socket().async_wait(
      what, asio::bind_cancellation_slot(w->watch_cancel.slot(), [w, what](beast::error_code ec) {
        w->watching = false;
        w->watch_cancel.slot().clear();
        if (w->read_ended) return;
        if (ec == asio::error::operation_aborted) {
          read_next(w);  // a reader has started, or the watch is due again
          return;
        }
        const Input in = ec || what == tcp::socket::wait_error
                             ? Input::Ended
                             : w->ws.next_layer().read_ahead(w->s->settings.max_request_body);
        if (in == Input::Ended) return leave(w);
        if (in == Input::Full) w->input_full = true;
        read_next(w);
      }));
}

// Starts the next reader unless one runs or back-pressure holds. On the strand.
void read_next(const std::shared_ptr<WsSession>& w) {
  if (w->reading || w->read_ended) return;
  if (w->in_flight >= std::max<std::size_t>(w->s->settings.max_calls_in_flight, 1) || w->conn->outbox()->full() ||
      w->message_waits || over_share(*w)) {
    watch_peer(w);
    return;
  }
  if (w->watching) w->watch_cancel.emit(asio::cancellation_type::terminal);
  w->input_full = false;
  w->reading = true;
  auto call = w->calls.emplace(w->calls.end());
  asio::co_spawn(w->ws.get_executor(), read_one(w),
                 asio::bind_cancellation_slot(call->slot(), [w, call](const std::exception_ptr&) {
                   // Erased once the coroutine, which still runs here, has let go of the signal.
                   asio::post(w->ws.get_executor(), [w, call] { w->calls.erase(call); });
                 }));
}

asio::awaitable<void> flush(std::shared_ptr<WsSession> w) {
  if (w->writing) co_return;
  w->writing = true;
  const std::size_t bound = w->s->settings.max_queued_per_address;
  // A message taken stays counted in the address's share until written (were it let go and counted again, the
  // share could seem back within its bound in between).
  while (std::optional<std::string> msg = w->conn->outbox()->try_pop(w->share == nullptr)) {
    const auto size = static_cast<std::int64_t>(msg->size());
    // The next look at the peer's taking comes within a second of the write.
    if (w->share && w->next_look > std::chrono::steady_clock::now() + kShareLook) w->keep_alive.cancel();
    read_next(w);  // the message taken may have made room
    auto [ec, n] = co_await w->ws.async_write(asio::buffer(*msg), kTuple);
    if (w->share) count_queued(*w->share, *w->queued, -size, bound);
    if (ec) {
      leave(w, ended_by(*w->s, ec));
      break;
    }
    w->took = std::chrono::steady_clock::now();
  }
  w->writing = false;
  if (w->share && w->queued->bytes.load() == 0) note_taking(w, std::nullopt);  // nothing waits for the peer now
}

asio::awaitable<void> requested_flush(std::shared_ptr<WsSession> w) {
  w->flush_requested.store(false);
  co_await flush(std::move(w));
}

asio::awaitable<void> read_one(std::shared_ptr<WsSession> w) {
  const std::size_t limit = w->s->settings.max_request_body;
  beast::flat_buffer& buf = w->buf;
  bool too_big = false;
  beast::error_code ec;
  do {
    // Read at most one byte past the limit into the buffer; an oversized message is read and dropped.
    const std::size_t room = too_big ? 65536 : limit + 1 - buf.size();
    std::size_t n;
    std::tie(ec, n) = co_await w->ws.async_read_some(buf, room, kTuple);
    if (ec) {
      w->reading = false;
      leave(w, ended_by(*w->s, ec));
      co_return;
    }
    if (too_big || buf.size() > limit) {
      too_big = true;
      buf.clear();
    }
  } while (!w->ws.is_message_done());

  std::string text;
  if (!too_big) text = beast::buffers_to_string(buf.data());
  buf.clear();
  if (buf.capacity() > kKeptReadBuffer) buf = beast::flat_buffer();  // a large message's room is not kept
  w->reading = false;
  // A message read while its address holds more than it may waits to be served until it holds less: what it
  // would give only adds to what waits for the address's peers (its next reader started before this one's
  // answer was queued).
  while (over_share(*w) && !w->read_ended) {
    w->message_waits = true;
    read_next(w);  // the peer is watched meanwhile
    w->share_room.expires_at(asio::steady_timer::time_point::max());
    co_await w->share_room.async_wait(kTuple);
    w->message_waits = false;
  }
  if (w->read_ended) co_return;
  ++w->in_flight;
  read_next(w);

  std::optional<std::string> reply;
  if (too_big) {
    reply = w->conn->too_big_reply();
  } else {
    reply = co_await w->conn->process(text);
    text = std::string();
    if (w->read_ended) co_return;  // the peer has gone meanwhile: nothing is sent
  }
  const bool queued = reply && co_await w->conn->outbox()->push(std::move(*reply), false);
  --w->in_flight;
  read_next(w);
  if (queued) co_await flush(w);
}

asio::awaitable<void> websocket_session(std::shared_ptr<ServerState> s, std::shared_ptr<ConnectionSlot> slot,
                                        beast::tcp_stream stream, http::request<http::string_body> req, bool own) {
  auto w = std::make_shared<WsSession>(std::move(s), std::move(stream), std::move(slot));
  // The WebSocket stream times its handshake; the idle limit is keep_alive's, which hears the peer also while
  // the connection does not read.
  beast::get_lowest_layer(w->ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = w->s->settings.handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  w->ws.set_option(timeouts);
  w->ws.read_message_max(0);  // sizes are checked by the reader, so that an oversized request gets an answer
  if (auto [ec] = co_await w->ws.async_accept(req, kTuple); ec) {
    if (ec == beast::error::timeout) {
      log_drop("WebSocket", w->peer,
               fmt::format("its handshake did not end within {} ms", w->s->settings.handshake_timeout.count()));
    } else if (const std::string why = ended_by(*w->s, ec); !why.empty()) {
      log_drop("WebSocket", w->peer, fmt::format("its handshake failed: {}", why));
    }
    co_return;
  }

  {
    const int fd = beast::get_lowest_layer(w->ws).socket().native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentInKernel, sizeof kUnsentInKernel);  // best effort
  }
  if (!own && w->s->settings.max_queued_per_address > 0) {
    beast::error_code ec;
    const auto address = beast::get_lowest_layer(w->ws).socket().remote_endpoint(ec).address();
    if (!ec) {
      w->share = w->s->share_of(address);
      w->queued = std::make_shared<Queued>();
      const std::size_t bound = w->s->settings.max_queued_per_address;
      w->queued->drop = [weak = std::weak_ptr(w), ex = w->ws.get_executor()](std::string why) {
        asio::post(ex, [weak, why = std::move(why)] {
          if (auto session = weak.lock()) leave(session, why);
        });
      };
      w->queued->resume = [weak = std::weak_ptr(w), ex = w->ws.get_executor()] {
        asio::post(ex, [weak] {
          if (auto session = weak.lock()) {
            session->share_room.cancel();
            read_next(session);
          }
        });
      };
      w->conn->outbox()->set_on_bytes([share = w->share, queued = w->queued, bound](std::int64_t delta) {
        count_queued(*share, *queued, delta, bound);
      });
      {
        std::lock_guard lk(w->share->m);
        w->share->conns.push_back(w->queued);
      }
    }
  }
  asio::co_spawn(w->ws.get_executor(), keep_alive(w), asio::detached);
  std::weak_ptr<WsSession> weak = w;
  w->conn->outbox()->set_notify([weak] {
    auto session = weak.lock();
    if (session && !session->flush_requested.exchange(true))
      asio::co_spawn(session->ws.get_executor(), requested_flush(session), asio::detached);
  });
  read_next(w);
}

// The answer of a connection above the limit.
http::response<http::string_body> too_many(unsigned version) {
  http::response<http::string_body> res{http::status::too_many_requests, version};
  add_cors(res);
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = "Too many connections. Please try again later.";
  res.prepare_payload();
  return res;
}

// A connection above the limit, held until its request's header is answered (see refuse).
struct Refusal {
  explicit Refusal(tcp::socket socket) : stream(std::move(socket)), peer(peer_text(stream.socket())) {}
  beast::tcp_stream stream;
  std::string peer;
  // Its place went to a newer refused connection (util::accept::Evicting): it ends at once. On its strand.
  bool taken_back = false;
};

// A refused connection whose place was taken back: answered 429 at once when its request's header has arrived
// (what waits on the socket is read without waiting for more), so that nothing is lost by taking it back; else
// it is closed without a byte. True when it was answered.
bool answer_at_once(beast::tcp_stream& stream, beast::flat_buffer& buf, http::request_parser<http::empty_body>& parser) {
  tcp::socket& socket = stream.socket();
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  if (!parser.is_header_done()) http::read_header(socket, buf, parser, ec);  // would_block: not all of it is here
  if (!parser.is_header_done()) return false;
  auto res = too_many(parser.get().version());
  http::write(socket, res, ec);  // a few hundred bytes, which the socket's empty buffer takes
  if (ec) return false;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // What the client sent behind its header and is here already is read, so that the close sends no reset,
  // which could take the answer from the client before it reads it.
  std::vector<char> sink(16384);
  for (int i = 0; i < 64 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
  return true;
}

// A connection above the limit: its first request is answered 429 as soon as its header is in, whatever its
// length (its body is never read into memory), then it is closed. The header has `header_time`, as on an accepted
// connection; once it is answered, what the client still sends is read and dropped until it closes or
// kRefusalEnd is up, so that it sees the answer rather than a reset. `place` is its place among the refused
// connections; when it is taken back for another, the refusal ends at once: answered when its header is there
// already (answer_at_once), else closed unanswered.
asio::awaitable<void> refuse(std::shared_ptr<ServerState> s, std::shared_ptr<Refusal> r,
                             util::accept::Evicting::Place place) {
  const std::chrono::milliseconds header_time = s->settings.idle_timeout;
  beast::tcp_stream& stream = r->stream;
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  parser.body_limit(boost::none);  // the body is not read: its length cannot be too large for a refusal
  beast::error_code ec;
  std::size_t n = 0;
  if (!r->taken_back) {
    stream.expires_after(header_time);
    std::tie(ec, n) = co_await http::async_read_header(stream, buf, parser, kTuple);
  }
  if (r->taken_back) {
    if (!answer_at_once(stream, buf, parser) && !s->stopping.load()) {
      log_drop("HTTP", r->peer, "refused, and its place went to a newer refused connection before its request came");
    }
    stream.close();
    co_return;
  }
  if (!ec) {
    place.finishing();
    stream.expires_after(detail::kRefusalEnd);
    auto res = too_many(parser.get().version());
    std::tie(ec, n) = co_await http::async_write(stream, res, kTuple);
  } else if (ec == beast::error::timeout && !s->stopping.load()) {
    log_drop("HTTP", r->peer, fmt::format("refused, and no request came within {} ms", header_time.count()));
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (ec) co_return;
  std::vector<char> sink(16384);
  for (;;) {
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
  }
}

// Logs a connection from `peer` refused for lack of a place of `slots` (at most a line per address per second).
void log_refusal(const ServerState& s, const util::accept::Slots& slots, const std::optional<asio::ip::address>& peer) {
  s.refusals.note(peer, fmt::format("jsonrpc client from {} refused: {}", peer ? peer->to_string() : "?",
                                    util::accept::refusal_reason(slots, peer)));
}

std::optional<asio::ip::address> peer_of(const tcp::socket& socket) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return peer.address();
}

// Compares a presented secret with the process's in a time that tells nothing of where they differ.
bool same_secret(std::string_view presented, std::string_view secret) {
  if (presented.size() != secret.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    differ |= static_cast<unsigned char>(presented[i] ^ secret[i]);
  return differ == 0;
}

// The place a connection's first request gives it: one kept for the process's own connections for an upgrade
// that presents the process's token (`own` set), else a client's; empty when those are all taken (the refusal
// logged).
util::accept::Slots::Slot place_of(const ServerState& s, const http::request<http::string_body>& req,
                                   const asio::ip::address& peer, bool& own) {
  if (!s.settings.own_token.empty() && websocket::is_upgrade(req)) {
    const auto presented = req.find(kOwnHeader);
    if (presented != req.end() && same_secret(presented->value(), s.settings.own_token)) {
      own = true;
      auto place = s.own->take();
      if (!place) log_refusal(s, *s.own, peer);
      return place;
    }
  }
  auto place = s.clients->take(peer);
  if (!place) log_refusal(s, *s.clients, peer);
  return place;
}

// Writes `res` within the idle time; the error when the client did not take it.
template <class Response>
asio::awaitable<beast::error_code> write_response(beast::tcp_stream& stream, Response& res,
                                                  std::chrono::milliseconds idle) {
  stream.expires_after(idle);
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return ec;
}

// Why the server ends an HTTP connection whose read (of a request's header, or of its body) or write failed with
// `ec`, for log_drop; empty when the peer left.
std::string http_ended_by(const ServerState& s, const beast::error_code& ec, std::string_view what) {
  const auto ms = s.settings.idle_timeout.count();
  if (s.stopping.load()) return "the server stops";
  if (ec == beast::error::timeout) {
    if (what == "header") return fmt::format("no request came within {} ms", ms);
    if (what == "kept") return fmt::format("no further request came within {} ms of its last answer", ms);
    if (what == "body") return fmt::format("its request's body stopped: no part of it came for {} ms", ms);
    return fmt::format("its answer was not taken within {} ms", ms);
  }
  std::string why = ended_by(s, ec);
  if (!why.empty() && what != "answer" && ec.category() == http::make_error_code(http::error::bad_target).category())
    return fmt::format("a bad request: {}", why);
  return why;
}

// The layer under an HTTP body's reader that notes when bytes last arrived.
class ProgressStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using Clock = std::chrono::steady_clock;
  explicit ProgressStream(beast::tcp_stream& next) : next_(next), last_(Clock::now()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Clock::time_point last() const noexcept { return last_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, beast::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          if (n > 0) last_ = Clock::now();
          self.complete(ec, n);
        },
        token, next_);
  }

 private:
  beast::tcp_stream& next_;
  Clock::time_point last_;
};

// The time limit of one body: armed once, and again only when it expires while bytes still come. The stream
// and the progress are the reading coroutine's; they are touched only while `reading` holds (on the strand).
class BodyWatch : public std::enable_shared_from_this<BodyWatch> {
 public:
  BodyWatch(beast::tcp_stream& stream, const ProgressStream& progress, std::chrono::milliseconds idle)
      : stream_(stream), progress_(progress), idle_(idle), timer_(stream.get_executor()) {}

  void start() { arm(progress_.last() + idle_); }
  /// Ends the watch; whether the body's time ran out.
  bool finish() {
    reading_ = false;
    timer_.cancel();
    return expired_;
  }

 private:
  void arm(ProgressStream::Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->reading_) return;
      if (ProgressStream::Clock::now() - self->progress_.last() >= self->idle_) {
        self->expired_ = true;
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);
        return;
      }
      self->arm(self->progress_.last() + self->idle_);
    });
  }

  beast::tcp_stream& stream_;
  const ProgressStream& progress_;
  const std::chrono::milliseconds idle_;
  asio::steady_timer timer_;
  bool reading_ = true;
  bool expired_ = false;
};

// Reads the rest of a request's body, each part within `idle` of the one before, in one read of the parser: a
// body of many small chunks arms no timer per chunk.
asio::awaitable<std::tuple<beast::error_code, std::size_t>> read_body(beast::tcp_stream& stream,
                                                                     beast::flat_buffer& buf,
                                                                     http::request_parser<http::string_body>& parser,
                                                                     std::chrono::milliseconds idle) {
  stream.expires_never();
  ProgressStream progress(stream);
  auto watch = std::make_shared<BodyWatch>(stream, progress, idle);
  watch->start();
  auto [ec, n] = co_await http::async_read(progress, buf, parser, kTuple);
  if (watch->finish()) ec = beast::error::timeout;
  co_return std::tuple{ec, n};
}

// The peer of an HTTP connection, watched while a request is served: a reset or an error, or the end of its
// input (it closed, or ended its sending: either way it has gone, the rule of Go's net/http), cancels the session
// (terminal cancellation, which reaches the call it waits for), gives its place back and closes its socket at
// once. What arrives meanwhile (further, pipelined requests) is read into the connection's buffer, where the
// next read of a request finds it, so that the end of the input behind it is seen as well; once the buffer
// holds the request limit, the rest stays where it is and only a reset or an error is watched until the call
// ends. On the strand.
class PeerWatch : public std::enable_shared_from_this<PeerWatch> {
 public:
  explicit PeerWatch(std::shared_ptr<ConnectionSlot> slot) : slot_(std::move(slot)) {}
  asio::cancellation_slot session_slot() { return session_.slot(); }

  // Watches `socket` until end(); `buf` (at most `limit` bytes) takes what arrives meanwhile.
  void start(tcp::socket& socket, beast::flat_buffer& buf, std::size_t limit) {
    socket_ = &socket;
    buf_ = &buf;
    limit_ = limit;
    watch(tcp::socket::wait_read);
  }
  void end() {
    if (socket_ == nullptr) return;
    socket_ = nullptr;
    buf_ = nullptr;
    wait_.emit(asio::cancellation_type::terminal);
  }

 private:
  // One wait at a time: for a readable socket (which an error makes readable too), whose bytes are read into
  // the buffer; once it holds the limit, for an error only.
  void watch(tcp::socket::wait_type what) {
    socket_->async_wait(what, asio::bind_cancellation_slot(wait_.slot(), [self = shared_from_this(),
                                                                         what](beast::error_code ec) {
      self->wait_.slot().clear();
      // A completion queued before the watch ended finds no socket.
      if (ec == asio::error::operation_aborted || self->socket_ == nullptr) return;
      const Input in = ec || what == tcp::socket::wait_error ? Input::Ended
                                                             : read_waiting(*self->socket_, *self->buf_, self->limit_);
      if (in == Input::Ended) return self->gone();
      self->watch(in == Input::Full ? tcp::socket::wait_error : tcp::socket::wait_read);
    }));
  }
  void gone() {
    slot_->release();
    beast::error_code ignored;
    socket_->close(ignored);
    socket_ = nullptr;
    buf_ = nullptr;
    session_.emit(asio::cancellation_type::terminal);
  }

  std::shared_ptr<ConnectionSlot> slot_;
  asio::cancellation_signal session_;
  asio::cancellation_signal wait_;
  tcp::socket* socket_ = nullptr;  // while a request is served
  beast::flat_buffer* buf_ = nullptr;
  std::size_t limit_ = 0;
};

asio::awaitable<void> serve_http(std::shared_ptr<ServerState> s, std::shared_ptr<ConnectionSlot> slot,
                                 tcp::socket socket, std::shared_ptr<PeerWatch> watch);

asio::awaitable<void> http_session(std::shared_ptr<ServerState> s, tcp::socket socket, util::accept::Slots::Slot cap) {
  auto slot = ConnectionSlot::open(s, socket.get_executor(), std::move(cap));
  auto watch = std::make_shared<PeerWatch>(slot);
  const auto ex = socket.get_executor();
  co_await asio::co_spawn(ex, serve_http(std::move(s), std::move(slot), std::move(socket), watch),
                          asio::bind_cancellation_slot(watch->session_slot(), asio::use_awaitable));
}

asio::awaitable<void> serve_http(std::shared_ptr<ServerState> s, std::shared_ptr<ConnectionSlot> slot,
                                 tcp::socket socket, std::shared_ptr<PeerWatch> watch) {
  beast::tcp_stream stream(std::move(socket));
  std::optional<Attached> attached(std::in_place, *slot, stream.socket());
  const std::chrono::milliseconds idle = s->settings.idle_timeout;
  beast::flat_buffer buf;
  auto conn = std::make_shared<detail::Connection>(s->methods, s->settings, false);
  // Whose place the connection holds is known from its first request when the server keeps places of its own.
  bool placed = s->own == nullptr;
  bool own = false;  // it holds a place kept for the process's own connections
  beast::error_code peer_ec;
  const asio::ip::address peer = stream.socket().remote_endpoint(peer_ec).address();
  const std::string peer_name = peer_text(stream.socket());
  // Why the connection ends, when the server ends it (logged at the end).
  std::string why;
  for (bool first = true;; first = false) {
    // The next request's header within the idle time (a kept-alive connection waits that long for it), then
    // its body, each part within the idle time of the one before.
    http::request_parser<http::string_body> parser;
    parser.body_limit(s->settings.max_request_body);
    stream.expires_after(idle);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
    if (ec && ec != http::error::body_limit) {  // a length above the limit is answered below
      why = http_ended_by(*s, ec, first ? "header" : "kept");
      break;
    }
    if (!ec && !placed) {
      auto place = place_of(*s, parser.get(), peer, own);
      if (!place) {
        auto res = too_many(parser.get().version());
        co_await write_response(stream, res, idle);
        break;  // the refusal is logged
      }
      slot->replace(std::move(place));
      placed = true;
    }
    if (!ec && !parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      if (auto wec = co_await write_response(stream, go_on, idle)) {
        why = http_ended_by(*s, wec, "answer");
        break;
      }
    }
    if (!ec && !parser.is_done()) std::tie(ec, n) = co_await read_body(stream, buf, parser, idle);
    if (ec == http::error::body_limit) {
      log_drop("HTTP", peer_name,
               fmt::format("its request's body passes the limit of {} bytes (answered 413)",
                           s->settings.max_request_body));
      http::request<http::string_body> head;
      head.version(parser.get().version());
      auto res = make_response(head, http::status::payload_too_large, conn->too_big_reply());
      res.keep_alive(false);
      co_await write_response(stream, res, idle);
      // Read and drop what the client still sends of the body (bounded in time), so that it sees the answer
      // instead of a reset.
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream.expires_after(std::chrono::seconds(5));
      std::vector<char> sink(65536);
      for (;;) {
        auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
      }
      co_return;
    }
    if (ec) {
      why = http_ended_by(*s, ec, "body");
      break;
    }
    http::request<http::string_body> req = parser.release();
    if (websocket::is_upgrade(req)) {
      attached.reset();  // the WebSocket session attaches the stream it takes over
      co_await websocket_session(s, std::move(slot), std::move(stream), std::move(req), own);
      co_return;
    }
    http::response<http::string_body> res;
    if (req.method() == http::verb::options) {
      res = preflight(req);
    } else if (req.method() == http::verb::post) {
      // Once the peer has gone the call is cancelled, and what it gives is not sent.
      watch->start(stream.socket(), buf, s->settings.max_request_body);
      std::optional<std::string> reply = co_await conn->process(req.body());
      watch->end();
      res = make_response(req, http::status::ok, reply ? std::move(*reply) : std::string());
    } else {
      res = make_response(req, http::status::method_not_allowed, {});
    }
    if (auto wec = co_await write_response(stream, res, idle)) {
      why = http_ended_by(*s, wec, "answer");
      break;
    }
    if (!res.keep_alive()) break;
    if (buf.size() == 0 && buf.capacity() > kKeptReadBuffer) buf = beast::flat_buffer();  // a large request's room
  }
  if (!why.empty()) log_drop("HTTP", peer_name, why);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> s) {
  util::accept::ServeOptions options;
  options.executor = s->io.get_executor();  // the acceptor's is a strand
  options.refuse = [s](tcp::socket socket) {
    const auto peer = peer_of(socket);
    log_refusal(*s, *s->caps, peer);
    if (!peer || s->stopping.load()) {
      beast::error_code ignored;
      socket.close(ignored);  // gone already, or the server stops
      return;
    }
    const auto ex = socket.get_executor();
    auto refusal = std::make_shared<Refusal>(std::move(socket));
    auto place = s->refusing->take(*peer, [ex, weak = std::weak_ptr(refusal)] {
      asio::post(ex, [weak] {
        if (auto taken = weak.lock()) {
          taken->taken_back = true;
          taken->stream.cancel();
        }
      });
    });
    if (!place) return;  // no refused connection is held: closed unanswered
    if (s->stopping.load()) s->refusing->take_back_all();  // stop() may have taken back the others just before
    asio::co_spawn(ex, refuse(s, std::move(refusal), std::move(place)), asio::detached);
  };
  util::accept::OnConnection on_connection = [s](tcp::socket socket, util::accept::Slots::Slot cap) {
    const auto ex = socket.get_executor();
    asio::co_spawn(ex, http_session(s, std::move(socket), std::move(cap)), asio::detached);
  };
  const auto ec = co_await util::accept::serve(s->acceptor, s->caps, std::move(on_connection), std::move(options));
  if (!s->stopping.load() && s->acceptor.is_open())
    util::log::error("jsonrpc_server", "accepting stopped: {}", ec.message());
  std::lock_guard lk(s->m);
  s->accept_ended = true;
  s->check_stopped();
}

}  // namespace

RobotRpcServer::RobotRpcServer(rpc::Methods methods, bool simu)
    : methods_(std::make_shared<const rpc::Methods>(std::move(methods))), simu_(simu) {}

void ServerHandle::stop() {
  if (state_->stopping.exchange(true)) return;
  asio::post(state_->acceptor.get_executor(), [s = state_] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
  });
  // Taken out under the lock, asked to stop outside it: the last owner of a slot takes the lock to leave.
  std::vector<std::shared_ptr<ConnectionSlot>> open;
  {
    std::lock_guard lk(state_->m);
    for (auto& [key, weak] : state_->slots)
      if (auto slot = weak.lock()) open.push_back(std::move(slot));
  }
  for (auto& slot : open) slot->request_stop();
  state_->refusing->take_back_all();
}

asio::awaitable<void> ServerHandle::stopped() { co_await state_->stopped.wait(); }

std::uint16_t ServerHandle::port() const { return state_->port; }

std::expected<ServerHandle, std::error_code> RobotRpcServer::serve(asio::io_context& io, std::uint16_t port,
                                                                   ServerSettings settings) const {
  auto s = std::make_shared<ServerState>(io, methods_, settings);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  beast::error_code ec = util::accept::listen(s->acceptor, endpoint);
  tcp::endpoint local;
  if (!ec) local = s->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  s->port = local.port();
  util::log::info("jsonrpc_server", "JSON-RPC Server: 0.0.0.0:{}", s->port);
  asio::co_spawn(s->acceptor.get_executor(), accept_loop(s), asio::detached);
  return ServerHandle(s);
}

}  // namespace jsonrpc_server
