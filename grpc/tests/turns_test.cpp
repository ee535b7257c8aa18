// Connections that share a thread take turns on it: a connection with a backlog of request items on a stream
// delays a quiet connection of the same thread by a turn or two of its work, not by its whole backlog. The thread
// is held while both clients send, until the server's side has both requests, the flooding connection's first.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "h2_client.hpp"
#include "free_port.hpp"
#include "orvik_grpc/server.hpp"
#include "util/reactors.hpp"

namespace file_turns_test {
namespace {

namespace asio = boost::asio;
namespace g = orvik_grpc;
namespace raw = orvik_grpc::testing::h2;
using google::protobuf::Empty;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

/// Empty request items the flooding stream sends in one DATA frame (5 bytes each).
constexpr int kBacklog = 3000;

struct Counts {
  std::atomic<int> answered{0};       // items of the flood answered so far
  std::atomic<int> seen_by_quiet{-1};  // `answered` when the last quiet call ran
};

/// Flood: every request item is answered at once with an empty item. Quiet: notes how many flood items have been
/// answered, and answers.
std::shared_ptr<g::Service> turns_service(Counts& counts) {
  auto svc = std::make_shared<g::Service>(
      "test.Turns",
      std::vector<g::MethodRecord>{
          {"Flood", g::Kind::Bidi, &Empty::default_instance(), &Empty::default_instance(), "flood", {}},
          {"Quiet", g::Kind::Unary, &Empty::default_instance(), &Empty::default_instance(), "quiet", {}}});
  svc->bind("Flood", [&counts](g::Call& call) -> asio::awaitable<g::Outcome> {
    call.begin();
    for (;;) {
      auto item = co_await call.next();
      if (!item || !*item) break;
      counts.answered.fetch_add(1);
      if (!co_await call.send(Empty())) break;
    }
    co_return g::Outcome{};
  });
  svc->bind("Quiet", [&counts](g::Call&) -> asio::awaitable<g::Outcome> {
    counts.seen_by_quiet = counts.answered.load();
    co_return g::Outcome::of(std::make_unique<Empty>());
  });
  return svc;
}

/// Holds a context's thread from inside one of its handlers until released.
class Hold {
 public:
  explicit Hold(asio::io_context& io) {
    asio::post(io, [this, released = released_.get_future()] {
      entered_.set_value();
      released.wait();
    });
    entered_.get_future().wait();
  }
  void release() { released_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> released_;
};

class ConnectionTurns : public ::testing::TestWithParam<bool> {};

// Connections on a thread of their own (as the daemon serves them) and on the listener's context.
INSTANTIATE_TEST_SUITE_P(Placement, ConnectionTurns, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OwnThread" : "ListenerContext"; });

TEST_P(ConnectionTurns, QuietCallIsAnsweredBeforeTheFloodsBacklog) {
  Counts counts;
  asio::io_context io{1};
  std::optional<util::Reactors> threads;
  if (GetParam()) threads.emplace("turns-test", 1);
  g::Limits limits;
  limits.threads = threads ? &*threads : nullptr;
  const std::uint16_t port = orvik_grpc::testing::serve_on_free_port(
      [&](std::uint16_t p) { return g::serve(io, p, turns_service(counts), limits).has_value(); });
  ASSERT_NE(port, 0);
  std::thread runner([&] { io.run(); });

  {
    // Both connections on the thread, idle: the flood's stream answered one item, the quiet client one call.
    raw::Client flood(port, 16u << 20);
    flood.headers(1, "/test.Turns/Flood");
    flood.data(1, raw::Client::message(""));
    ASSERT_TRUE(flood.read_until(1, [](const raw::StreamLog& l) { return l.body.size() == 5; }, 60s));
    raw::Client quiet(port);
    quiet.headers(1, "/test.Turns/Quiet");
    quiet.data(1, raw::Client::message(""), true);
    ASSERT_TRUE(quiet.finish(1, 60s));
    ASSERT_EQ(quiet.log(1).last("grpc-status"), "0");
    // Nothing of theirs left unread on the server (window updates sent after the replies).
    ASSERT_TRUE(flood.ping());
    ASSERT_TRUE(quiet.ping());

    // The thread waits while the flood's backlog, then the quiet call, reach the server's sockets.
    std::optional<util::Reactors::Lease> lease;
    if (threads) lease.emplace(threads->take());
    Hold hold(lease ? lease->io() : io);
    std::string backlog;
    for (int i = 0; i < kBacklog; ++i) backlog += raw::Client::message("");
    ASSERT_LE(backlog.size(), 16384u);  // one DATA frame
    flood.data(1, backlog, true);
    ASSERT_TRUE(flood.delivered());
    quiet.headers(3, "/test.Turns/Quiet");
    quiet.data(3, raw::Client::message(""), true);
    ASSERT_TRUE(quiet.delivered());
    hold.release();

    ASSERT_TRUE(quiet.finish(3, 60s));
    EXPECT_EQ(quiet.log(3).last("grpc-status"), "0");
    EXPECT_EQ(quiet.log(3).body, std::string(5, '\0'));
    // The quiet call ran after some turns of the flood, long before its backlog was answered.
    EXPECT_GE(counts.seen_by_quiet.load(), 1);
    EXPECT_LT(counts.seen_by_quiet.load(), kBacklog / 2);

    // The flood is answered whole, in order, and ends as it would have alone.
    ASSERT_TRUE(flood.finish(1, 60s));
    EXPECT_EQ(flood.log(1).last("grpc-status"), "0");
    EXPECT_EQ(flood.log(1).body, std::string(5 * (kBacklog + 1), '\0'));
    EXPECT_EQ(counts.answered.load(), kBacklog + 1);
  }
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace file_turns_test
