#pragma once
// A blocking HTTP/2 client for transport tests: frames are built by hand (raw_h2.hpp), so a test controls exactly
// what reaches the server and when; the server's header blocks are decoded with nghttp2's HPACK inflater, so a
// test can read every response header and trailer.
#include <linux/sockios.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "raw_h2.hpp"

namespace orvik_grpc::testing::h2 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// What the server sent on one stream.
struct StreamLog {
  std::vector<HeaderList> blocks;  // the response headers, then the trailers
  std::string body;
  bool ended = false;
  std::optional<std::uint32_t> reset;  // RST_STREAM's error code
  std::uint64_t window_back = 0;  // what the server's WINDOW_UPDATEs of the stream gave back (bytes it took)
  /// The value of `name` in the last header block (the trailers, or a trailers-only response).
  std::string last(std::string_view name) const {
    if (blocks.empty()) return {};
    for (const auto& [n, v] : blocks.back()) {
      if (n == name) return v;
    }
    return {};
  }
};

class Client {
 public:
  /// Connects and sends the preface with an initial stream window of `window` bytes, and the connection's
  /// window raised by as much. `from`: the loopback address the connection comes from (127.0.0.1 by default;
  /// the server gives each peer address a share of what it holds).
  explicit Client(std::uint16_t port, std::uint32_t window = 1u << 20, const char* from = "127.0.0.1")
      : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4(from), 0));
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    nghttp2_hd_inflate_new(&inflater_);
    std::string settings;
    settings.append("\0\x04", 2);  // SETTINGS_INITIAL_WINDOW_SIZE
    put_u32(settings, window);
    std::string out(kPreface);
    put_frame(out, kSettings, 0, 0, settings);
    if (window > 65535) {
      std::string increment;
      put_u32(increment, window - 65535);
      put_frame(out, kWindowUpdate, 0, 0, increment);
    }
    write(out);
  }
  ~Client() { nghttp2_hd_inflate_del(inflater_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void write(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  /// The header block of a gRPC call to `path` with `extra` headers; `end`: the request has no body.
  void headers(std::uint32_t stream, std::string_view path, const HeaderList& extra = {}, bool end = false) {
    std::string block;
    put_header(block, ":method", "POST");
    put_header(block, ":scheme", "http");
    put_header(block, ":path", path);
    put_header(block, ":authority", "localhost");
    put_header(block, "content-type", "application/grpc");
    put_header(block, "te", "trailers");
    for (const auto& [n, v] : extra) put_header(block, n, v);
    std::string out;
    put_frame(out, kHeaders, kEndHeaders | (end ? kEndStream : 0), stream, block);
    write(out);
  }
  /// Body bytes of a stream, in frames of at most 16 KiB; `end`: the last of them ends the request.
  void data(std::uint32_t stream, std::string_view bytes, bool end = false) {
    std::string out;
    do {
      const std::string_view piece = bytes.substr(0, 16384);
      bytes.remove_prefix(piece.size());
      put_frame(out, kData, end && bytes.empty() ? kEndStream : 0, stream, piece);
    } while (!bytes.empty());
    write(out);
  }
  /// A gRPC message frame (flag 0, big-endian length) around `body`.
  static std::string message(std::string_view body) {
    std::string m(1, '\0');
    put_u32(m, static_cast<std::uint32_t>(body.size()));
    m.append(body);
    return m;
  }

  /// Reads frames until `done(log of stream)` holds or `timeout` passes; false on timeout or a closed connection.
  template <class Done>
  bool read_until(std::uint32_t stream, Done done, std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(streams_[stream])) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero() || !read_frame(left)) return false;
    }
    return true;
  }
  /// Reads until the stream has ended (END_STREAM or RST_STREAM).
  bool finish(std::uint32_t stream, std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
    return read_until(stream, [](const StreamLog& l) { return l.ended || l.reset; }, timeout);
  }
  StreamLog& log(std::uint32_t stream) { return streams_[stream]; }
  /// GOAWAY seen.
  bool gone() const { return goaway_; }
  /// Sends a PING and reads until the server acknowledges it: the server has then read every byte sent before.
  bool ping(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::string out;
    put_frame(out, kPing, 0, 0, std::string(8, '\x2a'));
    write(out);
    pong_ = false;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pong_) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero() || !read_frame(left)) return false;
    }
    return true;
  }
  /// Waits until the server's side has acknowledged every byte written (they are in its socket's receive queue,
  /// whether or not the server reads); false if that takes longer than `timeout`.
  bool delivered(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int unacknowledged = 0;
      if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacknowledged) != 0) return false;
      if (unacknowledged == 0) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  /// `n` bytes into `out` before `deadline`; false when they did not come (or the connection closed).
  bool read_exact(void* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{socket_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count()) + 1) != 1) return false;
      const ssize_t got = ::recv(socket_.native_handle(), p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  /// One frame within `left`; false when none came (or the connection closed). A frame begun is read whole.
  bool read_frame(std::chrono::nanoseconds left) {
    unsigned char head[9];
    if (!read_exact(head, sizeof head, std::chrono::steady_clock::now() + left)) return false;
    const std::size_t n = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
    const std::uint8_t type = head[3];
    const std::uint8_t flags = head[4];
    const std::uint32_t stream = ((std::uint32_t{head[5]} & 0x7f) << 24) | (std::uint32_t{head[6]} << 16) |
                                 (std::uint32_t{head[7]} << 8) | head[8];
    std::string payload(n, '\0');
    if (n > 0 && !read_exact(payload.data(), n, std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
      return false;
    }
    if (type == kSettings && (flags & 0x1) == 0) {
      std::string ack;
      put_frame(ack, kSettings, 0x1, 0, "");
      write(ack);
    } else if (type == 7) {  // GOAWAY
      goaway_ = true;
    } else if (type == kPing && (flags & 0x1) != 0) {
      pong_ = true;
    } else if (type == kData) {
      StreamLog& l = streams_[stream];
      l.body += payload;
      if (n > 0) {  // the windows back at once: the test reads everything it is sent
        std::string update;
        std::string inc;
        put_u32(inc, static_cast<std::uint32_t>(n));
        put_frame(update, kWindowUpdate, 0, 0, inc);
        put_frame(update, kWindowUpdate, 0, stream, inc);
        write(update);
      }
      if ((flags & kEndStream) != 0) l.ended = true;
    } else if (type == kHeaders) {
      StreamLog& l = streams_[stream];
      l.blocks.push_back(inflate(payload));
      if ((flags & kEndStream) != 0) l.ended = true;
    } else if (type == kWindowUpdate && payload.size() == 4 && stream != 0) {
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
      streams_[stream].window_back += ((std::uint32_t{p[0]} & 0x7f) << 24) | (std::uint32_t{p[1]} << 16) |
                                      (std::uint32_t{p[2]} << 8) | p[3];
    } else if (type == kRstStream && payload.size() == 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
      streams_[stream].reset = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | p[3];
    }
    return true;
  }

  /// The header list of a HEADERS payload (no padding or priority: the server sends neither).
  HeaderList inflate(const std::string& block) {
    HeaderList out;
    auto* in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(block.data()));
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t r = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (r < 0) break;
      in += r;
      left -= static_cast<std::size_t>(r);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                         std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (r == 0 && left == 0) break;
    }
    return out;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::map<std::uint32_t, StreamLog> streams_;
  bool goaway_ = false;
  bool pong_ = false;
};

}  // namespace orvik_grpc::testing::h2
