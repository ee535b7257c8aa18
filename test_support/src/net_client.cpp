/*
 * Blocking HTTP and WebSocket clients that tests point at a server on the loopback address. Each
 * client connects in its constructor and keeps that one connection, with its own io_context; all
 * operations are synchronous, so nothing has to run the context. An HTTP send() writes a request
 * and waits for its response, while WebSocket writes and reads can be issued separately or paired
 * through call(). Beast reports failures by throwing, from the constructors too.
 */
#include "test_support/net_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// The casts matter because std::tolower is undefined for negative values, which a plain char above
// 0x7F can give.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// The first match wins when a field repeats, and a missing field looks the same as one with an
// empty value.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return "";
}

struct HttpClient::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  // May hold bytes read beyond one response, so it lives as long as the connection and not just
  // for one send().
  beast::flat_buffer buf;
};

HttpClient::HttpClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->stream.connect(loopback(port));
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& r) {
  http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
  req.set(http::field::host, "localhost");
  // set() replaces a field of the same name, so a caller's Host overrides the default.
  for (const auto& [name, value] : r.headers) req.set(name, value);
  req.body() = r.body;
  // Derives Content-Length from the body, so it must follow the assignment above.
  req.prepare_payload();
  http::write(impl_->stream, req);
  http::response_parser<http::string_body> p;
  p.body_limit(64 * 1024 * 1024);
  http::read(impl_->stream, impl_->buf, p);
  auto res = p.release();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.keep_alive = res.keep_alive();
  out.body = std::move(res.body());
  return out;
}

HttpResponse HttpClient::post(std::string body) {
  HttpRequest req;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return send(req);
}

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
};

WsClient::WsClient(std::uint16_t port, std::size_t read_limit) : impl_(std::make_unique<Impl>()) {
  beast::get_lowest_layer(impl_->ws).connect(loopback(port));
  impl_->ws.read_message_max(read_limit);
  impl_->ws.handshake("localhost", "/");
}

WsClient::~WsClient() = default;

void WsClient::write(std::string_view text) { impl_->ws.write(asio::buffer(text)); }

std::string WsClient::read() {
  beast::flat_buffer b;
  impl_->ws.read(b);
  return beast::buffers_to_string(b.data());
}

std::string WsClient::call(std::string_view text) {
  write(text);
  return read();
}

void WsClient::close() { impl_->ws.close(websocket::close_code::normal); }

}  // namespace test_support
