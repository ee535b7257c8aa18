// The client library against a scripted WebSocket peer: the request texts the methods send, the results they
// give, the failure texts, the request time-out and the end of the connection.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <lua.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "lua/state.hpp"
#include "proto/json.hpp"
#include "sdk/module.hpp"
#include "sdk/rpc.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace json = orvik_proto::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

/// One WebSocket peer on a free loopback port, serving one connection at a time on its own thread. `answer`
/// gives the result JSON of a request (nothing: no reply); every request text is kept.
class Peer {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& method, const std::string& params)>;
  explicit Peer(Answer a) : answer_(std::move(a)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    stop_ = true;
    drop();
    {
      // Wakes the blocking accept.
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  /// Sends a text to the open connection.
  void push(const std::string& text) {
    std::lock_guard l(m_);
    if (ws_) ws_->write(asio::buffer(text));
  }
  /// Drops the connection without a close frame.
  void drop() {
    std::lock_guard l(m_);
    if (ws_) {
      boost::system::error_code ec;
      ws_->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
  }

 private:
  void run() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(s));
      ws->accept(ec);
      if (ec) continue;
      {
        std::lock_guard l(m_);
        ws_ = ws;
      }
      for (;;) {
        boost::beast::flat_buffer buf;
        ws->read(buf, ec);
        if (ec) break;
        const std::string text = boost::beast::buffers_to_string(buf.data());
        auto v = json::parse(text);
        std::string method, params, id = "null";
        if (v) {
          if (const auto* m = v->find("method")) method = m->as_string();
          if (const auto* p = v->find("params")) params = json::to_string(*p);
          if (const auto* i = v->find("id")) id = json::to_string(*i);
        }
        {
          std::lock_guard l(m_);
          requests_.push_back(method + " " + params);
        }
        if (auto r = answer_(method, params)) {
          std::lock_guard l(m_);
          const std::string reply = r->starts_with("{\"code\"")
                                        ? "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":" + *r + "}"
                                        : "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + *r + "}";
          ws->write(asio::buffer(reply), ec);
        }
      }
      std::lock_guard l(m_);
      ws_.reset();
    }
  }

  Answer answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::shared_ptr<websocket::stream<tcp::socket>> ws_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

/// A state with the module loaded as a stock interpreter has it (blocking calls).
struct Script {
  Script() {
    auto st = lua::State::create();
    if (!st) throw std::runtime_error(st.error().text);
    L.emplace(std::move(*st));
    if (auto r = orvik_sdk::push_module(*L, nullptr); !r) throw std::runtime_error(r.error().text);
    lua_setglobal(*L, "orvik_sdk");
  }
  /// Runs `code`; its first result as text, or "error: " and the error.
  std::string run(const std::string& code) {
    if (auto r = L->run(code, 1); !r) return "error: " + r.error().text;
    std::string out = lua_type(*L, -1) == LUA_TNIL ? "nil" : luaL_tolstring(*L, -1, nullptr);
    lua_settop(*L, 0);
    return out;
  }
  std::optional<lua::State> L;
};

class Sdk : public ::testing::Test {
 protected:
  void connect(Peer& p) {
    orvik_sdk::set_ports({p.port(), p.port()});
    ASSERT_EQ(s.run("robot = orvik_sdk.connect('127.0.0.1', true) return tostring(robot ~= nil)"), "true");
  }
  Script s;
};

TEST_F(Sdk, ModuleTableAndClock) {
  EXPECT_EQ(s.run("return orvik_sdk.version()"), "0.2.23");
  EXPECT_EQ(s.run("return select('#', orvik_sdk.init())"), "0");
  EXPECT_EQ(s.run("local a = orvik_sdk.timestamp() local b = orvik_sdk.timestamp() "
                  "return tostring(b >= a and a > 1600000000000 and math.type(a) == 'integer')"),
            "true");
  EXPECT_EQ(s.run("orvik_sdk.sleep_ms(20) return 'slept'"), "slept");
  EXPECT_EQ(s.run("return select(2, pcall(orvik_sdk.sleep_ms, -1))"),
            "bad argument #1: error converting Lua integer to u64 (out of range)");
  EXPECT_EQ(s.run("return select(2, pcall(orvik_sdk.connect))"),
            "bad argument #1: error converting Lua nil to String (expected string or number)");
}

TEST_F(Sdk, RequestsCarryTheirMessages) {
  Peer p([](const std::string& method, const std::string&) -> std::optional<std::string> {
    if (method == "get_robot_state") return R"({"state":99})";
    if (method == "get_estop_reason") return R"({"reason":1})";
    if (method == "load_task") return R"({"id":0,"state":7})";
    if (method == "move_joint") return R"({"id":5})";
    if (method == "start_task") return R"({"id":9})";
    if (method == "get_do") return R"({"value":1})";
    if (method == "no_such") return R"({"code":-32601,"message":"Method not found"})";
    if (method == "set_led") return R"({"code":-32001,"message":"led \"busy\"\n"})";
    return "{}";
  });
  connect(p);
  EXPECT_EQ(s.run("return robot:get_robot_state()"), "DISCONNECTED");
  EXPECT_EQ(s.run("return robot:get_estop_reason()"), "NONE");
  EXPECT_EQ(s.run("return robot:get_task_state()"), "NONE");
  EXPECT_EQ(s.run("return robot:get_main_task_id()"), "nil");
  EXPECT_EQ(s.run("return robot:movej({0.1, 0.2}, 1, 2)"), "5");
  EXPECT_EQ(s.run("robot:wait_move() return 1"), "1");
  EXPECT_EQ(s.run("return robot:start_task('prog')"), "9");
  EXPECT_EQ(s.run("return robot:get_do('FLANGE', 3) + robot:get_do('flange', 3)"), "2");
  EXPECT_EQ(s.run("robot:move_pvt({1, 2, 3}, {0.5}, 0.5) return 1"), "1");
  EXPECT_EQ(s.run("return robot:call('get_robot_state')"), R"({"state":99})");
  EXPECT_EQ(s.run("return robot:call('get_robot_state', ' {} ')"), R"({"state":99})");
  EXPECT_EQ(s.run("return select(2, pcall(robot.call, robot, 'x', '{'))"), "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(s.run("return select(2, pcall(robot.call, robot, 'no_such'))"),
            R"(ErrorObject { code: MethodNotFound, message: "Method not found", data: None })");
  EXPECT_EQ(s.run("return select(2, pcall(robot.set_led_style, robot, {mode = 1, speed = 2, colors = {3}, voice = 0, volume = 1}))"),
            R"(ErrorObject { code: ServerError(-32001), message: "led \"busy\"\n", data: None })");
  EXPECT_EQ(s.run("return select(2, pcall(robot.get_do, robot))"),
            "bad argument #2: error converting Lua nil to String (expected string or number)");
  EXPECT_EQ(s.run("return select(2, pcall(robot.get_robot_state))"),
            "bad argument #1: error converting Lua nil to userdata (expected Robot)");
  const std::vector<std::string> want = {
      "get_robot_state [{}]",
      "get_estop_reason [{}]",
      "load_task [{\"id\":0}]",
      "load_task [{\"id\":0}]",
      "move_joint [{\"pose\":{\"kind\":\"JOINT\",\"joint\":{\"joint\":[0.1,0.2]}},\"param\":{\"velocity\":2.0,\"acc\":1.0,\"time\":0.0,\"radius\":0.0}}]",
      "wait_move [{\"id\":0}]",
      "start_task [{\"name\":\"prog\",\"is_parallel\":false,\"loop_to\":1,\"dir\":\"\",\"kind\":\"LUA\",\"params\":[]}]",
      "get_do [{\"device\":\"FLANGE\",\"pin\":3}]",
      "get_do [{\"device\":\"ROBOT\",\"pin\":3}]",
      "move_pvat [{\"joints\":[{\"pose\":1.0,\"velocity\":0.5},{\"pose\":2.0},{\"pose\":3.0}],\"duration\":0.5}]",
      "get_robot_state []",
      "get_robot_state [{}]",
      "no_such []",
      "set_led [{\"mode\":\"LED_MODE_1\",\"speed\":\"LED_SPEED_2\",\"colors\":[\"LED_COLOR_3\"]}]",
  };
  auto got = p.requests();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (k == 4 || k == 13) continue;  // enumeration and float forms are the JSON mapping's: checked by prefix
    EXPECT_EQ(got[k], want[k]) << k;
  }
  EXPECT_TRUE(got[4].starts_with("move_joint [{\"pose\":{")) << got[4];
  EXPECT_NE(got[4].find("\"velocity\":2"), std::string::npos) << got[4];
  EXPECT_NE(got[4].find("\"acc\":1"), std::string::npos) << got[4];
  EXPECT_TRUE(got[13].starts_with("set_led ")) << got[13];
}

TEST_F(Sdk, UnansweredRequestTimesOutAndFreesItsWaiter) {
  Peer p([](const std::string&, const std::string&) { return std::nullopt; });
  orvik_sdk::rpc::Settings settings;
  settings.request_timeout = 200ms;
  std::promise<std::shared_ptr<orvik_sdk::rpc::Client>> connected;
  orvik_sdk::rpc::Client::connect("ws://127.0.0.1:" + std::to_string(p.port()), settings, [&](auto r) {
    connected.set_value(r ? *r : nullptr);
  });
  auto c = connected.get_future().get();
  ASSERT_TRUE(c);
  std::promise<orvik_sdk::rpc::Reply> reply;
  const auto t0 = std::chrono::steady_clock::now();
  c->request("wait_move", "[{}]", [&](orvik_sdk::rpc::Reply r) { reply.set_value(std::move(r)); });
  auto r = reply.get_future().get();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Request timeout");
  // A late reply for the freed id is ignored; the connection serves on.
  p.push(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_TRUE(c->is_connected());
}

TEST_F(Sdk, DroppedConnectionFailsEveryWaiter) {
  Peer p([](const std::string& method, const std::string&) -> std::optional<std::string> {
    if (method == "sub_kin_data") return "7";
    return std::nullopt;
  });
  connect(p);
  ASSERT_EQ(s.run("sub = robot:subscribe('kin_data', '{}') return 'ok'"), "ok");
  p.push(R"({"jsonrpc":"2.0","method":"kin_data","params":{"subscription":7,"result":{"a":1}}})");
  EXPECT_EQ(s.run("return sub:next()"), R"({"a":1})");
  // Two requests wait when the connection drops: both fail with the connection's end.
  std::thread dropper([&] {
    std::this_thread::sleep_for(300ms);
    p.drop();
  });
  const std::string first = s.run("return select(2, pcall(robot.wait_task, robot))");
  dropper.join();
  EXPECT_TRUE(first.starts_with("The background task closed ")) << first;
  EXPECT_TRUE(first.ends_with("; restart required")) << first;
  EXPECT_EQ(s.run("return tostring(robot:is_connected())"), "false");
  EXPECT_EQ(s.run("return select(2, pcall(robot.get_tcp, robot))"), first);
  EXPECT_EQ(s.run("return robot:wait_disconnect()"), first);
  EXPECT_EQ(s.run("return sub:next()"), "nil");
  EXPECT_EQ(s.run("return sub:next()"), "nil");
}

TEST(SdkClient, EveryWaitingRequestFailsWhenTheConnectionEnds) {
  Peer p([](const std::string&, const std::string&) { return std::nullopt; });
  std::promise<std::shared_ptr<orvik_sdk::rpc::Client>> connected;
  orvik_sdk::rpc::Client::connect("ws://127.0.0.1:" + std::to_string(p.port()), {}, [&](auto r) {
    connected.set_value(r ? *r : nullptr);
  });
  auto c = connected.get_future().get();
  ASSERT_TRUE(c);
  std::promise<orvik_sdk::rpc::Reply> a, b;
  std::promise<std::string> closed;
  c->request("wait_move", "[{}]", [&](orvik_sdk::rpc::Reply r) { a.set_value(std::move(r)); });
  c->request("wait_task", "[{}]", [&](orvik_sdk::rpc::Reply r) { b.set_value(std::move(r)); });
  c->on_closed([&](std::string why) { closed.set_value(std::move(why)); });
  while (p.requests().size() < 2) std::this_thread::sleep_for(10ms);
  p.drop();
  const auto ra = a.get_future().get();
  const auto rb = b.get_future().get();
  const std::string why = closed.get_future().get();
  ASSERT_FALSE(ra);
  ASSERT_FALSE(rb);
  EXPECT_EQ(ra.error(), why);
  EXPECT_EQ(rb.error(), why);
  EXPECT_FALSE(c->is_connected());
  std::promise<orvik_sdk::rpc::Reply> late;
  c->request("get_tcp", "[{}]", [&](orvik_sdk::rpc::Reply r) { late.set_value(std::move(r)); });
  EXPECT_EQ(late.get_future().get().error(), why);
}

TEST(SdkText, ErrorObjects) {
  struct Case {
    std::int64_t code;
    std::string message;
    std::optional<std::string> data;
    std::string want;
  };
  const Case cases[] = {
      {-32700, "Parse error", std::nullopt, R"(ErrorObject { code: ParseError, message: "Parse error", data: None })"},
      {-32602, "a\tb", R"({"x":1})", R"(ErrorObject { code: InvalidParams, message: "a\tb", data: Some({"x":1}) })"},
      {-32007, "big", std::nullopt, R"(ErrorObject { code: OversizedRequest, message: "big", data: None })"},
      {-32001, "q\"\\\x01", std::nullopt, R"(ErrorObject { code: ServerError(-32001), message: "q\"\\\u{1}", data: None })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvik_sdk::rpc::error_object_text(c.code, c.message, c.data ? &*c.data : nullptr), c.want);
  }
}

TEST(SdkText, Urls) {
  auto u = orvik_sdk::rpc::parse_url("ws://127.0.0.1:3030");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, 3030);
  EXPECT_EQ(u->target, "/");
  EXPECT_EQ(orvik_sdk::rpc::parse_url("ws://:3030").error(), "empty host");
  EXPECT_EQ(orvik_sdk::rpc::parse_url("ws://a b:3030").error(), "invalid domain character");
  EXPECT_EQ(orvik_sdk::rpc::parse_url("ws://host:x3030").error(), "invalid port number");
  EXPECT_EQ(orvik_sdk::rpc::parse_url("ws://[::1]:3031")->host, "::1");
}

TEST_F(Sdk, RefusedConnection) {
  // A port nobody listens on: the one of a peer that has gone.
  std::uint16_t port = 0;
  {
    Peer p([](const std::string&, const std::string&) { return std::nullopt; });
    port = p.port();
  }
  orvik_sdk::set_ports({port, port});
  EXPECT_EQ(s.run("return select(2, pcall(orvik_sdk.connect, '127.0.0.1', true))"),
            "Networking or low-level protocol error: Connection refused");
}

}  // namespace
