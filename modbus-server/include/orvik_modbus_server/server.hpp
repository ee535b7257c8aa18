#pragma once
// The Modbus TCP listener of a robot side. Each accepted connection gets its own MbServer (and register
// block) and is served by one of the servers' own threads (`make_homes`, each running an io_context of its own;
// the connection goes to the one serving the fewest): one request at a time, each reply written before the
// next request is read. Writes to the robot run on `io`, as tasks of their own. A connection holds at most one frame of input (260 bytes) and one reply. It is closed on a
// framing error (wrong protocol id, a length past the frame, a malformed request), on an unserved request, on
// the peer's close, after `idle_timeout` without a whole request, and when a reply has not moved for
// `idle_timeout` (a peer that does not read, counted from when the socket took no more); each such end is logged at Warn
// ("modbus server error: <error>"). Sockets are close-on-exec. When the process runs out of descriptors the
// accept loop backs off and retries; the listener stops only when its io_context does (or its descriptor fails for
// good, logged at Warn: "modbus server stopped: <error>").
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

#include "util/reactors.hpp"

namespace orvik_modbus_server {

/// Connections the server keeps open at most (fewer when the descriptor limit is low: a 32nd of it). One more
/// is closed as soon as it is accepted.
inline constexpr std::size_t kMaxConnections = 64;

struct ServeSettings {
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
  /// 0: kMaxConnections (or the lower share of the descriptor limit).
  std::size_t max_connections = 0;
  /// Connections one peer address may hold; 0: half of the cap (a client may keep a connection busy for as long
  /// as it likes, so one machine never fills the port and another always gets in).
  std::size_t per_peer = 0;
  /// Wait before the next accept after EMFILE, ENFILE, ENOBUFS or ENOMEM.
  std::chrono::milliseconds accept_backoff{100};
};

/// The threads that serve the connections of every Modbus listener of the process: "modbus-io", half the
/// cores, 1 to 4. An exception that escapes a handler there is logged at Warn ("modbus server thread: <what>")
/// and the thread runs on. Made once, by the process entry (or a test program), and kept while the listeners
/// serve.
inline constexpr std::string_view kHomeThreadName = "modbus-io";
inline constexpr unsigned kMaxHomeThreads = 4;
util::Reactors make_homes();

/// Binds 0.0.0.0:`port` (port 0: any free port) and starts accepting on `io`; each connection is moved to one of
/// `homes`' threads. The bound port, or the error of binding.
std::expected<std::uint16_t, std::error_code> start_modbus(boost::asio::io_context& io, util::Reactors& homes,
                                                           bool simu, std::uint16_t port, ServeSettings settings = {});

}  // namespace orvik_modbus_server
