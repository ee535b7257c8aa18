// The idle limit of an HTTP/2 connection: one without streams is closed once nothing has come or gone for the
// idle time, one with an open stream is kept however long it is quiet, and closed that long after its last
// stream has gone; one whose peer reads nothing is closed once its write has been stuck for the idle time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "raw_h2.hpp"
#include "util/h2.hpp"

namespace file_h2_idle_test {
namespace {

namespace asio = boost::asio;
namespace raw = orvik_grpc::testing::h2;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = 150ms;

/// Keeps its stream open until the peer resets it.
struct Quiet : util::h2::StreamHandler {
  void on_data(util::h2::Session&, std::int32_t, std::string_view) override {}
  void on_end(util::h2::Session&, std::int32_t) override {}
};

/// Answers its request with far more than the socket buffers hold; tells when its stream is gone.
struct Flood : util::h2::StreamHandler {
  explicit Flood(std::atomic<bool>& gone) : gone(gone) {}
  void on_data(util::h2::Session&, std::int32_t, std::string_view) override {}
  void on_end(util::h2::Session& s, std::int32_t id) override {
    s.respond(id, {{":status", "200"}}, false);
    s.send(id, std::string(std::size_t{32} << 20, 'x'));
    s.finish(id, {});
  }
  void on_close(util::h2::Session&, std::int32_t, std::uint32_t) override { gone = true; }
  std::atomic<bool>& gone;
};

/// One HTTP/2 connection served with the idle time `kIdle`, and its client's socket. `flood`: each request is
/// answered by a `Flood`, else it stays open and quiet.
struct Served {
  explicit Served(bool flood = false) {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    asio::co_spawn(
        io,
        [this, flood]() -> asio::awaitable<void> {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          util::h2::Settings settings;
          settings.idle = kIdle;
          util::h2::Accept accept = [this, flood](util::h2::Session&, std::int32_t,
                                                  util::h2::Request&) -> std::unique_ptr<util::h2::StreamHandler> {
            if (flood) return std::make_unique<Flood>(gone);
            return std::make_unique<Quiet>();
          };
          std::string prefix;
          co_await util::h2::serve(std::move(socket), std::move(prefix), settings, std::move(accept));
        },
        asio::detached);
    thread = std::thread([this] { io.run(); });
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Served() {
    ::close(fd);
    work.reset();
    io.stop();
    thread.join();
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  /// Reads (and drops) what the server sends until it closes the connection or `limit` passes.
  bool closed_within(Clock::duration limit) const {
    const auto end = Clock::now() + limit;
    std::array<char, 4096> buf{};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  std::thread thread;
  int fd = -1;
  std::atomic<bool> gone{false};
};

std::string preface() {
  std::string out(raw::kPreface);
  raw::put_frame(out, raw::kSettings, 0, 0, {});
  return out;
}

TEST(H2Idle, AConnectionWithoutStreamsIsClosedAfterTheIdleTime) {
  Served s;
  const auto t0 = Clock::now();  // before the bytes the server's idle time counts from
  s.send(preface());
  EXPECT_TRUE(s.closed_within(60s));
  EXPECT_GE(Clock::now() - t0, kIdle);
}

TEST(H2Idle, AnOpenStreamKeepsAQuietConnectionUntilItIsGone) {
  Served s;
  s.send(preface() + raw::request(1, "/test.Quiet/Wait", false));
  EXPECT_FALSE(s.closed_within(4 * kIdle));
  std::string rst;
  raw::put_frame(rst, raw::kRstStream, 0, 1, std::string("\0\0\0\x08", 4));  // CANCEL
  const auto t0 = Clock::now();  // before the reset the server's idle time counts from
  s.send(rst);
  EXPECT_TRUE(s.closed_within(60s));
  EXPECT_GE(Clock::now() - t0, kIdle);
}

TEST(H2Idle, AConnectionWhosePeerReadsNothingIsClosedOnceItsWriteIsStuckForTheIdleTime) {
  Served s(true);
  // Windows wide open, so that only the socket holds the reply back.
  std::string out = preface();
  out.resize(out.size() - 9);
  raw::put_frame(out, raw::kSettings, 0, 0, std::string("\0\x04\x7f\xff\xff\xff", 6));  // INITIAL_WINDOW_SIZE
  std::string increment;
  raw::put_u32(increment, 0x7fffffffu - 65535u);
  raw::put_frame(out, raw::kWindowUpdate, 0, 0, increment);
  out += raw::request(1, "/test.Flood/Items", true);
  const auto t0 = Clock::now();
  s.send(out);
  // Nothing is read: the stream stays open (no idle rule), and the write stalls once the buffers are full.
  while (!s.gone && Clock::now() - t0 < 60s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(s.gone);
  EXPECT_GE(Clock::now() - t0, kIdle);
}

}  // namespace
}  // namespace file_h2_idle_test
