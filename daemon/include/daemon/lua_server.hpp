#pragma once
// The two raw TCP program servers of a robot side. A client writes Lua program text (framed or plain,
// lua_runtime/parser.hpp) and reads program output; nothing else is said but the refusal of a program (below).
//   single-VM: every program becomes a task of the side (run by the execution daemon on "lua-main"), and the
//              main client's output goes to every connection;
//   multi-VM:  every connection gets a Lua client of its own (thread "lua-mul-client"); its programs are
//              parallel tasks run there, and their output goes to that connection only.
// Each connection runs on a strand of its own; its output waits in a queue of kMaxQueued items (the oldest is
// dropped when a client does not read), so a slow reader never holds up the others. A connection that ends is
// dropped from the relay; a single-VM client that only ends its sending side stays in the relay until it
// closes the connection. A program runs from the text received on both servers (the single-VM one hands the text
// to the execution daemon with the task, daemon/lua_exec.hpp): its file is written behind it, off the strands and
// off its way (lua_runtime/stored.hpp), so a slow disk holds up no program and a file that cannot be written stops
// none. While the texts one address (or all together) sent wait for their files beyond a bound
// (lua::task::kUnwrittenPerPeer, kUnwrittenTotal), a further program is refused: the line that says why goes to
// its connection alone, and to the log at most once a second per address. Descriptors are close-on-exec from
// their creation. Each port keeps at most `Limits::max_connections` connections, at most `Limits::per_peer` of
// them from one peer address (one more is closed as soon as it is accepted; when the single-VM port is full, the
// oldest connection whose peer has ended its sending side and none of whose programs runs gives its place to
// the new one instead), and closes one idle for `Limits::idle`. Failed accepts back off (util/accept.hpp). A port
// that cannot be bound takes the panic path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/broadcast.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrin::runtime {

inline constexpr std::size_t kMaxQueued = 64;

/// Connections a single-VM port keeps open at most (fewer when the descriptor limit is low; see start_lua).
inline constexpr std::size_t kSingleMaxConnections = 32;
/// Connections a multi-VM port keeps open at most. Each holds a Lua state with a thread of its own and a
/// WebSocket connection to the side's JSON-RPC port, whose cap allows for them on top of its clients'.
inline constexpr std::size_t kMulMaxConnections = 16;
/// A connection from which nothing came, to which nothing went and whose programs have all ended is closed
/// after this long.
inline constexpr std::chrono::minutes kIdle{5};

/// The idle time of a single-VM connection whose peer has ended its sending side: a peer that closed the
/// connection cannot be told from one that only half-closed it until a write fails, so such a connection keeps
/// its slot only while output flows or one of its programs runs.
inline constexpr std::chrono::seconds kIdleAfterEof{10};

struct Limits {
  std::size_t max_connections;
  std::chrono::steady_clock::duration idle = kIdle;
  std::chrono::steady_clock::duration idle_after_eof = kIdleAfterEof;
  /// Connections one peer address may hold; 0: half of `max_connections` (a running program or a stream of
  /// programs keeps a connection as long as its client likes, so one machine never fills the port).
  std::size_t per_peer = 0;
};

namespace lua_single {
/// Logs "Lua Server listening: <port>" once bound; gives the bound port (`port` 0: one the system chose).
std::uint16_t start_single_lua(boost::asio::io_context& io, bool simu, std::uint16_t port,
                               util::broadcast::Receiver<std::string> code_ch,
                               Limits limits = {kSingleMaxConnections});
}  // namespace lua_single

namespace lua_mul {
/// Logs "Lua Mul Server listening: <port>" once bound; gives the bound port.
std::uint16_t start_mul_lua(boost::asio::io_context& io, bool simu, std::uint16_t port,
                            Limits limits = {kMulMaxConnections});
}  // namespace lua_mul

}  // namespace tavrin::runtime
