/*
 * Coroutine HTTP and WebSocket clients for a loopback server, running on the caller's executor.
 * Connecting and the WebSocket handshake block inside the constructors; only the later exchanges
 * are awaitable. Each client reuses its read buffer, and the HTTP one its request too, so one
 * post() or read() must finish before the next starts, and the client must outlive a coroutine in
 * progress.
 */
#include "test_support/net_client_async.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct AsyncHttpClient::Impl {
  explicit Impl(asio::any_io_executor ex) : stream(std::move(ex)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  http::request<http::string_body> req{http::verb::post, "/", 11};
};

AsyncHttpClient::AsyncHttpClient(asio::any_io_executor ex, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(ex))) {
  impl_->stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // With Nagle's algorithm off, a small write is sent at once and is not held back until earlier
  // data is acknowledged.
  impl_->stream.socket().set_option(tcp::no_delay(true));
  impl_->req.set(http::field::host, "localhost");
  impl_->req.set(http::field::content_type, "application/json");
}

AsyncHttpClient::~AsyncHttpClient() = default;

asio::awaitable<std::string> AsyncHttpClient::post(std::string_view body) {
  Impl& s = *impl_;
  // The awaitable starts lazily, so the viewed text must live until the coroutine gets here; from
  // then on the copy is used.
  s.req.body().assign(body);
  s.req.prepare_payload();
  co_await http::async_write(s.stream, s.req, asio::use_awaitable);
  http::response<http::string_body> res;
  co_await http::async_read(s.stream, s.buf, res, asio::use_awaitable);
  co_return std::move(res.body());
}

asio::any_io_executor AsyncHttpClient::executor() const { return impl_->stream.get_executor(); }

struct AsyncWsClient::Impl {
  explicit Impl(asio::any_io_executor ex) : ws(std::move(ex)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
};

AsyncWsClient::AsyncWsClient(asio::any_io_executor ex, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(ex))) {
  auto& socket = beast::get_lowest_layer(impl_->ws);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  socket.socket().set_option(tcp::no_delay(true));
  impl_->ws.handshake("localhost", "/");
}

AsyncWsClient::~AsyncWsClient() = default;

// The text is not copied here, so it must stay alive until the write completes.
asio::awaitable<void> AsyncWsClient::write(std::string_view text) {
  co_await impl_->ws.async_write(asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<std::string_view> AsyncWsClient::read() {
  Impl& s = *impl_;
  // The view returned below points into this buffer, so it is valid only until the next read().
  s.buf.clear();
  co_await s.ws.async_read(s.buf, asio::use_awaitable);
  co_return std::string_view(static_cast<const char*>(s.buf.data().data()), s.buf.size());
}

// Drops the TCP connection without a WebSocket close handshake; pending operations end with an
// error.
void AsyncWsClient::shut() { beast::get_lowest_layer(impl_->ws).close(); }

asio::any_io_executor AsyncWsClient::executor() const { return impl_->ws.get_executor(); }

}  // namespace test_support
