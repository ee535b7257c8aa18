// The client library against a scripted WebSocket peer: the request texts the methods send, the results they
// give, the failure texts, the request time-out and the end of the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <lua.hpp>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "lua/state.hpp"
#include "proto/json.hpp"
#include "sdk/module.hpp"
#include "sdk/rpc.hpp"
#include "test_support/eventually.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/atomic_log.hpp"

namespace file_sdk_test {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
namespace json = orvik_proto::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

/// One WebSocket peer on a free loopback port, serving one connection at a time on its own thread. `answer`
/// gives the result JSON of a request (nothing: no reply); every request text is kept. A held peer reads
/// nothing after the handshake until release(), with a small receive buffer, so that a large request stalls
/// the client's writer.
class Peer {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& method, const std::string& params)>;
  // Port 0 lets the system pick a free port, read back below for the tests. The acceptor listens
  // as soon as it is built, so a client may connect before the thread reaches its first accept.
  // The thread starts last, because run() uses the other members.
  explicit Peer(Answer a, bool held = false)
      : answer_(std::move(a)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), held_(held) {
    // Set on the listening socket before any connection is accepted, since an accepted socket
    // takes its buffer size from the listener.
    if (held) acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: stop_ first, so that the thread leaves its loop once woken; then each place
  // where it can block is woken in turn, the wait for release(), the read on an open connection
  // and the accept. Without one of these the join would hang.
  ~Peer() {
    // Set before drop() takes m_: either drop() finds the descriptor in fd_ and shuts it down, or
    // run() stores it later and then sees stop_ already true.
    stop_ = true;
    release();
    drop();
    {
      // Wakes the blocking accept.
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      // The outcome does not matter: the connection is only there to make accept return, after
      // which run() sees stop_ and ends.
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    // Joined before any member is destroyed, since the thread uses the acceptor, the lock and the
    // lists until it returns.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Gives a copy taken under the lock, as the peer's thread may append at the same time. Each
  // entry is the method, a space and the params as JSON, such as "get_robot_state [{}]".
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  /// The own-state token each handshake presented ("" when none).
  std::vector<std::string> tokens() {
    std::lock_guard l(m_);
    return tokens_;
  }
  /// Sends a text to the open connection: one unmasked text frame written to the connection itself, since the
  /// WebSocket stream is in a blocking read on the peer's thread (its state is not to be touched from two threads;
  /// the lock keeps whole frames apart from the peer's own replies).
  void push(const std::string& text) {
    // The first byte of a WebSocket frame: the final-fragment bit 0x80 together with opcode 1 for
    // text.
    std::string frame{'\x81'};
    // A length below 126 fits in the second byte. Otherwise that byte is 126 and two bytes follow,
    // high byte first: a text of 300 bytes gives 126, 1, 44. The two bytes reach 65535, so texts
    // must not be longer than that.
    if (text.size() < 126) {
      frame += static_cast<char>(text.size());
    } else {
      frame += static_cast<char>(126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    frame += text;
    std::lock_guard l(m_);
    // send may take only part of the frame, so the loop goes on from what was sent. With no open
    // connection (fd_ is -1) nothing goes out and nothing is reported; a push is sure to find the
    // connection once a request has had its reply.
    for (std::size_t sent = 0; fd_ >= 0 && sent < frame.size();) {
      // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
      // otherwise SIGPIPE would end the test process.
      const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Changes held_ under the lock that run() waits with, so the wake-up cannot fall between its
  // check and its wait. It has no effect on a peer that is not held.
  void release() {
    std::lock_guard l(m_);
    held_ = false;
    released_.notify_all();
  }
  /// Drops the connection without a close frame.
  void drop() {
    std::lock_guard l(m_);
    // shutdown acts on the connection itself, which both descriptors share, and so ends the
    // blocking read on the peer's thread. Closing this descriptor would leave the socket's own one
    // open and the read waiting.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Body of the peer's thread. Each turn takes one connection through the handshake, the optional
  // hold and the request loop, and clears fd_ at the end; a failed handshake goes back to accept.
  // A second client waits in the listen queue until the first connection has ended.
  void run() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      // After the destructor's own connect, accept succeeds, and stop_ tells that connection from
      // a client's.
      if (ec || stop_) return;
      boost::beast::flat_buffer head;
      http::request<http::string_body> upgrade;
      // The upgrade request is read here and not by the WebSocket stream, so that its header can
      // be recorded; the stream then gets the parsed request in accept.
      http::read(s, head, upgrade, ec);
      if (ec) continue;
      {
        std::lock_guard l(m_);
        // Looking up a header that is missing gives an empty text, so every upgrade request adds
        // one entry. It is added before the handshake is answered: a client that has connected
        // finds its token already listed.
        tokens_.emplace_back(upgrade[orvik_sdk::rpc::kOwnHeader]);
      }
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(s));
      ws->accept(upgrade, ec);
      if (ec) continue;
      {
        // A peer ending before this point found no connection to drop: the connection is dropped here instead,
        // or the read below would wait for a client that may never write or close.
        std::lock_guard l(m_);
        // Stored before the wait for release(), so that drop() can also end a connection that is
        // still held.
        fd_ = ::dup(ws->next_layer().native_handle());
        if (stop_) ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
      }
      {
        std::unique_lock l(m_);
        // Waiting gives m_ up, so other threads can still call requests(), drop() and release()
        // while the peer is held.
        released_.wait(l, [this] { return !held_; });
      }
      // Reads one message at a time until the read fails, which is how a close by the client,
      // drop() and a broken connection all end the loop.
      for (;;) {
        boost::beast::flat_buffer buf;
        ws->read(buf, ec);
        if (ec) break;
        const std::string text = boost::beast::buffers_to_string(buf.data());
        // A text that is not JSON, or lacks a member, is still recorded, with empty method or
        // params, and would be answered with the id null.
        auto v = json::parse(text);
        std::string method, params, id = "null";
        if (v) {
          if (const auto* m = v->find("method")) method = m->as_string();
          if (const auto* p = v->find("params")) params = json::to_string(*p);
          // The id is kept as JSON text, so a number or a string goes back in the reply exactly in
          // the form it came.
          if (const auto* i = v->find("id")) id = json::to_string(*i);
        }
        {
          std::lock_guard l(m_);
          // Recorded before the reply is written, so a test that has its answer can rely on
          // finding the request in requests().
          requests_.push_back(method + " " + params);
        }
        // Called without the lock, on the peer's thread. An empty result leaves the client's
        // request unanswered, which the time-out and drop tests build on.
        if (auto r = answer_(method, params)) {
          std::lock_guard l(m_);
          // A result text that begins with {"code" is sent as the error member, anything else as
          // the result. So {"code":-32601,...} fails the call, while {"id":9} or a bare 7 answers
          // it.
          const std::string reply = r->starts_with("{\"code\"")
                                        ? "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":" + *r + "}"
                                        : "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + *r + "}";
          ws->write(asio::buffer(reply), ec);
        }
      }
      // Closing and clearing happen in one locked step: otherwise push() or drop() could act on a
      // descriptor number that the system has already given to something else.
      std::lock_guard l(m_);
      ::close(fd_);
      fd_ = -1;
    }
  }

  Answer answer_;
  // Never run: the peer makes only blocking calls, and the context is there because sockets and
  // acceptors need one.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Atomic because run() also reads it without the lock, in its loop condition and after accept.
  std::atomic<bool> stop_{false};
  std::mutex m_;
  // Waited on with m_ until held_ is false.
  std::condition_variable released_;
  bool held_ = false;
  /// A second descriptor of the open connection (-1: none), through which other threads push and drop: the
  /// socket object itself is the peer thread's alone (a failed read closes it there). Guarded by m_.
  int fd_ = -1;
  std::vector<std::string> requests_;
  std::vector<std::string> tokens_;
  std::thread thread_;
};

/// The library's runtime in these tests: an io_context run by several threads, as the daemon's pool runs it, so
/// that a connection whose work left its strand would race. It lives as long as the process, as the library
/// requires.
class Runtime : public ::testing::Environment {
 public:
  void SetUp() override {
    // Never freed, since the detached threads below go on using the io_context until the process
    // ends.
    held_ = new Held();
    for (int i = 0; i < 4; ++i) std::thread([io = &held_->io] { io->run(); }).detach();
    if (!orvik_sdk::set_runtime(held_->io)) throw std::runtime_error("the client library's runtime was set already");
  }

 private:
  struct Held {
    asio::io_context io;
    // Counts as outstanding work, so run() does not return while no connection is open; without it
    // the threads would end before the first test. It is declared after io, whose executor it
    // takes.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };
  static inline Held* held_ = nullptr;
};
// Registered while static objects are initialised, so SetUp runs before the first test of the
// program. GoogleTest owns the environment and deletes it; the runtime it started is separate and
// stays.
[[maybe_unused]] auto* const g_runtime = ::testing::AddGlobalTestEnvironment(new Runtime());

/// A state with the module loaded as a stock interpreter has it (blocking calls).
struct Script {
  // Fails by exception, since the ASSERT macros cannot be used in a constructor. push_module
  // leaves the module table on the Lua stack, and lua_setglobal takes it off and names it.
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
    // luaL_tolstring also turns numbers, booleans and objects into text and pushes that text, so
    // the integer 5 becomes "5". It is copied into out before the stack is cleared, because Lua
    // may free the string once it is popped.
    std::string out = lua_type(*L, -1) == LUA_TNIL ? "nil" : luaL_tolstring(*L, -1, nullptr);
    lua_settop(*L, 0);
    return out;
  }
  // Optional because the state can only be made in the constructor's body, after the outcome of
  // create() has been checked.
  std::optional<lua::State> L;
};

// Each test gets a new Script, so Lua globals such as robot do not pass from one test to the next.
// What is set through the library's free functions, such as the ports, is not part of the fixture.
class Sdk : public ::testing::Test {
 protected:
  // Gives the library the peer's port for both of its ports, so that the connect reaches this peer
  // whichever it uses, and leaves the connection in the Lua global robot. A second call replaces
  // robot. A failed ASSERT here leaves only this helper, and the test goes on.
  void connect(Peer& p) {
    orvik_sdk::set_ports({p.port(), p.port()});
    ASSERT_EQ(s.run("robot = orvik_sdk.connect('127.0.0.1', true) return tostring(robot ~= nil)"), "true");
  }
  Script s;
};

TEST_F(Sdk, ModuleTableAndClock) {
  EXPECT_EQ(s.run("return orvik_sdk.version()"), "0.2.23");
  // select('#', ...) counts the values, so "0" means that init returns nothing at all, which is
  // different from returning nil.
  EXPECT_EQ(s.run("return select('#', orvik_sdk.init())"), "0");
  // math.type tells an integer from a float of the same value, which a plain comparison would not.
  EXPECT_EQ(s.run("local a = orvik_sdk.timestamp() local b = orvik_sdk.timestamp() "
                  "return tostring(b >= a and a > 1600000000000 and math.type(a) == 'integer')"),
            "true");
  EXPECT_EQ(s.run("orvik_sdk.sleep_ms(20) return 'slept'"), "slept");
  // The sleep takes a whole, non-negative number of milliseconds as it is: no float, no string.
  const std::pair<std::string, std::string> sleeps[] = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"100.0", "invalid type: floating point `100.0`, expected u64"},
      {"1.9", "invalid type: floating point `1.9`, expected u64"},
      {"'10'", "invalid type: string \"10\", expected u64"},
      {"nil", "invalid type: unit value, expected u64"},
  };
  for (const auto& [arg, cause] : sleeps) {
    // pcall gives false and the error; select(2, ...) keeps the error, so run() returns it as an
    // ordinary result without its "error: " prefix.
    EXPECT_EQ(s.run("return select(2, pcall(orvik_sdk.sleep_ms, " + arg + "))"), "bad argument #1: deserialize error: " + cause)
        << arg;
  }
  // Zero is the lowest accepted value, right beside the refused -1.
  EXPECT_EQ(s.run("orvik_sdk.sleep_ms(0) return 'slept'"), "slept");
  EXPECT_EQ(s.run("return select(2, pcall(orvik_sdk.connect))"),
            "bad argument #1: error converting Lua nil to String (expected string or number)");
}

// Three peers with the same token set throughout: only the one connected to while an OwnConnect
// object exists may see it. The third shows that the end of the scope takes the effect away again.
TEST_F(Sdk, OnlyAConnectInAnOwnScopePresentsTheToken) {
  const auto none = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
  Peer before(none), inside(none), after(none);
  orvik_sdk::set_own_token("0123456789abcdef");
  connect(before);
  {
    // Lives to the end of this block, so it covers exactly the one connect below.
    const orvik_sdk::OwnConnect own;
    connect(inside);
  }
  connect(after);
  // The token belongs to the library and not to the fixture, so it is cleared here; a later test's
  // connect would otherwise start with it set.
  orvik_sdk::set_own_token({});
  // Comparing whole lists also checks that each peer saw exactly one handshake.
  EXPECT_EQ(before.tokens(), std::vector<std::string>{""});
  EXPECT_EQ(inside.tokens(), std::vector<std::string>{"0123456789abcdef"});
  EXPECT_EQ(after.tokens(), std::vector<std::string>{""});
}

// A different context is refused and leaves the first in place, while setting the same one again
// counts as success.
TEST(SdkRuntime, IsSetOnce) {
  auto* const io = orvik_sdk::runtime();
  ASSERT_NE(io, nullptr);
  asio::io_context other;
  EXPECT_FALSE(orvik_sdk::set_runtime(other));
  EXPECT_TRUE(orvik_sdk::set_runtime(*io));
  EXPECT_EQ(orvik_sdk::runtime(), io);
}

TEST_F(Sdk, DiscoveryListensForItsWholeTime) {
  // On the library's runtime: a table once the listening time is over, or the socket's error where multicast is
  // not permitted; several browses at once each keep their own time.
  const std::string browse =
      "local t0 = orvik_sdk.timestamp() local ok, r = pcall(orvik_sdk.discover_devices, 0.2) "
      "return ok and (type(r) .. ' ' .. tostring(orvik_sdk.timestamp() - t0 >= 200)) or r";
  // Run once by itself to learn whether multicast works here. The listening time is given in
  // seconds and the clock counts milliseconds, so 0.2 must take at least 200.
  const std::string alone = s.run(browse);
  if (!alone.starts_with("table")) GTEST_SKIP() << "no multicast here: " << alone;
  EXPECT_EQ(alone, "table true");
  std::vector<std::future<std::string>> more;
  for (int i = 0; i < 3; ++i) {
    // Each thread makes its own Script, because a Lua state must not be used by several threads at
    // once. The async policy forces a real thread; a deferred call would run only in get(), one
    // after another.
    more.push_back(std::async(std::launch::async, [&browse] { return Script().run(browse); }));
  }
  for (auto& f : more) EXPECT_EQ(f.get(), "table true");
}

// Drives each call against scripted replies and checks two things: what the script gets back, and
// afterwards the list of requests the peer saw. Calls that fail on their arguments must leave no
// entry in that list.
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
    // Calls without a scripted reply get an empty object, which is enough for those that return
    // nothing, such as wait_move.
    return "{}";
  });
  connect(p);
  EXPECT_EQ(s.run("return robot:get_robot_state()"), "DISCONNECTED");
  EXPECT_EQ(s.run("return robot:get_estop_reason()"), "NONE");
  // This call and the next both send load_task with id 0 and read different members of the same
  // reply: the state, 7, becomes NONE, and the id 0 becomes nil.
  EXPECT_EQ(s.run("return robot:get_task_state()"), "NONE");
  EXPECT_EQ(s.run("return robot:get_main_task_id()"), "nil");
  // The numbers after the pose are the acceleration and then the velocity: 1 and 2 must arrive as
  // acc 1 and velocity 2, which the checks on got[4] confirm.
  EXPECT_EQ(s.run("return robot:movej({0.1, 0.2}, 1, 2)"), "5");
  EXPECT_EQ(s.run("robot:wait_move() return 1"), "1");
  EXPECT_EQ(s.run("return robot:start_task('prog')"), "9");
  // Device names are matched with their case: FLANGE is sent as it is, while flange goes out as
  // ROBOT. Both replies carry 1, so the sum is 2.
  EXPECT_EQ(s.run("return robot:get_do('FLANGE', 3) + robot:get_do('flange', 3)"), "2");
  // Three joints but one velocity: the first joint gets 0.5 and the other two are sent without a
  // velocity. The request's method is move_pvat, not the script's name for it.
  EXPECT_EQ(s.run("robot:move_pvt({1, 2, 3}, {0.5}, 0.5) return 1"), "1");
  // Without a params text the request carries an empty list; with ' {} ' the object is trimmed and
  // wrapped in one, giving [{}].
  EXPECT_EQ(s.run("return robot:call('get_robot_state')"), R"({"state":99})");
  EXPECT_EQ(s.run("return robot:call('get_robot_state', ' {} ')"), R"({"state":99})");
  // The text is parsed before sending, so this call fails locally and has no entry in the list
  // below.
  EXPECT_EQ(s.run("return select(2, pcall(robot.call, robot, 'x', '{'))"), "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(s.run("return select(2, pcall(robot.call, robot, 'no_such'))"),
            R"(ErrorObject { code: MethodNotFound, message: "Method not found", data: None })");
  EXPECT_EQ(s.run("return select(2, pcall(robot.set_led_style, robot, {mode = 1, speed = 2, colors = {3}, voice = 0, volume = 1}))"),
            R"(ErrorObject { code: ServerError(-32001), message: "led \"busy\"\n", data: None })");
  // robot itself is argument #1, so the missing device is reported as #2.
  EXPECT_EQ(s.run("return select(2, pcall(robot.get_do, robot))"),
            "bad argument #2 to `Robot.get_do`: deserialize error: invalid type: unit value, expected a string");
  EXPECT_EQ(s.run("return select(2, pcall(robot.get_robot_state))"),
            "bad argument #1: error converting Lua nil to userdata (expected Robot)");
  // The expected requests in call order. The three calls refused on their arguments, call with
  // '{', get_do without a device and get_robot_state without a robot, are absent. Entries 4 and 13
  // only hold their places.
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
  // An ASSERT, because the loop and the checks after it index got by position and must not run on
  // a shorter list.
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

// The methods that read plain arguments into their request's fields: each call's request, and what its reply
// reads as (lists joined by commas).
TEST_F(Sdk, PlainMethodsSendTheirArgumentsAndReadTheirReplies) {
  // Replies by method name, with methods that share a reply shape grouped together; those that
  // return nothing fall through to the empty object.
  Peer p([](const std::string& method, const std::string&) -> std::optional<std::string> {
    if (method == "get_dio_mode") return R"({"mode":1})";
    if (method == "get_di") return R"({"value":1})";
    if (method == "get_signal") return R"({"value":-3})";
    if (method == "get_dos" || method == "get_dis" || method == "get_signals") return R"({"values":[1,0,4]})";
    if (method == "get_ao" || method == "get_ai") return R"({"value":2.5})";
    if (method == "get_aos" || method == "get_ais") return R"({"values":[0.5,1.5]})";
    if (method == "get_item") return R"({"key":"k","value":"v"})";
    if (method == "get_items") return R"({"items":[{"key":"a","value":"1"},{"key":"b","value":"2"}]})";
    if (method == "read_serial") return R"({"data":[1,255]})";
    if (method == "read_coils" || method == "read_discrete_inputs") return R"({"values":[true,false]})";
    if (method == "read_holding_registers" || method == "read_input_registers") return R"({"values":[7,65535]})";
    if (method == "get_motion_state") return R"({"state":2})";
    return "{}";
  });
  connect(p);
  // Put in front of every call. It applies tostring to each element first, because table.concat
  // accepts only strings and numbers and would fail on the booleans of read_coils.
  const char* list = "local function j(t) local o = {} for i, v in ipairs(t) do o[i] = tostring(v) end "
                     "return table.concat(o, ',') end ";
  // Each entry sends exactly one request, and the n-th belongs to the n-th text of the list below;
  // a call added here needs its request added there at the same place.
  const std::pair<std::string, std::string> calls[] = {
      {"robot:wait_move(4)", "nil"},
      {"robot:get_motion_state(4)", "FINISHED"},
      {"robot:get_dio_mode('TOOL', 2)", "OUTPUT"},
      {"robot:set_do('FLANGE', 1, 1)", "nil"},
      {"robot:get_di('FLANGE', 1)", "1"},
      {"j(robot:get_dos('ROBOT', 0, 3))", "1,0,4"},
      {"j(robot:get_dis('ROBOT', 0, 3))", "1,0,4"},
      {"robot:set_ao('ROBOT', 1, 0.25)", "nil"},
      {"robot:get_ao('ROBOT', 1)", "2.5"},
      {"robot:get_ai('ROBOT', 1)", "2.5"},
      {"j(robot:get_aos('ROBOT', 0, 2))", "0.5,1.5"},
      {"j(robot:get_ais('ROBOT', 0, 2))", "0.5,1.5"},
      {"robot:set_signal(3, -7)", "nil"},
      {"robot:add_signal(3, 2)", "nil"},
      {"robot:get_signal(3)", "-3"},
      {"j(robot:get_signals(3, 3))", "1,0,4"},
      {"robot:set_item('k', 'v')", "nil"},
      {"robot:get_item('k').value", "v"},
      {"(function(t) return #t .. t[2].key end)(robot:get_items('p'))", "2b"},
      {"robot:set_serial_timeout('tty', 100)", "nil"},
      {"robot:set_serial_baud_rate('tty', 9600)", "nil"},
      {"j(robot:read_serial('tty', 2))", "1,255"},
      {"robot:set_modbus_timeout('dev', 300)", "nil"},
      {"robot:write_single_coil('dev', '1', true)", "nil"},
      {"j(robot:read_coils('dev', '1', 2))", "true,false"},
      {"j(robot:read_discrete_inputs('dev', '1', 2))", "true,false"},
      {"robot:write_single_register('dev', '1', 9)", "nil"},
      {"j(robot:read_holding_registers('dev', '1', 2))", "7,65535"},
      {"j(robot:read_input_registers('dev', '1', 2))", "7,65535"},
      {"robot:init_claw(true)", "nil"},
      {"robot:init_claw()", "nil"},
      {"robot:set_claw(nil, 30)", "nil"},
      {"robot:set_led(1, 2, {3, 4})", "nil"},
      {"robot:set_voice(2, 1)", "nil"},
      {"robot:set_fan(1)", "nil"},
      {"robot:set_velocity_factor(50)", "nil"},
  };
  for (const auto& [call, want] : calls) {
    EXPECT_EQ(s.run(std::string(list) + "return " + call), want) << call;
  }
  // Shows what the methods change on the way: TOOL is sent as ROBOT, init_claw() as force false, a
  // nil first argument of set_claw is left out, LED, voice and fan numbers become names, and
  // set_velocity_factor calls set_kin_factor.
  const std::vector<std::string> want = {
      R"(wait_move [{"id":4}])",
      R"(get_motion_state [{"id":4}])",
      R"(get_dio_mode [{"device":"ROBOT","pin":2}])",
      R"(set_do [{"device":"FLANGE","pin":1,"value":1}])",
      R"(get_di [{"device":"FLANGE","pin":1}])",
      R"(get_dos [{"device":"ROBOT","pin":0,"count":3}])",
      R"(get_dis [{"device":"ROBOT","pin":0,"count":3}])",
      R"(set_ao [{"device":"ROBOT","pin":1,"value":0.25}])",
      R"(get_ao [{"device":"ROBOT","pin":1}])",
      R"(get_ai [{"device":"ROBOT","pin":1}])",
      R"(get_aos [{"device":"ROBOT","pin":0,"count":2}])",
      R"(get_ais [{"device":"ROBOT","pin":0,"count":2}])",
      R"(set_signal [{"key":3,"value":-7}])",
      R"(add_signal [{"key":3,"value":2}])",
      R"(get_signal [{"key":3}])",
      R"(get_signals [{"key":3,"len":3}])",
      R"(set_item [{"key":"k","value":"v"}])",
      R"(get_item [{"key":"k"}])",
      R"(get_items [{"prefix":"p"}])",
      R"(set_serial_timeout [{"device":"tty","timeout":100}])",
      R"(set_serial_baud_rate [{"device":"tty","baud_rate":9600}])",
      R"(read_serial [{"device":"tty","len":2}])",
      R"(set_modbus_timeout [{"device":"dev","timeout":300}])",
      R"(write_single_coil [{"device":"dev","pin":"1","value":true}])",
      R"(read_coils [{"device":"dev","pin":"1","count":2}])",
      R"(read_discrete_inputs [{"device":"dev","pin":"1","count":2}])",
      R"(write_single_register [{"device":"dev","pin":"1","value":9}])",
      R"(read_holding_registers [{"device":"dev","pin":"1","count":2}])",
      R"(read_input_registers [{"device":"dev","pin":"1","count":2}])",
      R"(init_claw [{"force":true}])",
      R"(init_claw [{"force":false}])",
      R"(set_claw [{"amplitude":30.0}])",
      R"(set_led [{"mode":"CLOSE_LED","speed":"NORMAL","colors":["PINK","YELLOW"]}])",
      R"(set_voice [{"voice":"STOPING","volume":"LOW"}])",
      R"(set_fan [{"mode":"CLOSE_FAN"}])",
      R"(set_kin_factor [{"speed_factor":50}])",
  };
  // Compares the whole list, so an extra, missing or reordered request fails as well as a wrong
  // text.
  EXPECT_EQ(p.requests(), want);
  // An argument that does not read ends the call before anything is sent, with the reader's error.
  const std::pair<std::string, std::string> bad[] = {
      {"robot:set_do('FLANGE', -1, 1)", "bad argument #3: error converting Lua integer to u32 (out of range)"},
      {"robot:get_signals(3)", "bad argument #3: error converting Lua nil to u32 (expected number or string coercible to number)"},
      {"robot:set_claw('x')", "bad argument #2: error converting Lua string to f64 (expected number or string coercible to number)"},
      {"robot:write_single_coil('dev')", "bad argument #3: error converting Lua nil to String (expected string or number)"},
      {"robot:set_led(1, 2, 3)", "bad argument #4: error converting Lua integer to Vec (expected table)"},
  };
  for (const auto& [call, want] : bad) {
    EXPECT_EQ(s.run("return select(2, pcall(function() return " + call + " end))"), want) << call;
  }
  // Outside the loop, want is again the list of requests: the count is the same as before the bad
  // calls, so none of them sent anything.
  EXPECT_EQ(p.requests().size(), want.size());
}

// A structured argument that does not read fails the call before anything is sent, naming the method; a module
// function's error names none, also right after a method's.
TEST_F(Sdk, StructuredArgumentErrorsNameTheirMethod) {
  Peer p([](const std::string&, const std::string&) -> std::optional<std::string> { return "{}"; });
  connect(p);
  // Each text goes on after "bad argument ", starting with the argument's number, where robot is
  // #1. The last entry follows failed methods and must still name none.
  const std::pair<std::string, std::string> cases[] = {
      {"robot:movej({}, 1, 1)", "#2 to `Robot.movej`: deserialize error: data did not match any variant of untagged enum Pose"},
      {"robot:set_led_style({speed = 1, colors = {}, voice = 0, volume = 0})",
       "#2 to `Robot.set_led_style`: deserialize error: missing field `mode`"},
      {"robot:kinematics_inverse({0, 0, 0, 0, 0, 0}, 5)",
       "#3 to `Robot.kinematics_inverse`: deserialize error: invalid type: integer, expected table"},
      {"robot:set_serial_parity('tty', 'odd')",
       "#3 to `Robot.set_serial_parity`: deserialize error: unknown variant `odd`, expected one of `None`, `Odd`, `Even`"},
      {"robot:write_multiple_registers('dev', '1', {-1})",
       "#4 to `Robot.write_multiple_registers`: deserialize error: invalid value: integer `-1`, expected u32"},
      // Device names of the IO methods are strings: a number is not the robot's own IO.
      {"robot:get_do(1, 0)", "#2 to `Robot.get_do`: deserialize error: invalid type: integer `1`, expected a string"},
      {"robot:set_ao(0.5, 0, 1)", "#2 to `Robot.set_ao`: deserialize error: invalid type: floating point `0.5`, expected a string"},
      {"robot:get_ais(true, 0, 1)", "#2 to `Robot.get_ais`: deserialize error: invalid type: boolean `true`, expected a string"},
      {"orvik_sdk.sleep_ms(2.0)", "#1: deserialize error: invalid type: floating point `2.0`, expected u64"},
  };
  for (const auto& [call, want] : cases) {
    EXPECT_EQ(s.run("return select(2, pcall(function() return " + call + " end))"), "bad argument " + want) << call;
  }
  EXPECT_TRUE(p.requests().empty());
  // A name that is none of the known devices is no error: it goes out unchanged. The reply has no
  // value member, which reads as 0.
  EXPECT_EQ(s.run("return robot:get_do('EXTRA', 0)"), "0");
  // The only entry in the list, so the failed calls before it sent nothing, not even late.
  EXPECT_EQ(p.requests(), std::vector<std::string>{"get_do [{\"device\":\"EXTRA\",\"pin\":0}]"});
}

TEST_F(Sdk, UnansweredRequestTimesOutAndFreesItsWaiter) {
  Peer p([](const std::string&, const std::string&) { return std::nullopt; });
  orvik_sdk::rpc::Settings settings;
  settings.request_timeout = 200ms;
  std::promise<std::shared_ptr<orvik_sdk::rpc::Client>> connected;
  const std::string url = "ws://127.0.0.1:" + std::to_string(p.port());
  // connect returns at once and calls back on a runtime thread, so a promise carries the client to
  // the test thread. The callback refers to locals, which get() below keeps alive until it has
  // run.
  orvik_sdk::rpc::Client::connect(*orvik_sdk::runtime(), url, settings, [&](auto r) {
    connected.set_value(r ? *r : nullptr);
  });
  auto c = connected.get_future().get();
  ASSERT_TRUE(c);
  std::promise<orvik_sdk::rpc::Reply> reply;
  // Taken before the request is made, so the measured time cannot be shorter than the client's own
  // wait.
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
  // The subscription is answered with its id, 7. Other methods get no reply, so wait_task is still
  // pending when the connection drops.
  Peer p([](const std::string& method, const std::string&) -> std::optional<std::string> {
    if (method == "sub_kin_data") return "7";
    return std::nullopt;
  });
  connect(p);
  ASSERT_EQ(s.run("sub = robot:subscribe('kin_data', '{}') return 'ok'"), "ok");
  // The notification finds its subscription by the id 7 from the reply, and next() returns the
  // text of its result member.
  p.push(R"({"jsonrpc":"2.0","method":"kin_data","params":{"subscription":7,"result":{"a":1}}})");
  EXPECT_EQ(s.run("return sub:next()"), R"({"a":1})");
  // Two requests wait when the connection drops: both fail with the connection's end.
  std::thread dropper([&] {
    // Once the peer has the second request (the subscription's was the first).
    (void)test_support::eventually([&] { return p.requests().size() >= 2; }, 1min);
    p.drop();
  });
  // Blocks the test thread until the connection ends, which is why the drop comes from a second
  // thread. wait_task is the second request the peer sees, and its arrival triggers the drop.
  const std::string first = s.run("return select(2, pcall(robot.wait_task, robot))");
  dropper.join();
  // Only the two ends of the text are fixed here, as the middle part can depend on how the
  // connection ended.
  EXPECT_TRUE(first.starts_with("The background task closed ")) << first;
  EXPECT_TRUE(first.ends_with("; restart required")) << first;
  EXPECT_EQ(s.run("return tostring(robot:is_connected())"), "false");
  // A call made after the end fails with the same text as the one that was waiting, so the cause
  // is kept and not replaced by a general error.
  EXPECT_EQ(s.run("return select(2, pcall(robot.get_tcp, robot))"), first);
  EXPECT_EQ(s.run("return robot:wait_disconnect()"), first);
  // next() gives nil once the connection is over, and the second call checks that it goes on doing
  // so instead of blocking.
  EXPECT_EQ(s.run("return sub:next()"), "nil");
  EXPECT_EQ(s.run("return sub:next()"), "nil");
}

// Makes the requests on the client itself, so that two can wait at once; a blocking script call
// allows only one. Both replies and the close handler must carry the same cause.
TEST(SdkClient, EveryWaitingRequestFailsWhenTheConnectionEnds) {
  Peer p([](const std::string&, const std::string&) { return std::nullopt; });
  std::promise<std::shared_ptr<orvik_sdk::rpc::Client>> connected;
  const std::string url = "ws://127.0.0.1:" + std::to_string(p.port());
  orvik_sdk::rpc::Client::connect(*orvik_sdk::runtime(), url, {}, [&](auto r) {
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
  // Both requests have reached the peer by now, so they are waiting for replies and no longer for
  // their turn to be written.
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
  // A request on a closed client must still call its callback, with the same cause. If it did not,
  // get() below would wait for ever.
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
    // A null pointer stands for no data and prints as None.
    EXPECT_EQ(orvik_sdk::rpc::error_object_text(c.code, c.message, c.data ? &*c.data : nullptr), c.want);
  }
}

TEST(SdkText, Urls) {
  auto u = orvik_sdk::rpc::parse_url("ws://127.0.0.1:3030");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, 3030);
  // A URL without a path asks for the root.
  EXPECT_EQ(u->target, "/");
  EXPECT_EQ(orvik_sdk::rpc::parse_url("ws://:3030").error(), "empty host");
  EXPECT_EQ(orvik_sdk::rpc::parse_url("ws://a b:3030").error(), "invalid domain character");
  EXPECT_EQ(orvik_sdk::rpc::parse_url("ws://host:x3030").error(), "invalid port number");
  // An IPv6 host is written in brackets, which set its colons apart from the port's; the parsed
  // host comes without them.
  EXPECT_EQ(orvik_sdk::rpc::parse_url("ws://[::1]:3031")->host, "::1");
}

TEST_F(Sdk, RefusedConnection) {
  // A port nobody listens on: the one of a peer that has gone.
  std::uint16_t port = 0;
  {
    Peer p([](const std::string&, const std::string&) { return std::nullopt; });
    // The peer's destructor closes its listener at the end of this block, so only the port number
    // is left.
    port = p.port();
  }
  orvik_sdk::set_ports({port, port});
  EXPECT_EQ(s.run("return select(2, pcall(orvik_sdk.connect, '127.0.0.1', true))"),
            "Networking or low-level protocol error: Connection refused");
}

/// The failure text of an outcome; empty when it succeeded.
template <class T>
std::string failure_of(const std::expected<T, std::string>& e) {
  // Asks first, because calling error() on an expected that holds a value is undefined. This lets
  // a test compare the text even when the call succeeded by mistake.
  return e ? std::string() : e.error();
}

/// Opens a client to `url`; the failure text when it cannot.
std::expected<std::shared_ptr<orvik_sdk::rpc::Client>, std::string> open(const std::string& url,
                                                                          orvik_sdk::rpc::Settings settings = {}) {
  // Blocks until the runtime has called back, which also keeps the promise alive for the callback.
  // It is meant for the test thread: a runtime thread would be held up here.
  std::promise<std::expected<std::shared_ptr<orvik_sdk::rpc::Client>, std::string>> connected;
  orvik_sdk::rpc::Client::connect(*orvik_sdk::runtime(), url, settings,
                                  [&](auto r) { connected.set_value(std::move(r)); });
  return connected.get_future().get();
}

/// Collects the replies of many requests made from the test thread.
struct Replies {
  // Makes the callback for request number k, which stores the reply under k whatever order the
  // replies come in. It keeps a pointer to this object, so the object must outlive the requests
  // that use it.
  std::function<void(orvik_sdk::rpc::Reply)> slot(std::size_t k) {
    return [this, k](orvik_sdk::rpc::Reply r) {
      std::lock_guard l(m);
      got[k] = std::move(r);
      cv.notify_all();
    };
  }
  /// Waits until `n` replies have come (at most a minute); the replies by request number.
  std::map<std::size_t, orvik_sdk::rpc::Reply> wait(std::size_t n) {
    std::unique_lock l(m);
    // On a time-out the replies so far are returned, so callers check the size or look for their
    // number. wait(0) returns at once with whatever has come.
    cv.wait_for(l, 1min, [&] { return got.size() >= n; });
    return got;
  }
  std::mutex m;
  std::condition_variable cv;
  std::map<std::size_t, orvik_sdk::rpc::Reply> got;
};

// A request too large for the socket's buffers stalls the writer while the peer reads nothing.
std::string stalling_params() { return "[\"" + std::string(9 * 1024 * 1024, 'x') + "\"]"; }

// While the peer is held, the big request occupies the writer. Of the 300 that follow, 256 fill
// the queue and 44 wait for room; the one being written counts in neither number. After release()
// all 301 must arrive in call order.
TEST(SdkClient, QueueHoldsItsSizeAndFurtherRequestsWaitForRoomInOrder) {
  Peer p([](const std::string&, const std::string&) -> std::optional<std::string> { return "{}"; }, true);
  auto c = open("ws://127.0.0.1:" + std::to_string(p.port()));
  ASSERT_TRUE(c) << c.error();
  Replies replies;
  (*c)->request("big", stalling_params(), replies.slot(0));
  constexpr std::size_t kMore = 300;
  for (std::size_t k = 1; k <= kMore; ++k) (*c)->request("r", "[" + std::to_string(k) + "]", replies.slot(k));
  // Polled, because the requests are taken in on the runtime's threads and the counts may lag
  // behind the calls.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto d = (*c)->queue_depth();
    return d.queued == 256 && d.waiting == kMore - 256;
  }, 1min)) << (*c)->queue_depth().queued << " " << (*c)->queue_depth().waiting;
  // Nothing can have been answered yet, as the peer has read nothing; a reply here would mean that
  // the stall did not work and the counts above proved little.
  EXPECT_TRUE(replies.wait(0).empty());
  p.release();
  const auto got = replies.wait(kMore + 1);
  ASSERT_EQ(got.size(), kMore + 1);
  // The streamed text is evaluated only when the check fails, so error() is not called on a reply
  // that succeeded.
  for (const auto& [k, r] : got) EXPECT_TRUE(r) << k << ": " << r.error();
  // Everything was sent once, in call order: no request overtook those waiting for room.
  const auto sent = p.requests();
  ASSERT_EQ(sent.size(), kMore + 1);
  EXPECT_TRUE(sent[0].starts_with("big "));
  for (std::size_t k = 1; k <= kMore; ++k) EXPECT_EQ(sent[k], "r [" + std::to_string(k) + "]");
  EXPECT_EQ((*c)->queue_depth().queued, 0u);
  EXPECT_EQ((*c)->queue_depth().waiting, 0u);
}

// With room for one request in the queue, the three calls end up in the three possible places:
// being written, queued and waiting for room. All three time out, but only the first may ever
// reach the peer.
TEST(SdkClient, RequestsThatTimeOutUnwrittenAreNeverSent) {
  Peer p([](const std::string&, const std::string&) -> std::optional<std::string> { return "{}"; }, true);
  orvik_sdk::rpc::Settings settings;
  settings.request_timeout = 300ms;
  settings.request_queue = 1;
  auto c = open("ws://127.0.0.1:" + std::to_string(p.port()), settings);
  ASSERT_TRUE(c) << c.error();
  Replies replies;
  (*c)->request("big", stalling_params(), replies.slot(0));
  (*c)->request("queued", "[]", replies.slot(1));
  (*c)->request("waiting", "[]", replies.slot(2));
  const auto timed_out = replies.wait(3);
  ASSERT_EQ(timed_out.size(), 3u);
  for (const auto& [k, r] : timed_out) EXPECT_EQ(failure_of(r), "Request timeout") << k;
  // The time-out itself must empty both places while the writer is still stalled, before
  // release().
  EXPECT_EQ((*c)->queue_depth().queued, 0u);
  EXPECT_EQ((*c)->queue_depth().waiting, 0u);
  // The request being written goes out whole; the two unwritten ones were taken back.
  p.release();
  // The peer reads the 9 MiB request whole first: slow under the sanitizers on a loaded machine.
  ASSERT_TRUE(test_support::eventually([&] { return !p.requests().empty(); }, 1min));
  // The connection still serves: a request is answered. On a busy machine a reply can miss the short timeout;
  // each attempt that did is asked again, for a minute at most.
  std::size_t attempts = 0;
  bool answered = false;
  const auto end = std::chrono::steady_clock::now() + 1min;
  while (!answered && std::chrono::steady_clock::now() < end) {
    // Numbers 0 to 2 belong to the first three requests. The first attempt therefore uses slot 3
    // and sends [1], the second uses slot 4 and sends [2].
    const std::size_t k = 3 + attempts++;
    (*c)->request("after", "[" + std::to_string(attempts) + "]", replies.slot(k));
    // Replies 0 to k - 1 are in already, so k + 1 of them means that this attempt has ended, with
    // an answer or a time-out: the first attempt waits for four.
    const auto got = replies.wait(k + 1);
    ASSERT_TRUE(got.contains(k));
    answered = got.at(k).has_value();
    if (!answered) {
      EXPECT_EQ(failure_of(got.at(k)), "Request timeout");
    }
  }
  EXPECT_TRUE(answered);
  // Only the big request and the attempts of "after" went out (one that timed out unwritten did not), in order,
  // the answered one last.
  const auto sent = p.requests();
  // At least the big request and the answered attempt.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("big "));
  std::size_t last = 0;
  for (std::size_t k = 1; k < sent.size(); ++k) {
    ASSERT_TRUE(sent[k].starts_with("after [")) << sent[k];
    // Skips the seven characters of "after ["; stoul then stops at the closing bracket.
    const std::size_t n = std::stoul(sent[k].substr(7));
    // Numbers must rise but may leave gaps, since an attempt that timed out before it was written
    // is missing from the list.
    EXPECT_GT(n, last) << sent[k];
    last = n;
  }
  // The loop stops at the first answered attempt, so that one is both the last made and the last
  // the peer saw.
  EXPECT_EQ(last, attempts);
}

/// A plain HTTP server on a free loopback port that answers every request with the status and Location that
/// `route` gives for its target; the targets asked for are kept.
class Redirector {
 public:
  // Without a location the response has no Location header at all, which is not the same as an
  // empty one.
  struct Answer {
    http::status status;
    std::optional<std::string> location;
  };
  using Route = std::function<Answer(const std::string& target)>;
  // The route runs on the server's thread, so whatever it refers to must outlive this object.
  explicit Redirector(Route r) : route_(std::move(r)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~Redirector() {
    // Set before the connect below, so that run() finds it true when accept returns.
    stop_ = true;
    {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    thread_.join();
  }
  std::string url(const std::string& target) const { return "ws://127.0.0.1:" + std::to_string(port_) + target; }
  std::vector<std::string> targets() {
    std::lock_guard l(m_);
    return targets_;
  }

 private:
  // Serves one request per connection and then ends it, so every hop of a redirection arrives as a
  // new connection. Targets are recorded before the response is sent, so a client that has its
  // answer finds its target listed.
  void run() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      const std::string target(req.target());
      {
        std::lock_guard l(m_);
        targets_.push_back(target);
      }
      const Answer a = route_(target);
      // 11 is how Beast writes HTTP/1.1.
      http::response<http::empty_body> res{a.status, 11};
      if (a.location) res.set(http::field::location, *a.location);
      // States an empty body, so the client knows where the response ends without waiting for
      // more.
      res.content_length(0);
      res.keep_alive(false);
      http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  Route route_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

TEST(SdkClient, HandshakeFollowsUpToFiveRedirections) {
  Peer p([](const std::string&, const std::string&) -> std::optional<std::string> { return R"({"state":1})"; });
  const std::string final_ws = "ws://127.0.0.1:" + std::to_string(p.port()) + "/";
  const std::string final_http = "http://127.0.0.1:" + std::to_string(p.port()) + "/";
  Redirector r([&](const std::string& t) -> Redirector::Answer {
    // /hop/n leads to /hop/n-1, with status 307 for odd n and 302 for even, and /hop/0 leads to
    // the peer. A start at /hop/n therefore takes n + 1 redirections: /hop/4 uses exactly five,
    // /hop/5 needs six.
    if (t.starts_with("/hop/")) {
      const int n = std::stoi(t.substr(5));
      if (n == 0) return {http::status::moved_permanently, final_ws};
      return {n % 2 ? http::status::temporary_redirect : http::status::found, "/hop/" + std::to_string(n - 1)};
    }
    // A relative location replaces the last part of the path, so c?x=1 seen from /rel/a/b gives
    // /rel/a/c?x=1. That one answers with an http address, which must be accepted for a WebSocket
    // too.
    if (t == "/rel/a/b") return {http::status::see_other, "c?x=1"};
    if (t == "/rel/a/c?x=1") return {http::status::permanent_redirect, final_http};
    if (t == "/tls") return {http::status::found, "wss://127.0.0.1:1/"};
    if (t == "/gopher") return {http::status::found, "gopher://127.0.0.1:1/"};
    if (t == "/nowhere") return {http::status::found, std::nullopt};
    // Status 300 is not followed although it carries a usable location; it ends like any other
    // refused upgrade.
    if (t == "/choices") return {http::status::multiple_choices, final_ws};
    return {http::status::forbidden, std::nullopt};
  });
  const std::string low = "Networking or low-level protocol error: ";
  // Taken from Beast itself, so the expected text does not depend on its wording.
  const std::string declined = low + boost::beast::error_code(websocket::error::upgrade_declined).message();
  struct Case {
    std::string start;
    std::vector<std::string> asked;  // the targets the redirector sees, in order
    std::string error;               // empty: connected to the peer
  };
  // For /hop/5 all six targets are asked, and the error comes only when /hop/0 answers with the
  // sixth redirection. /denied has no route of its own and gets the 403 at the end.
  const Case cases[] = {
      {"/hop/4", {"/hop/4", "/hop/3", "/hop/2", "/hop/1", "/hop/0"}, ""},
      {"/rel/a/b", {"/rel/a/b", "/rel/a/c?x=1"}, ""},
      {"/hop/5", {"/hop/5", "/hop/4", "/hop/3", "/hop/2", "/hop/1", "/hop/0"}, low + "More than 5 redirections"},
      {"/tls", {"/tls"}, low + "a redirection to a TLS location: wss://127.0.0.1:1/"},
      {"/gopher", {"/gopher"}, low + "a redirection to an unsupported scheme: gopher://127.0.0.1:1/"},
      {"/nowhere", {"/nowhere"}, declined},
      {"/choices", {"/choices"}, declined},
      {"/denied", {"/denied"}, declined},
  };
  std::size_t seen = 0;
  for (const auto& k : cases) {
    auto c = open(r.url(k.start));
    auto targets = r.targets();
    // The redirector's list grows over all cases; cutting off the part already seen leaves this
    // case's targets.
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(seen));
    seen += targets.size();
    EXPECT_EQ(targets, k.asked) << k.start;
    if (!k.error.empty()) {
      EXPECT_EQ(failure_of(c), k.error) << k.start;
      continue;
    }
    ASSERT_TRUE(c) << k.start << ": " << c.error();
    std::promise<orvik_sdk::rpc::Reply> reply;
    (*c)->request("get_robot_state", "[{}]", [&](orvik_sdk::rpc::Reply x) { reply.set_value(std::move(x)); });
    // An answered request shows that the connection really ends at the peer, with the redirected
    // handshake complete. A failed reply reads as the empty text and fails the comparison.
    EXPECT_EQ(reply.get_future().get().value_or(""), R"({"state":1})") << k.start;
  }
}

TEST(SdkText, RedirectionLocations) {
  const orvik_sdk::rpc::Url from{"h", 3030, "/a/b?q"};
  struct Case {
    std::string location;
    std::string host;
    std::uint16_t port;
    std::string target;
  };
  const Case cases[] = {
      {"/x", "h", 3030, "/x"},         {"c", "h", 3030, "/a/c"},        {"?z", "h", 3030, "/a/b?z"},
      {"/x#frag", "h", 3030, "/x"},    {"ws://k:1/p", "k", 1, "/p"},   {"HTTP://k", "k", 80, "/"},
      {"//k:2/p?y", "k", 2, "/p?y"},
  };
  for (const auto& c : cases) {
    auto u = orvik_sdk::rpc::follow_location(from, c.location);
    ASSERT_TRUE(u) << c.location << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.location;
    EXPECT_EQ(u->port, c.port) << c.location;
    EXPECT_EQ(u->target, c.target) << c.location;
  }
  EXPECT_FALSE(orvik_sdk::rpc::follow_location(from, "https://k/"));
  EXPECT_FALSE(orvik_sdk::rpc::follow_location(from, "mailto:x@y"));
  // A location with its own host goes through the same check as a first URL and gives the same
  // text.
  EXPECT_EQ(failure_of(orvik_sdk::rpc::follow_location(from, "ws://:1/")), "empty host");
}

TEST(SdkText, LogTextsAreCutAtWholeCharacters) {
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  // Three bytes per character, so a limit counted in bytes would give another result: 4096
  // characters are 12288 of these 15000 bytes.
  for (int k = 0; k < 5000; ++k) euros += euro;
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // The third text is written in two literals, because a b right after \xA9 would be read as
  // another hex digit of the escape.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xC3\xA9" "b", 2, "a\xC3\xA9"},
      {std::string(4097, 'x'), 4096, std::string(4096, 'x')},
      {euros, 4096, euros.substr(0, 4096 * 3)},
      // A sequence cut short counts as one character; stray continuation bytes count one each.
      {"\xC3x", 1, "\xC3"},
      {std::string(10, '\x80'), 3, std::string(3, '\x80')},
      {"", 4096, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(orvik_sdk::rpc::cut_for_log(c.text, c.max), c.want) << c.text.size();
}

TEST(SdkClient, RequestsRepliesAndNotificationsAreLoggedAtTrace) {
  atomic_log::init(5);  // the first installation decides the level: before the capture's own
  test_support::LogCapture log(test_support::temp_path("sdk_client_trace.log"));
  Peer p([](const std::string&, const std::string&) -> std::optional<std::string> { return R"({"speed_factor":50})"; });
  auto c = open("ws://127.0.0.1:" + std::to_string(p.port()));
  ASSERT_TRUE(c) << c.error();
  std::promise<orvik_sdk::rpc::Reply> reply;
  (*c)->request("get_kin_factor", "[{}]", [&](orvik_sdk::rpc::Reply x) { reply.set_value(std::move(x)); });
  // Once the reply is here, the peer has stored the connection for push(), so the notification
  // below cannot be lost.
  ASSERT_TRUE(reply.get_future().get());
  // No one has subscribed on this client; the notification must be logged all the same.
  p.push(R"({"jsonrpc":"2.0","method":"kin_data","params":{"subscription":7,"result":{"a":1}}})");
  const std::string prefix = "TRACE " + std::string(orvik_sdk::rpc::kLogTarget) + " - ";
  for (const std::string& line :
       {prefix + R"(request: {"jsonrpc":"2.0","id":1,"method":"get_kin_factor","params":[{}]})",
        prefix + R"(response: {"jsonrpc":"2.0","id":1,"result":{"speed_factor":50}})",
        prefix + R"(notification: {"jsonrpc":"2.0","method":"kin_data","params":{"subscription":7,"result":{"a":1}}})"}) {
    // Waits, because the lines are written on the runtime's threads and may come after the reply.
    // The line break at the end makes sure that nothing follows the expected text on its line.
    EXPECT_TRUE(log.wait_for(line + "\n")) << line;
  }
}

}  // namespace
}  // namespace file_sdk_test
