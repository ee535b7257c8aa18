// The edges of the single-VM program server: the connection cap, the idle timeout, a client that only ends its
// sending side (and gives its place to a new client when the port is full), and close-on-exec descriptors. No program is sent, so no task store is needed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/lua_server.hpp"
#include "test_support/sockets.hpp"
#include "util/broadcast.hpp"

namespace file_lua_server_test {
namespace {

using namespace std::chrono_literals;
namespace rt = tavrin::runtime;

/// The single-VM server on a free port, its output fed by `out`, on an io_context run by two threads.
class Served {
 public:
  explicit Served(rt::Limits limits) : guard_(io_.get_executor()) {
    auto [tx, rx] = util::broadcast::channel<std::string>(16);
    out_ = std::move(tx);
    port_ = rt::lua_single::start_single_lua(io_, true, 0, std::move(rx), limits);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Served() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  void print(std::string text) { (void)out_->send(std::move(text)); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::optional<util::broadcast::Sender<std::string>> out_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

using test_support::closed_within;
using test_support::connect_to;

/// What arrives on `fd` until `want` is in it or 5 s have passed.
std::string read_until(int fd, const std::string& want) {
  std::string got;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (got.find(want) == std::string::npos && ::poll(&p, 1, 5000) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(LuaSingleServer, ConnectionsBeyondTheCapAreClosedAtOnceAndAFreedSlotServesTheNext) {
  Served s(rt::Limits{3, 10s, 300ms, 3});
  ASSERT_NE(s.port(), 0);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_to(s.port()));
  std::this_thread::sleep_for(200ms);  // all three accepted
  const int over = connect_to(s.port());
  ASSERT_GE(over, 0);
  EXPECT_TRUE(closed_within(over, 5s));
  ::close(over);
  for (const int fd : held) EXPECT_FALSE(closed_within(fd, 0ms));
  // A client that closes cannot be told from one that half-closes until output fails to reach it: its slot
  // is freed once it has been idle for the shorter time.
  ::close(held.back());
  held.pop_back();
  std::this_thread::sleep_for(700ms);
  const int next = connect_to(s.port());
  std::this_thread::sleep_for(200ms);
  s.print("to all\n");
  EXPECT_EQ(read_until(next, "to all\n"), "to all\n");
  for (const int fd : held) EXPECT_EQ(read_until(fd, "to all\n"), "to all\n");
  ::close(next);
  for (const int fd : held) ::close(fd);
}

TEST(LuaSingleServer, IdleConnectionsAreClosedAndOutputKeepsOneOpen) {
  Served s(rt::Limits{8, 600ms});
  const int fd = connect_to(s.port());
  ASSERT_GE(fd, 0);
  // Output every 200 ms keeps the connection open past its idle time; once the output stops it is closed.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(200ms);
    s.print("tick\n");
  }
  EXPECT_FALSE(closed_within(fd, 0ms));
  EXPECT_EQ(read_until(fd, "tick\ntick\ntick\ntick\ntick\ntick\n").size(), 30u);
  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_within(fd, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 300ms);
  ::close(fd);
}

TEST(LuaSingleServer, AClientThatEndsItsSendingSideStillReceivesOutput) {
  Served s(rt::Limits{8, 10s, 1s});
  const int fd = connect_to(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::this_thread::sleep_for(300ms);  // the server has read the end of the stream
  EXPECT_FALSE(closed_within(fd, 0ms));
  s.print("after half-close\n");
  EXPECT_EQ(read_until(fd, "after half-close\n"), "after half-close\n");
  // Without output it is closed after the shorter idle time.
  EXPECT_TRUE(closed_within(fd, 3s));
  ::close(fd);
}

// When the port is full, a new client takes the place of the oldest connection whose peer has ended its
// sending side (a client that closed looks the same), long before the shorter idle time; a connection still
// sending keeps its place.
TEST(LuaSingleServer, AFullPortGivesTheOldestHalfClosedPlaceToANewClient) {
  Served s(rt::Limits{3, 60s, 60s, 3});
  const int open = connect_to(s.port());
  const int older = connect_to(s.port());
  ASSERT_EQ(::shutdown(older, SHUT_WR), 0);
  std::this_thread::sleep_for(200ms);
  const int newer = connect_to(s.port());
  ASSERT_EQ(::shutdown(newer, SHUT_WR), 0);
  std::this_thread::sleep_for(200ms);  // the server has read both ends of stream
  const int next = connect_to(s.port());
  EXPECT_TRUE(closed_within(older, 3s));
  EXPECT_FALSE(closed_within(newer, 200ms));
  s.print("one\n");
  for (const int fd : {open, newer, next}) EXPECT_EQ(read_until(fd, "one\n"), "one\n") << fd;
  // The other half-closed connection gives its place to the next client (output reaching it does not keep
  // it); with only connections that still send, the client after that is refused.
  const int after = connect_to(s.port());
  EXPECT_TRUE(closed_within(newer, 3s));
  const int over = connect_to(s.port());
  EXPECT_TRUE(closed_within(over, 3s));
  s.print("two\n");
  for (const int fd : {open, next, after}) EXPECT_EQ(read_until(fd, "two\n"), "two\n") << fd;
  for (const int fd : {open, older, newer, next, after, over}) ::close(fd);
}

// Clients that connect and close at once, many more than the cap, leave the port serving the next at once.
TEST(LuaSingleServer, QuickConnectCloseCyclesDoNotLockThePort) {
  Served s(rt::Limits{4, 60s, 60s, 4});
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(5ms);
    ::close(fd);
  }
  std::this_thread::sleep_for(200ms);
  const int next = connect_to(s.port());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(closed_within(next, 0ms));
  s.print("served\n");
  EXPECT_EQ(read_until(next, "served\n"), "served\n");
  ::close(next);
}

/// A connected socket to 127.0.0.1:`port` from the loopback address `from`, or -1.
int connect_from(std::uint16_t port, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One peer address holds at most half the places. A client whose address holds its share takes the place of
// one of its own address's half-closed connections, never another address's (that would not let it in).
TEST(LuaSingleServer, OneAddressHoldsAtMostHalfThePlaces) {
  Served s(rt::Limits{4, 60s, 60s});
  const int a1 = connect_from(s.port(), "127.0.0.2");
  const int a2 = connect_from(s.port(), "127.0.0.2");
  const int b1 = connect_from(s.port(), "127.0.0.3");
  ASSERT_EQ(::shutdown(b1, SHUT_WR), 0);  // half-closed, of the other address
  std::this_thread::sleep_for(200ms);
  const int a3 = connect_from(s.port(), "127.0.0.2");
  EXPECT_TRUE(closed_within(a3, 3s));
  EXPECT_FALSE(closed_within(b1, 300ms));
  const int b2 = connect_from(s.port(), "127.0.0.3");  // the fourth place
  std::this_thread::sleep_for(200ms);
  s.print("in\n");
  for (const int fd : {a1, a2, b1, b2}) EXPECT_EQ(read_until(fd, "in\n"), "in\n") << fd;
  // Now 127.0.0.2 half-closes one of its own: its next client takes that place.
  ASSERT_EQ(::shutdown(a1, SHUT_WR), 0);
  std::this_thread::sleep_for(200ms);
  const int a4 = connect_from(s.port(), "127.0.0.2");
  EXPECT_TRUE(closed_within(a1, 3s));
  EXPECT_FALSE(closed_within(b1, 300ms));
  std::this_thread::sleep_for(100ms);
  s.print("again\n");
  for (const int fd : {a2, a4, b2}) EXPECT_EQ(read_until(fd, "again\n"), "again\n") << fd;
  for (const int fd : {a1, a2, a3, a4, b1, b2}) ::close(fd);
}

}  // namespace
}  // namespace file_lua_server_test
