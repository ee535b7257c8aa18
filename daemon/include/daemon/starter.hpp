#pragma once
// The server starter: brings up the network servers of each robot side on the fixed port plan, once the robots
// exist and the initialisation gate is open. Every listener binds 0.0.0.0.
//   simulated side: JSON-RPC WebSocket 3030, HTTP 3020;  real side: 3031, 3021.
//   gRPC (public, private, test, OS), first on each side: real side 5181, 5182, 5184, 5183; simulated side
//   6181, 6182, 6184, 6183 in both mode, the real side's ports in simulation-only mode. A gRPC port that cannot
//   be bound is logged and the other servers start.
// Each side also gets its app execution daemon and its script execution daemon with the Lua program servers
// (single-VM 6180 and multi-VM 3010 simulated, 5180 and 3011 real; simulation-only: 5180 and 3010), after its
// JSON-RPC server.
// A JSON-RPC port that cannot be bound takes the panic path before the next server starts.
#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace boost::asio {
class io_context;
}

namespace util {
class Reactors;
}

namespace tavrin::runtime {

/// The runtimes the servers run on, made once by the process entry (daemon/startup.hpp) and kept to its end.
struct Runtimes {
  boost::asio::io_context& io;   ///< the shared runtime: every listener but the web server's, and their work
  boost::asio::io_context& web;  ///< the web server's own
  util::Reactors& h2;            ///< the threads of the HTTP/2 connections (gRPC, the web port's h2c)
  util::Reactors& modbus;        ///< the threads of the Modbus connections (orvik_modbus_server::make_homes)
};

inline constexpr std::uint16_t kSimuWsPort = 3030;
inline constexpr std::uint16_t kSimuHttpPort = 3020;
inline constexpr std::uint16_t kRealWsPort = 3031;
inline constexpr std::uint16_t kRealHttpPort = 3021;
/// Lua program servers: single-VM and multi-VM ports. In simulation-only mode the simulated side takes the
/// real side's single-VM port (5180) and its own multi-VM port (3010).
inline constexpr std::uint16_t kSimuLuaPort = 6180;
inline constexpr std::uint16_t kSimuLuaMulPort = 3010;
inline constexpr std::uint16_t kRealLuaPort = 5180;
inline constexpr std::uint16_t kRealLuaMulPort = 3011;
/// Modbus TCP servers: 3050 simulated, 3051 real. A port that cannot be bound takes the panic path.
inline constexpr std::uint16_t kSimuModbusPort = 3050;
inline constexpr std::uint16_t kRealModbusPort = 3051;

namespace json_rpc {
/// Builds the side's JSON-RPC server once and serves it on the WebSocket port, then on the HTTP port; returns
/// once both are bound. A watcher per port logs Warn, target "tavrin::runtime::json_rpc", "JSON-RPC ws stopped"
/// or "JSON-RPC http stopped" if that server ever stops.
boost::asio::awaitable<void> start_json_rpc(boost::asio::io_context& io, bool simu, std::uint16_t ws_port,
                                            std::uint16_t http_port);
}  // namespace json_rpc

/// The side's app execution daemon (daemon/app_exec.hpp): its "app-main" thread and its loop on `io`.
void start_app(boost::asio::io_context& io, bool simu);

/// The side's script execution daemon (daemon/lua_exec.hpp) with its "lua-main" client, and its two Lua
/// program servers (daemon/lua_server.hpp).
void start_lua(boost::asio::io_context& io, bool simu, std::uint16_t single_port, std::uint16_t mul_port);

namespace modbus {
/// The threads of every Modbus connection of the process (orvik_modbus_server::make_homes: "modbus-io"), made
/// once by the process entry.
util::Reactors make_homes();
/// The side's Modbus TCP server (orvik_modbus_server/server.hpp) on `port`, its connections on `homes`.
void start_modbus(boost::asio::io_context& io, util::Reactors& homes, bool simu, std::uint16_t port);
}  // namespace modbus

/// Simulation-only mode: the simulated side's servers, then the web server on `rt.web` (its own io_context).
boost::asio::awaitable<void> start_simu(Runtimes rt);
/// Both mode: the simulated side's servers, then the real side's, then the web server on `rt.web`.
boost::asio::awaitable<void> start_both(Runtimes rt);

}  // namespace tavrin::runtime
