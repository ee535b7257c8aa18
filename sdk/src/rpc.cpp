// The WebSocket JSON-RPC client: connection, background reader and writer, pending requests and subscriptions.
#include "sdk/rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "proto/json.hpp"

namespace orvik_sdk::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = orvik_proto::json;
using tcp = asio::ip::tcp;

namespace {

asio::io_context& runtime() {
  // Lives as long as the process, like its thread: scripts may drop their robots while the process exits.
  static asio::io_context* io = [] {
    auto* ctx = new asio::io_context(1);
    std::thread([ctx] {
      pthread_setname_np(pthread_self(), "sdk-io");
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
    return ctx;
  }();
  return *io;
}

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

void post(std::function<void()> fn) { asio::post(runtime(), std::move(fn)); }

void after_ms(std::uint64_t ms, std::function<void()> fn) {
  auto t = std::make_shared<asio::steady_timer>(runtime());
  const auto now = asio::steady_timer::clock_type::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(asio::steady_timer::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) t->expires_at(asio::steady_timer::time_point::max());
  else t->expires_at(now + std::chrono::milliseconds(ms));
  t->async_wait([t, fn = std::move(fn)](beast::error_code) { fn(); });
}

std::string closed_text(std::string_view cause) {
  return fmt::format("The background task closed {}; restart required", cause);
}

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
    if (r.ec != std::errc{} || r.ptr != port.data() + port.size() || v > 65535)
      return std::unexpected(std::string("invalid port number"));
    u.port = static_cast<std::uint16_t>(v);
  }
  return u;
}

struct Subscription::State {
  std::weak_ptr<Client::Impl> client;
  std::uint64_t id = 0;
  std::string unsub;
  std::size_t cap = 0;
  std::deque<std::string> buf;
  bool ended = false;
  // Calls of next waiting for an item, served in order.
  std::deque<std::function<void(std::optional<std::string>)>> waiters;

  void push(std::string item) {
    if (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      w(std::move(item));
      return;
    }
    if (buf.size() < cap) buf.push_back(std::move(item));
  }
  void end() {
    ended = true;
    auto ws = std::move(waiters);
    waiters.clear();
    for (auto& w : ws) w(std::nullopt);
  }
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor ex, Settings s) : ws(ex), settings(s) {}

  struct Waiter {
    std::function<void(Reply)> done;
    std::unique_ptr<asio::steady_timer> timer;
  };

  websocket::stream<beast::tcp_stream> ws;
  Settings settings;
  std::atomic<bool> open{true};
  std::string close_text;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Waiter> pending;
  std::unordered_map<std::uint64_t, std::weak_ptr<Subscription::State>> subs;
  std::deque<std::string> outq;
  bool writing = false;
  bool closing = false;
  std::vector<std::function<void(std::string)>> closed_waiters;

  // The background task has ended: every waiter learns why.
  void end(std::string cause) {
    if (!open.exchange(false)) return;
    close_text = closed_text(cause);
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
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void send(std::string msg) {
    outq.push_back(std::move(msg));
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self) {
    while (!self->outq.empty() && self->open) {
      std::string msg = std::move(self->outq.front());
      self->outq.pop_front();
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(msg), kTuple);
      if (ec) {
        self->end(low_level(ec.message()));
        break;
      }
    }
    self->writing = false;
  }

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

  void on_message(const std::string& text) {
    auto v = json::parse(text);
    if (!v || v->type() != json::Type::Object) return;
    const json::Value* method = v->find("method");
    if (method == nullptr) {
      const json::Value* idv = v->find("id");
      if (idv == nullptr) return;
      const auto id = id_of(*idv);
      if (!id) return;
      auto it = pending.find(*id);
      if (it == pending.end()) return;
      Waiter w = std::move(it->second);
      pending.erase(it);
      if (w.timer) w.timer->cancel();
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
    w.timer->expires_after(settings.request_timeout);
    w.timer->async_wait([weak = weak_from_this(), id](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      auto it = self->pending.find(id);
      if (it == self->pending.end()) return;
      auto d = std::move(it->second.done);
      self->pending.erase(it);
      d(std::unexpected(std::string("Request timeout")));
    });
    pending.emplace(id, std::move(w));
    send(std::move(msg));
  }
};

namespace {

asio::awaitable<void> do_connect(Url u, Settings s, Client::Connected done) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Client::Impl>(ex, s);
  auto& stream = beast::get_lowest_layer(impl->ws);
  const auto deadline = std::chrono::steady_clock::now() + s.connect_timeout;
  tcp::resolver resolver(ex);
  asio::steady_timer guard(ex, deadline);
  guard.async_wait([&resolver](beast::error_code ec) {
    if (!ec) resolver.cancel();
  });
  auto [rec, results] = co_await resolver.async_resolve(u.host, std::to_string(u.port), kTuple);
  if (rec) {
    guard.cancel();
    done(std::unexpected(low_level(rec == asio::error::operation_aborted ? "Connection timeout exceeded" : rec.message())));
    co_return;
  }
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(results, kTuple);
  guard.cancel();
  if (cec) {
    done(std::unexpected(low_level(cec == beast::error::timeout ? "Connection timeout exceeded" : cec.message())));
    co_return;
  }
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  stream.expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                       std::chrono::milliseconds(1));
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  impl->ws.set_option(t);
  impl->ws.read_message_max(s.max_response);
  const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + std::to_string(u.port)
                                                                  : u.host + ":" + std::to_string(u.port);
  auto [hec] = co_await impl->ws.async_handshake(host, u.target, kTuple);
  if (hec) {
    done(std::unexpected(low_level(hec == beast::error::timeout ? "Connection timeout exceeded" : hec.message())));
    co_return;
  }
  asio::co_spawn(ex, Client::Impl::read_loop(impl), asio::detached);
  done(std::make_shared<Client>(std::move(impl)));
}

}  // namespace

void Client::connect(std::string url, Settings settings, Connected done) {
  auto u = parse_url(url);
  if (!u) {
    post([done = std::move(done), e = std::move(u.error())] { done(std::unexpected(e)); });
    return;
  }
  asio::co_spawn(runtime(), do_connect(std::move(*u), settings, std::move(done)), asio::detached);
}

Client::~Client() { close(); }

void Client::request(std::string method, std::string params_json, std::function<void(Reply)> done) {
  post([impl = impl_, m = std::move(method), p = std::move(params_json), d = std::move(done)]() mutable {
    impl->request(std::move(m), std::move(p), std::move(d));
  });
}

void Client::subscribe(std::string method, std::string params_json, std::string unsub_method,
                       std::function<void(std::expected<std::shared_ptr<Subscription>, std::string>)> done) {
  post([impl = impl_, m = std::move(method), p = std::move(params_json), u = std::move(unsub_method),
        d = std::move(done)]() mutable {
    impl->request(std::move(m), std::move(p), [impl, u = std::move(u), d = std::move(d)](Reply r) mutable {
      if (!r) return d(std::unexpected(std::move(r.error())));
      auto v = json::parse(*r);
      std::optional<std::uint64_t> id;
      if (v) id = id_of(*v);
      if (!id) return d(std::unexpected("Parse error: the subscription id is not an integer: " + *r));
      auto st = std::make_shared<Subscription::State>();
      st->client = impl;
      st->id = *id;
      st->unsub = std::move(u);
      st->cap = impl->settings.subscription_buffer;
      if (impl->open) impl->subs[*id] = st;
      else st->ended = true;
      d(std::make_shared<Subscription>(std::move(st)));
    });
  });
}

bool Client::is_connected() const noexcept { return impl_->open.load(); }

void Client::on_closed(std::function<void(std::string)> done) {
  post([impl = impl_, d = std::move(done)]() mutable {
    if (!impl->open) return d(impl->close_text);
    impl->closed_waiters.push_back(std::move(d));
  });
}

void Client::close() {
  post([impl = impl_] {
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
      t->async_wait([impl, t](beast::error_code) { impl->end(low_level("Connection closed by the client")); });
    });
  });
}

Subscription::~Subscription() {
  post([s = s_] {
    auto impl = s->client.lock();
    if (!impl) return;
    impl->subs.erase(s->id);
    if (impl->open && !s->ended) impl->request(s->unsub, "[" + std::to_string(s->id) + "]", [](Reply) {});
  });
}

void Subscription::next(std::function<void(std::optional<std::string>)> done) {
  post([s = s_, d = std::move(done)]() mutable {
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
