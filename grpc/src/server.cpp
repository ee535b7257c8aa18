#include "orvik_grpc/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <google/protobuf/message.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "call_log.hpp"
#include "log_targets.hpp"
#include "util/accept.hpp"
#include "util/h2.hpp"
#include "util/log.hpp"

namespace orvik_grpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace h2 = util::h2;
using google::protobuf::Message;

namespace {

/// Decoded request items a streaming call may hold before the client's window is held back.
constexpr std::size_t kMaxQueuedItems = 4;
/// Reply bytes a call may have queued before its operation waits.
constexpr std::size_t kMaxQueuedReply = 256 * 1024;
/// What a request message costs beyond its bytes once decoded (its object, its queue entry): counted with each
/// message, so that a window of empty messages cannot queue items without bound.
constexpr std::size_t kItemCost = 64;

h2::Settings connection_settings(const Limits& limits) {
  h2::Settings s;
  s.max_streams = limits.max_streams;
  s.max_header_bytes = 16 * 1024;
  s.stream_window = 1u << 20;
  // What a client may have sent and the server not yet taken, all streams together: no more than the
  // connection may hold.
  s.connection_window = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(limits.connection_bytes, s.stream_window, std::numeric_limits<std::int32_t>::max()));
  s.idle = std::chrono::minutes(10);
  return s;
}

/// What one connection holds of request messages, against its own limit, the pool and its peer address's share
/// of the pool. Strand of the connection.
class ConnectionBudget {
 public:
  ConnectionBudget(Limits limits, std::optional<asio::ip::address> peer)
      : limits_(std::move(limits)), pool_(limits_.pool ? limits_.pool : RequestPool::process()) {
    if (peer) peer_ = pool_->peer(*peer);
  }
  const Limits& limits() const { return limits_; }

  /// Takes `cost` bytes for a message of `length`, or answers the status that refuses it.
  std::optional<Status> take(std::size_t length, std::size_t cost) {
    const std::size_t after = used_ + cost;
    if (after > limits_.connection_bytes) return refused(length, "the connection", used_, limits_.connection_bytes);
    const std::size_t extra = beyond_own(after) - beyond_own(used_);
    if (extra > 0 && !pool_->try_take(extra, peer_.get())) {
      if (peer_ && extra > pool_->peer_share() - std::min(peer_->used(), pool_->peer_share())) {
        return refused(length, "this client's address", peer_->used(), pool_->peer_share());
      }
      return refused(length, "the server", pool_->used(), pool_->capacity());
    }
    used_ = after;
    return std::nullopt;
  }
  void give(std::size_t n) {
    n = std::min(n, used_);
    pool_->give(beyond_own(used_) - beyond_own(used_ - n), peer_.get());
    used_ -= n;
  }
  /// Whether the connection holds bytes of the pool.
  bool drawing() const { return used_ > limits_.connection_own; }

 private:
  std::size_t beyond_own(std::size_t used) const {
    return used > limits_.connection_own ? used - limits_.connection_own : 0;
  }
  static Status refused(std::size_t n, std::string_view who, std::size_t used, std::size_t limit) {
    return {kResourceExhausted, fmt::format("Request message of {} bytes refused: {} holds {} of its {} bytes of "
                                            "unfinished requests",
                                            n, who, used, limit)};
  }

  Limits limits_;
  std::shared_ptr<RequestPool> pool_;
  std::shared_ptr<RequestPool::Peer> peer_;  // null when the peer's address was not known
  std::size_t used_ = 0;
};

h2::Headers unimplemented_headers() {
  return {{":status", "200"}, {"grpc-status", "12"}, {"content-type", "application/grpc"}};
}

}  // namespace

// ---- one call ---------------------------------------------------------------------------------------------

class CallState : public std::enable_shared_from_this<CallState> {
 public:
  CallState(std::shared_ptr<h2::Session> session, std::int32_t id, std::shared_ptr<const Service> service,
            const MethodRecord& method, h2::Request& req, bool encoding_given,
            std::shared_ptr<ConnectionBudget> budget)
      : session_(std::move(session)),
        id_(id),
        service_(std::move(service)),
        method_(method),
        budget_(std::move(budget)),
        reader_(*method.request, encoding_given),
        waiter_(session_->executor(), 1),
        deadline_(session_->executor()),
        stall_(session_->executor()),
        last_bytes_(Clock::now()),
        window_start_(last_bytes_) {
    metadata_ = std::move(req.headers);
    reader_.admit_with([this](std::size_t length) -> std::optional<Status> {
      if (auto no = budget_->take(length, length + kItemCost)) {
        refusal_ = no;
        return no;
      }
      charged_ += length + kItemCost;
      return std::nullopt;
    });
  }
  ~CallState() { budget_->give(charged_); }

  void start(std::optional<std::chrono::nanoseconds> timeout) {
    // A deadline past the end of the clock is none.
    if (timeout && *timeout < Clock::time_point::max() - Clock::now()) {
      deadline_.expires_after(*timeout);
      deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->finished_) return;
        self->finish_status({kCancelled, "Timeout expired"});
        self->cancel_.emit(asio::cancellation_type::terminal);
      });
    }
    // The operation starts once the connection's turn is over, when the bytes read with the header block (for a
    // unary call, nearly always its whole request) are in: started at once it would wait for them, so each call
    // would be suspended and woken, and would arm its stall timer (armed only when the call comes to wait for its
    // client: `next`, a message cut short in `on_data`) and cancel it a moment later.
    // The completion handler holds the state: the coroutine's last step clears its cancellation slot, which lives
    // in the state, after the operation's frame has let go of it (the stream may have closed meanwhile).
    asio::post(session_->executor(), [self = shared_from_this()] {
      if (self->finished_) return;
      asio::co_spawn(self->session_->executor(), run(self),
                     asio::bind_cancellation_slot(self->cancel_.slot(), [self](const std::exception_ptr&) {}));
    });
  }

  // Events of the stream (strand).
  void on_data(std::string_view bytes) {
    if (finished_ || reader_.failed()) {
      session_->consume(id_, bytes.size());
      return;
    }
    last_bytes_ = Clock::now();
    const bool between = reader_.partial() == 0;
    reader_.feed(bytes);
    held_ += bytes.size();
    if (refusal_) {
      // The message does not fit: the call ends now, its bytes are dropped and the client is asked to stop.
      return end_call(std::move(*refusal_));
    }
    // A message that starts here has a window of its own; one under way counts these bytes in its window.
    if (between && reader_.partial() > 0) {
      start_window();
    } else {
      window_bytes_ += bytes.size();
    }
    settle();
    release(false);
    if (reader_.partial() > 0) watch_stall();
    wake();
  }
  void on_trailers(h2::Headers&& t) {
    for (auto& kv : t) metadata_.push_back(std::move(kv));
  }
  void on_end() {
    request_ended_ = true;
    reader_.end();
    settle();
    wake();
  }
  void on_drain() { wake(); }
  void on_close() {
    if (!finished_) log_.reset(service_->full_name(), method_.name);
    closed_ = true;
    finished_ = true;
    deadline_.cancel();
    stall_.cancel();
    reader_.abandon();
    settle();
    cancel_.emit(asio::cancellation_type::terminal);
    wake();
  }

  // For `Call`.
  const Metadata& metadata() const { return metadata_; }
  const Message& message() const { return *request_; }
  std::unique_ptr<Message> take_message() { return std::move(request_); }

  asio::awaitable<std::expected<std::unique_ptr<Message>, Status>> next() {
    for (;;) {
      if (reader_.has_item()) {
        // An item is a unit of the connection's turn on its thread: a call with many items waiting lets the other
        // connections of the thread have their turns between them.
        if (session_->spend()) {
          co_await asio::post(session_->executor(), asio::use_awaitable);
          continue;
        }
        auto item = reader_.pop();
        settle();
        release(true);
        if (auto* s = std::get_if<Status>(&item)) co_return std::unexpected(std::move(*s));
        co_return std::move(std::get<std::unique_ptr<Message>>(item));
      }
      if (reader_.done() || closed_) co_return std::unique_ptr<Message>();
      watch_stall();
      co_await wait();
    }
  }

  void begin(const Metadata& extra) {
    if (!finished_) send_headers(extra);
  }

  asio::awaitable<bool> send(const Message& item) {
    if (finished_) co_return false;
    std::string bytes;
    if (auto bad = frame_reply(item, bytes)) {
      finish_status(std::move(*bad));
      co_return false;
    }
    send_headers({});
    session_->send(id_, bytes);
    if (session_->spend()) co_await asio::post(session_->executor(), asio::use_awaitable);
    while (!finished_ && session_->queued(id_) > kMaxQueuedReply) co_await wait();
    co_return !finished_;
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<CallState> self) { co_await self->drive(); }

  asio::awaitable<void> drive() {
    const bool streaming_request = method_.kind == Kind::ClientStreaming || method_.kind == Kind::Bidi;
    if (!streaming_request) {
      // The first message is the request; the rest of the body is read, decoded and dropped.
      auto first = co_await next();
      if (!first) co_return finish_status(std::move(first.error()));
      if (!*first) co_return finish_status(closed_ ? Status{kCancelled, ""} : missing_message());
      request_ = std::move(*first);
      for (;;) {
        auto more = co_await next();
        if (!more) co_return finish_status(std::move(more.error()));
        if (!*more) break;
      }
      if (closed_) co_return;
    }
    if (!method_.op) {
      if (streaming_request) {
        for (;;) {
          auto more = co_await next();
          if (!more) co_return finish_status(std::move(more.error()));
          if (!*more) break;
        }
      }
      co_return finish_status({kUnimplemented, fmt::format("Method not available yet: /{}/{} ({})",
                                                           service_->full_name(), method_.name, method_.operation)});
    }
    Call call(*this);
    Outcome out = co_await method_.op(call);
    if (finished_) co_return;
    const bool streaming_reply = method_.kind == Kind::ServerStreaming || method_.kind == Kind::Bidi;
    if (!streaming_reply && out.status.ok()) {
      if (!out.reply) co_return finish_status({kInternal, "no reply"});
      std::string bytes;
      if (auto bad = frame_reply(*out.reply, bytes)) co_return finish_status(std::move(*bad));
      send_headers(out.metadata);
      session_->send(id_, bytes);
      co_return finish_status({});
    }
    if (out.status.ok()) send_headers(out.metadata);
    finish_status(std::move(out.status), std::move(out.metadata));
  }

  void send_headers(const Metadata& extra) {
    if (headers_sent_) return;
    headers_sent_ = true;
    h2::Headers h{{":status", "200"}};
    for (const auto& kv : extra) h.push_back(kv);
    h.emplace_back("content-type", "application/grpc");
    session_->respond(id_, h, false);
  }

  /// Ends the call with `s`: in the trailers, or as a trailers-only response when nothing was sent yet.
  void finish_status(Status s, const Metadata& extra = {}) {
    if (finished_) return;
    finished_ = true;
    log_.end(s.code, service_->full_name(), method_.name);
    deadline_.cancel();
    stall_.cancel();
    reader_.abandon();
    settle();
    h2::Headers t;
    if (!headers_sent_) {
      headers_sent_ = true;
      t.emplace_back(":status", "200");
      for (const auto& kv : extra) t.push_back(kv);
      t.emplace_back("content-type", "application/grpc");
    }
    t.emplace_back("grpc-status", std::to_string(s.code));
    if (!s.message.empty()) t.emplace_back("grpc-message", percent_encode(s.message));
    if (t.front().first == ":status") {
      session_->respond(id_, t, true);
    } else {
      session_->finish(id_, std::move(t));
    }
    // What the client still sends is read and dropped.
    session_->consume(id_, held_);
    held_ = 0;
    wake();
  }

  /// Gives the client's window back while few decoded items wait. `taken`: an item was taken, so the window may
  /// have been held back until now.
  void release(bool taken) {
    if (held_ > 0 && reader_.pending() < kMaxQueuedItems) {
      session_->consume(id_, held_);
      held_ = 0;
      last_bytes_ = Clock::now();  // the client's time to send starts again
      if (taken) start_window();
      if (reader_.partial() > 0) watch_stall();
    }
  }

  /// Gives back what the reader no longer holds.
  void settle() {
    const std::size_t held = reader_.held() + reader_.messages_held() * kItemCost;
    if (held < charged_) {
      budget_->give(charged_ - held);
      charged_ = held;
    }
  }

  /// Ends the call with `s` while its operation may still run (a deadline, a refused or stalled request).
  void end_call(Status s) {
    if (finished_) return;
    finish_status(std::move(s));
    session_->stop_request(id_);
    cancel_.emit(asio::cancellation_type::terminal);
  }

  /// Whether the call waits for bytes the client may send: inside a message, or before the end of a request
  /// that must be complete before the operation runs; not while the server holds the window back.
  bool awaiting_client() const {
    if (finished_ || held_ > 0) return false;
    if (reader_.partial() > 0) return true;
    const bool streaming_request = method_.kind == Kind::ClientStreaming || method_.kind == Kind::Bidi;
    return !streaming_request && !request_ended_;
  }

  /// Starts a window of the rate rule now: what the message still lacks, up to the window's minimum, must come
  /// before it ends.
  void start_window() {
    window_start_ = Clock::now();
    window_bytes_ = 0;
    const auto& l = budget_->limits();
    const std::size_t least =
        static_cast<std::size_t>(static_cast<std::uint64_t>(l.min_rate) * static_cast<std::uint64_t>(l.stall.count()) / 1000);
    window_need_ = std::min(least, reader_.missing());
  }

  /// Ends the call once it has awaited the client for the stall time without a byte, or once a window of the
  /// stall time has passed in which a message that holds pool bytes got less than the rate rule asks. One timer
  /// per call, armed when the wait starts and moved on only when it expires, not at every read.
  void watch_stall() {
    if (stall_armed_ || !awaiting_client()) return;
    stall_armed_ = true;
    const auto stall = budget_->limits().stall;
    stall_.expires_at(std::min(last_bytes_, window_start_) + stall);
    stall_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->stall_armed_ = false;
      if (ec || !self->awaiting_client()) return;
      const auto& limits = self->budget_->limits();
      const auto now = Clock::now();
      if (now - self->last_bytes_ >= limits.stall) {
        return self->end_call(
            {kCancelled, fmt::format("Request incomplete: no bytes for {} ms", limits.stall.count())});
      }
      if (now - self->window_start_ >= limits.stall) {
        if (limits.min_rate > 0 && self->reader_.partial() > 0 && self->budget_->drawing() &&
            self->window_bytes_ < self->window_need_) {
          return self->end_call({kCancelled, fmt::format("Request too slow: {} bytes in {} ms, at least {} bytes per "
                                                         "second needed while it holds the server's pool",
                                                         self->window_bytes_, limits.stall.count(),
                                                         limits.min_rate)});
        }
        self->start_window();
      }
      self->watch_stall();
    });
  }

  /// Waits for the next event of the call (every caller re-checks its condition after).
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await waiter_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  /// A channel, not a timer: the wake-up is queued on the running strand instead of waking another thread.
  void wake() { (void)waiter_.try_send(boost::system::error_code{}); }

  using Clock = asio::steady_timer::clock_type;

  CallLog log_;  // first: the call's time starts with its state
  std::shared_ptr<h2::Session> session_;
  std::int32_t id_;
  std::shared_ptr<const Service> service_;
  const MethodRecord& method_;
  std::shared_ptr<ConnectionBudget> budget_;
  std::size_t charged_ = 0;  // bytes taken from the budget for what the reader holds
  std::optional<Status> refusal_;  // the budget refused a message
  Metadata metadata_;
  FrameReader reader_;
  std::unique_ptr<Message> request_;
  asio::experimental::channel<void(boost::system::error_code)> waiter_;
  asio::steady_timer deadline_;
  asio::cancellation_signal cancel_;
  asio::steady_timer stall_;
  Clock::time_point last_bytes_;  // the last request bytes (or the window given back)
  Clock::time_point window_start_;  // the rate rule's window
  std::size_t window_bytes_ = 0;  // request bytes received in it
  std::size_t window_need_ = 0;  // bytes it must receive
  bool stall_armed_ = false;
  bool request_ended_ = false;
  std::size_t held_ = 0;  // received bytes not yet given back to the client's window
  bool headers_sent_ = false;
  bool finished_ = false;
  bool closed_ = false;
};

const Metadata& Call::metadata() const { return state_.metadata(); }
const Message& Call::message() const { return state_.message(); }
std::unique_ptr<Message> Call::take_message() { return state_.take_message(); }
asio::awaitable<std::expected<std::unique_ptr<Message>, Status>> Call::next() { return state_.next(); }
void Call::begin(const Metadata& extra) { state_.begin(extra); }
asio::awaitable<bool> Call::send(const Message& item) { return state_.send(item); }

namespace {

/// The stream handler of a routed call: forwards the stream's events to the call.
class CallStream final : public h2::StreamHandler {
 public:
  explicit CallStream(std::shared_ptr<CallState> call) : call_(std::move(call)) {}
  void on_data(h2::Session&, std::int32_t, std::string_view bytes) override { call_->on_data(bytes); }
  void on_trailers(h2::Session&, std::int32_t, h2::Headers&& t) override { call_->on_trailers(std::move(t)); }
  void on_end(h2::Session&, std::int32_t) override { call_->on_end(); }
  void on_drain(h2::Session&, std::int32_t) override { call_->on_drain(); }
  void on_close(h2::Session&, std::int32_t, std::uint32_t) override { call_->on_close(); }

 private:
  std::shared_ptr<CallState> call_;
};

/// A stream answered at once (unknown path, unsupported compression): its body is read and dropped.
class Answered final : public h2::StreamHandler {
 public:
  void on_data(h2::Session& s, std::int32_t id, std::string_view bytes) override { s.consume(id, bytes.size()); }
  void on_end(h2::Session&, std::int32_t) override {}
};

std::unique_ptr<h2::StreamHandler> accept_call(const std::shared_ptr<const Service>& service,
                                               const std::shared_ptr<ConnectionBudget>& budget, h2::Session& session,
                                               std::int32_t id, h2::Request& req) {
  const std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
  const MethodRecord* method = service->route(path);
  if (method == nullptr) {
    CallLog().end(kUnimplemented, path);
    session.respond(id, unimplemented_headers(), true);
    return std::make_unique<Answered>();
  }
  const std::string* encoding = req.find("grpc-encoding");
  if (encoding != nullptr && *encoding != "identity") {
    const Status s = unsupported_encoding(*encoding);
    CallLog().end(s.code, service->full_name(), method->name);
    session.respond(id,
                    {{":status", "200"},
                     {"content-type", "application/grpc"},
                     {"grpc-status", std::to_string(s.code)},
                     {"grpc-message", percent_encode(s.message)},
                     {"grpc-accept-encoding", "identity"}},
                    true);
    return std::make_unique<Answered>();
  }
  std::optional<std::chrono::nanoseconds> timeout;
  if (const std::string* t = req.find("grpc-timeout")) timeout = parse_timeout(*t);
  auto call = std::make_shared<CallState>(session.shared_from_this(), id, service, *method, req, encoding != nullptr,
                                          budget);
  call->start(timeout);
  return std::make_unique<CallStream>(std::move(call));
}

/// The places of a listener (or of all of them) with a cap of `cap`. A connection may stay busy for as long as
/// its client likes (a stream without events is legitimate), so no peer address holds more than half of them:
/// another client always gets in.
std::shared_ptr<util::accept::Slots> slots_of(std::size_t cap) {
  return std::make_shared<util::accept::Slots>(cap, util::accept::Slots::half(cap));
}

/// The connections all listeners share unless a listener has a cap of its own.
std::shared_ptr<util::accept::Slots> shared_slots() {
  static const auto slots = slots_of(util::accept::share(kMaxConnections, 16));
  return slots;
}

asio::awaitable<void> connection(tcp::socket socket, util::accept::Slots::Slot slot,
                                 std::shared_ptr<const Service> service, Limits limits) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  std::optional<asio::ip::address> peer;
  if (!ec) peer = remote.address();
  h2::Accept accept = [service, budget = std::make_shared<ConnectionBudget>(limits, peer)](
                          h2::Session& s, std::int32_t id, h2::Request& req) {
    return accept_call(service, budget, s, id, req);
  };
  co_await h2::serve(std::move(socket), {}, connection_settings(limits), std::move(accept), limits.threads);
  (void)slot;  // held until the connection has ended
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Service> service, Limits limits,
                                  std::function<void()> on_end, std::shared_ptr<util::accept::Slots> slots) {
  util::accept::ServeOptions options;
  options.strand = false;  // the connection makes its own
  util::accept::OnConnection on_connection = [service, limits](tcp::socket socket, util::accept::Slots::Slot slot) {
    auto executor = socket.get_executor();
    asio::co_spawn(executor, connection(std::move(socket), std::move(slot), service, limits), asio::detached);
  };
  const auto ec =
      co_await util::accept::serve(acceptor, std::move(slots), std::move(on_connection), std::move(options));
  util::log::error(kGrpcTarget, "{}: accepting stopped: {}", service->full_name(), ec.message());
  if (on_end) on_end();
}

}  // namespace

// ---- request pool ----------------------------------------------------------------------------------------

std::shared_ptr<RequestPool> RequestPool::process() {
  static const auto pool = std::make_shared<RequestPool>(std::size_t{64} << 20);
  return pool;
}

std::shared_ptr<RequestPool::Peer> RequestPool::peer(const asio::ip::address& address) {
  // IPv4 peers of a dual-stack socket count as the same address as over IPv4.
  const asio::ip::address key =
      address.is_v6() && address.to_v6().is_v4_mapped()
          ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()))
          : address;
  std::lock_guard lock(peers_lock_);
  if (auto live = peers_[key].lock()) return live;
  auto made = std::make_shared<Peer>();
  peers_[key] = made;
  // Accounts of addresses that have gone: swept once the table has as many entries as a full set of connections.
  if (peers_.size() > kMaxConnections) std::erase_if(peers_, [](const auto& kv) { return kv.second.expired(); });
  return made;
}

bool RequestPool::try_take(std::size_t n, Peer* peer) {
  if (peer != nullptr) {
    const std::size_t share = peer_share();
    std::size_t held = peer->used_.load(std::memory_order_relaxed);
    do {
      if (n > share - std::min(held, share)) return false;
    } while (!peer->used_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  }
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > capacity_ - std::min(used, capacity_)) {
      if (peer != nullptr) peer->used_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void RequestPool::give(std::size_t n, Peer* peer) {
  if (n == 0) return;
  used_.fetch_sub(n, std::memory_order_relaxed);
  if (peer != nullptr) peer->used_.fetch_sub(n, std::memory_order_relaxed);
}

// ---- routing table ----------------------------------------------------------------------------------------

Service::Service(std::string full_name, std::vector<MethodRecord> methods)
    : full_name_(std::move(full_name)), prefix_("/" + full_name_ + "/"), methods_(std::move(methods)) {}

const MethodRecord* Service::route(std::string_view path) const {
  if (!path.starts_with(prefix_)) return nullptr;
  const std::string_view name = path.substr(prefix_.size());
  for (const auto& m : methods_) {
    if (m.name.size() == name.size() && m.name == name) return &m;
  }
  return nullptr;
}

bool Service::bind(std::string_view method, Operation op) {
  for (auto& m : methods_) {
    if (m.name == method) {
      m.op = std::move(op);
      return true;
    }
  }
  return false;
}

std::expected<void, std::error_code> serve(asio::io_context& io, std::uint16_t port,
                                           std::shared_ptr<const Service> service, std::function<void()> on_end,
                                           std::size_t max_connections) {
  Limits limits;
  limits.max_connections = max_connections;
  return serve(io, port, std::move(service), std::move(limits), std::move(on_end));
}

std::expected<void, std::error_code> serve(asio::io_context& io, std::uint16_t port,
                                           std::shared_ptr<const Service> service, Limits limits,
                                           std::function<void()> on_end) {
  tcp::acceptor acceptor(io);
  const auto ec = util::accept::listen(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  auto slots = limits.max_connections == 0 ? shared_slots() : slots_of(limits.max_connections);
  asio::co_spawn(io, accept_loop(std::move(acceptor), std::move(service), std::move(limits), std::move(on_end),
                                 std::move(slots)),
                 asio::detached);
  return {};
}

}  // namespace orvik_grpc
