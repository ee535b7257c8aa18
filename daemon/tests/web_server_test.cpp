// The web server's connections under load: many idle connections reaching their deadline together on a
// multi-threaded io_context, and the connection cap.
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
#include <string>
#include <thread>
#include <vector>

#include "daemon/web_server.hpp"
#include "test_support/eventually.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_root.hpp"
#include "util/accept.hpp"

namespace file_web_server_test {
namespace {

using namespace std::chrono_literals;

/// The web server on a free port, on an io_context run by four threads.
class Served {
 public:
  explicit Served(web::Limits limits) : guard_(io_.get_executor()) {
    port_ = web::serve(io_, 0, [] {}, limits);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Served() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  test_support::TempRoot root_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

using test_support::closed_within;
using test_support::connect_to;

/// The status line of a GET of "/" on a new connection; empty when none came within 5 s.
std::string get_status(std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return {};
  }
  std::string got;
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, 60000) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST(WebServer, ThousandIdleConnectionsReachingTheirDeadlineTogether) {
  util::accept::raise_descriptor_limit();
  Served s(web::Limits{.idle = 300ms, .max_connections = 5000});
  ASSERT_NE(s.port(), 0);
  for (int round = 0; round < 3; ++round) {
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
      const int fd = connect_to(s.port());
      ASSERT_GE(fd, 0) << i;
      idle.push_back(fd);
    }
    int closed = 0;
    for (const int fd : idle) {
      closed += closed_within(fd, 5s);
      ::close(fd);
    }
    EXPECT_EQ(closed, 1000) << "round " << round;
    EXPECT_TRUE(get_status(s.port()).starts_with("HTTP/1.1 ")) << "round " << round;
  }
}

TEST(WebServer, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Served s(web::Limits{.idle = 10s, .max_connections = 8});
  ASSERT_NE(s.port(), 0);
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect_to(s.port()));
  // The server accepts in the order the connections were made: these eight first.
  const int over = connect_to(s.port());
  ASSERT_GE(over, 0);
  EXPECT_TRUE(closed_within(over, 1min));
  ::close(over);
  for (const int fd : held) EXPECT_FALSE(closed_within(fd, 0ms));
  // A freed slot serves the next client, once the server has seen the close (one that comes before is refused,
  // and tries again).
  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(test_support::eventually([&] { return get_status(s.port()).starts_with("HTTP/1.1 "); }));
  for (const int fd : held) ::close(fd);
}

}  // namespace
}  // namespace file_web_server_test
