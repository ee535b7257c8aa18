// The idle limit of an HTTP/2 connection: one without streams is closed once nothing has come or gone for the
// idle time, one with an open stream is kept however long it is quiet, and closed that long after its last
// stream has gone.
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

/// One HTTP/2 connection served with the idle time `kIdle`, and its client's socket.
struct Served {
  Served() {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          util::h2::Settings settings;
          settings.idle = kIdle;
          util::h2::Accept accept = [](util::h2::Session&, std::int32_t, util::h2::Request&) {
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
};

std::string preface() {
  std::string out(raw::kPreface);
  raw::put_frame(out, raw::kSettings, 0, 0, {});
  return out;
}

TEST(H2Idle, AConnectionWithoutStreamsIsClosedAfterTheIdleTime) {
  Served s;
  s.send(preface());
  const auto t0 = Clock::now();
  EXPECT_TRUE(s.closed_within(10s));
  EXPECT_GE(Clock::now() - t0, kIdle);
}

TEST(H2Idle, AnOpenStreamKeepsAQuietConnectionUntilItIsGone) {
  Served s;
  s.send(preface() + raw::request(1, "/test.Quiet/Wait", false));
  EXPECT_FALSE(s.closed_within(4 * kIdle));
  std::string rst;
  raw::put_frame(rst, raw::kRstStream, 0, 1, std::string("\0\0\0\x08", 4));  // CANCEL
  s.send(rst);
  const auto t0 = Clock::now();
  EXPECT_TRUE(s.closed_within(10s));
  EXPECT_GE(Clock::now() - t0, kIdle);
}

}  // namespace
}  // namespace file_h2_idle_test
