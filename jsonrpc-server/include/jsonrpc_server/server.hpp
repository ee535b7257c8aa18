#pragma once
// The JSON-RPC server of one robot side: its method table (the API areas merged in a fixed order) and its
// simulation flag, served over HTTP/1.1 POST and WebSocket on one port.
//
// Wire behaviour of serve():
// - HTTP: POST with a JSON-RPC request or batch as body, keep-alive; answered 200 with the reply (an empty body
//   when every call of the body was a notification). OPTIONS is a CORS preflight, answered 200; every answer
//   carries Access-Control-Allow-Origin "*" and exposes all headers. Other methods: 405. A body above
//   max_request_body: 413 with a -32007 "Request is too big" reply, then the connection is closed. Subscribe
//   calls over HTTP are answered -32603 "Internal error".
// - WebSocket: a GET with an upgrade on the same port; one request or batch per text or binary message; replies
//   are sent as calls complete, not in request order. A message above max_request_body is answered with a
//   -32007 reply (id null) and the connection goes on.
// - Connections above max_connections get HTTP 429 "Too many connections. Please try again later." once their
//   first request's header is in, whatever its Content-Length (the body is not read), and are closed; a refused
//   connection has idle_timeout for its header, as an accepted one, and 1 s once answered for the answer and
//   what the client still sends. At most max_refused refused connections are held at once, half of them for one
//   peer address: one beyond takes the place of one held by its own address when that holds its half, else by
//   the address that holds the most of them (util::accept::Evicting: the oldest one of that address, answered
//   ones first). One taken back is answered 429 at once when its request's header has arrived (what waits on
//   its socket is read without waiting for more), and closed unanswered only when it has not: so an address's
//   refused connections are closed before their request came only for an address that holds fewer, or for
//   newer ones of its own. With per_peer_share, no single peer address holds more than half of the places, so another client
//   always gets in. Refusals are logged at Warn, target "jsonrpc_server", at most once per address per second
//   ("jsonrpc client from <address> refused: <why>", util::accept::RefusalLog). With own_connections, a WebSocket upgrade that presents own_token in the kOwnHeader header
//   takes one of the places kept for the process's own connections instead (429 when they are all taken); a
//   connection takes its place at its first request's header (a client's or an own one, never both), and the
//   connections not yet that far are bounded by the two caps together (and by the share).
// - A reply above max_response_body is replaced by -32008 "Response is too big" with data
//   "Exceeded max limit of <max_response_body>".
// - Per connection at most message_buffer outgoing messages wait; senders (replies, notifications) wait for
//   room. A WebSocket connection reads no further message while its outgoing queue is full (message_buffer
//   messages, as many subscribe answers, or max_response_body bytes) or while max_calls_in_flight of its calls
//   run.
// - Time limits: an HTTP request's header must arrive within idle_timeout of the previous answer (or of the
//   connection), and each part of its body within idle_timeout of the one before; an answer must be taken
//   within idle_timeout. A WebSocket handshake must end within handshake_timeout; a WebSocket peer from which
//   nothing arrives for half the idle_timeout is pinged, and dropped when the other half passes too; what it
//   sends while its calls hold the reading counts as well. Once what it sent meanwhile fills what the connection
//   reads ahead (max_request_body), its answer to a ping cannot be read: it then counts as heard whenever it
//   takes a message (an answer, a notification), so one that takes none is dropped, whatever its calls. A
//   WebSocket peer that takes none of the server's bytes for idle_timeout while a write waits for it (counted in
//   the bytes its end acknowledges, looked at every quarter of idle_timeout) is dropped, whatever it sends; one
//   that keeps taking them, however slowly, is kept, and counts as heard meanwhile (a ping queued behind what it
//   still reads is not unanswered). A peer's end takes them as its window opens, which its system does only once
//   the peer has read much of its receive buffer (Linux: about all of it, for a buffer of 128 KiB on loopback):
//   a peer is kept when it reads that much within idle_timeout. What waits for a slow peer is its outgoing queue (message_buffer messages)
//   and at most 64 KiB unsent in its socket; its subscriptions' pumps wait for room and then send the value
//   current at that moment, so a slow peer gets fewer, newer notifications.
// - The WebSocket connections of one peer address hold at most max_queued_per_address bytes for their peers in all
//   (their outgoing queues and the messages being written; not those of the process's own connections). While they
//   hold more, none of them reads a further request (the answers of the calls read before, and the notifications
//   of the subscriptions made, are queued all the same: their texts exist already), until their peers have taken
//   enough of it: clients that read are held back rather than dropped. Whether a peer takes the server's bytes is
//   looked at every second while bytes wait for it: what its socket holds for it, from a second after the socket
//   was first seen holding some (what the systems' buffers took at once is not reading). While its address holds
//   more than it may, a connection whose peer has been seen taking none of them for 5 s is dropped, the one
//   holding the most first, until the others fit; a peer that has taken some since, or that has not been looked at
//   for so long, never is. The drop says what was seen: "the connections from <address> hold <n> bytes for their
//   peers, above the <bound> one address may, and its peer took none of the <k> bytes waiting for it in <ms> ms".
// - A connection the server drops (a time limit, a peer that takes nothing, a protocol error or bad request, a
//   body above the limit, a refused connection closed unanswered, the server's stop) is logged at Info, target
//   "jsonrpc_server", "jsonrpc <WebSocket|HTTP> client from <address>:<port> dropped: <why>", giving way to the
//   other records (util::log::yielding); a peer that leaves by itself is not.
// - A peer that goes while a call of its connection runs (a reset, an error, or the end of its input: a peer
//   that ended its sending has gone too, as in Go's net/http) has its calls cancelled and its connection
//   closed at once, and its place is given back; nothing is sent to it. What it sends behind the call (HTTP) or
//   while its reading is held (WebSocket) is read ahead, up to max_request_body bytes, so that the end of its
//   input is seen behind it too; the requests read ahead are served in turn when it stays.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "jsonrpc_server/rpc.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace jsonrpc_server {

/// The header of a WebSocket upgrade that presents ServerSettings::own_token.
inline constexpr std::string_view kOwnHeader = "X-Orvik-Own-State";

struct ServerSettings {
  std::size_t max_request_body = 10485760;
  std::size_t max_response_body = 10485760;
  std::size_t max_connections = 100;
  /// Refused connections held at once (waiting for their header, or finishing after their 429).
  std::size_t max_refused = 64;
  std::size_t max_subscriptions_per_connection = 1024;
  std::size_t message_buffer = 1024;
  std::size_t max_calls_in_flight = 32;
  /// Bytes the WebSocket connections of one peer address may hold queued for their peers in all (0: no bound).
  std::size_t max_queued_per_address = 64u << 20;
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds handshake_timeout{30000};
  /// No single peer address holds more than half of max_connections.
  bool per_peer_share = false;
  /// Places kept for the process's own WebSocket connections, which present `own_token` (a secret of the
  /// process, never logged; not empty when own_connections is set) in the kOwnHeader header of their upgrade.
  std::size_t own_connections = 0;
  std::string own_token;
};

namespace detail {
struct ServerState;
}  // namespace detail

/// A running server. Copies refer to the same server. Thread: any.
class ServerHandle {
 public:
  explicit ServerHandle(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
  /// Stops accepting and closes every connection; subscriptions end. Idempotent.
  void stop();
  /// Completes once the server has stopped: accepting has ended and every connection is closed.
  boost::asio::awaitable<void> stopped();
  /// The bound port (the one chosen by the system when 0 was asked).
  std::uint16_t port() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
};

class RobotRpcServer {
 public:
  /// A server of the given table; for tests and tools (create() builds the robot side's table).
  RobotRpcServer(rpc::Methods methods, bool simu);

  /// Builds the side's table from the API areas in their merge order, its status feed following the robot on
  /// `io` (the process-wide runtime); a name clash is fatal (panic path, "failed to init jsonrpc: " and the
  /// clash text).
  static RobotRpcServer create(boost::asio::io_context& io, bool simu);
  const rpc::Methods& methods() const { return *methods_; }
  bool simu() const { return simu_; }

  /// Binds 0.0.0.0:<port> (0: a free port), logs Info, target "jsonrpc_server", "JSON-RPC Server: 0.0.0.0:<port>",
  /// and serves in background tasks on `io`; returns once bound. The table is shared with the running server.
  /// Errors: the bind's.
  std::expected<ServerHandle, std::error_code> serve(boost::asio::io_context& io, std::uint16_t port,
                                                     ServerSettings settings = {}) const;

 private:
  std::shared_ptr<const rpc::Methods> methods_;
  bool simu_ = false;
};

}  // namespace jsonrpc_server
