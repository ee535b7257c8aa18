// The four listeners of a side: their start-up lines, a port that cannot be bound, the end of serving.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orvik_grpc/services.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_listeners_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// A port that was free a moment ago, below the system's range of ephemeral ports (32768 on): the sockets that
/// other tests bind to port 0 or connect from are given ports of that range, so none of them can take this one
/// between the probe and the side's bind.
std::uint16_t free_port() {
  static std::mt19937 pick{std::random_device{}()};
  static std::set<std::uint16_t> given;  // a side's four ports differ
  asio::io_context io;
  for (;;) {
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32767)(pick));
    if (!given.insert(port).second) continue;
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!a.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec)) return port;
  }
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

/// Holds a port bound and listening, as another program would: one the system picks, so that no other test's
/// socket can have taken it between a choice and the bind.
struct Taken {
  asio::io_context io;
  tcp::acceptor a{io};
  Taken() {
    a.open(tcp::v4());
    a.bind(tcp::endpoint(asio::ip::address_v4::any(), 0));
    a.listen();
  }
  std::uint16_t port() const { return a.local_endpoint().port(); }
};

struct Side {
  test_support::TempRoot root;
  std::optional<test_support::LogCapture> log;
  asio::io_context io{1};
  orvik_grpc::Ports ports{free_port(), free_port(), free_port(), free_port()};
  Side() { log.emplace(root.path() / "log.txt"); }
};

TEST(Listeners, LogTheirLinesInOrderAndServe) {
  Side side;
  orvik_grpc::start_grpc(side.io, false, side.ports);
  const auto& p = side.ports;
  const std::vector<std::string> lines{
      fmt::format("INFO grpc - rcs listening on 0.0.0.0:{}", p.robot_controller),
      fmt::format("INFO grpc - tss listening on 0.0.0.0:{}", p.robot_test),
      fmt::format("INFO grpc - dds listening on 0.0.0.0:{}", p.os_server),
      fmt::format("INFO grpc - pcs listening on 0.0.0.0:{}", p.robot_private_controller)};
  ASSERT_TRUE(side.log->wait_for(lines.back()));
  const std::string text = side.log->text();
  std::size_t at = 0;
  for (const auto& l : lines) {
    const std::size_t found = text.find(l, at);
    ASSERT_NE(found, std::string::npos) << l << "\n" << text;
    at = found + l.size();
  }
  std::jthread runner([&] { side.io.run(); });
  for (const std::uint16_t port : {p.robot_controller, p.robot_private_controller, p.robot_test, p.os_server}) {
    EXPECT_TRUE(accepts(port)) << port;
  }
  side.io.stop();
}

TEST(Listeners, APortInUseIsLoggedAndTheOthersServe) {
  Side side;
  Taken taken;
  side.ports.robot_test = taken.port();
  const auto& p = side.ports;
  orvik_grpc::start_grpc(side.io, true, side.ports);
  std::jthread runner([&] { side.io.run(); });
  EXPECT_TRUE(side.log->wait_for(fmt::format("ERROR grpc - tss failed to bind 0.0.0.0:{}", p.robot_test)));
  for (const std::uint16_t port : {p.robot_controller, p.robot_private_controller, p.os_server}) {
    EXPECT_TRUE(accepts(port)) << port;
  }
  EXPECT_FALSE(side.log->wait_for("gRPC stopped", std::chrono::milliseconds(200)));
  side.io.stop();
}

TEST(Listeners, NoPortBoundMeansTheSideHasStopped) {
  Side side;
  Taken a, b, c, d;
  side.ports = {a.port(), b.port(), c.port(), d.port()};
  const auto& p = side.ports;
  orvik_grpc::start_grpc(side.io, true, side.ports);
  EXPECT_TRUE(side.log->wait_for(fmt::format("ERROR grpc - pcs failed to bind 0.0.0.0:{}", p.robot_private_controller)));
  EXPECT_TRUE(side.log->wait_for("WARN tavrin::runtime::grpc - gRPC stopped"));
}

}  // namespace
}  // namespace file_listeners_test
