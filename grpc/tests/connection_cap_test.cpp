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

#include "free_port.hpp"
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

TEST(ConnectionCap, BeyondTheCapOrTheAddressShareClosedAtOnceAndAFreedSlotServesTheNext) {
  asio::io_context io{1};
  g::Limits limits;
  limits.max_connections = 4;  // two for one peer address
  const auto svc = std::make_shared<g::Service>("test.Cap", std::vector<g::MethodRecord>{});
  const std::uint16_t port = orvik_grpc::testing::serve_on_free_port(
      [&](std::uint16_t p) { return g::serve(io, p, svc, limits).has_value(); });
  ASSERT_NE(port, 0);
  std::jthread runner([&] { io.run(); });
  asio::io_context client_io;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  auto connect = [&](const char* from) {
    auto s = std::make_unique<tcp::socket>(client_io);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
    s->connect(at);
    return s;
  };

  // One address holds half of the places, however quiet its connections are; the others still get in.
  auto a = connect("127.0.0.2");
  auto b = connect("127.0.0.2");
  EXPECT_EQ(first_answer(*a), First::Served);
  EXPECT_EQ(first_answer(*b), First::Served);
  for (int i = 0; i < 2; ++i) {
    auto over = connect("127.0.0.2");
    EXPECT_EQ(first_answer(*over), First::Closed) << "beyond the share " << i;
  }
  auto c = connect("127.0.0.3");
  auto d = connect("127.0.0.4");
  EXPECT_EQ(first_answer(*c), First::Served);
  EXPECT_EQ(first_answer(*d), First::Served);
  for (int i = 0; i < 2; ++i) {
    auto over = connect("127.0.0.5");
    EXPECT_EQ(first_answer(*over), First::Closed) << "beyond the cap " << i;
  }

  a.reset();  // the server sees the end and gives the slot back, to its address's share too
  std::optional<First> next;
  for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    auto s = connect("127.0.0.2");
    next = first_answer(*s);
    if (next == First::Served) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(next, First::Served);
  io.stop();
}

}  // namespace
}  // namespace file_connection_cap_test
