#pragma once
// The client library as a Lua module: `orvik_sdk` with version, init, timestamp, sleep_ms, discover_devices and
// connect, the `Robot` object (one method per API call, call, subscribe) and `RobotSubscription`.
//
//   orvik_sdk::set_runtime(io);                  // once, at start-up: the io_context the library's work runs on
//   orvik_sdk::push_module(L, nullptr);          // a stock interpreter: each asynchronous call blocks its thread
//   orvik_sdk::push_module(L, &my_push_async);   // an embedding runtime that suspends the calling coroutine
//
// An asynchronous function is split in two: a starter that reads the arguments on the Lua thread and raises
// nothing (a failed read is its error text), and an operation (Op) that runs on the library's runtime and then
// pushes its results on the Lua thread. How the Lua thread waits for the operation in between is the
// embedder's: `PushAsync` pushes a Lua function made of a starter.
//
// Thread: the thread of the Lua state, except Op::start.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lua/state.hpp"

namespace boost::asio {
class io_context;
}

namespace orvik_sdk {

/// The module's version text.
inline constexpr std::string_view kVersion = "0.2.23";

/// One asynchronous call in progress.
class Op {
 public:
  virtual ~Op() = default;
  /// Starts the work; `done` is called once, on any thread, when it has ended.
  virtual void start(std::function<void()> done) = 0;
  /// After `done`, on the Lua thread: pushes the results and gives their count, or gives the error text to raise.
  /// Raises nothing itself (pushes of a state out of memory fail as errors).
  virtual std::expected<int, std::string> finish(lua_State* L) = 0;
};

/// Reads the arguments at 1..`nargs` (positions beyond read as nil); raises nothing.
using Start = std::expected<std::shared_ptr<Op>, std::string> (*)(lua_State* L, int nargs);

/// Pushes a Lua function that runs `start` and then waits for its operation.
using PushAsync = void (*)(lua_State* L, Start start);

/// The blocking form of PushAsync: the calling thread waits in each call.
void push_blocking(lua_State* L, Start start);

/// Pushes the module table (`lua_table_orvik_sdk`). `push_async` null: push_blocking. Errors: the state's.
std::expected<void, lua::Error> push_module(lua_State* L, PushAsync push_async);

/// Sets the library's runtime: every connection, request time-out, sleep and discovery browse of the module's
/// functions runs on `io` (each connection and browse on a strand of its own, so `io` may be run by any number of
/// threads). Its owner runs it and keeps it for the life of the process, since scripts may drop their robots while
/// the process exits: the daemon gives its process-wide io_context at start-up, the loadable module one of its
/// own. Set once, before the first call of a module function; until then `connect`, `sleep_ms` and
/// `discover_devices` fail with kNoRuntime. Gives false, and changes nothing, when another io_context is set
/// already. Any thread.
bool set_runtime(boost::asio::io_context& io);
/// The runtime set; null before set_runtime.
boost::asio::io_context* runtime() noexcept;
/// The error of a function that needs the runtime before it is set.
inline constexpr std::string_view kNoRuntime = "the client library has no runtime";

/// The token the daemon's own Lua states present when they connect back to their side's JSON-RPC server
/// (rpc::Settings::own_token), so that they take the places the server keeps for them. Set by the daemon at
/// start-up, before its first state; empty (the default): none is presented. Any thread.
void set_own_token(std::string token);

/// While one lives on a thread, `connect` called by Lua on that thread presents the token set by
/// set_own_token: the daemon holds one around the preamble that connects each of its states, so a script's own
/// connections are clients like any other. Thread: the one it was made on.
class OwnConnect {
 public:
  OwnConnect();
  ~OwnConnect();
  OwnConnect(const OwnConnect&) = delete;
  OwnConnect& operator=(const OwnConnect&) = delete;

 private:
  bool outer_;
};

/// The ports `connect` picks by its simulation flag (the JSON-RPC ports of the two robot sides). Tests move them.
struct Ports {
  std::uint16_t simu = 3030;
  std::uint16_t real = 3031;
};
void set_ports(Ports p);
Ports ports();

}  // namespace orvik_sdk
