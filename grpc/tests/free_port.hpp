#pragma once
// Serving a test's service on a free loopback port. Tests run side by side, so a port probed free may be taken
// by another test's socket before the server binds it: another port is tried then.
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvik_grpc::testing {

/// Calls `serve(port)` (true once it has bound the port) on freshly probed ports until it succeeds, at most 100
/// times. The port served, or 0.
template <class Serve>
std::uint16_t serve_on_free_port(Serve&& serve) {
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 100; ++attempt) {
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = probe.local_endpoint().port();
    probe.close();
    if (serve(port)) return port;
  }
  return 0;
}

}  // namespace orvik_grpc::testing
