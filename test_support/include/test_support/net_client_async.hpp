#pragma once
// HTTP/1.1 and WebSocket clients for coroutines (benchmarks and load programs): one loopback connection each,
// driven on the executor given to the constructor. Beast stays out of this header. Failures throw
// boost::system::system_error out of the awaited operation.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace test_support {

/// One keep-alive HTTP/1.1 connection (TCP_NODELAY), connected by the constructor (blocking).
class AsyncHttpClient {
 public:
  AsyncHttpClient(boost::asio::any_io_executor ex, std::uint16_t port);
  ~AsyncHttpClient();
  AsyncHttpClient(const AsyncHttpClient&) = delete;
  AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

  /// POST / with Content-Type application/json; the response body.
  boost::asio::awaitable<std::string> post(std::string_view body);
  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// One WebSocket connection (TCP_NODELAY), connected and upgraded by the constructor (blocking). Text messages.
class AsyncWsClient {
 public:
  AsyncWsClient(boost::asio::any_io_executor ex, std::uint16_t port);
  ~AsyncWsClient();
  AsyncWsClient(const AsyncWsClient&) = delete;
  AsyncWsClient& operator=(const AsyncWsClient&) = delete;

  boost::asio::awaitable<void> write(std::string_view text);
  /// The next message; the view stays valid until the next read.
  boost::asio::awaitable<std::string_view> read();
  /// Closes the socket without a closing handshake (call on the executor); a pending read ends with an error.
  void shut();
  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
