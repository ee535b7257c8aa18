// The transports: one TCP port carrying HTTP/1.1 POST (keep-alive) and WebSocket, with permissive CORS.
#include "jsonrpc_server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include <chrono>
#include <unordered_map>

#include "engine.hpp"
#include "util/log.hpp"

namespace jsonrpc_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace detail {

struct ServerState {
  ServerState(asio::io_context& io, std::shared_ptr<const rpc::Methods> m, const ServerSettings& s)
      : io(io), methods(std::move(m)), settings(s), acceptor(asio::make_strand(io)) {}

  asio::io_context& io;
  std::shared_ptr<const rpc::Methods> methods;
  ServerSettings settings;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> stopping{false};
  Latch stopped;
  // Sockets of the open connections, so that stop() can end them; a connection leaves before its socket closes.
  std::mutex m;
  std::uint64_t next_key = 0;
  std::unordered_map<std::uint64_t, int> sockets;
  bool accept_ended = false;

  // Sets `stopped` once accepting has ended and the last connection is gone. Call with `m` held.
  void check_stopped() {
    if (accept_ended && sockets.empty()) stopped.set();
  }
};

}  // namespace detail

namespace {

using detail::ServerState;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kJson = "application/json";

// One counted connection: registered for stop() while it lives.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ServerState> s, int fd) : s_(std::move(s)) {
    std::lock_guard lk(s_->m);
    key_ = s_->next_key++;
    s_->sockets.emplace(key_, fd);
  }
  ~ConnectionSlot() {
    s_->connections.fetch_sub(1);
    std::lock_guard lk(s_->m);
    s_->sockets.erase(key_);
    s_->check_stopped();
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<ServerState> s_;
  std::uint64_t key_ = 0;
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

asio::awaitable<void> write_loop(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<detail::Connection> conn,
                                 std::shared_ptr<detail::Latch> done) {
  for (;;) {
    std::optional<std::string> msg = co_await conn->outbox()->pop();
    if (!msg) break;
    auto [ec, n] = co_await ws.async_write(asio::buffer(*msg), kTuple);
    if (ec) break;
  }
  conn->close();
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().cancel(ignored);
  done->set();
}

asio::awaitable<void> answer_message(std::shared_ptr<detail::Connection> conn, std::string text) {
  std::optional<std::string> reply = co_await conn->process(text);
  if (reply) co_await conn->outbox()->push(std::move(*reply));
}

asio::awaitable<void> websocket_session(std::shared_ptr<ServerState> s, beast::tcp_stream stream,
                                        http::request<http::string_body> req) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(0);  // sizes are checked below, so that an oversized request gets an answer
  if (auto [ec] = co_await ws.async_accept(req, kTuple); ec) co_return;

  auto conn = std::make_shared<detail::Connection>(s->methods, s->settings, true);
  auto writer_done = std::make_shared<detail::Latch>();
  const auto ex = ws.get_executor();
  asio::co_spawn(ex, write_loop(ws, conn, writer_done), asio::detached);

  const std::size_t limit = s->settings.max_request_body;
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    bool too_big = false;
    beast::error_code ec;
    do {
      // Read at most one byte past the limit into the buffer; an oversized message is read and dropped.
      const std::size_t room = too_big ? 65536 : limit + 1 - buf.size();
      std::size_t n;
      std::tie(ec, n) = co_await ws.async_read_some(buf, room, kTuple);
      if (ec) break;
      if (too_big || buf.size() > limit) {
        too_big = true;
        buf.clear();
      }
    } while (!ws.is_message_done());
    if (ec) break;
    if (too_big) {
      if (!co_await conn->outbox()->push(conn->too_big_reply())) break;
      continue;
    }
    asio::co_spawn(ex, answer_message(conn, beast::buffers_to_string(buf.data())), asio::detached);
  }
  conn->close();
  co_await writer_done->wait();
}

asio::awaitable<void> http_session(std::shared_ptr<ServerState> s, tcp::socket socket) {
  ConnectionSlot slot(s, socket.native_handle());
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  auto conn = std::make_shared<detail::Connection>(s->methods, s->settings, false);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(s->settings.max_request_body);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    if (ec == http::error::body_limit) {
      http::request<http::string_body> head;
      head.version(parser.get().version());
      auto res = make_response(head, http::status::payload_too_large, conn->too_big_reply());
      res.keep_alive(false);
      co_await http::async_write(stream, res, kTuple);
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
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    if (websocket::is_upgrade(req)) {
      co_await websocket_session(s, std::move(stream), std::move(req));
      co_return;
    }
    http::response<http::string_body> res;
    if (req.method() == http::verb::options) {
      res = preflight(req);
    } else if (req.method() == http::verb::post) {
      std::optional<std::string> reply = co_await conn->process(req.body());
      res = make_response(req, http::status::ok, reply ? std::move(*reply) : std::string());
    } else {
      res = make_response(req, http::status::method_not_allowed, {});
    }
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A connection above the limit: its first request is answered 429, then it is closed.
asio::awaitable<void> refuse(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(5));
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
  if (!ec) {
    http::response<http::string_body> res{http::status::too_many_requests, parser.get().version()};
    add_cors(res);
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = "Too many connections. Please try again later.";
    res.prepare_payload();
    co_await http::async_write(stream, res, kTuple);
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> s) {
  while (!s->stopping.load()) {
    auto [ec, socket] = co_await s->acceptor.async_accept(asio::make_strand(s->io), kTuple);
    if (ec) {
      if (s->stopping.load() || !s->acceptor.is_open()) break;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        asio::steady_timer t(s->acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
      }
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto ex = socket.get_executor();
    if (s->connections.fetch_add(1) >= s->settings.max_connections) {
      s->connections.fetch_sub(1);
      asio::co_spawn(ex, refuse(std::move(socket)), asio::detached);
      continue;
    }
    asio::co_spawn(ex, http_session(s, std::move(socket)), asio::detached);
  }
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
  std::lock_guard lk(state_->m);
  for (auto& [key, fd] : state_->sockets) ::shutdown(fd, SHUT_RDWR);
}

asio::awaitable<void> ServerHandle::stopped() { co_await state_->stopped.wait(); }

std::uint16_t ServerHandle::port() const { return state_->port; }

std::expected<ServerHandle, std::error_code> RobotRpcServer::serve(asio::io_context& io, std::uint16_t port,
                                                                   ServerSettings settings) const {
  auto s = std::make_shared<ServerState>(io, methods_, settings);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  beast::error_code ec;
  s->acceptor.open(endpoint.protocol(), ec);
  if (!ec) s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(endpoint, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = s->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  s->port = local.port();
  util::log::info("jsonrpc_server", "JSON-RPC Server: 0.0.0.0:{}", s->port);
  asio::co_spawn(s->acceptor.get_executor(), accept_loop(s), asio::detached);
  return ServerHandle(s);
}

}  // namespace jsonrpc_server
