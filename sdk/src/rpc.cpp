// The WebSocket JSON-RPC client: connection, background reader and writer, pending requests and subscriptions.
#include "sdk/rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "proto/json.hpp"
#include "util/log.hpp"
#include "util/accept.hpp"

namespace orvik_sdk::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = orvik_proto::json;
using tcp = asio::ip::tcp;

namespace {

// Keeps one plain WebSocket connection per client and matches replies to callers by numeric id. A
// connect call runs a coroutine on a fresh strand that resolves, connects, shakes hands and
// follows redirections, then starts the read loop and hands over the client. Public methods post
// onto that strand, so the connection state needs no lock; the few values read from other threads
// are atomics. A request goes into the pending map and the queue, one write loop drains the queue,
// and the read loop routes each message to a waiting caller or a subscription. Whatever ends the
// connection goes through Impl::end, which answers everyone still waiting.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string low_level(std::string_view detail) { return fmt::format("Networking or low-level protocol error: {}", detail); }

void append_escaped(std::string& out, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
}

// Reads a request or subscription id that the server may send as a number or as a decimal string.
// The string must be digits to its end: "12" gives 12, while "12a", "-1", an empty string or a
// value over 64 bits gives nullopt.
std::optional<std::uint64_t> id_of(const json::Value& v) {
  if (v.type() == json::Type::Number && v.as_number().kind == json::Number::Kind::Unsigned) return v.as_number().u;
  if (v.type() == json::Type::String) {
    std::uint64_t n = 0;
    const auto& s = v.as_string();
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec == std::errc{} && r.ptr == s.data() + s.size()) return n;
  }
  return std::nullopt;
}

}  // namespace

// Runs `fn` once after `ms` milliseconds. The handler ignores its error code, so `fn` also runs if
// the wait ends early with an error.
void after_ms(asio::io_context& io, std::uint64_t ms, std::function<void()> fn) {
  auto t = std::make_shared<asio::steady_timer>(io);
  const auto now = asio::steady_timer::clock_type::now();
  // The largest delay that still fits the clock. Adding a larger `ms` to now would overflow the
  // time point, so such a delay is pinned to the latest representable time.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(asio::steady_timer::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) t->expires_at(asio::steady_timer::time_point::max());
  else t->expires_at(now + std::chrono::milliseconds(ms));
  // The handler holds the timer's shared pointer; without it the timer would be destroyed on
  // return, which cancels the wait.
  t->async_wait([t, fn = std::move(fn)](beast::error_code) { fn(); });
}

std::string closed_text(std::string_view cause) {
  return fmt::format("The background task closed {}; restart required", cause);
}

// Formats a server error as one line of text. `data_json` is inserted as it is, without escaping,
// and a null pointer prints None. Code -32601 with message "x" and no data gives: ErrorObject {
// code: MethodNotFound, message: "x", data: None }.
std::string error_object_text(std::int64_t code, std::string_view message, const std::string* data_json) {
  std::string name;
  switch (code) {
    case -32700: name = "ParseError"; break;
    case -32600: name = "InvalidRequest"; break;
    case -32601: name = "MethodNotFound"; break;
    case -32602: name = "InvalidParams"; break;
    case -32603: name = "InternalError"; break;
    case -32007: name = "OversizedRequest"; break;
    default: name = fmt::format("ServerError({})", code);
  }
  std::string out = "ErrorObject { code: " + name + ", message: \"";
  append_escaped(out, message);
  out += "\", data: ";
  out += data_json != nullptr ? "Some(" + *data_json + ")" : std::string("None");
  out += " }";
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::unexpected(std::string("relative URL without a base"));
  std::string_view rest = url.substr(kScheme.size());
  const auto end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  Url u;
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (u.target.front() != '/') u.target.insert(0, "/");
  if (auth.find('@') != std::string_view::npos) auth = auth.substr(auth.rfind('@') + 1);
  std::string_view host = auth;
  std::string_view port;
  // A bracketed address contains colons itself, so the port is looked for after the closing
  // bracket: "[::1]:80" gives host "::1" and port "80". Anything but a colon after the bracket is
  // refused.
  if (auth.starts_with('[')) {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return std::unexpected(std::string("invalid IPv6 address"));
      port = auth.substr(close + 2);
    }
  } else if (const auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  for (const char c : host) {
    if (c == ' ' || c == '%' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|' ||
        static_cast<unsigned char>(c) < 0x21) {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  u.host = std::string(host);
  if (!port.empty()) {
    unsigned v = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), v);
    // The whole port text has to be consumed and fit 16 bits before the narrowing cast below:
    // "80x" and "70000" are both errors.
    if (r.ec != std::errc{} || r.ptr != port.data() + port.size() || v > 65535)
      return std::unexpected(std::string("invalid port number"));
    u.port = static_cast<std::uint16_t>(v);
  }
  return u;
}

// Resolves a redirection's Location against the address that sent it. Absolute locations go back
// through parse_url with the scheme rewritten to ws; the relative forms keep the host and port of
// `from` and change just the target.
std::expected<Url, std::string> follow_location(const Url& from, std::string_view location) {
  std::string_view loc = location.substr(0, location.find('#'));
  const auto scheme_end = loc.find(':');
  const auto path_start = loc.find_first_of("/?");
  // A colon counts as a scheme separator only before the first '/' or '?'. In "/a:b" the colon is
  // part of the path. With no slash or query, path_start is npos, which is larger than any
  // position.
  if (scheme_end != std::string_view::npos && scheme_end < path_start) {
    std::string scheme(loc.substr(0, scheme_end));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view rest = loc.substr(scheme_end + 1);
    if (scheme == "ws" || scheme == "http") return parse_url("ws:" + std::string(rest));
    if (scheme == "wss" || scheme == "https") return std::unexpected("a redirection to a TLS location: " + std::string(location));
    return std::unexpected("a redirection to an unsupported scheme: " + std::string(location));
  }
  if (loc.starts_with("//")) return parse_url("ws:" + std::string(loc));
  Url u = from;
  if (loc.empty()) return u;
  if (loc.starts_with('/')) {
    u.target = std::string(loc);
  } else if (loc.starts_with('?')) {
    u.target = from.target.substr(0, from.target.find('?')) + std::string(loc);
  } else {
    // Relative to the directory of the current path.
    const std::string path = from.target.substr(0, from.target.find('?'));
    // Keeps the path up to and including its last slash: from "/a/b?x=1" the location "c" gives
    // "/a/c". The query is cut first because it may contain slashes.
    u.target = path.substr(0, path.rfind('/') + 1) + std::string(loc);
  }
  return u;
}

// Counts UTF-8 characters rather than bytes so that the cut doesn't split one. With max_chars 2,
// "aéb" yields "aé", which is three bytes. Malformed input still advances by at least one byte per
// round, so the loop ends. The result is a view into `text`.
std::string_view cut_for_log(std::string_view text, std::size_t max_chars) noexcept {
  std::size_t at = 0;
  for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
    // The continuation bytes that are there belong to this character; a sequence cut short ends early.
    std::size_t k = 1;
    while (k < len && at + k < text.size() && (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80) ++k;
    at += k;
  }
  return text.substr(0, at);
}

// Shared by a Subscription handle and the connection, and used on the connection's strand. Items
// are either buffered or handed to a waiting call, so `buf` and `waiters` are not both filled:
// next() queues a waiter only when the buffer is empty, and push() serves waiters first.
struct Subscription::State {
  asio::any_io_executor ex;  // the connection's strand
  // Weak, so a subscription handle that outlives the connection doesn't keep it in memory.
  std::weak_ptr<Client::Impl> client;
  std::uint64_t id = 0;
  std::string unsub;
  std::size_t cap = 0;
  std::deque<std::string> buf;
  bool ended = false;
  // Calls of next waiting for an item, served in order.
  std::deque<std::function<void(std::optional<std::string>)>> waiters;

  // When nobody waits and the buffer holds `cap` items, the new item is dropped and the older ones
  // stay: with cap 2, a third unread item is lost.
  void push(std::string item) {
    if (!waiters.empty()) {
      // The waiter is taken out of the queue before it is called, so the queue is already
      // consistent while the callback runs.
      auto w = std::move(waiters.front());
      waiters.pop_front();
      w(std::move(item));
      return;
    }
    if (buf.size() < cap) buf.push_back(std::move(item));
  }
  // Buffered items are kept: next() still returns them before it reports the end with nullopt.
  void end() {
    ended = true;
    auto ws = std::move(waiters);
    waiters.clear();
    for (auto& w : ws) w(std::nullopt);
  }
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // `strand`: the connection's strand, where every member below is used (the runtime may have many threads).
  Impl(asio::any_io_executor strand, Settings s) : ex(strand), ws(strand), settings(s) {}

  // What a sent or queued request leaves in `pending`. Taking the entry out of the map is what
  // entitles code to call `done`, so reply, timeout and shutdown can't answer the same request
  // twice.
  struct Waiter {
    std::function<void(Reply)> done;
    std::unique_ptr<asio::steady_timer> timer;
  };

  struct Outgoing {
    std::uint64_t id = 0;
    std::string text;
  };

  const asio::any_io_executor ex;
  websocket::stream<beast::tcp_stream> ws;
  Settings settings;
  // Turns false once, in end(), and doesn't come back. Atomic because is_connected() reads it from
  // the caller's thread.
  std::atomic<bool> open{true};
  std::string close_text;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Waiter> pending;
  // Weak references: the Subscription handle owns the state, and an entry whose handle is gone is
  // dropped on its next notification or by the handle's destructor.
  std::unordered_map<std::uint64_t, std::weak_ptr<Subscription::State>> subs;
  // Requests for the writer, at most settings.request_queue; those that found it full wait for room in call
  // order. Both hold only requests whose waiter is pending.
  std::deque<Outgoing> outq;
  std::deque<Outgoing> room_waiters;
  // Copies of the two queue lengths for queue_depth(), which may not touch the deques from another
  // thread. note_depth() must run after each change to them.
  std::atomic<std::size_t> queued_count{0};
  std::atomic<std::size_t> waiting_count{0};
  // True while a write_loop runs. The stream allows one write at a time, so send() starts a loop
  // only when this is false, and close() checks it before sending a close frame.
  bool writing = false;
  bool closing = false;
  std::vector<std::function<void(std::string)>> closed_waiters;

  void log_text(std::string_view kind, std::string_view text) const noexcept {
    // Checked first so that the text isn't cut and formatted for each message when tracing is off.
    if (!util::log::enabled(util::log::Level::Trace, kLogTarget)) return;
    util::log::trace(kLogTarget, "{}: {}", kind, cut_for_log(text, settings.max_log_chars));
  }

  void note_depth() noexcept {
    queued_count = outq.size();
    waiting_count = room_waiters.size();
  }

  // Moves waiting requests into the queue while it has room.
  void refill() {
    while (outq.size() < settings.request_queue && !room_waiters.empty()) {
      outq.push_back(std::move(room_waiters.front()));
      room_waiters.pop_front();
    }
    note_depth();
  }

  // A request whose caller has given up is taken back unless it has been written already.
  void withdraw(std::uint64_t id) {
    const auto is = [id](const Outgoing& o) { return o.id == id; };
    if (auto it = std::find_if(outq.begin(), outq.end(), is); it != outq.end()) {
      outq.erase(it);
    } else if (auto w = std::find_if(room_waiters.begin(), room_waiters.end(), is); w != room_waiters.end()) {
      room_waiters.erase(w);
    }
    refill();
  }

  // The background task has ended: every waiter learns why.
  void end(std::string cause) {
    // The exchange lets the first cause win. Closing the socket below makes an outstanding read or
    // write fail and come here again, and that second call must do nothing.
    if (!open.exchange(false)) return;
    close_text = closed_text(cause);
    // Each container is moved out before its callbacks run, so a callback can't disturb the
    // iteration. A timer that has already fired but whose handler is still queued then finds no
    // entry either.
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, w] : waiting) {
      if (w.timer) w.timer->cancel();
      w.done(std::unexpected(close_text));
    }
    auto ss = std::move(subs);
    subs.clear();
    for (auto& [id, s] : ss) {
      if (auto st = s.lock()) st->end();
    }
    auto cw = std::move(closed_waiters);
    closed_waiters.clear();
    for (auto& f : cw) f(close_text);
    outq.clear();
    room_waiters.clear();
    note_depth();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void send(std::uint64_t id, std::string msg) {
    // A new request goes straight into the queue only if nobody is waiting for room; otherwise it
    // would overtake earlier requests.
    if (outq.size() < settings.request_queue && room_waiters.empty()) outq.push_back({id, std::move(msg)});
    else room_waiters.push_back({id, std::move(msg)});
    note_depth();
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self) {
    // Nothing suspends between finding the queue empty and clearing `writing`, so on the strand no
    // request can slip in between and be left without a writer.
    while (!self->outq.empty() && self->open) {
      // The text is moved into the coroutine's frame because the buffer must stay valid until the
      // asynchronous write completes. Popping it first also frees a place, which refill() gives to
      // the longest waiting request.
      std::string msg = std::move(self->outq.front().text);
      self->outq.pop_front();
      self->refill();
      self->log_text("request", msg);
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(msg), kTuple);
      if (ec) {
        self->end(low_level(ec.message()));
        break;
      }
    }
    self->writing = false;
  }

  // Holds a shared pointer to the connection, so the state lives at least as long as the loop.
  // Messages are handled one by one, in order of arrival, before the next read starts.
  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await self->ws.async_read(buf, kTuple);
      if (ec) {
        if (ec == websocket::error::closed) self->end(low_level("Connection closed by the server"));
        else if (self->closing) self->end(low_level("Connection closed by the client"));
        else self->end(low_level(ec.message()));
        co_return;
      }
      self->on_message(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    }
  }

  // Sorts a message by whether it has a "method": without one it is a reply matched by id, with
  // one it is a notification matched by the subscription id in its params. Messages that don't
  // parse or match nothing are dropped without ending the connection.
  void on_message(const std::string& text) {
    auto v = json::parse(text);
    const json::Value* method = v && v->type() == json::Type::Object ? v->find("method") : nullptr;
    log_text(method != nullptr ? "notification" : "response", text);
    if (!v || v->type() != json::Type::Object) return;
    if (method == nullptr) {
      const json::Value* idv = v->find("id");
      if (idv == nullptr) return;
      const auto id = id_of(*idv);
      if (!id) return;
      auto it = pending.find(*id);
      if (it == pending.end()) return;
      // The waiter is moved out and its entry erased before `done` runs. Should the timer have
      // expired already, cancel() comes too late, but its handler then finds no entry and returns.
      Waiter w = std::move(it->second);
      pending.erase(it);
      if (w.timer) w.timer->cancel();
      // An "error" member takes precedence over "result". A reply with neither counts as a success
      // with the JSON text null.
      if (const json::Value* err = v->find("error")) {
        std::int64_t code = 0;
        std::string message;
        std::optional<std::string> data;
        if (const auto* c = err->find("code"); c && c->type() == json::Type::Number) {
          const auto& num = c->as_number();
          code = num.kind == json::Number::Kind::Signed ? num.i
                 : num.kind == json::Number::Kind::Unsigned ? static_cast<std::int64_t>(num.u)
                                                             : static_cast<std::int64_t>(num.f);
        }
        if (const auto* m = err->find("message"); m && m->type() == json::Type::String) message = m->as_string();
        if (const auto* d = err->find("data")) data = json::to_string(*d);
        w.done(std::unexpected(error_object_text(code, message, data ? &*data : nullptr)));
        return;
      }
      const json::Value* result = v->find("result");
      w.done(result != nullptr ? Reply(json::to_string(*result)) : Reply(std::string("null")));
      return;
    }
    const json::Value* params = v->find("params");
    if (params == nullptr || params->type() != json::Type::Object) return;
    const json::Value* sid = params->find("subscription");
    if (sid == nullptr) return;
    const auto id = id_of(*sid);
    if (!id) return;
    auto it = subs.find(*id);
    if (it == subs.end()) return;
    auto st = it->second.lock();
    if (!st) {
      subs.erase(it);
      return;
    }
    if (const json::Value* result = params->find("result")) {
      st->push(json::to_string(*result));
    } else {
      subs.erase(it);  // the server ended it
      st->end();
    }
  }

  // Must run on the strand. `params_json` is pasted into the message unchecked, so it has to be
  // valid JSON. `done` is called directly if the connection has ended or the message is too large;
  // the size is that of the whole message, not just the parameters.
  void request(std::string method, std::string params_json, std::function<void(Reply)> done) {
    if (!open) return done(std::unexpected(close_text));
    const std::uint64_t id = next_id++;
    std::string msg = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":";
    json::Writer::append_string(msg, method);
    msg += ",\"params\":";
    msg += params_json;
    msg += '}';
    if (msg.size() > settings.max_request) {
      return done(std::unexpected(
          fmt::format("The request of {} bytes is over the limit of {} bytes", msg.size(), settings.max_request)));
    }
    Waiter w{std::move(done), std::make_unique<asio::steady_timer>(ws.get_executor())};
    // The timeout starts here, so time spent waiting in the queues counts towards it.
    w.timer->expires_after(settings.request_timeout);
    // The handler holds a weak pointer, so a pending timeout doesn't prolong the life of the
    // connection. An error code means the timer was cancelled or destroyed because the request was
    // settled another way.
    w.timer->async_wait([weak = weak_from_this(), id](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      auto it = self->pending.find(id);
      if (it == self->pending.end()) return;
      auto d = std::move(it->second.done);
      self->pending.erase(it);
      self->withdraw(id);
      d(std::unexpected(std::string("Request timeout")));
    });
    pending.emplace(id, std::move(w));
    send(id, std::move(msg));
  }
};

namespace {

// Cancelling the resolver at the deadline surfaces as operation_aborted, so both codes are
// reported as a timeout.
std::string timeout_or(const beast::error_code& ec) {
  return low_level(ec == beast::error::timeout || ec == asio::error::operation_aborted ? "Connection timeout exceeded"
                                                                                       : ec.message());
}

bool is_redirection(beast::http::status s) {
  using beast::http::status;
  return s == status::moved_permanently || s == status::found || s == status::see_other ||
         s == status::temporary_redirect || s == status::permanent_redirect;
}

// One attempt: the TCP connection and the handshake to `u` before `deadline`. On a declined handshake
// `response` holds the server's answer.
asio::awaitable<beast::error_code> open_once(Client::Impl& impl, const Url& u,
                                             std::chrono::steady_clock::time_point deadline,
                                             websocket::response_type& response) {
  auto ex = co_await asio::this_coro::executor;
  auto& stream = beast::get_lowest_layer(impl.ws);
  tcp::resolver resolver(ex);
  asio::steady_timer guard(ex, deadline);
  // Name resolution has no deadline of its own, so this timer cancels it when the time is up. An
  // error code here means the timer itself was cancelled, and the resolver is left alone.
  guard.async_wait([&resolver](beast::error_code ec) {
    if (!ec) resolver.cancel();
  });
  auto [rec, results] = co_await resolver.async_resolve(u.host, std::to_string(u.port), kTuple);
  guard.cancel();
  if (rec) co_return rec;
  stream.expires_at(deadline);
  // Each socket is opened close-on-exec from its creation (Asio's range connect opens them without): a child
  // that a program forks keeps no connection of the process.
  beast::error_code cec = asio::error::host_not_found;
  for (const auto& entry : results) {
    beast::error_code ignored;
    stream.socket().close(ignored);
    cec = util::accept::open(stream.socket(), entry.endpoint().protocol());
    if (cec) continue;
    auto [e] = co_await stream.async_connect(entry.endpoint(), kTuple);
    cec = e;
    // Another address is tried after an ordinary failure, but not after a timeout: the deadline is
    // shared, so no time would be left for it.
    if (!cec || cec == beast::error::timeout || cec == asio::error::operation_aborted) break;
  }
  if (cec) co_return cec;
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  // From here on the WebSocket layer's own timeouts apply. The deadline set for connecting would
  // otherwise still be armed and cut the established connection.
  stream.expires_never();
  websocket::stream_base::timeout t{};
  // The handshake gets what is left of the deadline. If that is already zero or negative, say -10
  // ms, it is raised to 1 ms so the timeout stays a positive duration.
  t.handshake_timeout = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                       std::chrono::milliseconds(1));
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  impl.ws.set_option(t);
  impl.ws.read_message_max(impl.settings.max_response);
  if (!impl.settings.own_token.empty()) {
    impl.ws.set_option(websocket::stream_base::decorator(
        [token = impl.settings.own_token](websocket::request_type& req) { req.set(kOwnHeader, token); }));
  }
  // parse_url removed the brackets of an IPv6 address, so they are put back for the Host header:
  // "::1" with port 80 gives "[::1]:80". A colon in the host can only come from such an address.
  const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + std::to_string(u.port)
                                                                  : u.host + ":" + std::to_string(u.port);
  auto [hec] = co_await impl.ws.async_handshake(response, host, u.target, kTuple);
  co_return hec;
}

asio::awaitable<void> do_connect(Url u, Settings s, Client::Connected done) {
  auto ex = co_await asio::this_coro::executor;
  // Computed once before the loop, so all redirections together share one connect_timeout.
  const auto deadline = std::chrono::steady_clock::now() + s.connect_timeout;
  for (std::size_t redirections = 0;; ++redirections) {
    // Each attempt gets a new connection object, so nothing of a declined handshake carries over
    // to the next address.
    auto impl = std::make_shared<Client::Impl>(ex, s);
    websocket::response_type response;
    const beast::error_code ec = co_await open_once(*impl, u, deadline, response);
    if (!ec) {
      asio::co_spawn(ex, Client::Impl::read_loop(impl), asio::detached);
      done(std::make_shared<Client>(std::move(impl)));
      co_return;
    }
    const auto location = response.find(beast::http::field::location);
    if (ec != websocket::error::upgrade_declined || !is_redirection(response.result()) ||
        location == response.end()) {
      done(std::unexpected(timeout_or(ec)));
      co_return;
    }
    // The count is of redirections already followed: with a maximum of 2, up to three handshakes
    // are made and a third redirection is an error.
    if (redirections == s.max_redirections) {
      done(std::unexpected(low_level(fmt::format("More than {} redirections", s.max_redirections))));
      co_return;
    }
    auto next = follow_location(u, location->value());
    if (!next) {
      done(std::unexpected(low_level(next.error())));
      co_return;
    }
    u = std::move(*next);
  }
}

}  // namespace

void Client::connect(asio::io_context& io, std::string url, Settings settings, Connected done) {
  auto u = parse_url(url);
  if (!u) {
    // The error is posted rather than delivered directly, so `done` isn't called from inside
    // connect().
    asio::post(io, [done = std::move(done), e = std::move(u.error())] { done(std::unexpected(e)); });
    return;
  }
  asio::co_spawn(asio::make_strand(io), do_connect(std::move(*u), settings, std::move(done)), asio::detached);
}

// The close is posted with its own reference to the connection state, so the destructor neither
// blocks nor leaves that work with a dangling pointer.
Client::~Client() { close(); }

void Client::request(std::string method, std::string params_json, std::function<void(Reply)> done) {
  asio::post(impl_->ex, [impl = impl_, m = std::move(method), p = std::move(params_json),
                         d = std::move(done)]() mutable {
    impl->request(std::move(m), std::move(p), std::move(d));
  });
}

void Client::subscribe(std::string method, std::string params_json, std::string unsub_method,
                       std::function<void(std::expected<std::shared_ptr<Subscription>, std::string>)> done) {
  asio::post(impl_->ex, [impl = impl_, m = std::move(method), p = std::move(params_json),
                         u = std::move(unsub_method), d = std::move(done)]() mutable {
    // This callback runs inside on_message, before the next read. The subscription is therefore
    // registered before a notification that follows the reply can be handled.
    impl->request(std::move(m), std::move(p), [impl, u = std::move(u), d = std::move(d)](Reply r) mutable {
      if (!r) return d(std::unexpected(std::move(r.error())));
      auto v = json::parse(*r);
      std::optional<std::uint64_t> id;
      if (v) id = id_of(*v);
      if (!id) return d(std::unexpected("Parse error: the subscription id is not an integer: " + *r));
      auto st = std::make_shared<Subscription::State>();
      st->ex = impl->ex;
      st->client = impl;
      st->id = *id;
      st->unsub = std::move(u);
      st->cap = impl->settings.subscription_buffer;
      // After the connection has ended nobody would call end() on a new state, so it is marked
      // ended at once; otherwise next() would wait for ever.
      if (impl->open) impl->subs[*id] = st;
      else st->ended = true;
      d(std::make_shared<Subscription>(std::move(st)));
    });
  });
}

bool Client::is_connected() const noexcept { return impl_->open.load(); }

// The two numbers are loaded separately and may come from slightly different moments.
Client::QueueDepth Client::queue_depth() const noexcept {
  return {impl_->queued_count.load(), impl_->waiting_count.load()};
}

// `done` is called once with the closing text: from end() if the connection is still open, or at
// once on the strand if it has already ended.
void Client::on_closed(std::function<void(std::string)> done) {
  asio::post(impl_->ex, [impl = impl_, d = std::move(done)]() mutable {
    if (!impl->open) return d(impl->close_text);
    impl->closed_waiters.push_back(std::move(d));
  });
}

void Client::close() {
  asio::post(impl_->ex, [impl = impl_] {
    // Repeated calls are harmless here, such as an explicit close() followed by the destructor.
    if (!impl->open || impl->closing) return;
    impl->closing = true;
    if (impl->writing) {
      // A close frame may not overlap a write: the socket goes at once.
      impl->end(low_level("Connection closed by the client"));
      return;
    }
    impl->ws.async_close(websocket::close_code::normal, [impl](beast::error_code) {
      // The reader sees the close and ends the task; without an answer the socket goes after a while.
      auto t = std::make_shared<asio::steady_timer>(impl->ws.get_executor(), std::chrono::seconds(2));
      // The handler keeps both timer and connection alive for the two seconds. If the reader has
      // ended the connection by then, this end() does nothing.
      t->async_wait([impl, t](beast::error_code) { impl->end(low_level("Connection closed by the client")); });
    });
  });
}

// Unsubscribes on the strand after the handle is gone; the posted work holds the state. The server
// is told only if the connection is open and it hasn't ended the subscription itself, and its
// reply is ignored.
Subscription::~Subscription() {
  asio::post(s_->ex, [s = s_] {
    auto impl = s->client.lock();
    if (!impl) return;
    impl->subs.erase(s->id);
    if (impl->open && !s->ended) impl->request(s->unsub, "[" + std::to_string(s->id) + "]", [](Reply) {});
  });
}

void Subscription::next(std::function<void(std::optional<std::string>)> done) {
  asio::post(s_->ex, [s = s_, d = std::move(done)]() mutable {
    // The buffer is looked at before `ended`, so items received before the end are still
    // delivered, and nullopt follows once they are used up.
    if (!s->buf.empty()) {
      auto item = std::move(s->buf.front());
      s->buf.pop_front();
      return d(std::move(item));
    }
    if (s->ended) return d(std::nullopt);
    s->waiters.push_back(std::move(d));
  });
}

}  // namespace orvik_sdk::rpc
