// The system library: power and joint enable of the arm, stop, power-down and reboot of the control box, and
// the switch between the real and the simulated robot.
#include <lua.hpp>

#include <cstring>

#include "commands.hpp"
#include "lua/state.hpp"
#include "rc/error.hpp"
#include "util/log.hpp"

namespace lua::cmd::system {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "lua::cmd::system";

asio::awaitable<void> op_powerdown(Robot robot, std::shared_ptr<Pending> p) {
  // A script goes on as if the box were going down; the failure is for the log.
  if (auto r = co_await robot.powerdown(); !r) util::log::warn(kTarget, "powerdown failed: {}", r.error().debug());
  p->results = {Value::boolean(true)};
}

asio::awaitable<void> op_stop(Robot robot, std::shared_ptr<Pending> p) {
  (void)co_await robot.cancel_task(std::nullopt);
  auto r = co_await robot.stop_move();
  p->results = {Value::boolean(r.has_value())};
}

void f_powerdown(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_powerdown(std::move(*robot), c.pending()));
}

void f_reboot(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.reboot(); });
}
void f_start_sys(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.start_sys(); });
}
void f_start_joint(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.start_joint(); });
}
void f_stop_joint(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.stop_joint(); });
}
void f_on(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.on(); });
}
void f_off(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.off(); });
}

void f_stop(lua_State* L, Call& c) {
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_stop(std::move(*robot), c.pending()));
}

// Evaluated as a chunk in the caller's state, so a script that replaced `cfg` gets the error of its own value.
void f_set_simu(lua_State* L, Call& c) {
  const char* code = lua::rt::arg_bool(L, 1) ? "cfg.simu = true" : "cfg.simu = false";
  auto r = lua::protect(L, [code](lua_State* s) {
    if (luaL_loadbufferx(s, code, std::strlen(code), "=set_simu", "t") != LUA_OK) return lua_error(s);
    lua_call(s, 0, 0);
    return 0;
  });
  if (!r) return c.fail(std::move(r.error().text));
  c.answer();
}

}  // namespace

std::expected<void, std::string> register_functions(lua_State* L) {
  const Fn fns[] = {
      {"powerdown", f_powerdown}, {"reboot", f_reboot},         {"start_sys", f_start_sys},
      {"stop_sys", f_stop_joint}, {"start_joint", f_start_joint}, {"stop_joint", f_stop_joint},
      {"on", f_on},               {"off", f_off},               {"estop", f_off},
      {"stop", f_stop},           {"set_simu", f_set_simu, false},
  };
  return set_all(L, fns);
}

}  // namespace lua::cmd::system
