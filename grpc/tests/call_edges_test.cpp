// The transport at its edges, seen on the wire: deadlines the clock cannot hold, when a reply stream's headers
// leave, and what a connection may hold of requests that are not yet complete.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "h2_client.hpp"
#include "handler.hpp"
#include "orvik_grpc/server.hpp"
#include "recording_robot.hpp"
#include "robotc/io.pb.h"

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
      "test.Edge", std::vector<g::MethodRecord>{{"Slow", g::Kind::Unary, e, e, "slow", {}},
                                                {"Watch", g::Kind::ServerStreaming, e, e, "watch", {}}});
  svc->bind("Slow", [](g::Call&) -> asio::awaitable<g::Outcome> {
    co_await sleep_for(100ms);
    co_return g::Outcome::of(std::make_unique<Empty>());
  });
  // An event stream that never has an event: open until the client goes.
  svc->bind("Watch", [](g::Call& call) -> asio::awaitable<g::Outcome> {
    call.begin();
    co_await sleep_for(60s);
    co_return g::Outcome::fail({});
  });
  return svc;
}

/// A service served on a free loopback port by a thread of its own.
struct Served {
  explicit Served(std::shared_ptr<const g::Service> svc) {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
    probe.close();
    ok = static_cast<bool>(g::serve(io, port, std::move(svc)));
    runner = std::jthread([this] { io.run(); });
  }
  ~Served() {
    io.stop();
    runner.join();
  }
  asio::io_context io{1};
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
  auto robot = std::make_shared<g::testing::RecordingRobot>();
  Served srv(g::robot_controller_service(robot->server()));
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
  robot->signal_table.set_signal(3, 7);
  ASSERT_TRUE(c.read_until(3, [](const raw::StreamLog& l) { return !l.body.empty(); }));
  robotc::SignalValue v;
  ASSERT_TRUE(v.ParseFromString(c.log(3).body.substr(5)));
  EXPECT_EQ(v.index(), 3);
  EXPECT_EQ(v.value(), 7);

  // An operation that answers a status instead of a stream still answers it alone (trailers-only).
  robot->fail("signals", velmar::Error::custom("services not ready"));
  c.headers(5, "/robotc.RobotController/RegisterSignals", {}, true);
  ASSERT_TRUE(c.finish(5));
  ASSERT_EQ(c.log(5).blocks.size(), 1u);
  EXPECT_EQ(c.log(5).last("grpc-status"), "10");
}

}  // namespace
}  // namespace file_call_edges_test
