#pragma once
// Shared by the runtime's sources: the state's host, the robot selection, the success-flag operation and the
// command libraries' registration.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lua_runtime/host.hpp"
#include "lua_runtime/runtime.hpp"
#include "lua_runtime/stored.hpp"
#include "rc/cmd/robot.hpp"

namespace lua::task {

/// The text of the received program `name` (to_proto) while its file is still to be written; none otherwise.
/// Thread: any.
std::shared_ptr<const std::string> unwritten_program(std::string_view name);

/// Whether `name` is a received program's: ".raw." and 32 lower-case hexadecimal digits.
bool is_received_name(std::string_view name);

/// Whether the received program `name` is among those whose files were removed to keep the received programs
/// within their bound (asked of one whose file is missing). Reads the programs' directory. Thread: any.
bool removed_program(std::string_view name);

}  // namespace lua::task

namespace lua::exec {

class Host final : public lua::rt::Host {
 public:
  Host(boost::asio::io_context& io, LuaStdOut out, bool simu) : io_(io), out(std::move(out)), simu(simu) {}
  boost::asio::any_io_executor executor() const override { return io_.get_executor(); }

  boost::asio::io_context& io_;
  LuaStdOut out;
  bool simu;
};

/// The running host of `L` (never null inside a host function of the runtime).
inline Host& host(lua_State* L) { return static_cast<Host&>(*lua::rt::host_of(L)); }

/// Text when the selected robot side has no instance.
inline constexpr std::string_view kNoRobot = "robot side not available";

/// The metatable of the script's standard output object.
inline constexpr const char* kStdOutMeta = "orvik.LuaStdOut";

/// A host function of a library: its global name, its start and whether it is awaited.
struct Fn {
  const char* name;
  lua::rt::Starter start;
  bool async = true;
};

/// Sets the functions as globals in the given order; the first failure ends it. A start given again (with the same
/// flag) sets the function of its first name under the later one (one function, two names).
std::expected<void, std::string> set_all(lua_State* L, std::span<const Fn> fns);
inline std::expected<void, std::string> set_all(lua_State* L, std::initializer_list<Fn> fns) {
  return set_all(L, std::span<const Fn>(fns.begin(), fns.size()));
}

/// Sets the global `name` to the field `name` of the registry's table `table` (a library's function kept out of the
/// state's reach until its global is set).
std::expected<void, std::string> set_global_from_registry(lua_State* L, const char* table, const char* name);

/// The robot selection: the side of `cfg.simu`, the task of the global `task_id`.
std::expected<velmar::cmd::Robot, std::string> get_rc_cmd(lua_State* L);
/// Whether commands first wait for queued motion (`need_auto_sync`); errors as get_rc_cmd's.
std::expected<std::optional<velmar::cmd::Robot>, std::string> auto_sync_robot(lua_State* L);
/// The wait for queued motion; a failure is logged, never returned.
boost::asio::awaitable<void> wait_for(velmar::cmd::Robot robot);
/// Runs a robot operation (`op()`, an operation of the handle) after the wait for queued motion (`sync`, the
/// automatic synchronisation; none: at once) and answers whether it succeeded.
template <class Op>
boost::asio::awaitable<void> op_flag(std::optional<velmar::cmd::Robot> sync, Op op,
                                     std::shared_ptr<lua::rt::Pending> p) {
  if (sync) co_await wait_for(*sync);
  auto r = co_await op();
  p->results = {lua::rt::Value::boolean(r.has_value())};
}


/// Registration of the command libraries of this runtime, in the globals.
std::expected<void, std::string> register_common(lua_State* L);
std::expected<void, std::string> register_task(lua_State* L);
std::expected<void, std::string> register_event(lua_State* L);
/// The client library module as the global `orvik_sdk`.
std::expected<void, std::string> register_sdk(lua_State* L);

}  // namespace lua::exec
