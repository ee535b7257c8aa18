// A listener's connection cap: connections beyond it are closed as soon as they are accepted, and a connection
// that ends gives its slot to the next.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "orvik_grpc/server.hpp"

namespace file_connection_cap_test {
namespace {

namespace asio = boost::asio;
namespace g = orvik_grpc;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

enum class First { Served, Closed, Nothing };

/// What the server does first on a new connection: sends its SETTINGS (served), closes it without a byte, or
/// neither within a second.
First first_answer(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return First::Nothing;
  char byte;
  return ::recv(s.native_handle(), &byte, 1, MSG_PEEK) > 0 ? First::Served : First::Closed;
}

TEST(ConnectionCap, BeyondTheCapClosedAtOnceAndAFreedSlotServesTheNext) {
  asio::io_context io{1};
  std::uint16_t port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  g::Limits limits;
  limits.max_connections = 2;
  ASSERT_TRUE(g::serve(io, port, std::make_shared<g::Service>("test.Cap", std::vector<g::MethodRecord>{}), limits));
  std::jthread runner([&] { io.run(); });
  asio::io_context client_io;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  auto connect = [&] {
    auto s = std::make_unique<tcp::socket>(client_io);
    s->connect(at);
    return s;
  };

  auto a = connect();
  auto b = connect();
  EXPECT_EQ(first_answer(*a), First::Served);
  EXPECT_EQ(first_answer(*b), First::Served);
  for (int i = 0; i < 3; ++i) {
    auto over = connect();
    EXPECT_EQ(first_answer(*over), First::Closed) << i;
  }

  a.reset();  // the server sees the end and gives the slot back
  std::optional<First> next;
  for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    auto s = connect();
    next = first_answer(*s);
    if (next == First::Served) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(next, First::Served);
  io.stop();
}

}  // namespace
}  // namespace file_connection_cap_test
