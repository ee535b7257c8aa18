#pragma once
// The client library as a Lua module: `orvik_sdk` with version, init, timestamp, sleep_ms, discover_devices and
// connect, the `Robot` object (one method per API call, call, subscribe) and `RobotSubscription`.
//
//   orvik_sdk::push_module(L, nullptr);          // a stock interpreter: each asynchronous call blocks its thread
//   orvik_sdk::push_module(L, &my_push_async);   // an embedding runtime that suspends the calling coroutine
//
// An asynchronous function is split in two: a starter that reads the arguments on the Lua thread and raises
// nothing (a failed read is its error text), and an operation (Op) that runs on the library's runtime thread and
// then pushes its results on the Lua thread. How the Lua thread waits for the operation in between is the
// embedder's: `PushAsync` pushes a Lua function made of a starter.
//
// Thread: the thread of the Lua state, except Op::start.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lua/state.hpp"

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

/// The ports `connect` picks by its simulation flag (the JSON-RPC ports of the two robot sides). Tests move them.
struct Ports {
  std::uint16_t simu = 3030;
  std::uint16_t real = 3031;
};
void set_ports(Ports p);
Ports ports();

}  // namespace orvik_sdk
