// Argument readers of the robot command libraries. They read the value in place and raise nothing.
#include <lua.hpp>

#include <utility>

#include "commands.hpp"
#include "lua/args.hpp"
#include "lua/convert.hpp"
#include "lua/state.hpp"
#include "rc/error.hpp"

namespace lua::cmd {

namespace {

// These readers check a host function's arguments on the Lua stack and hand back either the value
// or the complete error text, so the caller decides when the call fails. The last two helpers
// serve the answering side: one builds a list result, the other holds back a known error until
// queued motion has ended.
std::string bad(lua_State* L, int n, std::string_view target, std::string_view detail) {
  return lua::args::bad_argument(n, lua::args::conversion_error(L, n, target, detail));
}

}  // namespace

std::expected<void, std::string> arg_table(lua_State* L, int n) {
  if (lua_type(L, n) != LUA_TTABLE) return std::unexpected(bad(L, n, "table", "expected table"));
  return {};
}

// False stands for an absent argument and true for a table; another type comes back as the error,
// so callers test the expected before its bool.
std::expected<bool, std::string> arg_opt_table(lua_State* L, int n) {
  if (lua::args::absent(L, n)) return false;
  if (auto t = arg_table(L, n); !t) return std::unexpected(std::move(t.error()));
  return true;
}

std::expected<void, std::string> arg_function(lua_State* L, int n) {
  if (lua_type(L, n) != LUA_TFUNCTION) return std::unexpected(bad(L, n, "function", "expected function"));
  return {};
}

std::expected<std::vector<bool>, std::string> arg_bools(lua_State* L, int n) {
  if (lua::args::absent(L, n)) return std::vector<bool>();
  auto r = lua::conv::read_bool_list(L, n);
  if (!r) return std::unexpected(lua::conv::argument_error(n, "", r.error()));
  return std::move(*r);
}

Value number_list(std::span<const double> v) {
  Value list;
  list.kind = Value::Kind::List;
  list.list.reserve(v.size());
  for (double d : v) list.list.push_back(Value::number(d));
  return list;
}

namespace {

// Parameters are taken by value because the host function has returned long before the wait is
// over.
boost::asio::awaitable<void> op_fail(Robot sync, std::string error, std::shared_ptr<Pending> p) {
  co_await lua::exec::wait_for(std::move(sync));
  p->error = std::move(error);
}

}  // namespace

void fail_after_sync(Call& c, std::optional<Robot> sync, std::string error) {
  // With no robot to wait for, the error ends the call at once.
  if (!sync) return c.fail(std::move(error));
  c.spawn(op_fail(std::move(*sync), std::move(error), c.pending()));
}

}  // namespace lua::cmd
