// The listener over loopback: frames split and joined, bad input closes the connection, the others go on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "orvik_modbus_server/server.hpp"
#include "rig.hpp"
#include "test_support/eventually.hpp"

namespace orvik_modbus_server {
namespace file_server_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::uint16_t port(ServeSettings settings = {}) {
  auto p = start_modbus(modbus_test::io(), modbus_test::homes(), true, 0, settings);
  EXPECT_TRUE(p.has_value());
  return p.value_or(0);
}

struct Client {
  /// Connected from the loopback address `from` (127.0.0.1 when null).
  explicit Client(std::uint16_t port, const char* from = nullptr) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A read that gets nothing for a minute gives up: the server never answered.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd); }
  void send(const Bytes& b) { EXPECT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  /// Exactly n bytes, or fewer when the server closed.
  Bytes recv(std::size_t n) {
    Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      const auto r = ::recv(fd, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    b.resize(got);
    return b;
  }
  /// True when the server has closed the connection (end of stream or reset) within a minute.
  bool closed() {
    std::uint8_t c;
    const auto r = ::recv(fd, &c, 1, 0);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  int fd;
};

// Read holding register 200 (count 1) as transaction `t`.
Bytes read200(std::uint8_t t) { return {0, t, 0, 0, 0, 6, 1, 0x03, 0x00, 0xC8, 0x00, 0x01}; }

TEST(Listener, AnswersSplitAndJoinedFrames) {
  Client c(port());
  // Two requests in one segment, then one byte by byte.
  Bytes two = read200(1);
  const auto second = read200(2);
  two.insert(two.end(), second.begin(), second.end());
  c.send(two);
  for (std::uint8_t t : {1, 2}) {
    const auto r = c.recv(11);
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ((Bytes{r.begin(), r.begin() + 9}), (Bytes{0, t, 0, 0, 0, 5, 1, 0x03, 0x02}));
  }
  for (auto b : read200(3)) {
    c.send({b});
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(c.recv(11).size(), 11u);
}

TEST(Listener, ClosesOnBadInputAndServesTheOthers) {
  const auto p = port();
  Client good(p);
  const Bytes bad[] = {
      {0, 1, 0, 1, 0, 6, 1, 0x03, 0x00, 0xC8, 0x00, 0x01},  // protocol id 1
      {0, 1, 0, 0, 0x10, 0, 1, 0x03},                       // length past the longest frame
      {0, 1, 0, 0, 0, 8, 1, 0x10, 0, 0, 0, 2, 4, 0},        // byte count past the frame
      {0, 1, 0, 0, 0, 6, 1, 0x03, 0x00, 0x00, 0x00, 0x7E},  // 126 registers: refused
      {0, 1, 0, 0, 0, 8, 1, 0x16, 0, 1, 0, 2, 0, 3},        // mask write: refused
      {0, 1, 0, 0, 0, 3, 1, 0x2B, 0x0E},                    // other function: refused
  };
  for (const auto& b : bad) {
    Client c(p);
    c.send(b);
    EXPECT_TRUE(c.closed());
  }
  good.send(read200(9));
  EXPECT_EQ(good.recv(11).size(), 11u);
}

TEST(Listener, IdleConnectionTimesOut) {
  ServeSettings s;
  s.idle_timeout = 200ms;
  Client c(port(s));
  c.send({0, 1, 0, 0});  // a truncated frame
  EXPECT_TRUE(c.closed());  // long before the default idle time of two minutes
}

TEST(Listener, ConnectionTimesOutWhenIdleAfterRequests) {
  ServeSettings s;
  s.idle_timeout = 3s;  // this thread may stop for 2 s between two requests
  Client c(port(s));
  for (int i = 0; i < 4; ++i) {  // each answered request moves the deadline; none is closed meanwhile
    c.send(read200(1));
    EXPECT_EQ(c.recv(11).size(), 11u);
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(c.closed());  // long before the default idle time of two minutes
}

// A peer that sends requests and does not read: its replies back up (past what the socket takes at once)
// while the other connections are answered at once (eight of them: some share the slow one's thread); once
// it reads, every reply comes, whole and in order.
TEST(Listener, PeerThatDoesNotReadDelaysNoOtherAndGetsEveryReply) {
  const auto p = port();
  Client slow(p);
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 8; ++i) others.push_back(std::make_unique<Client>(p));
  // Read 125 holding registers from 0 as transaction t: 259 bytes of reply for 12 of request.
  const auto read125 = [](std::uint16_t t) {
    return Bytes{static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t), 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 125};
  };
  constexpr std::size_t kReply = 9 + 2 * 125;
  // Far more replies than the socket buffers hold; sent until the server stops taking requests.
  std::size_t sent = 0;
  for (; sent < 40000; ++sent) {
    const auto b = read125(static_cast<std::uint16_t>(sent));
    const auto n = ::send(slow.fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) break;
    ASSERT_EQ(n, static_cast<ssize_t>(b.size()));  // 12 bytes go whole or not at all here
  }
  ASSERT_GT(sent, 1000u);
  std::this_thread::sleep_for(200ms);
  // Held behind the slow peer, the others would get no reply until it reads (their reads give up after a minute);
  // the bound on the whole round only says "not held", so that a busy machine does not fail it.
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& other : others) {
    other->send(read200(7));
    EXPECT_EQ(other->recv(11).size(), 11u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  for (std::size_t i = 0; i < sent; ++i) {
    const auto r = slow.recv(kReply);
    ASSERT_EQ(r.size(), kReply) << "reply " << i;
    const auto t = static_cast<std::uint16_t>(i);
    ASSERT_EQ((Bytes{r.begin(), r.begin() + 9}),
              (Bytes{static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t), 0, 0, 0, 0xFD, 1, 0x03, 250}))
        << "reply " << i;
  }
}

// A peer that sends requests and never reads its replies: once the socket takes no more of a reply, the
// connection is idle again and is closed when the write has not moved for the idle time, so its slot serves
// the next client (the only slot here).
TEST(Listener, PeerThatNeverReadsIsClosedAfterTheIdleTime) {
  ServeSettings s;
  s.idle_timeout = 300ms;
  s.max_connections = 1;
  const auto p = port(s);
  Client stuck(p);
  const Bytes read125{0, 1, 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 125};  // 259 bytes of reply for 12 of request
  int small = 4096;
  ::setsockopt(stuck.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::size_t sent = 0;
  // Until the server has taken nothing for a while (its reply waits for this peer), or, once it closed the
  // connection, sending fails.
  auto last_taken = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_taken < 500ms) {
    const auto n = ::send(stuck.fd, read125.data(), read125.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      ++sent;
      last_taken = std::chrono::steady_clock::now();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::this_thread::sleep_for(5ms);
    } else {
      break;
    }
  }
  ASSERT_GT(sent, 100u);
  // The place comes free: a new client is served (closed at once while the stuck one holds the slot).
  EXPECT_TRUE(test_support::eventually([&] {
    Client next(p);
    next.send(read200(1));
    return next.recv(11).size() == 11u;
  }, 1min));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(Listener, ManyConnectionsLeakNoDescriptor) {
  const auto p = port();
  { Client warm(p); warm.send(read200(0)); (void)warm.recv(11); }
  std::this_thread::sleep_for(100ms);
  const auto before = open_descriptors();
  for (int i = 0; i < 500; ++i) {
    Client c(p);
    if (i % 2) {
      c.send(read200(1));
      EXPECT_EQ(c.recv(11).size(), 11u);
    }
  }
  EXPECT_TRUE(test_support::eventually([&] { return open_descriptors() <= before; }, 1min))
      << open_descriptors() << " > " << before;
}

TEST(Listener, AcceptedSocketsAreCloseOnExec) {
  const auto p = port();
  const auto before = open_descriptors();
  Client c(p);
  c.send(read200(1));
  ASSERT_EQ(c.recv(11).size(), 11u);
  // Every descriptor of this process is close-on-exec: the client's own and the server's accepted one.
  std::size_t checked = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) != p) continue;  // the listener and the accepted socket share the port
    EXPECT_TRUE(flags & FD_CLOEXEC) << fd;
    ++checked;
  }
  EXPECT_GE(checked, 2u);
  (void)before;
}

// A connection beyond the cap is closed as soon as it is accepted, the others are served, and a connection
// that ends gives its slot to the next.
TEST(Listener, ConnectionsBeyondTheCapAreClosedAndAFreedSlotServesTheNext) {
  ServeSettings s;
  s.max_connections = 2;
  s.per_peer = 2;
  const auto p = port(s);
  auto a = std::make_unique<Client>(p);
  Client b(p);
  for (Client* c : {a.get(), &b}) {
    c->send(read200(1));
    EXPECT_EQ(c->recv(11).size(), 11u);
  }
  for (int i = 0; i < 3; ++i) {
    Client over(p);
    EXPECT_TRUE(over.closed()) << i;
  }
  b.send(read200(2));
  EXPECT_EQ(b.recv(11).size(), 11u);

  a.reset();  // the server sees the end and gives the slot back
  EXPECT_TRUE(test_support::eventually([&] {
    Client next(p);
    next.send(read200(3));
    return next.recv(11).size() == 11u;
  }, 1min));
}

// One peer address holds at most half the places (requests may keep its connections busy for as long as it
// likes): its next connection is closed at once while another address still gets in; a place it gives back
// is its own again.
TEST(Listener, OneAddressHoldsAtMostHalfThePlaces) {
  ServeSettings s;
  s.max_connections = 4;
  const auto p = port(s);
  std::vector<std::unique_ptr<Client>> mine;
  for (int i = 0; i < 2; ++i) {
    mine.push_back(std::make_unique<Client>(p, "127.0.0.2"));
    mine.back()->send(read200(1));
    ASSERT_EQ(mine.back()->recv(11).size(), 11u) << i;
  }
  Client over(p, "127.0.0.2");
  EXPECT_TRUE(over.closed());
  for (const char* other : {"127.0.0.3", "127.0.0.4"}) {
    Client c(p, other);
    c.send(read200(2));
    EXPECT_EQ(c.recv(11).size(), 11u) << other;
  }
  mine.pop_back();
  EXPECT_TRUE(test_support::eventually([&] {
    Client again(p, "127.0.0.2");
    again.send(read200(3));
    return again.recv(11).size() == 11u;
  }, 1min));
}

}  // namespace
}  // namespace file_server_test
}  // namespace orvik_modbus_server
