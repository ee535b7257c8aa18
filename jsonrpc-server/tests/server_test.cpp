// The server on a real socket: HTTP and WebSocket on one port, CORS, limits, subscriptions.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "jsonrpc_server/server.hpp"
#include "test_support/eventually.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "test_area.hpp"

namespace jsonrpc_server {
namespace file_server_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The server on two threads of its own io_context.
class Served {
 public:
  explicit Served(std::shared_ptr<testing::Probe> probe, ServerSettings settings = {}) : probe_(std::move(probe)) {
    RobotRpcServer server(testing::test_methods(probe_), false);
    auto h = server.serve(io_, 0, settings);
    EXPECT_TRUE(h.has_value());
    handle_.emplace(*h);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Served() {
    handle_->stop();
    auto done = asio::co_spawn(io_, handle_->stopped(), asio::use_future);
    done.wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return handle_->port(); }
  ServerHandle& handle() { return *handle_; }
  asio::io_context& io() { return io_; }

 private:
  std::shared_ptr<testing::Probe> probe_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<ServerHandle> handle_;
  std::vector<std::thread> threads_;
};

// A blocking HTTP/1.1 client on one keep-alive connection.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) : stream_(io_) { stream_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port)); }
  http::response<http::string_body> send(http::request<http::string_body> req) {
    req.version(11);
    req.set(http::field::host, "localhost");
    req.prepare_payload();
    http::write(stream_, req);
    http::response_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    http::read(stream_, buf_, p);
    return p.release();
  }
  http::response<http::string_body> post(std::string body) {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    return send(std::move(req));
  }
  // Sends a POST of `body` and reads nothing (the call is left running).
  void write_post(std::string body) { write_post(stream_, std::move(body)); }
  static void write_post(beast::tcp_stream& stream, std::string body) {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "localhost");
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream, req);
  }
  beast::tcp_stream& stream() { return stream_; }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
};

// Connects `socket` from the loopback address `from` (any of 127.0.0.0/8) to the server's `port`; with a
// receive buffer of `receive_buffer` bytes when not 0.
void connect_from(tcp::socket& socket, const char* from, std::uint16_t port, int receive_buffer = 0) {
  socket.open(tcp::v4());
  if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  socket.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

// "127.0.0.1:<port>" of a connected socket's own end: how the server names its peer in the log.
std::string name_of(const tcp::socket& socket) {
  const auto local = socket.local_endpoint();
  return fmt::format("{}:{}", local.address().to_string(), local.port());
}

// A blocking WebSocket client.
class WsClient {
 public:
  // `own_token`, when given, is presented in the upgrade request's kOwnHeader; the connection comes from the
  // loopback address `from`.
  explicit WsClient(std::uint16_t port, std::string own_token = {}, const char* from = "127.0.0.1",
                    int receive_buffer = 0)
      : ws_(io_) {
    connect_from(beast::get_lowest_layer(ws_).socket(), from, port, receive_buffer);
    ws_.read_message_max(64 * 1024 * 1024);
    if (!own_token.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [own_token](websocket::request_type& req) { req.set(kOwnHeader, own_token); }));
    }
    ws_.handshake("localhost", "/");
  }
  void write(std::string_view text) { ws_.write(asio::buffer(text)); }
  std::string read() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }
  // Reads at most `n` bytes of the messages (a ping among them is answered); how many it read.
  std::size_t read_some(std::size_t n) {
    std::string b(n, '\0');
    return ws_.read_some(asio::buffer(b));
  }
  std::string call(std::string_view text) {
    write(text);
    return read();
  }
  void close() { ws_.close(websocket::close_code::normal); }
  int native_handle() { return beast::get_lowest_layer(ws_).socket().native_handle(); }
  // How the server names this client in its log: "127.0.0.1:<port>".
  std::string peer_name() { return name_of(beast::get_lowest_layer(ws_).socket()); }
  // Bytes sent as they are, beside the WebSocket framing.
  void write_raw(std::string_view bytes) { asio::write(beast::get_lowest_layer(ws_), asio::buffer(bytes)); }
  // Reads until the server closes; its close code (0 when the connection ended otherwise, or nothing came in 5 s).
  std::uint16_t close_code() {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    beast::flat_buffer b;
    beast::error_code ec;
    while (!ec) ws_.read(b, ec);
    return ec == websocket::error::closed ? ws_.reason().code : 0;
  }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

// The status of the answer to a WebSocket upgrade from the loopback address `from` (101 when it was accepted),
// `own_token` presented when given.
http::status upgrade_status(std::uint16_t port, const std::string& own_token = {}, const char* from = "127.0.0.1") {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  connect_from(beast::get_lowest_layer(ws).socket(), from, port);
  if (!own_token.empty()) {
    ws.set_option(websocket::stream_base::decorator(
        [own_token](websocket::request_type& req) { req.set(kOwnHeader, own_token); }));
  }
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "localhost", "/", ec);
  return res.result();
}

constexpr std::string_view kEcho = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1]})";
constexpr std::string_view kEchoReply = R"({"jsonrpc":"2.0","id":1,"result":[1]})";

// A request of exactly `size` bytes, padded in an ignored member.
std::string request_of_size(std::size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1],"pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(Server, HttpAndWebSocketShareOnePortAndTheTable) {
  auto probe = std::make_shared<testing::Probe>();
  test_support::TempRoot root;
  std::optional<Served> s;
  {
    test_support::LogCapture log(root.path() / "log.txt");
    s.emplace(probe);
    EXPECT_TRUE(log.wait_for("INFO jsonrpc_server - JSON-RPC Server: 0.0.0.0:" + std::to_string(s->port())));
  }
  HttpClient http_client(s->port());
  for (int i = 0; i < 3; ++i) {  // keep-alive
    auto res = http_client.post(std::string(kEcho));
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), kEchoReply);
  }
  WsClient ws(s->port());
  EXPECT_EQ(ws.call(kEcho), kEchoReply);
  EXPECT_EQ(http_client.post(R"({"jsonrpc":"2.0","method":"count"})").body(), "");
  EXPECT_EQ(http_client.post(R"([{"jsonrpc":"2.0","id":1,"method":"echo"},{"jsonrpc":"2.0","id":2,"method":"fail"}])").body(),
            R"([{"jsonrpc":"2.0","id":1,"result":null},{"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"error: boom"}}])");
  http::request<http::string_body> get{http::verb::get, "/", 11};
  EXPECT_EQ(http_client.send(get).result(), http::status::method_not_allowed);
}

TEST(Server, SecondServerOnTheSamePortFailsToBind) {
  Served s(std::make_shared<testing::Probe>());
  asio::io_context io;
  RobotRpcServer other(rpc::Methods{}, true);
  auto r = other.serve(io, s.port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::address_in_use);
}

TEST(Server, CorsPreflightAndHeadersAreAnswered) {
  Served s(std::make_shared<testing::Probe>());
  HttpClient c(s.port());
  http::request<http::string_body> pre{http::verb::options, "/", 11};
  pre.set(http::field::origin, "http://example.invalid");
  pre.set(http::field::access_control_request_method, "POST");
  pre.set(http::field::access_control_request_headers, "content-type,x-custom");
  auto res = c.send(pre);
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(res[http::field::access_control_allow_methods], "POST");
  EXPECT_EQ(res[http::field::access_control_allow_headers], "content-type,x-custom");
  http::request<http::string_body> post{http::verb::post, "/", 11};
  post.set(http::field::origin, "http://example.invalid");
  post.body() = std::string(kEcho);
  auto r2 = c.send(post);
  EXPECT_EQ(r2.body(), kEchoReply);
  EXPECT_EQ(r2[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(r2[http::field::access_control_expose_headers], "*");
}

TEST(Server, RequestBodyLimitOverHttpAndWebSocket) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  Served s(std::make_shared<testing::Probe>());
  const std::string at_limit = request_of_size(10485760);
  const std::string above = request_of_size(10485761);
  const std::string too_big =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32007,"message":"Request is too big","data":"Exceeded max limit of 10485760"}})";
  {
    HttpClient c(s.port());
    EXPECT_EQ(c.post(at_limit).body(), kEchoReply);
    auto res = c.post(above);
    EXPECT_EQ(res.result(), http::status::payload_too_large);
    EXPECT_EQ(res.body(), too_big);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(log.wait_for(fmt::format("INFO jsonrpc_server - jsonrpc HTTP client from {} dropped: its request's "
                                         "body passes the limit of 10485760 bytes (answered 413)",
                                         name_of(c.stream().socket()))));
  }
  WsClient ws(s.port());
  EXPECT_EQ(ws.call(at_limit), kEchoReply);
  EXPECT_EQ(ws.call(above), too_big);
  EXPECT_EQ(ws.call(kEcho), kEchoReply);  // the connection goes on
}

TEST(Server, BadRequestsAreAnsweredAndServingGoesOn) {
  Served s(std::make_shared<testing::Probe>());
  WsClient ws(s.port());
  HttpClient h(s.port());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"nope"})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"get_interval","params":[ ]})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params","data":"expected value at line 1 column 2"}})"},
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
  };
  for (const auto& [req, reply] : cases) {
    EXPECT_EQ(ws.call(req), reply) << req;
    EXPECT_EQ(h.post(std::string(req)).body(), reply) << req;
  }
  EXPECT_EQ(ws.call(kEcho), kEchoReply);
  EXPECT_EQ(h.post(std::string(kEcho)).body(), kEchoReply);
}

TEST(Server, WebSocketRepliesAsCallsComplete) {
  Served s(std::make_shared<testing::Probe>());
  WsClient ws(s.port());
  ws.write(R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":300})");
  ws.write(kEcho);
  EXPECT_EQ(ws.read(), kEchoReply);
  EXPECT_EQ(ws.read(), R"({"jsonrpc":"2.0","id":1,"result":300})");
}

TEST(Server, ConnectionsAboveTheLimitAreRefused) {
  Served s(std::make_shared<testing::Probe>());
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 100; ++i) {
    open.push_back(std::make_unique<WsClient>(s.port()));
    ASSERT_EQ(open.back()->call(kEcho), kEchoReply);
  }
  {
    HttpClient extra(s.port());
    auto res = extra.post(std::string(kEcho));
    EXPECT_EQ(res.result(), http::status::too_many_requests);
    EXPECT_EQ(res.body(), "Too many connections. Please try again later.");
  }
  // A refused request is answered as soon as its header is in, whatever its length (valid ones go up to 10 MiB,
  // and a refusal reads no body); a client that sends its body on still reads the answer.
  const struct {
    std::uint64_t length;
    bool send_body;
  } refused[] = {{1048576, false}, {1048577, false}, {10485760, false}, {1ull << 40, false}, {1048577, true}};
  for (const auto& c : refused) {
    asio::io_context io;
    beast::tcp_stream client(io);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), s.port()));
    std::string request = fmt::format("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n", c.length);
    if (c.send_body) request.append(c.length, ' ');
    beast::error_code ec;
    asio::write(client, asio::buffer(request), ec);
    EXPECT_FALSE(ec) << c.length << ": " << ec.message();
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(client, buf, res, ec);
    EXPECT_FALSE(ec) << c.length << ": " << ec.message();
    EXPECT_EQ(res.result(), http::status::too_many_requests) << c.length;
    EXPECT_FALSE(res.keep_alive()) << c.length;
  }
  open.back()->close();
  open.pop_back();
  // The freed place is taken up once the server has seen the close.
  EXPECT_TRUE(test_support::eventually([&] {
    HttpClient again(s.port());
    return again.post(std::string(kEcho)).result() == http::status::ok;
  }));
}

// Whether `done()` holds within `limit`, looked at every 10 ms.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Makes the close of `fd` a TCP reset instead of an orderly end.
void reset_on_close(int fd) {
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Waits (up to `limit`) until the peer of `fd` closes or resets the connection, reading and dropping what it
// sends before; false when it does not within the limit.
bool dropped_by_peer(int fd, std::chrono::milliseconds limit) {
  const timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto until = std::chrono::steady_clock::now() + limit;
  char b[4096];
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
  return false;
}

// The raw bytes of a POST of kEcho.
std::string echo_post() {
  return fmt::format("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     kEcho.size(), kEcho);
}

// Sends `request` on `socket` (connected) in `parts` parts, `pause` apart, and reads the answer: its status and
// body (0 when the connection ended without one).
std::pair<unsigned, std::string> answer_of(tcp::socket& socket, std::string_view request, std::size_t parts = 1,
                                           std::chrono::milliseconds pause = {}) {
  beast::error_code ec;
  const std::size_t step = (request.size() + parts - 1) / parts;
  for (std::size_t at = 0; at < request.size() && !ec; at += step) {
    if (at > 0) std::this_thread::sleep_for(pause);
    asio::write(socket, asio::buffer(request.substr(at, step)), ec);
  }
  const timeval tv{60, 0};  // never, on a loaded machine too
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(socket, buf, res, ec);
  if (ec) return {0, ec.message()};
  return {res.result_int(), res.body()};
}

// The status and body of the answer to a POST of kEcho from the loopback address `from`.
std::pair<unsigned, std::string> post_from(std::uint16_t port, const char* from) {
  asio::io_context io;
  tcp::socket socket(io);
  connect_from(socket, from, port);
  return answer_of(socket, echo_post());
}

const std::pair<unsigned, std::string> kRefused{429, "Too many connections. Please try again later."};

// A refused client has the header time of an accepted one: one that sends an ordinary POST header over a second
// and a half still gets its answer.
TEST(Server, ARefusedClientWhoseHeaderIsSlowGetsItsAnswer) {
  ServerSettings settings;
  settings.max_connections = 1;
  Served s(std::make_shared<testing::Probe>(), settings);
  WsClient holder(s.port());
  ASSERT_EQ(holder.call(kEcho), kEchoReply);
  asio::io_context io;
  tcp::socket slow(io);
  connect_from(slow, "127.0.0.2", s.port());
  EXPECT_EQ(answer_of(slow, echo_post(), 4, std::chrono::milliseconds(500)), kRefused);
}

// Refused connections are held up to a cap, one address up to half of it: an address that opens 20 silent ones
// while 16 may be held has the oldest of them closed as it opens more, the newest 8 wait, and each of them still
// gets its answer once its header comes.
TEST(Server, RefusedConnectionsOfOneAddressAreHeldUpToItsHalf) {
  ServerSettings settings;
  settings.max_connections = 1;
  settings.max_refused = 16;
  Served s(std::make_shared<testing::Probe>(), settings);
  WsClient holder(s.port());
  ASSERT_EQ(holder.call(kEcho), kEchoReply);
  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 20; ++i) {
    silent.emplace_back(io);
    connect_from(silent.back(), "127.0.0.2", s.port());
  }
  for (std::size_t i = 0; i < 12; ++i) EXPECT_TRUE(dropped_by_peer(silent[i].native_handle(), std::chrono::seconds(60))) << i;
  for (std::size_t i = 12; i < 20; ++i) {
    char b;
    const ssize_t n = ::recv(silent[i].native_handle(), &b, 1, MSG_DONTWAIT);
    EXPECT_TRUE(n < 0 && errno == EAGAIN) << i << ": the server closed it";
  }
  for (std::size_t i = 12; i < 20; ++i) EXPECT_EQ(answer_of(silent[i], echo_post()), kRefused) << i;
}

// A refused connection whose place goes to a newer one of its address is answered 429 all the same when its
// request is in: 40 connections of one address, of which one is held at a time, each send their request while
// the server is held up, and each gets its answer.
TEST(Server, ARefusedConnectionTakenBackIsAnsweredWhenItsRequestIsIn) {
  ServerSettings settings;
  settings.max_connections = 1;
  settings.max_refused = 2;
  Served s(std::make_shared<testing::Probe>(), settings);
  WsClient holder(s.port());
  ASSERT_EQ(holder.call(kEcho), kEchoReply);
  // The server's two threads wait at a gate, opened on every way out of the test.
  struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    bool opened = false;
    void open() {
      if (!std::exchange(opened, true)) promise.set_value();
    }
    ~Gate() { open(); }
  } release;
  std::shared_future<void> gate = release.future;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(s.io(), [&blocked, gate] {
      ++blocked;
      gate.wait();
    });
  }
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return blocked.load() == 2; }));
  asio::io_context io;
  std::vector<tcp::socket> refused;
  for (int i = 0; i < 40; ++i) {
    refused.emplace_back(io);
    connect_from(refused.back(), "127.0.0.2", s.port());
    asio::write(refused.back(), asio::buffer(echo_post()));
  }
  release.open();
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(answer_of(refused[i], ""), kRefused) << i;
}

// An address that keeps 80 silent refused connections open (opening a new one for each that is closed) never
// silences another address's refusals: each of its 40 ordinary requests is answered 429.
TEST(Server, OneAddressNeverSilencesAnothersRefusals) {
  ServerSettings settings;
  settings.max_connections = 1;
  Served s(std::make_shared<testing::Probe>(), settings);
  WsClient holder(s.port());
  ASSERT_EQ(holder.call(kEcho), kEchoReply);
  std::atomic<bool> done{false};
  std::atomic<int> reopened{0};
  std::thread flood([&] {
    asio::io_context io;
    std::vector<tcp::socket> held;
    for (int i = 0; i < 80; ++i) {
      held.emplace_back(io);
      connect_from(held.back(), "127.0.0.2", s.port());
    }
    while (!done.load()) {
      for (auto& socket : held) {
        char b;
        const ssize_t n = ::recv(socket.native_handle(), &b, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        socket = tcp::socket(io);
        beast::error_code ec;
        socket.open(tcp::v4(), ec);
        socket.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0), ec);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), s.port()), ec);
        ++reopened;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The flood is under way: the server closes some of them (its refusals are held a while at most).
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return reopened.load() > 0; }));
  int answered = 0;
  for (int i = 0; i < 40; ++i) answered += post_from(s.port(), "127.0.0.3") == kRefused;
  done = true;
  flood.join();
  EXPECT_EQ(answered, 40);
}

TEST(Server, CallsOfAPeerThatHasGoneAreCancelledAndItsPlaceIsFreedAtOnce) {
  // Every place is held by a connection waiting for a call of a minute; then the peers go: WebSocket peers that
  // close or reset their connection, one of them with every call it may run at once under way (so that nothing
  // reads it), and HTTP peers that reset theirs.
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.max_connections = 6;
  settings.max_calls_in_flight = 3;
  Served s(probe, settings);
  const std::string sleep = R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":60000})";
  {
    std::vector<std::unique_ptr<WsClient>> ws;
    for (int i = 0; i < 3; ++i) {
      ws.push_back(std::make_unique<WsClient>(s.port()));
      ws.back()->write(sleep);
    }
    for (int i = 0; i < 2; ++i) ws.back()->write(sleep);
    reset_on_close(ws[1]->native_handle());
    reset_on_close(ws[2]->native_handle());
    std::vector<std::unique_ptr<HttpClient>> posts;
    for (int i = 0; i < 3; ++i) {
      posts.push_back(std::make_unique<HttpClient>(s.port()));
      posts.back()->write_post(sleep);
      reset_on_close(posts.back()->stream().socket().native_handle());
    }
    ASSERT_TRUE(within(std::chrono::minutes(1), [&] { return probe->sleeping.load() == 8; }));
    HttpClient extra(s.port());
    ASSERT_EQ(extra.post(std::string(kEcho)).result(), http::status::too_many_requests);
  }
  // A new client is served as soon as the server has seen the peers go, and their calls have ended.
  std::vector<std::unique_ptr<HttpClient>> back;
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] {
    auto c = std::make_unique<HttpClient>(s.port());
    if (c->post(std::string(kEcho)).result() == http::status::ok) back.push_back(std::move(c));
    return back.size() == 6;
  }));
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] { return probe->sleeping.load() == 0; }));
}

TEST(Server, APeerWhoseInputEndsMidCallHasGone) {
  // Every place is held by a call of a minute, then each peer ends its sending (a half-close, as a client that
  // closes normally does): over HTTP, over WebSocket while a reader runs and over WebSocket while its calls fill
  // its share (nothing reads it). The calls are cancelled, the connections closed and the places given back,
  // where a peer that keeps its input open keeps its place.
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.max_connections = 5;
  settings.max_calls_in_flight = 2;
  Served s(probe, settings);
  const std::string sleep = R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":60000})";
  std::vector<std::unique_ptr<HttpClient>> posts;
  for (int i = 0; i < 2; ++i) {
    posts.push_back(std::make_unique<HttpClient>(s.port()));
    posts.back()->write_post(sleep);
  }
  WsClient reading(s.port());
  reading.write(sleep);
  WsClient held(s.port());
  held.write(sleep);
  held.write(sleep);
  WsClient stays(s.port());
  stays.write(sleep);
  ASSERT_TRUE(within(std::chrono::minutes(1), [&] { return probe->sleeping.load() == 6; }));
  ASSERT_EQ(HttpClient(s.port()).post(std::string(kEcho)).result(), http::status::too_many_requests);

  const int ended[] = {posts[0]->stream().socket().native_handle(), posts[1]->stream().socket().native_handle(),
                       reading.native_handle(), held.native_handle()};
  for (const int fd : ended) ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  for (const int fd : ended) EXPECT_TRUE(dropped_by_peer(fd, std::chrono::seconds(5)));
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] { return probe->sleeping.load() == 1; }));
  std::vector<std::unique_ptr<HttpClient>> back;
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] {
    auto c = std::make_unique<HttpClient>(s.port());
    if (c->post(std::string(kEcho)).result() == http::status::ok) back.push_back(std::move(c));
    return back.size() == 4;
  }));
  EXPECT_EQ(HttpClient(s.port()).post(std::string(kEcho)).result(), http::status::too_many_requests);
  EXPECT_EQ(stays.call(kEcho), kEchoReply);
}

TEST(Server, ARequestPipelinedBehindARunningCallIsNotTakenForTheEndOfTheInput) {
  // The second request arrives while the first call runs: the call's watch reads it into the connection's buffer
  // and does not take it for the peer going. Both requests are answered, in order.
  auto probe = std::make_shared<testing::Probe>();
  Served s(probe);
  HttpClient c(s.port());
  for (const std::string_view body : {std::string_view(R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":300})"), kEcho}) {
    c.write_post(std::string(body));
    ASSERT_TRUE(within(std::chrono::minutes(1), [&] { return probe->sleeping.load() == 1; }));
  }
  beast::flat_buffer b;
  for (const std::string_view expected : {std::string_view(R"({"jsonrpc":"2.0","id":1,"result":300})"), kEchoReply}) {
    http::response<http::string_body> res;
    http::read(c.stream(), b, res);
    EXPECT_EQ(res.body(), expected);
  }
}

TEST(Server, APeerThatSendsMoreBehindItsCallAndThenEndsItsInputHasGone) {
  // Each place is held by a call of a minute with a further request behind it, which nothing reads while the
  // call runs: over HTTP (pipelined) and over WebSocket (its one call in flight holds its reading). Then two of
  // the peers end their sending, as a client that closes normally does: the end of their input is seen behind
  // the request, their calls are cancelled and their places given back; the peer that stays keeps its place and
  // gets both answers once its call ends.
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.max_connections = 3;
  settings.max_calls_in_flight = 1;
  Served s(probe, settings);
  const std::string sleep = R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":60000})";
  HttpClient post(s.port());
  post.write_post(sleep);
  WsClient ws(s.port());
  ws.write(sleep);
  HttpClient stays(s.port());
  stays.write_post(R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":3000})");
  ASSERT_TRUE(within(std::chrono::minutes(1), [&] { return probe->sleeping.load() == 3; }));
  post.write_post(std::string(kEcho));
  ws.write(kEcho);
  stays.write_post(std::string(kEcho));
  ASSERT_EQ(HttpClient(s.port()).post(std::string(kEcho)).result(), http::status::too_many_requests);

  const int ended[] = {post.stream().socket().native_handle(), ws.native_handle()};
  for (const int fd : ended) ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  for (const int fd : ended) EXPECT_TRUE(dropped_by_peer(fd, std::chrono::seconds(5)));
  std::vector<std::unique_ptr<HttpClient>> back;
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] {
    auto c = std::make_unique<HttpClient>(s.port());
    if (c->post(std::string(kEcho)).result() == http::status::ok) back.push_back(std::move(c));
    return back.size() == 2;
  }));
  beast::flat_buffer b;
  for (const std::string_view expected : {std::string_view(R"({"jsonrpc":"2.0","id":1,"result":3000})"), kEchoReply}) {
    http::response<http::string_body> res;
    http::read(stays.stream(), b, res);
    EXPECT_EQ(res.body(), expected);
  }
}

TEST(Server, RequestsPipelinedBehindACallBeyondTheRequestLimitAreAnsweredInOrder) {
  // Far more than the request limit waits behind a call, over HTTP and over WebSocket: the watch reads up to the
  // limit and leaves the rest where it is; every request is answered once the call ends, over HTTP in order.
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.max_request_body = 1024;
  settings.max_calls_in_flight = 1;
  Served s(probe, settings);
  const auto request = [](int id) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"echo","params":[{}],"pad":"{}"}})", id, id,
                       std::string(600, 'x'));
  };
  const auto reply = [](int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":[{}]}})", id, id); };
  constexpr int kBehind = 40;
  HttpClient c(s.port());
  WsClient ws(s.port());
  c.write_post(R"({"jsonrpc":"2.0","id":0,"method":"sleep","params":1000})");
  ws.write(R"({"jsonrpc":"2.0","id":0,"method":"sleep","params":1000})");
  ASSERT_TRUE(within(std::chrono::minutes(1), [&] { return probe->sleeping.load() == 2; }));
  std::string pipelined;
  for (int id = 1; id <= kBehind; ++id) {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "localhost");
    req.body() = request(id);
    req.prepare_payload();
    std::ostringstream out;
    out << req;
    pipelined += out.str();
    ws.write(request(id));
  }
  asio::write(c.stream(), asio::buffer(pipelined));
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(c.stream(), b, res);
  EXPECT_EQ(res.body(), R"({"jsonrpc":"2.0","id":0,"result":1000})");
  for (int id = 1; id <= kBehind; ++id) {
    http::response<http::string_body> next;
    http::read(c.stream(), b, next);
    EXPECT_EQ(next.body(), reply(id));
  }
  std::set<std::string> ws_replies;
  for (int i = 0; i <= kBehind; ++i) ws_replies.insert(ws.read());
  EXPECT_EQ(ws_replies.size(), std::size_t{kBehind + 1});
  EXPECT_TRUE(ws_replies.contains(R"({"jsonrpc":"2.0","id":0,"result":1000})"));
  for (int id = 1; id <= kBehind; ++id) EXPECT_TRUE(ws_replies.contains(reply(id))) << id;
}

TEST(Server, PlacesKeptForTheProcessesOwnConnectionsAreApartFromTheClients) {
  ServerSettings settings;
  settings.max_connections = 2;
  settings.own_connections = 1;
  settings.own_token = "0123456789abcdef";
  Served s(std::make_shared<testing::Probe>(), settings);
  // The clients fill their places; a third gets 429, over HTTP and WebSocket, a wrong or partial token too.
  WsClient a(s.port());
  HttpClient b(s.port());
  ASSERT_EQ(b.post(std::string(kEcho)).result(), http::status::ok);
  EXPECT_EQ(HttpClient(s.port()).post(std::string(kEcho)).result(), http::status::too_many_requests);
  for (const std::string& token : {std::string(), std::string("0123456789abcdeF"), std::string("0123456789abcde")})
    EXPECT_EQ(upgrade_status(s.port(), token), http::status::too_many_requests) << token;
  // The own connection gets in, and is served; a second finds its places taken.
  WsClient own(s.port(), settings.own_token);
  EXPECT_EQ(own.call(kEcho), kEchoReply);
  EXPECT_EQ(upgrade_status(s.port(), settings.own_token), http::status::too_many_requests);
  // A client that leaves frees a client's place, which the own connection never took.
  a.close();
  std::vector<std::unique_ptr<WsClient>> back;
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] {
    try {
      back.push_back(std::make_unique<WsClient>(s.port()));
    } catch (const boost::system::system_error&) {
    }
    return back.size() == 1;
  }));
  EXPECT_EQ(upgrade_status(s.port()), http::status::too_many_requests);
  EXPECT_EQ(own.call(kEcho), kEchoReply);
}

TEST(Server, OnePeerAddressHoldsAtMostHalfOfTheClientsPlaces) {
  // Four client places, two for one address; the own connections are not counted in any share.
  ServerSettings settings;
  settings.max_connections = 4;
  settings.per_peer_share = true;
  settings.own_connections = 2;
  settings.own_token = "0123456789abcdef";
  Served s(std::make_shared<testing::Probe>(), settings);
  WsClient a(s.port(), {}, "127.0.0.2");
  WsClient b(s.port(), {}, "127.0.0.2");
  EXPECT_EQ(upgrade_status(s.port(), {}, "127.0.0.2"), http::status::too_many_requests);
  WsClient own1(s.port(), settings.own_token, "127.0.0.2");
  WsClient own2(s.port(), settings.own_token, "127.0.0.2");
  WsClient c(s.port(), {}, "127.0.0.3");
  EXPECT_EQ(c.call(kEcho), kEchoReply);
  EXPECT_EQ(own2.call(kEcho), kEchoReply);
  // A place given back is taken again from its own address.
  a.close();
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] {
    return upgrade_status(s.port(), {}, "127.0.0.2") == http::status::switching_protocols;
  }));
}

TEST(Server, ConnectionsNotYetPlacedAreBounded) {
  // Connections that send nothing hold the places of the clients and the own connections together at most.
  ServerSettings settings;
  settings.max_connections = 2;
  settings.own_connections = 1;
  settings.own_token = "0123456789abcdef";
  Served s(std::make_shared<testing::Probe>(), settings);
  std::vector<std::unique_ptr<HttpClient>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<HttpClient>(s.port()));
  EXPECT_EQ(upgrade_status(s.port(), settings.own_token), http::status::too_many_requests);
  silent.pop_back();
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] {
    return upgrade_status(s.port(), settings.own_token) == http::status::switching_protocols;
  }));
}

TEST(Server, SubscriptionsNotifyUntilUnsubscribedAndEndWithTheirConnection) {
  auto probe = std::make_shared<testing::Probe>();
  Served s(probe);
  WsClient a(s.port());
  WsClient b(s.port());
  const std::string answer = a.call(R"({"jsonrpc":"2.0","id":7,"method":"sub_ticks","params":[{"interval_min":1}]})");
  ASSERT_TRUE(answer.starts_with(R"({"jsonrpc":"2.0","id":7,"result":)")) << answer;
  const std::string id = answer.substr(answer.find("\"result\":") + 9, answer.size() - answer.find("\"result\":") - 10);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(a.read(), R"({"jsonrpc":"2.0","method":"sub_ticks","params":{"subscription":)" + id +
                            R"(,"result":{"interval_min":")" + std::to_string(i) + R"(","interval_max":"0"}}})");
  ASSERT_TRUE(b.call(R"({"jsonrpc":"2.0","id":1,"method":"sub_ticks","params":[{"interval_min":20}]})")
                  .find("\"result\":") != std::string::npos);
  // Unsubscribe; notifications already queued may still arrive before the answer.
  a.write(R"({"jsonrpc":"2.0","id":8,"method":"unsub_ticks","params":[)" + id + "]}");
  std::string m;
  do m = a.read();
  while (m.find("\"method\":\"sub_ticks\"") != std::string::npos);
  EXPECT_EQ(m, R"({"jsonrpc":"2.0","id":8,"result":true})");
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] { return probe->pumps_ended.load() >= 1; }));
  EXPECT_EQ(probe->pumps_ended.load(), 1);
  EXPECT_EQ(a.call(kEcho), kEchoReply);  // nothing more of the ended subscription

  a.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probe->pumps_ended.load(), 1);  // b's subscription lives on
  b.close();
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] { return probe->pumps_ended.load() >= 2; }));
  EXPECT_EQ(probe->pumps_ended.load(), 2);
}

TEST(Server, SubscriptionsAboveTheLimitOfAConnectionAreRefused) {
  auto probe = std::make_shared<testing::Probe>();
  Served s(probe);
  WsClient ws(s.port());
  const std::string sub = R"({"jsonrpc":"2.0","id":1,"method":"sub_ticks","params":[{"interval_min":1000000}]})";
  for (int i = 0; i < 1025; ++i) ws.write(sub);
  int accepted = 0;
  std::vector<std::string> refused;
  for (int i = 0; i < 1025; ++i) {
    std::string m = ws.read();
    if (m.find("\"result\":") != std::string::npos)
      ++accepted;
    else
      refused.push_back(m);
  }
  EXPECT_EQ(accepted, 1024);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0],
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32006,"message":"Too many subscriptions on the connection","data":"Exceeded max limit of 1024"}})");
  EXPECT_EQ(ws.call(kEcho), kEchoReply);
}

TEST(Server, StopEndsConnectionsAndAccepting) {
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.max_connections = 1;
  settings.idle_timeout = std::chrono::minutes(10);  // a refused connection would wait that long for its header
  Served s(probe, settings);
  WsClient ws(s.port());
  ASSERT_NE(ws.call(R"({"jsonrpc":"2.0","id":1,"method":"sub_ticks","params":[{"interval_min":20}]})").find("result"),
            std::string::npos);
  asio::io_context io;
  tcp::socket refused(io);
  connect_from(refused, "127.0.0.2", s.port());
  ASSERT_EQ(post_from(s.port(), "127.0.0.3"), kRefused);  // accepted after the silent one: that one is held
  s.handle().stop();
  EXPECT_TRUE(dropped_by_peer(refused.native_handle(), std::chrono::seconds(60)));
  auto done = asio::co_spawn(s.io(), s.handle().stopped(), asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_THROW(for (;;) ws.read(), boost::system::system_error);
  EXPECT_TRUE(within(std::chrono::minutes(1), [&] { return probe->pumps_ended.load() >= 1; }));
  EXPECT_EQ(probe->pumps_ended.load(), 1);
  EXPECT_THROW(HttpClient{s.port()}, boost::system::system_error);
}

TEST(Server, WebSocketFrameWithALengthAbove63BitsIsAProtocolError) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  Served s(std::make_shared<testing::Probe>());
  // A masked binary frame announcing 2^63, and one announcing 2^64 - 1 bytes.
  const std::string lengths[] = {std::string("\x80\0\0\0\0\0\0\0", 8), std::string(8, '\xff')};
  for (const std::string& length : lengths) {
    WsClient ws(s.port());
    const std::string name = ws.peer_name();
    EXPECT_EQ(ws.call(kEcho), kEchoReply);
    ws.write_raw("\x82\xff" + length + std::string("\x01\x02\x03\x04") + std::string(64, 'x'));
    EXPECT_EQ(ws.close_code(), 1002);
    EXPECT_TRUE(log.wait_for(
        fmt::format("INFO jsonrpc_server - jsonrpc WebSocket client from {} dropped: protocol error: ", name)));
  }
  // A 64-bit length in range, its frame written in pieces: the message is answered, and the frames after it
  // are followed.
  WsClient ws(s.port());
  const std::string text = request_of_size(65536);
  const std::string frame = std::string("\x81\xff\0\0\0\0\0\x01\0\0", 10) + std::string(4, '\0') + text;
  for (std::size_t at = 0, step = 1; at < frame.size(); at += step, step = at < 14 ? 1 : 1000)
    ws.write_raw(std::string_view(frame).substr(at, step));
  EXPECT_EQ(ws.read(), kEchoReply);
  EXPECT_EQ(ws.call(kEcho), kEchoReply);
}

TEST(Server, WebSocketClientThatReadsNothingIsNoLongerRead) {
  // A client sends many calls with large replies and reads none: the server stops reading it once its outgoing
  // queue is full (and the socket buffers), instead of running every call and keeping every reply.
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.message_buffer = 8;
  settings.max_calls_in_flight = 4;
  Served s(probe, settings);
  constexpr int kCalls = 2000;
  {
    WsClient flood(s.port());
    for (int i = 0; i < kCalls; ++i) flood.write(R"({"jsonrpc":"2.0","id":1,"method":"big","params":100000})");
    // Wait until the calls stop running.
    int last = -1;
    for (int i = 0; i < 100 && probe->calls.load() != last; ++i) {
      last = probe->calls.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // What the socket buffers take (about 100 replies on loopback), the queue and the calls in flight.
    EXPECT_LT(probe->calls.load(), kCalls / 8);
    // Other clients are served meanwhile.
    WsClient other(s.port());
    EXPECT_EQ(other.call(kEcho), kEchoReply);
    HttpClient h(s.port());
    EXPECT_EQ(h.post(std::string(kEcho)).body(), kEchoReply);
    // The flooding client reads again: the server goes on with its calls.
    const std::size_t reply_size = std::string_view(R"({"jsonrpc":"2.0","id":1,"result":""})").size() + 100000;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(flood.read().size(), reply_size);
  }
}

TEST(Server, SilentConnectionsAreDroppedAfterTheIdleTime) {
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.max_connections = 3;
  settings.idle_timeout = std::chrono::milliseconds(1000);
  settings.handshake_timeout = std::chrono::milliseconds(1000);
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  Served s(probe, settings);
  asio::io_context io;
  // A connection that never sends, one kept alive after an answer, a WebSocket peer that never reads (so it
  // answers no ping): together they take every place.
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), s.port()));
  HttpClient kept(s.port());
  EXPECT_EQ(kept.post(std::string(kEcho)).body(), kEchoReply);
  WsClient mute(s.port());
  {
    HttpClient extra(s.port());
    EXPECT_EQ(extra.post(std::string(kEcho)).result(), http::status::too_many_requests);
  }
  EXPECT_TRUE(dropped_by_peer(silent.native_handle(), std::chrono::seconds(10)));
  EXPECT_TRUE(dropped_by_peer(kept.stream().socket().native_handle(), std::chrono::seconds(10)));
  EXPECT_TRUE(dropped_by_peer(mute.native_handle(), std::chrono::seconds(10)));
  // Each says why it was dropped.
  const std::pair<std::string, std::string_view> reasons[] = {
      {"HTTP client from " + name_of(silent), "no request came within 1000 ms"},
      {"HTTP client from " + name_of(kept.stream().socket()),
       "no further request came within 1000 ms of its last answer"},
      {"WebSocket client from " + mute.peer_name(), "nothing heard from it for 1000 ms, its ping unanswered"},
  };
  for (const auto& [who, why] : reasons)
    EXPECT_TRUE(log.wait_for(fmt::format("INFO jsonrpc_server - jsonrpc {} dropped: {}", who, why))) << who;
  // New clients are served; a WebSocket peer that reads, and so answers the pings, stays beyond the idle time.
  WsClient reading(s.port());
  EXPECT_EQ(reading.call(R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":2500})"),
            R"({"jsonrpc":"2.0","id":1,"result":2500})");
  EXPECT_EQ(reading.call(kEcho), kEchoReply);
}

// While its calls fill max_calls_in_flight, the server reads no message of the connection; a peer that answers
// the keep-alive pings is heard all the same, and keeps its connection however long past the idle time the
// calls take (it was dropped once the idle time passed, its answers lost). A peer that answers nothing is still
// dropped while its call runs.
TEST(Server, AWebSocketPeerThatAnswersIsKeptWhileItsCallsHoldTheReading) {
  ServerSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(400);
  settings.max_calls_in_flight = 1;
  Served s(std::make_shared<testing::Probe>(), settings);
  WsClient reading(s.port());
  reading.write(R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":2000})");
  reading.write(kEcho);  // not read until the sleep has ended
  std::string first, second;
  EXPECT_NO_THROW(first = reading.read());  // the client's read answers the pings
  EXPECT_EQ(first, R"({"jsonrpc":"2.0","id":1,"result":2000})");
  EXPECT_NO_THROW(second = reading.read());
  EXPECT_EQ(second, kEchoReply);
  WsClient mute(s.port());
  mute.write(R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":30000})");
  mute.write(kEcho);
  EXPECT_TRUE(dropped_by_peer(mute.native_handle(), std::chrono::seconds(20)));
}

// A WebSocket client frame of `text`, masked with a key of zeros (which leaves the payload as it is).
std::string client_frame(std::string_view text) {
  std::string f("\x81", 1);
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else if (text.size() < 65536) {
    f += '\xfe';
    f += static_cast<char>(text.size() >> 8);
    f += static_cast<char>(text.size() & 0xff);
  } else {
    f += '\xff';
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((text.size() >> shift) & 0xff);
  }
  f.append(4, '\0');
  f.append(text);
  return f;
}

// Sends `frame` on `fd` over and over, without waiting, until the socket takes no more (the last one half sent,
// perhaps); false when the connection failed.
bool send_until_full(int fd, std::string_view frame) {
  for (;;) {
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (static_cast<std::size_t>(n) < frame.size()) return true;
  }
}

// A WebSocket peer that takes none of the server's bytes is dropped after the idle time, whatever its calls: one
// whose calls hold the reading while what it sent behind them fills what the connection reads ahead (so its pong
// could not be read) and that reads nothing, and one that keeps sending calls and never reads their answers. One
// in the first's state that reads what it is sent (its subscription's notifications) is kept.
TEST(Server, AWebSocketPeerThatTakesNothingIsDroppedWhateverItsCalls) {
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(1000);
  settings.max_calls_in_flight = 2;
  settings.max_request_body = 65536;
  settings.message_buffer = 8;
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  Served s(probe, settings);
  const std::string held = R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":600000})";
  const std::string behind = client_frame(request_of_size(16384));

  // Its two calls run; what it sends behind them fills the connection; it reads nothing, so no ping is answered.
  WsClient mute(s.port());
  mute.write(held);
  mute.write(held);
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return probe->sleeping.load() == 2; }));
  ASSERT_TRUE(send_until_full(mute.native_handle(), behind));
  EXPECT_TRUE(log.wait_for(fmt::format("INFO jsonrpc_server - jsonrpc WebSocket client from {} dropped: nothing heard "
                                       "from it for 1000 ms, its ping unanswered",
                                       mute.peer_name()),
                           std::chrono::seconds(30)));
  EXPECT_TRUE(dropped_by_peer(mute.native_handle(), std::chrono::seconds(10)));
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return probe->sleeping.load() == 0; }));  // cancelled

  // It keeps sending calls whose answers it never reads: it is heard all along (what it sends stays far below
  // what the connection reads ahead), takes nothing, and is dropped while it talks (a send fails).
  ServerSettings talking = settings;
  talking.max_request_body = ServerSettings{}.max_request_body;
  Served u(probe, talking);
  WsClient talker(u.port());
  const std::string talker_name = talker.peer_name();
  const std::string call = client_frame(R"({"jsonrpc":"2.0","id":2,"method":"big","params":100000})");
  ssize_t sent = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    sent = ::send(talker.native_handle(), call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(sent, 0) << "still connected after a minute";
  EXPECT_TRUE(log.wait_for(fmt::format("INFO jsonrpc_server - jsonrpc WebSocket client from {} dropped: it took "
                                       "none of the server's bytes for 1000 ms",
                                       talker_name)));

  // As the first, but it reads its notifications (and answers the pings, which cannot be read): kept for two
  // idle times (of 2 s here, twenty notifications each).
  settings.idle_timeout = std::chrono::milliseconds(2000);
  Served t(probe, settings);
  WsClient reading(t.port());
  ASSERT_NE(reading.call(R"({"jsonrpc":"2.0","id":3,"method":"sub_ticks","params":[{"interval_min":100}]})")
                .find("\"result\":"),
            std::string::npos);
  reading.write(held);
  reading.write(held);
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return probe->sleeping.load() == 2; }));
  for (int i = 0; i < 6; ++i) reading.write_raw(behind);
  const auto until = std::chrono::steady_clock::now() + 2 * settings.idle_timeout;
  int notified = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::string m;
    ASSERT_NO_THROW(m = reading.read()) << "after " << notified << " notifications";
    notified += m.find("\"method\":\"sub_ticks\"") != std::string::npos;
  }
  EXPECT_EQ(log.text().find("client from " + reading.peer_name()), std::string::npos) << log.text();
}

// A WebSocket peer that reads its notifications slowly but steadily, answering a ping once it has read what came
// before it, is kept however long past the idle time its reading takes: the server's bytes wait for it. One
// with the same subscription that reads nothing is dropped for that, although it keeps sending pongs.
TEST(Server, ASlowWebSocketReaderIsKeptAndOneThatReadsNothingIsDropped) {
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  // Longer than this thread may wait for its turn on a loaded machine: a reader that read nothing for that long
  // has not read steadily, and the server rightly drops it.
  settings.idle_timeout = std::chrono::milliseconds(5000);
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  Served s(probe, settings);
  const std::string subscribe = R"({"jsonrpc":"2.0","id":1,"method":"sub_ticks","params":[{"interval_min":0}]})";
  // A small receive buffer: the slow reader's window opens a little at a time, as over a network.
  WsClient slow(s.port(), {}, "127.0.0.1", 4096);
  ASSERT_NE(slow.call(subscribe).find("\"result\":"), std::string::npos);
  WsClient mute(s.port());
  mute.write(subscribe);
  const std::string pong("\x8a\x80\0\0\0\0", 6);  // a masked, empty pong
  std::size_t read = 0;
  bool open = true;
  // Three idle times; a message (of about 90 bytes) or up to 1 KiB of one every 20 ms, far below what the
  // subscription gives.
  const auto until = std::chrono::steady_clock::now() + 3 * settings.idle_timeout;
  for (int i = 0; open && std::chrono::steady_clock::now() < until; ++i) {
    try {
      read += slow.read_some(1024);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the slow reader was dropped after " << read << " bytes: " << e.what();
      open = false;
    }
    if (i % 10 == 0) ::send(mute.native_handle(), pong.data(), pong.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(read, 20000u);  // it read all along
  EXPECT_EQ(log.text().find("client from " + slow.peer_name()), std::string::npos) << log.text();
  EXPECT_TRUE(log.wait_for(fmt::format("INFO jsonrpc_server - jsonrpc WebSocket client from {} dropped: it took "
                                       "none of the server's bytes for {} ms",
                                       mute.peer_name(), settings.idle_timeout.count())));
  EXPECT_TRUE(dropped_by_peer(mute.native_handle(), std::chrono::seconds(10)));
}

// What the WebSocket connections of one address hold for their peers is bounded in all: beyond it those whose
// peers take none of the server's bytes go, the most held first, and one that reads steadily is kept though it
// holds more; another address's connections count apart. Before the bound, connections that never read held up
// to the outgoing queue's limit each, as many as the address could open.
// What the systems' buffers take of a connection's answers (up to some 4 MiB each, as they grow) no longer
// counts as held, and a connection whose second call waited for room (its address over the bound) holds one
// answer; the answers here are so much larger than that that exactly two of the three that read nothing go,
// whichever two were looked at long enough first.
TEST(Server, WhatOneAddressQueuesIsBoundedByDroppingItsSlowestConnections) {
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.max_queued_per_address = 33u << 20;
  settings.max_response_body = 16u << 20;
  // Far beyond what the case takes, so that only the bound drops the connections that read nothing.
  settings.idle_timeout = std::chrono::milliseconds(300000);
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  Served s(probe, settings);
  const auto big = [](std::size_t bytes) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"big","params":{}}})", bytes);
  };
  // About 50 KiB a second through a small receive buffer, 16 MiB waiting for it.
  WsClient slow(s.port(), {}, "127.0.0.2", 4096);
  slow.write(big((16u << 20) - 64));
  std::atomic<std::size_t> read{0};
  std::atomic<bool> stop{false};
  std::string slow_failed;
  std::thread reader([&] {
    while (!stop.load()) {
      try {
        read += slow.read_some(1024);
      } catch (const std::exception& e) {
        slow_failed = e.what();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Read steadily for some seconds, as the server has seen by now.
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return read.load() >= (300u << 10); }));
  // Three of the same address that read nothing, 16 MiB each, and one of another address: 64 MiB from
  // 127.0.0.2, of which the slow reader and one of the three fit (12 to 16 MiB each, as the systems' buffers took
  // of them; three of them, 35 MiB at least, do not).
  std::vector<std::unique_ptr<WsClient>> mute;
  for (int i = 0; i < 3; ++i) {
    mute.push_back(std::make_unique<WsClient>(s.port(), std::string{}, "127.0.0.2"));
    mute.back()->write(big(8u << 20));
    mute.back()->write(big(8u << 20));
  }
  WsClient other(s.port(), {}, "127.0.0.3");
  other.write(big(8u << 20));
  other.write(big(8u << 20));
  const auto drops = [&] {
    const std::string text = log.text();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("dropped: the connections from 127.0.0.2 hold", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  };
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return drops() >= 2; })) << log.text();
  const std::size_t before = read.load();
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return read.load() >= before + (64u << 10); }))
      << "the slow reader is no longer served";
  stop = true;
  reader.join();
  EXPECT_EQ(slow_failed, "");
  const std::string text = log.text();
  EXPECT_EQ(drops(), 2u) << text;
  for (const auto& m : mute) {
    const auto line = text.find("jsonrpc WebSocket client from " + m->peer_name() + " dropped: ");
    if (line == std::string::npos) continue;
    // Dropped once it was seen taking none of its answers for the time the server gives it, which it says: an
    // answer at least, less what the systems' buffers took of it, waited for it.
    const auto end = text.find('\n', line);
    const std::string why = text.substr(line, end - line);
    unsigned long long waiting = 0, ms = 0;
    const auto said = why.find("one address may, and its peer took none of the ");
    ASSERT_NE(said, std::string::npos) << why;
    ASSERT_EQ(std::sscanf(why.c_str() + said, "one address may, and its peer took none of the %llu bytes waiting for "
                          "it in %llu ms", &waiting, &ms), 2) << why;
    EXPECT_GT(waiting, 2u << 20) << why;
    EXPECT_GE(ms, 5000u) << why;
  }
  EXPECT_EQ(text.find("client from " + slow.peer_name()), std::string::npos) << text;
  EXPECT_EQ(text.find("client from " + other.peer_name()), std::string::npos) << text;
}

// Connections of one address that read every answer as it comes are never dropped for what their address holds,
// however far beyond the bound their calls take it: while it holds more, none of them reads a further request, so
// what waits for them stays near the bound. Before, those not measured yet went first.
TEST(Server, ConnectionsOfOneAddressThatReadEveryAnswerAreHeldBackNotDropped) {
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.max_queued_per_address = 4u << 20;
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  Served s(probe, settings);
  constexpr int kConns = 8;
  constexpr int kCalls = 10;
  constexpr std::size_t kAnswer = 1u << 20;
  const std::string call = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"big","params":{}}})", kAnswer);
  // Small receive buffers: what the systems' buffers take of an answer stays far below one.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kConns; ++i)
    clients.push_back(std::make_unique<WsClient>(s.port(), std::string{}, "127.0.0.2", 65536));
  for (auto& c : clients)
    for (int k = 0; k < kCalls; ++k) c->write(call);
  std::atomic<int> answered{0};
  // The most calls seen run whose answers no client had read yet.
  std::atomic<int> unread{0};
  std::vector<std::string> failed(kConns);
  std::vector<std::thread> readers;
  for (int i = 0; i < kConns; ++i) {
    readers.emplace_back([&, i] {
      for (int k = 0; k < kCalls; ++k) {
        try {
          if (clients[i]->read().size() < kAnswer) failed[i] = "a short answer";
        } catch (const std::exception& e) {
          failed[i] = fmt::format("dropped after {} answers: {}", k, e.what());
          return;
        }
        const int behind = probe->calls.load() - ++answered;
        for (int most = unread.load(); behind > most && !unread.compare_exchange_weak(most, behind);) {
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(failed[i], "") << "connection " << i << "\n" << log.text();
  EXPECT_EQ(answered.load(), kConns * kCalls);
  EXPECT_EQ(log.text().find("dropped"), std::string::npos) << log.text();
  // The bound's four answers and, a connection, one it was answering as the bound was passed, one its client is
  // reading, and one to spare; against all 80 without the hold.
  EXPECT_LE(unread.load(), 4 + 3 * kConns) << "the address's requests were not held back";
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  Served s(std::make_shared<testing::Probe>());
  const std::string body(kEcho);
  asio::io_context io;
  beast::tcp_stream client(io);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), s.port()));
  auto head = [&](std::size_t length) {
    return "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n";
  };
  asio::write(client, asio::buffer(head(body.size())));
  std::string got;
  client.expires_after(std::chrono::seconds(3));
  const std::size_t n = asio::read_until(client, asio::dynamic_buffer(got), "\r\n\r\n");
  EXPECT_EQ(got.substr(0, n), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(got.size(), n);  // nothing more before the body
  asio::write(client, asio::buffer(body));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  client.expires_after(std::chrono::seconds(3));
  http::read(client, buf, res);
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), kEchoReply);
  // A body above the limit gets no 100 Continue but the refusal at once.
  asio::write(client, asio::buffer(head(10485761)));
  http::response<http::string_body> refused;
  client.expires_after(std::chrono::seconds(3));
  http::read(client, buf, refused);
  EXPECT_EQ(refused.result(), http::status::payload_too_large);
}

TEST(Server, ABodyIsTimedPartByPart) {
  ServerSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(400);
  Served s(std::make_shared<testing::Probe>(), settings);
  asio::io_context io;
  const std::string body(kEcho);
  const std::string head =
      "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](std::string_view part) { return fmt::format("{:x}\r\n{}\r\n", part.size(), part); };
  // A body that comes in parts 150 ms apart takes three times the idle time in all and is answered.
  {
    beast::tcp_stream client(io);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), s.port()));
    asio::write(client, asio::buffer(head));
    for (std::size_t at = 0; at < body.size(); at += 7) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      asio::write(client, asio::buffer(chunk(std::string_view(body).substr(at, 7))));
    }
    asio::write(client, asio::buffer(std::string("0\r\n\r\n")));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    client.expires_after(std::chrono::seconds(3));
    http::read(client, buf, res);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), kEchoReply);
  }
  // A body that stops half-way, whether framed in chunks or by its length, is dropped once the idle time passed.
  const std::string halves[] = {head + chunk(body.substr(0, 10)),
                                fmt::format("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n{}",
                                            body.size(), body.substr(0, 10))};
  for (const std::string& half : halves) {
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), s.port()));
    asio::write(client, asio::buffer(half));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(dropped_by_peer(client.native_handle(), std::chrono::seconds(10))) << half;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300)) << half;
  }
}

TEST(Server, AcceptWithoutDescriptorsWaitsAndServesOnceTheyAreBack) {
  Served s(std::make_shared<testing::Probe>());
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());
  // Every descriptor of the process taken: the server's accept fails for want of one.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(client.native_handle())) >= 0;) taken.push_back(fd);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), s.port()));
  // The accept loop waits between attempts instead of spinning on the failure.
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_SELF, &r0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ::getrusage(RUSAGE_SELF, &r1);
  auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(cpu(r1) - cpu(r0), std::chrono::milliseconds(300));
  // Descriptors back: the waiting connection is served.
  beast::tcp_stream stream(std::move(client));
  HttpClient::write_post(stream, std::string(kEcho));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  EXPECT_EQ(res.body(), kEchoReply);
}

TEST(Server, StopLeavesDescriptorsOfClosedConnectionsAlone) {
  // A WebSocket connection times out while one of its calls still runs: the server has closed its socket but
  // the connection lives on until the call ends. The descriptor number is free meanwhile and taken by the next
  // file opened; stopping the server must not shut that one down.
  auto probe = std::make_shared<testing::Probe>();
  ServerSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(400);
  Served s(probe, settings);
  WsClient ws(s.port());
  ws.write(R"({"jsonrpc":"2.0","id":1,"method":"sleep","params":3000})");
  ASSERT_TRUE(dropped_by_peer(ws.native_handle(), std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::array<int, 2>> pairs(32);
  for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()), 0);
  s.handle().stop();
  auto done = asio::co_spawn(s.io(), s.handle().stopped(), asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  for (auto& p : pairs) {
    char b = 'x';
    EXPECT_EQ(::send(p[0], &b, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(::recv(p[1], &b, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(::send(p[1], &b, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(::recv(p[0], &b, 1, MSG_DONTWAIT), 1);
    ::close(p[0]);
    ::close(p[1]);
  }
}

}  // namespace
}  // namespace file_server_test
}  // namespace jsonrpc_server
