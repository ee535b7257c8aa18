#pragma once
// HTTP/2 server connections (h2c with prior knowledge) over an Asio TCP socket, driven by libnghttp2.
// nghttp2 parses and frames; this layer reads and writes the socket, keeps the per-stream reply queues
// and hands each request stream to a handler of the server that uses it (the web server, the gRPC
// services).
//
// Thread: every callback of a connection, and every call on its `Session`, runs in the connection's turns on its
// thread (`serve`'s `threads`) or on the caller's context, through `Session::executor()`; code elsewhere reaches
// the session by posting there. A turn runs the connection's handlers one after another until it has done 64
// units of work (a handler, a frame received, an item counted with `Session::spend`) or used 50 us (200 us when the
// connection had nothing left to do at the end of its last turn, so that a quiet call is read, run and answered in
// one turn); the rest then waits behind the other connections of the thread, so that a connection with many busy
// streams delays the others by a turn at a time. A connection takes at most 16 KiB from its socket per read, and
// 2 KiB while another connection of its thread waits for a turn or has had one of the thread's last 256 turns or
// within the last 10 ms.
// Memory: at most `Settings::max_streams` streams, `max_header_bytes` of headers per request; request
// bodies are flow-controlled: a stream's window is given back only as its handler consumes the bytes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {
class Reactors;
}

namespace util::h2 {

/// The client preface that starts every HTTP/2 connection with prior knowledge.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using Headers = std::vector<std::pair<std::string, std::string>>;

/// A request's header block: the pseudo-headers apart, the rest in arrival order (names lower-case).
struct Request {
  std::string method;
  std::string path;
  std::string authority;
  Headers headers;
  /// The value of the first header of that name, or nullptr.
  const std::string* find(std::string_view name) const;
};

struct Settings {
  std::uint32_t max_streams = 100;
  std::size_t max_header_bytes = 65536;
  /// Receive window of each stream.
  std::uint32_t stream_window = 1u << 20;
  /// Receive window of the connection, all streams together (at most 2^31-1); 0: `stream_window` times
  /// `max_streams`.
  std::uint32_t connection_window = 0;
  /// A connection without open streams and without traffic for this long is closed.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
};

class Session;

/// One request stream. Created by the server's `Accept` once the request's header block is complete.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  /// Body bytes, in order. The handler gives the window back with `Session::consume` when it is ready for
  /// more (it may do so later, from the strand).
  virtual void on_data(Session& s, std::int32_t id, std::string_view bytes) = 0;
  /// Trailers of the request (a header block after the body).
  virtual void on_trailers(Session&, std::int32_t, Headers&&) {}
  /// The request side has ended (END_STREAM).
  virtual void on_end(Session& s, std::int32_t id) = 0;
  /// The stream's queued body bytes have all been handed to the connection: a producer may queue more.
  virtual void on_drain(Session&, std::int32_t) {}
  /// The stream is gone: answered in full (`error` 0), reset by either side, or the connection ended.
  /// The handler is destroyed right after.
  virtual void on_close(Session&, std::int32_t, std::uint32_t /*error*/) {}
};

/// Called on the strand for each new request; a null handler resets the stream (REFUSED_STREAM).
using Accept = std::function<std::unique_ptr<StreamHandler>(Session&, std::int32_t id, Request&)>;

/// The connection as seen by handlers. Only valid on the strand, while `open()`.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  /// False once the connection is ending: further calls do nothing.
  virtual bool open() const = 0;

  /// Sends the response header block. `end_stream`: the response has no body and no trailers.
  virtual bool respond(std::int32_t id, const Headers& headers, bool end_stream) = 0;
  /// Queues body bytes of a stream whose response headers were sent.
  virtual void send(std::int32_t id, std::string_view bytes) = 0;
  /// Queues `size` bytes of the open file `fd` (taken over: closed when sent or dropped) as body bytes.
  virtual void send_file(std::int32_t id, int fd, std::uint64_t size) = 0;
  /// Ends the response after the queued bytes: with these trailers, or with the last data frame if empty.
  virtual void finish(std::int32_t id, Headers trailers) = 0;
  /// Body bytes queued and not yet handed to the socket.
  virtual std::size_t queued(std::int32_t id) const = 0;
  /// Gives `n` received body bytes of the stream back to the peer's flow-control window.
  virtual void consume(std::int32_t id, std::size_t n) = 0;
  /// Resets the stream (RST_STREAM with this HTTP/2 error code).
  virtual void reset(std::int32_t id, std::uint32_t error) = 0;
  /// Once the stream's response has left in full, asks the peer to stop sending a request it has not ended
  /// (RST_STREAM with NO_ERROR), so that the stream closes instead of waiting for the rest of the request.
  virtual void stop_request(std::int32_t id) = 0;
  /// Ends the whole connection after what is queued (GOAWAY).
  virtual void terminate() = 0;
  /// Counts one unit of the connection's work (a request item taken, a reply item made) in its turn, and says
  /// whether the turn is over: a handler with more to do then lets the thread's other connections run first
  /// (`co_await asio::post(executor(), asio::use_awaitable)`) and goes on in the connection's next turn.
  virtual bool spend() = 0;
};

/// Serves one connection until it ends. `prefix`: bytes already read from the socket (the preface at least,
/// or nothing). Without `threads` the connection's turns, which order its work as a strand does, run on the
/// socket's executor. With them it is moved to the one of those threads that serves the fewest connections
/// (util/reactors.hpp), so that a request is read, handled and answered on one thread without waking another.
/// Either way the caller may be on any executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::string prefix, Settings settings,
                                   Accept accept, util::Reactors* threads = nullptr);

}  // namespace util::h2
