#pragma once
// Plain blocking loopback sockets for tests of the servers' edges (caps, idle limits): a connection made without
// Asio, and whether the server has closed it.
//   const int fd = test_support::connect_to(port);
//   EXPECT_TRUE(test_support::closed_within(fd, 5s));
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace test_support {

/// A connected socket to 127.0.0.1:`port` (close-on-exec), or -1.
inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// True when the server closed `fd` within `limit` (reading gives the end of the stream or a reset); bytes the
/// server sent are left unread.
inline bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

}  // namespace test_support
