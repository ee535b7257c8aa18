// The server on a real socket: HTTP and WebSocket on one port, CORS, limits, subscriptions.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <thread>
#include <vector>

#include "jsonrpc_server/server.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/net_client.hpp"
#include "test_support/temp_root.hpp"
#include "test_area.hpp"

namespace jsonrpc_server {
namespace file_server_test {
namespace {

namespace asio = boost::asio;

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

using test_support::HttpClient;
using test_support::HttpRequest;
using test_support::WsClient;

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
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.body, kEchoReply);
  }
  WsClient ws(s->port());
  EXPECT_EQ(ws.call(kEcho), kEchoReply);
  EXPECT_EQ(http_client.post(R"({"jsonrpc":"2.0","method":"count"})").body, "");
  EXPECT_EQ(http_client.post(R"([{"jsonrpc":"2.0","id":1,"method":"echo"},{"jsonrpc":"2.0","id":2,"method":"fail"}])").body,
            R"([{"jsonrpc":"2.0","id":1,"result":null},{"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"error: boom"}}])");
  HttpRequest get;
  get.method = "GET";
  EXPECT_EQ(http_client.send(get).status, 405);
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
  HttpRequest pre;
  pre.method = "OPTIONS";
  pre.headers = {{"Origin", "http://example.invalid"},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "content-type,x-custom"}};
  auto res = c.send(pre);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "content-type,x-custom");
  HttpRequest post;
  post.headers = {{"Origin", "http://example.invalid"}};
  post.body = std::string(kEcho);
  auto r2 = c.send(post);
  EXPECT_EQ(r2.body, kEchoReply);
  EXPECT_EQ(r2.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r2.header("Access-Control-Expose-Headers"), "*");
}

TEST(Server, RequestBodyLimitOverHttpAndWebSocket) {
  Served s(std::make_shared<testing::Probe>());
  const std::string at_limit = request_of_size(10485760);
  const std::string above = request_of_size(10485761);
  const std::string too_big =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32007,"message":"Request is too big","data":"Exceeded max limit of 10485760"}})";
  {
    HttpClient c(s.port());
    EXPECT_EQ(c.post(at_limit).body, kEchoReply);
    auto res = c.post(above);
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, too_big);
    EXPECT_FALSE(res.keep_alive);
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
    EXPECT_EQ(h.post(std::string(req)).body, reply) << req;
  }
  EXPECT_EQ(ws.call(kEcho), kEchoReply);
  EXPECT_EQ(h.post(std::string(kEcho)).body, kEchoReply);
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
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, "Too many connections. Please try again later.");
  }
  open.back()->close();
  open.pop_back();
  // The freed place is taken up once the server has seen the close.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    HttpClient again(s.port());
    served = again.post(std::string(kEcho)).status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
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
  for (int i = 0; i < 100 && probe->pumps_ended.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(probe->pumps_ended.load(), 1);
  EXPECT_EQ(a.call(kEcho), kEchoReply);  // nothing more of the ended subscription

  a.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probe->pumps_ended.load(), 1);  // b's subscription lives on
  b.close();
  for (int i = 0; i < 100 && probe->pumps_ended.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  Served s(probe);
  WsClient ws(s.port());
  ASSERT_NE(ws.call(R"({"jsonrpc":"2.0","id":1,"method":"sub_ticks","params":[{"interval_min":20}]})").find("result"),
            std::string::npos);
  s.handle().stop();
  auto done = asio::co_spawn(s.io(), s.handle().stopped(), asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THROW(for (;;) ws.read(), boost::system::system_error);
  for (int i = 0; i < 100 && probe->pumps_ended.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(probe->pumps_ended.load(), 1);
  EXPECT_THROW(HttpClient{s.port()}, boost::system::system_error);
}

}  // namespace
}  // namespace file_server_test
}  // namespace jsonrpc_server
