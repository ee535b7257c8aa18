#include "daemon/starter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <random>
#include <string>
#include <string_view>

#include "daemon/app_exec.hpp"
#include "daemon/lua_exec.hpp"
#include "daemon/lua_server.hpp"
#include "daemon/web_server.hpp"
#include "jsonrpc_server/server.hpp"
#include "lua_runtime/stored.hpp"
#include "orvik_grpc/services.hpp"
#include "orvik_modbus_server/server.hpp"
#include "sdk/module.hpp"
#include "sdk/rpc.hpp"
#include "util/accept.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace tavrin::runtime {

namespace asio = boost::asio;

namespace {
// gRPC listeners in the order public, private, test, OS. In simulation-only mode the simulated side takes the
// real side's ports.
constexpr orvik_grpc::Ports kSimuGrpcPorts{6181, 6182, 6184, 6183};
constexpr orvik_grpc::Ports kRealGrpcPorts{5181, 5182, 5184, 5183};
}  // namespace

namespace json_rpc {

namespace {

constexpr std::string_view kTarget = "tavrin::runtime::json_rpc";

static_assert(jsonrpc_server::kOwnHeader == orvik_sdk::rpc::kOwnHeader);

/// The token by which the JSON-RPC servers know the connections of the daemon's own Lua states: 128 random bits
/// drawn once per process, held in memory only (never logged, never written), so no outside client can present
/// it.
const std::string& own_token() {
  static const std::string token = [] {
    std::random_device rd;
    std::string t;
    for (int i = 0; i < 4; ++i) t += fmt::format("{:08x}", rd());
    return t;
  }();
  return token;
}

/// Holds the running server and logs `line` once it has stopped.
asio::awaitable<void> watch(jsonrpc_server::ServerHandle handle, std::string_view line) {
  co_await handle.stopped();
  util::log::warn(kTarget, "{}", line);
}

void serve(asio::io_context& io, const jsonrpc_server::RobotRpcServer& server, std::uint16_t port,
           std::string_view stopped_line, jsonrpc_server::ServerSettings settings = {}) {
  auto handle = server.serve(io, port, settings);
  if (!handle) util::panic(fmt::format("failed to start JSON-RPC on 0.0.0.0:{}: {}", port, handle.error().message()));
  asio::co_spawn(io, watch(std::move(*handle), stopped_line), asio::detached);
}

}  // namespace

asio::awaitable<void> start_json_rpc(asio::io_context& io, bool simu, std::uint16_t ws_port,
                                     std::uint16_t http_port) {
  const auto server = jsonrpc_server::RobotRpcServer::create(io, simu);
  // Every Lua state of the side holds a WebSocket connection to ws_port: the main one, and one per multi-VM
  // connection at most. Their places are kept apart from the clients' 100 (the states present the process's
  // token), so neither locks the other out. A client may stay connected for as long as it likes (a
  // subscription; over HTTP, a call that waits for good), so on both ports no single peer address holds more
  // than half of the clients' places.
  orvik_sdk::set_own_token(own_token());
  jsonrpc_server::ServerSettings ws;
  ws.own_connections = 1 + kMulMaxConnections;
  ws.own_token = own_token();
  ws.per_peer_share = true;
  serve(io, server, ws_port, "JSON-RPC ws stopped", ws);
  jsonrpc_server::ServerSettings http;
  http.per_peer_share = true;
  serve(io, server, http_port, "JSON-RPC http stopped", http);
  co_return;
}

}  // namespace json_rpc

void start_app(asio::io_context& io, bool simu) {
  auto exec = tavrin::exec::app::AppExec::create(simu, io);
  asio::co_spawn(io, tavrin::exec::app::AppExec::deamon(std::move(exec)), asio::detached);
}

void start_lua(asio::io_context& io, bool simu, std::uint16_t single_port, std::uint16_t mul_port) {
  auto exec = tavrin::exec::lua::LuaExec::create(simu);
  auto code = exec.take_code_ch();
  if (!code) util::panic("lua exec: the main client's output is missing");
  asio::co_spawn(io, tavrin::exec::lua::LuaExec::deamon(std::move(exec)), asio::detached);
  // The received programs' files an earlier process left, within their bound (the tasks that named them ended).
  ::lua::task::bound_received_programs();
  // A share of the descriptors each (a multi-VM connection holds about six), so that no Lua port can take
  // those of the robot ports.
  lua_single::start_single_lua(io, simu, single_port, std::move(*code),
                               {util::accept::share(kSingleMaxConnections, 64)});
  lua_mul::start_mul_lua(io, simu, mul_port, {util::accept::share(kMulMaxConnections, 64)});
}

namespace modbus {

util::Reactors make_homes() { return orvik_modbus_server::make_homes(); }

void start_modbus(asio::io_context& io, util::Reactors& homes, bool simu, std::uint16_t port) {
  auto bound = orvik_modbus_server::start_modbus(io, homes, simu, port);
  if (!bound) util::panic(fmt::format("failed to start Modbus TCP on 0.0.0.0:{}: {}", port, bound.error().message()));
}

}  // namespace modbus

asio::awaitable<void> start_simu(Runtimes rt) {
  asio::io_context& io = rt.io;
  orvik_grpc::start_grpc(io, true, kRealGrpcPorts, &rt.h2);
  co_await json_rpc::start_json_rpc(io, true, kSimuWsPort, kSimuHttpPort);
  start_app(io, true);
  start_lua(io, true, kRealLuaPort, kSimuLuaMulPort);
  modbus::start_modbus(io, rt.modbus, true, kSimuModbusPort);
  ui::start_ui(rt.web, rt.h2);
}

asio::awaitable<void> start_both(Runtimes rt) {
  asio::io_context& io = rt.io;
  orvik_grpc::start_grpc(io, true, kSimuGrpcPorts, &rt.h2);
  co_await json_rpc::start_json_rpc(io, true, kSimuWsPort, kSimuHttpPort);
  start_app(io, true);
  start_lua(io, true, kSimuLuaPort, kSimuLuaMulPort);
  orvik_grpc::start_grpc(io, false, kRealGrpcPorts, &rt.h2);
  co_await json_rpc::start_json_rpc(io, false, kRealWsPort, kRealHttpPort);
  start_app(io, false);
  start_lua(io, false, kRealLuaPort, kRealLuaMulPort);
  modbus::start_modbus(io, rt.modbus, true, kSimuModbusPort);
  modbus::start_modbus(io, rt.modbus, false, kRealModbusPort);
  ui::start_ui(rt.web, rt.h2);
}

}  // namespace tavrin::runtime
