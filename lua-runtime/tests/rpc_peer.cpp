// Every state connects back to its side's JSON-RPC server when it is built: the tests of this executable get a
// WebSocket peer on a free loopback port that accepts connections and answers nothing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <thread>

#include "sdk/module.hpp"

namespace file_rpc_peer {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

asio::awaitable<void> session(tcp::socket s) {
  websocket::stream<tcp::socket> ws(std::move(s));
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  boost::beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    buf.consume(n);
  }
}

asio::awaitable<void> serve(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), session(std::move(s)), asio::detached);
  }
}

class RpcPeer : public ::testing::Environment {
 public:
  void SetUp() override {
    // Lives as long as the process: states of the tests may still hold their connections at exit.
    auto* io = new asio::io_context();
    auto* a = new tcp::acceptor(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = a->local_endpoint().port();
    orvik_sdk::set_ports({port, port});
    // The states' connections run on the peer's io_context too: the client library's runtime in these tests.
    (void)orvik_sdk::set_runtime(*io);
    asio::co_spawn(*io, serve(*a), asio::detached);
    std::thread([io] { io->run(); }).detach();
  }
};

[[maybe_unused]] auto* const g_peer = ::testing::AddGlobalTestEnvironment(new RpcPeer());

}  // namespace
}  // namespace file_rpc_peer
