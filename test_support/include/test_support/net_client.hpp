#pragma once
// Blocking HTTP/1.1 and WebSocket clients on loopback for tests: one connection each, no Beast or Asio in this
// header. Failures (refused connection, closed stream, protocol error) throw boost::system::system_error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct HttpRequest {
  std::string method = "POST";
  std::string target = "/";
  /// Sent as given; Host and Content-Length are added.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;
  /// The value of the first header field named `name` (compared without case), "" when there is none.
  std::string header(std::string_view name) const;
};

/// One keep-alive HTTP/1.1 connection to 127.0.0.1:`port`, connected by the constructor. Response bodies up to
/// 64 MiB.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse send(const HttpRequest& req);
  /// POST / with Content-Type application/json.
  HttpResponse post(std::string body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// One WebSocket connection to ws://127.0.0.1:`port`/, connected and upgraded by the constructor. Messages are
/// sent as text; messages up to `read_limit` bytes are read.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port, std::size_t read_limit = 64 * 1024 * 1024);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void write(std::string_view text);
  /// The next message (waits for it).
  std::string read();
  /// write, then read.
  std::string call(std::string_view text);
  /// The closing handshake (normal closure).
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
