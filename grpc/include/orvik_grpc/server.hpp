#pragma once
// gRPC services over HTTP/2 (h2c with prior knowledge): one service per listener, its methods routed by exact
// path, the four call kinds, the transport's failure statuses. Operations are coroutines that receive a `Call`.
//
// Thread: a call runs on its connection's strand (or on the thread of its own the connection was given, see
// `Limits::threads`); operations may await anything and resume there.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <google/protobuf/message.h>

#include "orvik_grpc/framing.hpp"

namespace boost::asio {
class io_context;
}

namespace util {
class Reactors;
}

namespace util::h2 {
struct Request;
}

namespace orvik_grpc {

enum class Kind : std::uint8_t { Unary, ClientStreaming, ServerStreaming, Bidi };

using Metadata = std::vector<std::pair<std::string, std::string>>;

class CallState;

/// One call as its operation sees it.
class Call {
 public:
  explicit Call(CallState& state) : state_(state) {}
  /// The request's headers (and, for unary and server-streaming calls, its trailers) as metadata.
  const Metadata& metadata() const;
  /// Unary and server-streaming calls: the decoded request message.
  const google::protobuf::Message& message() const;
  /// The same message, taken over by the operation (once; `message()` may not be used afterwards).
  std::unique_ptr<google::protobuf::Message> take_message();
  /// Client-streaming and bidirectional calls: the next decoded item; nullptr at the end of the stream;
  /// a decode failure as its status.
  boost::asio::awaitable<std::expected<std::unique_ptr<google::protobuf::Message>, Status>> next();
  /// Server-streaming and bidirectional calls: the reply stream starts; the response headers (HTTP 200, `extra`
  /// and the content type) leave now, whether or not an item ever follows. An operation calls it once it will
  /// answer a stream rather than a status (a status after it goes in the trailers). Once only; `send` does it
  /// for the first item when the operation has not.
  void begin(const Metadata& extra = {});
  /// Server-streaming and bidirectional calls: sends one reply item (the response headers go first). Waits
  /// while the call's reply queue is full. False when the call is over (cancelled, timed out, reset).
  boost::asio::awaitable<bool> send(const google::protobuf::Message& item);

 private:
  CallState& state_;
};

/// What an operation answers: a reply (unary and client-streaming calls) or a status; streaming operations
/// answer the status that ends their reply stream (OK: a plain end).
struct Outcome {
  std::unique_ptr<google::protobuf::Message> reply;
  Status status;
  Metadata metadata;
  static Outcome of(std::unique_ptr<google::protobuf::Message> m) { return {std::move(m), {}, {}}; }
  static Outcome fail(Status s) { return {nullptr, std::move(s), {}}; }
};

using Operation = std::function<boost::asio::awaitable<Outcome>(Call&)>;

/// One method: fixed at build time.
struct MethodRecord {
  std::string_view name;       // "MoveJ"
  Kind kind;
  const google::protobuf::Message* request;  // prototype of the request (item) type
  const google::protobuf::Message* reply;    // prototype of the reply (item) type
  std::string_view operation;  // "move_j"
  Operation op;                // empty: not available yet (answers status 12 once the request is read)
};

/// The prototype of message type T, for a method's request or reply.
template <class T>
const google::protobuf::Message* prototype() {
  return &T::default_instance();
}

/// A service's routing table: its full name and methods. Read-only once built; shared by all calls.
class Service {
 public:
  Service(std::string full_name, std::vector<MethodRecord> methods);
  const std::string& full_name() const { return full_name_; }
  const std::vector<MethodRecord>& methods() const { return methods_; }
  /// The method whose path equals `path` byte for byte, or nullptr.
  const MethodRecord* route(std::string_view path) const;
  /// Sets the operation of a method by name (start-up only).
  bool bind(std::string_view method, Operation op);

 private:
  std::string full_name_;
  std::string prefix_;  // "/" + full name + "/"
  std::vector<MethodRecord> methods_;
};

/// Connections all listeners of the process keep open together at most (fewer when the descriptor limit is
/// low: a sixteenth of it). One more is closed as soon as it is accepted.
inline constexpr std::size_t kMaxConnections = 256;

/// Bytes of request messages that connections hold, shared by every connection that draws on it. The
/// connections of one peer address hold at most half of it together (`peer_share`), so that the calls of
/// another client always find room, however many connections one machine opens.
/// Thread: any (atomic; the table of peers under a lock, looked at once per connection).
class RequestPool {
 public:
  /// What the connections of one peer address hold of the pool.
  class Peer {
   public:
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }

   private:
    friend class RequestPool;
    std::atomic<std::size_t> used_{0};
  };

  explicit RequestPool(std::size_t capacity) : capacity_(capacity) {}
  /// The pool of the process: every listener of the daemon draws on it.
  static std::shared_ptr<RequestPool> process();
  /// The account of peer address `address` (shared by its connections while any of them holds it).
  std::shared_ptr<Peer> peer(const boost::asio::ip::address& address);
  /// Takes `n` bytes if they fit within the capacity (and, with a peer, within the peer's share).
  bool try_take(std::size_t n, Peer* peer = nullptr);
  void give(std::size_t n, Peer* peer = nullptr);
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }
  /// What one peer address may hold: half of the capacity.
  std::size_t peer_share() const { return capacity_ / 2; }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
  std::mutex peers_lock_;
  std::map<boost::asio::ip::address, std::weak_ptr<Peer>> peers_;
};

/// What a listener's connections may hold. A request message counts with its announced length from its
/// prefix until its operation takes it (or the call ends); one that does not fit is refused: the call ends
/// with RESOURCE_EXHAUSTED (8) and the client is asked to stop sending it.
struct Limits {
  /// Streams open at once on one connection.
  std::uint32_t max_streams = 100;
  /// Request bytes one connection may hold (also its flow-control window: what the client may have sent and
  /// the server not yet taken).
  std::size_t connection_bytes = 16u << 20;
  /// The first bytes of each connection are its own; beyond them a connection draws on `pool`, so that calls
  /// of ordinary size go on while large requests of other clients fill it.
  std::size_t connection_own = 64u << 10;
  /// Null: RequestPool::process() (64 MiB).
  std::shared_ptr<RequestPool> pool;
  /// A call whose request message gets no byte for this long (while the server takes bytes), or whose unary
  /// request has not ended after as long, ends with CANCELLED (1).
  std::chrono::milliseconds stall = std::chrono::seconds(30);
  /// While a connection draws on the pool, a message it is receiving must get at least this many bytes per
  /// second on average over each `stall` window (or the rest of the message, when less), or its call ends with
  /// CANCELLED (1): a client dripping bytes cannot keep pool bytes from others for long. 0: no such rule.
  std::size_t min_rate = 64u << 10;
  /// Connections of this listener at most; 0: the cap all listeners share (kMaxConnections).
  std::size_t max_connections = 0;
  /// The threads the connections are moved to, each to the one serving the fewest (util::h2::serve), or null:
  /// each connection on a strand of the listener's io_context. Outlives the listener.
  util::Reactors* threads = nullptr;
};

/// Serves `service` on 0.0.0.0:`port`: binds now, accepts until the process ends. The bind error otherwise.
/// `on_end` (when given) runs once accepting has stopped for good (never after a bind error).
/// `max_connections`: a cap of this listener's own; 0: the cap all listeners share (kMaxConnections).
/// Descriptors are close-on-exec from their creation.
std::expected<void, std::error_code> serve(boost::asio::io_context& io, std::uint16_t port,
                                           std::shared_ptr<const Service> service,
                                           std::function<void()> on_end = {}, std::size_t max_connections = 0);
/// The same with other limits than the daemon's.
std::expected<void, std::error_code> serve(boost::asio::io_context& io, std::uint16_t port,
                                           std::shared_ptr<const Service> service, Limits limits,
                                           std::function<void()> on_end = {});

}  // namespace orvik_grpc
