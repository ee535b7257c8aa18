// How much an HTTP/2 connection takes from its socket at once, seen in the pieces of a request body its handler is
// given (the connection hands the session what one read brought, at most 4 KiB at a time). A 16 KiB body that
// waits whole in the socket is taken in big pieces by a connection alone on its thread; in pieces of 2 KiB at most
// while another connection of the thread has just been served, so that a connection flooding requests cannot hold
// the thread through long reads; in big pieces again once that neighbour has been quiet for many of the thread's
// turns. The thread is held while the body reaches the server's socket, so that the reads find it all there.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "h2_client.hpp"
#include "util/h2.hpp"
#include "util/reactors.hpp"

namespace file_h2_read_test {
namespace {

namespace asio = boost::asio;
namespace raw = orvik_grpc::testing::h2;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kBody = 16384;  // one DATA frame

/// What the handlers of "/upload" were given.
struct Pieces {
  std::atomic<std::size_t> largest{0};
  std::atomic<std::size_t> total{0};
};

/// Takes the body (giving the window back) and answers 200 once the request has ended; "/upload" notes its pieces.
struct Body : util::h2::StreamHandler {
  explicit Body(Pieces* pieces) : pieces(pieces) {}
  void on_data(util::h2::Session& s, std::int32_t id, std::string_view bytes) override {
    if (pieces != nullptr) {
      pieces->largest = std::max(pieces->largest.load(), bytes.size());
      pieces->total += bytes.size();
    }
    s.consume(id, bytes.size());
  }
  void on_end(util::h2::Session& s, std::int32_t id) override { s.respond(id, {{":status", "200"}}, true); }
  Pieces* pieces;
};

/// Connections accepted on `io` and served on the one thread of `threads`, as the daemon serves them.
struct Server {
  Server() {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  ~Server() {
    work.reset();
    io.stop();
    runner.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      util::h2::Accept accept = [this](util::h2::Session&, std::int32_t,
                                       util::h2::Request& req) -> std::unique_ptr<util::h2::StreamHandler> {
        return std::make_unique<Body>(req.path == "/upload" ? &pieces : nullptr);
      };
      asio::co_spawn(io, util::h2::serve(std::move(socket), {}, {}, std::move(accept), &threads), asio::detached);
    }
  }

  /// Holds the connections' thread from inside one of its handlers until `release`.
  void hold() {
    std::promise<void> entered;
    const util::Reactors::Lease lease = threads.take();
    asio::post(lease.io(), [&entered, released = released.get_future()] {
      entered.set_value();
      released.wait();
    });
    entered.get_future().wait();
  }
  void release() { released.set_value(); }

  Pieces pieces;
  std::promise<void> released;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  // Destroyed before the listener's context, once that has stopped.
  util::Reactors threads{"h2-read-test", 1};
  std::thread runner;
};

enum class Neighbour { None, JustServed, QuietSince };

struct Case {
  const char* name;
  Neighbour neighbour;
  bool big;  // the body is taken in pieces of more than 2 KiB
};

class H2Read : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Cases, H2Read,
                         ::testing::Values(Case{"Alone", Neighbour::None, true},
                                           Case{"BesideAConnectionJustServed", Neighbour::JustServed, false},
                                           Case{"BesideAConnectionQuietForAWhile", Neighbour::QuietSince, true}),
                         [](const auto& info) { return info.param.name; });

TEST_P(H2Read, ABodyWaitingWholeIsTakenInBigPiecesOnlyWhileNoOtherConnectionOfTheThreadIsBusy) {
  const Case c = GetParam();
  Server server;
  raw::Client upload(server.port());
  ASSERT_TRUE(upload.ping());
  std::unique_ptr<raw::Client> neighbour;
  if (c.neighbour != Neighbour::None) {
    neighbour = std::make_unique<raw::Client>(server.port());
    neighbour->headers(1, "/call", {}, true);
    ASSERT_TRUE(neighbour->finish(1));
    ASSERT_EQ(neighbour->log(1).last(":status"), "200");
    ASSERT_TRUE(neighbour->ping());
  }
  // Quiet: for longer than the thread remembers a busy neighbour (10 ms), and for more of its turns (256): each
  // ping is read and answered in a turn of the upload's connection at least. The read that takes the body starts
  // after the last ping (a read's size is chosen as it starts).
  int pings = 1;
  if (c.neighbour == Neighbour::QuietSince) {
    std::this_thread::sleep_for(100ms);
    pings = 300;
  }
  for (int i = 0; i < pings; ++i) ASSERT_TRUE(upload.ping());

  server.hold();
  upload.headers(1, "/upload");
  upload.data(1, std::string(kBody, 'x'), true);
  ASSERT_TRUE(upload.delivered());
  server.release();

  ASSERT_TRUE(upload.finish(1));
  EXPECT_EQ(upload.log(1).last(":status"), "200");
  EXPECT_EQ(server.pieces.total.load(), kBody);
  if (c.big) {
    EXPECT_GT(server.pieces.largest.load(), 2048u);
  } else {
    EXPECT_LE(server.pieces.largest.load(), 2048u);
  }
}

}  // namespace
}  // namespace file_h2_read_test
