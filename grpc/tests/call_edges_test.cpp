// The transport at its edges, seen on the wire: deadlines the clock cannot hold, when a reply stream's headers
// leave, and what a connection may hold of requests that are not yet complete.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "h2_client.hpp"
#include "free_port.hpp"
#include "handler.hpp"
#include "public_state_ops.hpp"
#include "orvik_grpc/server.hpp"
#include "fake_arms.hpp"
#include "rc/tool.hpp"
#include "task/signal.hpp"
#include "robotc/io.pb.h"
#include "robotc/motion.pb.h"
#include "util/reactors.hpp"

namespace file_call_edges_test {
namespace {

namespace asio = boost::asio;
namespace g = orvik_grpc;
namespace raw = orvik_grpc::testing::h2;
using tcp = asio::ip::tcp;
using google::protobuf::Empty;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::shared_ptr<g::Service> edge_service() {
  const Empty* e = &Empty::default_instance();
  auto svc = std::make_shared<g::Service>(
      "test.Edge", std::vector<g::MethodRecord>{
                       {"Slow", g::Kind::Unary, e, e, "slow", {}},
                       {"Watch", g::Kind::ServerStreaming, e, e, "watch", {}},
                       {"Take", g::Kind::Unary, &google::protobuf::BytesValue::default_instance(), e, "take", {}},
                       {"Echo", g::Kind::Bidi, &google::protobuf::BytesValue::default_instance(), e, "echo", {}}});
  svc->bind("Slow", [](g::Call&) -> asio::awaitable<g::Outcome> {
    co_await sleep_for(100ms);
    co_return g::Outcome::of(std::make_unique<Empty>());
  });
  svc->bind("Take", [](g::Call&) -> asio::awaitable<g::Outcome> { co_return g::Outcome::of(std::make_unique<Empty>()); });
  // One reply item per request item, until the request stream ends.
  svc->bind("Echo", [](g::Call& call) -> asio::awaitable<g::Outcome> {
    call.begin();
    for (;;) {
      auto item = co_await call.next();
      if (!item || !*item) break;
      if (!co_await call.send(Empty())) break;
    }
    co_return g::Outcome::fail({});
  });
  // An event stream that never has an event: open until the client goes.
  svc->bind("Watch", [](g::Call& call) -> asio::awaitable<g::Outcome> {
    call.begin();
    co_await sleep_for(60s);
    co_return g::Outcome::fail({});
  });
  return svc;
}

/// A service served on a free loopback port by a thread of its own; with `own_threads`, its connections are
/// moved to that many threads of their own.
struct Served {
  explicit Served(std::shared_ptr<const g::Service> svc, std::optional<g::Limits> limits = std::nullopt,
                  unsigned own_threads = 0) {
    if (own_threads != 0) {
      threads.emplace("h2-test", own_threads, util::Reactors::Names::Numbered);
      if (!limits) limits.emplace();
      limits->threads = &*threads;
    }
    port = orvik_grpc::testing::serve_on_free_port([&](std::uint16_t p) {
      return static_cast<bool>(limits ? g::serve(io, p, svc, *limits) : g::serve(io, p, svc));
    });
    ok = port != 0;
    runner = std::jthread([this] { io.run(); });
  }
  ~Served() {
    // The clients (declared after, so gone first) have closed their connections: the server's ends of them
    // finish their calls before the context stops, so no call is left behind.
    std::this_thread::sleep_for(200ms);
    io.stop();
    runner.join();
    threads.reset();  // after the accepting context has stopped, before it is destroyed
  }
  asio::io_context io{1};
  std::optional<util::Reactors> threads;
  std::uint16_t port = 0;
  bool ok = false;
  std::jthread runner;
};

TEST(Deadline, ValuesBeyondTheClockAreNoDeadline) {
  Served srv(edge_service());
  ASSERT_TRUE(srv.ok);
  raw::Client c(srv.port);
  // Each call takes 100 ms; only the short deadline may end it first.
  const std::pair<const char*, const char*> cases[] = {
      {"2562048H", "0"}, {"99999999H", "0"}, {"99999999M", "0"}, {"99999999S", "0"}, {"50m", "1"}};
  std::uint32_t id = 1;
  for (const auto& [timeout, status] : cases) {
    c.headers(id, "/test.Edge/Slow", {{"grpc-timeout", timeout}});
    c.data(id, raw::Client::message(""), true);
    ASSERT_TRUE(c.finish(id)) << timeout;
    EXPECT_EQ(c.log(id).last("grpc-status"), status) << timeout;
    id += 2;
  }
  EXPECT_EQ(c.log(id - 2).last("grpc-message"), "Timeout expired");
}

TEST(Streams, AHundredOpenAtOnceOnOneConnection) {
  Served srv(edge_service());
  ASSERT_TRUE(srv.ok);
  raw::Client c(srv.port);
  for (std::uint32_t id = 1; id < 200; id += 2) {
    c.headers(id, "/test.Edge/Watch");
    c.data(id, raw::Client::message(""), true);
  }
  for (std::uint32_t id = 1; id < 200; id += 2) {
    ASSERT_TRUE(c.read_until(id, [](const raw::StreamLog& l) { return !l.blocks.empty() || l.reset; })) << id;
    EXPECT_FALSE(c.log(id).reset) << "stream " << id << " refused";
    EXPECT_FALSE(c.log(id).ended) << id;
  }
}

/// The header block that starts a reply stream: HTTP 200 and the content type, no status.
bool stream_started(const raw::StreamLog& l) {
  if (l.blocks.empty()) return false;
  const raw::HeaderList want{{":status", "200"}, {"content-type", "application/grpc"}};
  return l.blocks.front() == want;
}

TEST(ReplyStream, HeadersLeaveWhenTheStreamStartsNotWithItsFirstItem) {
  (void)grpc_test::arm(true);
  Served srv(g::robot_controller_service(grpc_test::server(true)));
  ASSERT_TRUE(srv.ok);
  raw::Client c(srv.port);

  // A polling stream starts at once, before its first request item.
  c.headers(1, "/robotc.RobotController/GetRobotIOData");
  ASSERT_TRUE(c.read_until(1, stream_started)) << c.log(1).blocks.size();
  EXPECT_FALSE(c.log(1).ended);

  // The signal stream starts once its request stream has ended, whether or not a value ever comes.
  robotc::SignalList list;
  list.add_indexes(3);
  c.headers(3, "/robotc.RobotController/RegisterSignals");
  c.data(3, raw::Client::message(list.SerializeAsString()));
  EXPECT_FALSE(c.read_until(3, stream_started, 300ms)) << "started while its request stream is open";
  c.data(3, "", true);
  ASSERT_TRUE(c.read_until(3, stream_started));
  EXPECT_TRUE(c.log(3).body.empty());
  EXPECT_FALSE(c.log(3).ended);
  // Its first value follows as the first item.
  velmar::get_tool()->signal->set_signal(3, 7);
  ASSERT_TRUE(c.read_until(3, [](const raw::StreamLog& l) { return !l.body.empty(); }));
  robotc::SignalValue v;
  ASSERT_TRUE(v.ParseFromString(c.log(3).body.substr(5)));
  EXPECT_EQ(v.index(), 3);
  EXPECT_EQ(v.value(), 7);
}

TEST(ReplyStream, AStatusInsteadOfTheStreamIsAnsweredAlone) {
  // An operation that answers a status instead of a stream still answers it alone (trailers-only): the side
  // without a robot. Slots are never cleared, and earlier tests of this process may have filled the real side's:
  // the check runs in a fresh execution of this program (the death-test child), where only the simulated side's
  // robot is made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)grpc_test::arm(true);
        Served none(g::robot_controller_service(grpc_test::server(false)));
        if (!none.ok) {
          std::fprintf(stderr, "not served\n");
          std::_Exit(1);
        }
        raw::Client d(none.port);
        d.headers(5, "/robotc.RobotController/RegisterSignals", {}, true);
        if (!d.finish(5)) {
          std::fprintf(stderr, "not finished\n");
          std::_Exit(1);
        }
        const std::size_t blocks = d.log(5).blocks.size();
        const std::string status = d.log(5).last("grpc-status");
        if (blocks != 1u || status != "10") {
          std::fprintf(stderr, "%zu header blocks, grpc-status %s\n", blocks, status.c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- what connections hold of unfinished requests --------------------------------------------------------

constexpr std::size_t kKiB = 1024;

/// The prefix and the first `sent` bytes of a message of `size` bytes: a BytesValue of zeros.
std::string message_start(std::size_t size, std::size_t sent) {
  std::string body;
  for (std::size_t len_bytes = 1; len_bytes <= 3; ++len_bytes) {
    const std::size_t value = size - 1 - len_bytes;
    std::string key_len(1, '\x0a');
    for (std::size_t v = value; ; v >>= 7) {
      if (v < 0x80) {
        key_len.push_back(static_cast<char>(v));
        break;
      }
      key_len.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    }
    if (key_len.size() == 1 + len_bytes) {
      body = key_len + std::string(value, '\0');
      break;
    }
  }
  std::string m(1, '\0');
  raw::put_u32(m, static_cast<std::uint32_t>(size));
  return m + body.substr(0, std::min(sent, size));
}

/// Reads stream `id` to its end; its final status and message.
std::pair<std::string, std::string> status_of(raw::Client& c, std::uint32_t id) {
  if (!c.finish(id)) return {"(open)", ""};
  return {c.log(id).last("grpc-status"), c.log(id).last("grpc-message")};
}

/// Waits until the pool holds `n` bytes (the server's thread gives them back after the test has read the status);
/// false when it does not within a minute.
bool pool_settles(const g::RequestPool& pool, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + 1min;
  while (pool.used() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

/// Small budgets. The stall time (also the window of the rate rule) is a minute: a request that the test leaves
/// unfinished stays open however slowly a loaded machine runs it; the cases of the stall and the rate set their own.
g::Limits small_limits(std::size_t pool_bytes) {
  g::Limits l;
  l.connection_bytes = 256 * kKiB;
  l.connection_own = 16 * kKiB;
  l.pool = std::make_shared<g::RequestPool>(pool_bytes);
  l.stall = 1min;
  return l;
}

TEST(RequestBudget, AConnectionHoldsNoMoreThanItsLimitOfUnfinishedMessages) {
  const g::Limits limits = small_limits(4096 * kKiB);
  Served srv(edge_service(), limits);
  ASSERT_TRUE(srv.ok);
  raw::Client c(srv.port);
  // Two messages of 100 KiB being received fit within 256 KiB; a third does not and is refused at its prefix,
  // the client asked to stop sending it.
  for (std::uint32_t id : {1u, 3u, 5u}) {
    c.headers(id, "/test.Edge/Take");
    c.data(id, message_start(100 * kKiB, 50 * kKiB));
  }
  EXPECT_EQ(status_of(c, 5),
            std::make_pair(std::string("8"), std::string("Request message of 102400 bytes refused: the connection holds "
                                                         "204928 of its 262144 bytes of unfinished requests")));
  EXPECT_EQ(c.log(5).blocks.size(), 1u) << "a trailers-only answer";
  EXPECT_TRUE(c.read_until(5, [](const raw::StreamLog& l) { return l.reset.has_value(); }));
  EXPECT_EQ(c.log(5).reset, 0u) << "NO_ERROR";
  EXPECT_FALSE(c.log(1).ended);
  EXPECT_FALSE(c.log(3).ended);
  // Each message counts 64 bytes beyond its length (its decoded object); the first 16 KiB are the connection's.
  EXPECT_EQ(limits.pool->used(), 2 * (100 * kKiB + 64) - 16 * kKiB);
  // A message that completes gives its bytes back: the next one fits again.
  c.data(1, std::string(50 * kKiB, '\0'), true);
  EXPECT_EQ(status_of(c, 1).first, "0");
  c.headers(7, "/test.Edge/Take");
  c.data(7, message_start(100 * kKiB, 100 * kKiB), true);
  EXPECT_EQ(status_of(c, 7).first, "0");
  // A client that resets its stream mid-message gives its bytes back too.
  std::string cancel;
  raw::put_u32(cancel, 8);
  std::string rst;
  raw::put_frame(rst, raw::kRstStream, 0, 3, cancel);
  c.write(rst);
  EXPECT_TRUE(pool_settles(*limits.pool, 0)) << limits.pool->used();
}

TEST(RequestBudget, ConnectionsDrawOnOnePoolBeyondTheirOwnShare) {
  // 300 KiB for all connections beyond the first 16 KiB of each; the clients come from three addresses, each
  // within its half of the pool.
  const g::Limits limits = small_limits(300 * kKiB);
  Served srv(edge_service(), limits);
  ASSERT_TRUE(srv.ok);
  raw::Client a(srv.port, 1u << 20, "127.0.0.2");
  raw::Client b(srv.port, 1u << 20, "127.0.0.3");
  raw::Client c(srv.port, 1u << 20, "127.0.0.4");
  raw::Client small(srv.port);
  a.headers(1, "/test.Edge/Take");
  a.data(1, message_start(140 * kKiB, 10 * kKiB));  // 124 KiB from the pool
  ASSERT_TRUE(pool_settles(*limits.pool, 140 * kKiB + 64 - 16 * kKiB));  // taken before the next connection's
  b.headers(1, "/test.Edge/Take");
  b.data(1, message_start(140 * kKiB, 10 * kKiB));  // 124 KiB more: 248 KiB
  ASSERT_TRUE(pool_settles(*limits.pool, 2 * (140 * kKiB + 64 - 16 * kKiB)));
  c.headers(1, "/test.Edge/Take");
  c.data(1, message_start(100 * kKiB, 10 * kKiB));  // 84 KiB more would pass 300 KiB
  EXPECT_EQ(status_of(c, 1),
            std::make_pair(std::string("8"), std::string("Request message of 102400 bytes refused: the server holds "
                                                         "254080 of its 307200 bytes of unfinished requests")));
  // A call of ordinary size on another connection goes on: it fits within that connection's own share.
  small.headers(1, "/test.Edge/Take");
  small.data(1, message_start(8 * kKiB, 8 * kKiB), true);
  EXPECT_EQ(status_of(small, 1).first, "0");
  EXPECT_FALSE(a.log(1).ended);
  EXPECT_FALSE(b.log(1).ended);
  EXPECT_EQ(limits.pool->used(), 2 * (140 * kKiB + 64 - 16 * kKiB));
}

TEST(RequestBudget, OnePeerAddressHoldsAtMostHalfOfThePool) {
  // 300 KiB: 150 KiB for the connections of one address together, however many it opens.
  const g::Limits limits = small_limits(300 * kKiB);
  Served srv(edge_service(), limits);
  ASSERT_TRUE(srv.ok);
  raw::Client first(srv.port, 1u << 20, "127.0.0.2");
  raw::Client second(srv.port, 1u << 20, "127.0.0.2");
  raw::Client other(srv.port, 1u << 20, "127.0.0.3");
  first.headers(1, "/test.Edge/Take");
  first.data(1, message_start(100 * kKiB, 10 * kKiB));  // 84 KiB of the pool for 127.0.0.2
  ASSERT_TRUE(pool_settles(*limits.pool, 100 * kKiB + 64 - 16 * kKiB));  // taken before the next connection's
  second.headers(1, "/test.Edge/Take");
  second.data(1, message_start(100 * kKiB, 10 * kKiB));  // 84 KiB more would pass its 150 KiB
  EXPECT_EQ(status_of(second, 1),
            std::make_pair(std::string("8"),
                           std::string("Request message of 102400 bytes refused: this client's address holds 86080 "
                                       "of its 153600 bytes of unfinished requests")));
  // Another address still finds the rest of the pool.
  other.headers(1, "/test.Edge/Take");
  other.data(1, message_start(100 * kKiB, 100 * kKiB), true);
  EXPECT_EQ(status_of(other, 1).first, "0");
  // Once the first message is in, the address's share is free again.
  first.data(1, std::string(90 * kKiB, '\0'), true);
  EXPECT_EQ(status_of(first, 1).first, "0");
  second.headers(3, "/test.Edge/Take");
  second.data(3, message_start(100 * kKiB, 100 * kKiB), true);
  EXPECT_EQ(status_of(second, 3).first, "0");
  EXPECT_TRUE(pool_settles(*limits.pool, 0)) << limits.pool->used();
}

TEST(RequestBudget, AMessageHoldingPoolBytesMustKeepTheMinimumRate) {
  // Windows of 8 s in which a message that holds pool bytes must get 32 KiB (4 KiB/s), or what it lacks. The
  // senders keep their pace by the test's clock and catch up after a delay, so the one at four times the rate
  // still gets its window's bytes when this thread or the server's stops for up to three quarters of a window.
  // Each message fits the connection's flow-control window whole, however late the server reads it.
  g::Limits limits = small_limits(4096 * kKiB);
  limits.stall = 8s;
  limits.min_rate = 4 * kKiB;
  Served srv(edge_service(), limits);
  ASSERT_TRUE(srv.ok);
  struct Sender {
    const char* what;
    std::size_t size;  // the message's length
    std::size_t rate;  // bytes per second after the first 10 KiB (0: one byte every 50 ms)
    const char* status;  // how the call ends once the message is sent ("" : still open then)
  };
  const Sender senders[] = {
      {"a dripper holding pool bytes", 200 * kKiB, 0, ""},
      {"a message within the connection's own share", 12 * kKiB, 0, "0"},
      // Its message lasts a window and a half: the end of its first window finds it still sending.
      {"a sender at four times the rate", 10 * kKiB + 6 * 32 * kKiB, 4 * limits.min_rate, "0"},
  };
  std::vector<std::unique_ptr<raw::Client>> clients;
  std::vector<std::size_t> sent;
  for (const auto& s : senders) {
    clients.push_back(std::make_unique<raw::Client>(srv.port));
    clients.back()->headers(1, "/test.Edge/Take");
    const std::size_t first = std::min<std::size_t>(s.size, 10 * kKiB);
    clients.back()->data(1, message_start(s.size, first));
    sent.push_back(first + 5);  // with the prefix
  }
  const auto begun = std::chrono::steady_clock::now();
  const std::string rest(senders[2].size, '\0');
  const auto ended = [](const raw::StreamLog& l) { return l.ended || l.reset; };
  // Until the dripper has been ended and the fast sender's message is all sent; a minute at most.
  while (std::chrono::steady_clock::now() - begun < 1min) {
    std::this_thread::sleep_for(50ms);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    bool waiting = false;
    for (std::size_t i = 0; i < std::size(senders); ++i) {
      const std::size_t left = senders[i].size + 5 - sent[i];
      // Reads what the server sent meanwhile (a window update for each piece, so more than a frame a turn).
      if (left == 0 || clients[i]->read_until(1, ended, 20ms)) continue;
      if (i != 1) waiting = true;
      std::size_t n = 1;
      if (senders[i].rate != 0) {
        const auto due = 10 * kKiB + 5 + static_cast<std::size_t>(elapsed * static_cast<double>(senders[i].rate));
        n = std::min(left, due > sent[i] ? due - sent[i] : 0);
      }
      // The small message's last byte waits for the end of the test: it stays unfinished until then.
      if (senders[i].size < 16 * kKiB) n = std::min(n, left - 1);
      if (n == 0) continue;
      clients[i]->data(1, std::string_view(rest).substr(0, n), n == left);
      sent[i] += n;
    }
    if (!waiting) break;
  }
  const auto [code, text] = status_of(*clients[0], 1);
  EXPECT_EQ(code, "1") << senders[0].what;
  EXPECT_TRUE(text.starts_with("Request too slow: ") &&
              text.ends_with(" bytes in 8000 ms, at least 4096 bytes per second needed while it holds the server's pool"))
      << text;
  EXPECT_TRUE(clients[0]->read_until(1, [](const raw::StreamLog& l) { return l.reset.has_value(); }));
  EXPECT_FALSE(clients[1]->read_until(1, ended, 10ms)) << senders[1].what;
  clients[1]->data(1, std::string_view(rest).substr(0, senders[1].size + 5 - sent[1]), true);
  for (std::size_t i = 1; i < std::size(senders); ++i) {
    EXPECT_EQ(status_of(*clients[i], 1).first, senders[i].status) << senders[i].what;
  }
  EXPECT_TRUE(pool_settles(*limits.pool, 0)) << limits.pool->used();
}

TEST(RequestBudget, ARequestThatStopsMidMessageIsEndedAfterTheStallTime) {
  g::Limits limits = small_limits(4096 * kKiB);
  limits.stall = 400ms;
  Served srv(edge_service(), limits);
  ASSERT_TRUE(srv.ok);
  raw::Client c(srv.port);
  const auto started = std::chrono::steady_clock::now();
  // Mid-message on a unary call; a unary request without its end; mid-message on a bidirectional call.
  c.headers(1, "/test.Edge/Take");
  c.data(1, message_start(100 * kKiB, 50 * kKiB));
  c.headers(3, "/test.Edge/Take");
  c.headers(5, "/test.Edge/Echo");
  c.data(5, raw::Client::message("") + message_start(100 * kKiB, 3));
  // A bidirectional call between messages is waiting for its client's next item, which may come any time.
  c.headers(7, "/test.Edge/Echo");
  c.data(7, raw::Client::message(""));
  const std::pair<std::string, std::string> stalled{"1", "Request incomplete: no bytes for 400 ms"};
  for (std::uint32_t id : {1u, 3u, 5u}) {
    EXPECT_EQ(status_of(c, id), stalled) << id;
    EXPECT_TRUE(c.read_until(id, [](const raw::StreamLog& l) { return l.reset.has_value(); })) << id;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(c.log(5).body.size(), 5u) << "the item before the stall was answered";
  EXPECT_FALSE(c.read_until(7, [](const raw::StreamLog& l) { return l.ended || l.reset; }, 300ms));
  c.data(7, raw::Client::message(""), true);
  EXPECT_EQ(status_of(c, 7).first, "0");
  EXPECT_TRUE(pool_settles(*limits.pool, 0)) << limits.pool->used();
}

// ---- connections on threads of their own ----------------------------------------------------------------

TEST(OwnThreads, EachConnectionRunsOnOneThreadAndCallsEndAsOnTheSharedExecutor) {
  auto svc = edge_service();
  std::mutex m;
  std::vector<std::thread::id> seen;  // the thread of each Where call, in the order they ran
  svc->bind("Slow", [&](g::Call&) -> asio::awaitable<g::Outcome> {
    const auto before = std::this_thread::get_id();
    co_await sleep_for(20ms);
    const std::lock_guard lock(m);
    seen.push_back(before);
    seen.push_back(std::this_thread::get_id());  // resumed where it started
    co_return g::Outcome::of(std::make_unique<Empty>());
  });
  g::Limits limits = small_limits(4096 * kKiB);
  limits.stall = 400ms;  // the stalled request below; every other request is sent whole at once
  Served srv(svc, limits, 2);
  ASSERT_TRUE(srv.ok);
  raw::Client a(srv.port);
  raw::Client b(srv.port);
  for (raw::Client* c : {&a, &b}) {
    for (std::uint32_t id : {1u, 3u}) {
      c->headers(id, "/test.Edge/Slow");
      c->data(id, raw::Client::message(""), true);
      ASSERT_TRUE(c->finish(id));
      EXPECT_EQ(c->log(id).last("grpc-status"), "0");
    }
  }
  {
    const std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 8u);
    const std::thread::id accepting = srv.runner.get_id();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[i], seen[0]) << i;  // connection a
    for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(seen[i], seen[4]) << i;  // connection b
    EXPECT_NE(seen[0], seen[4]) << "two connections, two threads";
    EXPECT_NE(seen[0], accepting);
    EXPECT_NE(seen[4], accepting);
  }
  // Deadlines, bidirectional streams and stalled requests end as they do on the shared executor.
  a.headers(5, "/test.Edge/Slow", {{"grpc-timeout", "5m"}});
  a.data(5, raw::Client::message(""), true);
  EXPECT_EQ(status_of(a, 5), std::make_pair(std::string("1"), std::string("Timeout expired")));
  b.headers(5, "/test.Edge/Echo");
  b.data(5, raw::Client::message("") + raw::Client::message("") + raw::Client::message(""), true);
  EXPECT_EQ(status_of(b, 5).first, "0");
  EXPECT_EQ(b.log(5).body.size(), 15u);
  b.headers(7, "/test.Edge/Take");
  EXPECT_EQ(status_of(b, 7), std::make_pair(std::string("1"), std::string("Request incomplete: no bytes for 400 ms")));
}

TEST(OwnThreads, ALargeTranslationBatchComputesOffTheConnectionsThread) {
  // Both connections on one thread; the batch's computation on a context that only this test runs, and only once
  // the small calls have been answered: the batch cannot end before then unless it was computed elsewhere.
  asio::io_context compute;
  auto compute_work = asio::make_work_guard(compute);
  auto svc = g::robot_controller_service(g::GRpcServer::of_side(true, g::Compute{compute.get_executor(), nullptr}));
  Served srv(svc, g::Limits{}, 1);
  ASSERT_TRUE(srv.ok);
  // Flange poses turning about one tool tip: a batch well above what is computed inline, then a handful.
  auto batch = [](int n) {
    robotc::CalcTcpParam p;
    for (int i = 0; i < n; ++i) {
      robotc::Vector* v = p.add_poses();
      const double a = 0.3 * std::sin(i * 0.01), b = 0.3 * std::cos(i * 0.013), c = 0.2 * std::sin(i * 0.007);
      for (double x : {0.4 + 0.01 * a, 0.01 * b, 0.3 + 0.01 * c, c, b, a}) v->add_vector(x);
    }
    return raw::Client::message(p.SerializeAsString());
  };
  raw::Client heavy(srv.port);
  raw::Client light(srv.port);
  heavy.headers(1, "/robotc.RobotController/CalcTcpTranslation");
  heavy.data(1, batch(4 * g::kInlineTcpPoses), true);
  // No ASSERT until the context has run: the batch's computation, once handed to it, must end while the server
  // that waits for its result still exists.
  EXPECT_TRUE(heavy.ping());  // the server has read the whole batch
  // Small calls one after another on the other connection of the thread: all are answered while the batch waits
  // for its computation (had the batch run on the thread, its answer would have left before theirs).
  for (std::uint32_t id : {1u, 3u, 5u}) {
    light.headers(id, "/robotc.RobotController/CalcTcpTranslation");
    light.data(id, batch(5), true);
    EXPECT_TRUE(light.finish(id));
    EXPECT_EQ(light.log(id).last("grpc-status"), "0");
  }
  EXPECT_FALSE(heavy.read_until(1, [](const raw::StreamLog& l) { return l.ended || l.reset; }, 50ms))
      << "the batch was answered before the computation's context ran";
  // The batch's computation is the first work handed to that context, and it runs here, then its last step.
  EXPECT_EQ(compute.run_one_for(1min), 1u) << "the batch was not handed to the computation's context";
  compute_work.reset();
  compute.run();
  ASSERT_TRUE(heavy.finish(1));
  EXPECT_EQ(heavy.log(1).last("grpc-status"), "0");
  robotc::Vector out;
  ASSERT_GE(heavy.log(1).body.size(), 5u);
  ASSERT_TRUE(out.ParseFromString(heavy.log(1).body.substr(5)));
  EXPECT_EQ(out.vector_size(), 3);
}

}  // namespace
}  // namespace file_call_edges_test
