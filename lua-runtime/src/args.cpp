// Argument readers of the robot command libraries. They read the value in place and raise nothing.
#include <lua.hpp>

#include <algorithm>

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "commands.hpp"
#include "lua/convert.hpp"
#include "lua/state.hpp"
#include "rc/error.hpp"

namespace lua::cmd {

namespace {

constexpr std::string_view kNumberDetail = "expected number or string coercible to number";

std::string bad(lua_State* L, int n, std::string_view target, std::string_view detail) {
  return fmt::format("bad argument #{}: error converting Lua {} to {} ({})", n, lua::kind_name(L, n), target, detail);
}

bool absent(lua_State* L, int n) { return lua_type(L, n) <= LUA_TNIL; }

// The number at `n`: a Lua number, or a string that converts to one (lua_stringtonumber pushes nothing when it
// fails, and allocates nothing when it succeeds: numbers need no memory).
struct Num {
  bool is_int = false;
  lua_Integer i = 0;
  double d = 0;
};
std::optional<Num> number_at(lua_State* L, int n) {
  const int t = lua_type(L, n);
  if (t != LUA_TNUMBER && t != LUA_TSTRING) return std::nullopt;
  Num v;
  if (t == LUA_TNUMBER) {
    v.is_int = lua_isinteger(L, n) != 0;
    if (v.is_int) v.i = lua_tointeger(L, n);
    else v.d = lua_tonumber(L, n);
    return v;
  }
  if (lua_stringtonumber(L, lua_tostring(L, n)) == 0) return std::nullopt;
  v.is_int = lua_isinteger(L, -1) != 0;
  if (v.is_int) v.i = lua_tointeger(L, -1);
  else v.d = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return v;
}

template <class T>
std::expected<T, std::string> int_at(lua_State* L, int n, std::string_view target) {
  const auto v = number_at(L, n);
  if (!v) return std::unexpected(bad(L, n, target, kNumberDetail));
  if (v->is_int) {
    if (!std::in_range<T>(v->i)) return std::unexpected(bad(L, n, target, "out of range"));
    return static_cast<T>(v->i);
  }
  const double t = std::trunc(v->d);
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
  if (!(t >= lo && t < hi)) return std::unexpected(bad(L, n, target, "out of range"));
  return static_cast<T>(t);
}

}  // namespace

std::expected<double, std::string> arg_f64(lua_State* L, int n) {
  const auto v = number_at(L, n);
  if (!v) return std::unexpected(bad(L, n, "f64", kNumberDetail));
  return v->is_int ? static_cast<double>(v->i) : v->d;
}

std::expected<std::optional<double>, std::string> arg_opt_f64(lua_State* L, int n) {
  if (absent(L, n)) return std::optional<double>();
  auto v = arg_f64(L, n);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<double>(*v);
}

std::expected<std::optional<std::uint8_t>, std::string> arg_opt_u8(lua_State* L, int n) {
  if (absent(L, n)) return std::optional<std::uint8_t>();
  auto v = int_at<std::uint8_t>(L, n, "u8");
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::uint8_t>(*v);
}

std::expected<std::uint64_t, std::string> arg_usize(lua_State* L, int n) {
  return int_at<std::uint64_t>(L, n, "usize");
}

std::expected<void, std::string> arg_table(lua_State* L, int n) {
  if (lua_type(L, n) != LUA_TTABLE) return std::unexpected(bad(L, n, "table", "expected table"));
  return {};
}

std::expected<bool, std::string> arg_opt_table(lua_State* L, int n) {
  if (absent(L, n)) return false;
  if (auto t = arg_table(L, n); !t) return std::unexpected(std::move(t.error()));
  return true;
}

std::expected<void, std::string> arg_function(lua_State* L, int n) {
  if (lua_type(L, n) != LUA_TFUNCTION) return std::unexpected(bad(L, n, "function", "expected function"));
  return {};
}

std::expected<std::vector<bool>, std::string> arg_bools(lua_State* L, int n) {
  if (absent(L, n)) return std::vector<bool>();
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

boost::asio::awaitable<void> op_fail(Robot sync, std::string error, std::shared_ptr<Pending> p) {
  co_await lua::exec::wait_for(std::move(sync));
  p->error = std::move(error);
}

}  // namespace

void fail_after_sync(Call& c, std::optional<Robot> sync, std::string error) {
  if (!sync) return c.fail(std::move(error));
  c.spawn(op_fail(std::move(*sync), std::move(error), c.pending()));
}

}  // namespace lua::cmd
