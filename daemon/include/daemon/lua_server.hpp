#pragma once
// The two raw TCP program servers of a robot side. A client writes Lua program text (framed or plain,
// lua/runtime/parser.hpp) and reads program output; nothing else is said.
//   single-VM: every program becomes a task of the side (run by the execution daemon on "lua-main"), and the
//              main client's output goes to every connection;
//   multi-VM:  every connection gets a Lua client of its own (thread "lua-mul-client"); its programs are
//              parallel tasks run there, and their output goes to that connection only.
// Each connection runs on a strand of its own; its output waits in a queue of kMaxQueued items (the oldest is
// dropped when a client does not read), so a slow reader never holds up the others. A connection that ends is
// dropped from the relay. Failed accepts back off (100 ms, doubling up to 2 s). A port that cannot be bound
// takes the panic path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/broadcast.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrin::runtime {

inline constexpr std::size_t kMaxQueued = 64;

namespace lua_single {
/// Logs "Lua Server listening: <port>" once bound.
void start_single_lua(boost::asio::io_context& io, bool simu, std::uint16_t port,
                      util::broadcast::Receiver<std::string> code_ch);
}  // namespace lua_single

namespace lua_mul {
/// Logs "Lua Mul Server listening: <port>" once bound.
void start_mul_lua(boost::asio::io_context& io, bool simu, std::uint16_t port);
}  // namespace lua_mul

}  // namespace tavrin::runtime
