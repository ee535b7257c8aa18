// The motor library: the joints' zero search, their extra servo parameters and their zero.
#include <lua.hpp>

#include <fmt/format.h>

#include "commands.hpp"
#include "lua/args.hpp"
#include "lua/state.hpp"
#include "orvik/motor.pb.h"
#include "rc/error.hpp"

namespace lua::cmd::motor {

namespace {

using orvik::motor::ExtraServoParam;

// One record per joint: a sequence of tables read by the fields' own names (raw access, no other spelling); a
// missing field is 0, a key that names no field is ignored, a value is a number or a numeral string.
std::expected<std::vector<ExtraServoParam>, std::string> read_params(lua_State* L, int n) {
  const auto bad = [&](int idx, std::string_view target, std::string_view detail) {
    return lua::args::bad_argument(n, lua::args::conversion_error(L, idx, target, detail));
  };
  if (lua_type(L, n) != LUA_TTABLE) return std::unexpected(bad(n, "Vec<ExtraServoParam>", "expected table"));
  const auto* desc = ExtraServoParam::descriptor();
  const auto* refl = ExtraServoParam::GetReflection();
  std::vector<ExtraServoParam> out;
  for (lua_Integer k = 1;; ++k) {
    const int t = lua_rawgeti(L, n, k);
    if (t == LUA_TNIL) {
      lua_pop(L, 1);
      return out;
    }
    if (t != LUA_TTABLE) {
      std::string e = bad(-1, "ExtraServoParam", "expected table");
      lua_pop(L, 1);
      return std::unexpected(std::move(e));
    }
    const int rec = lua_gettop(L);
    ExtraServoParam p;
    lua_pushnil(L);
    while (lua_next(L, rec) != 0) {
      // key at -2, value at -1
      const google::protobuf::FieldDescriptor* f = nullptr;
      if (lua_type(L, -2) == LUA_TSTRING) {
        std::size_t len = 0;
        const char* key = lua_tolstring(L, -2, &len);
        f = desc->FindFieldByName(std::string(key, len));
      }
      if (f != nullptr) {
        int isnum = 0;
        const double v = lua_type(L, -1) == LUA_TNUMBER || lua_type(L, -1) == LUA_TSTRING ? lua_tonumberx(L, -1, &isnum) : 0;
        if (isnum == 0) {
          std::string e = bad(-1, "f64", fmt::format("field {}", f->name()));
          lua_settop(L, rec - 1);
          return std::unexpected(std::move(e));
        }
        refl->SetDouble(&p, f, v);
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    out.push_back(std::move(p));
  }
}

void f_find_zero(lua_State* L, Call& c) {
  spawn_flag(L, c, false, [](const Robot& r) { return r.find_zero(); });
}

void f_set_extra_servo_params(lua_State* L, Call& c) {
  auto params = read_params(L, 1);
  if (!params) return c.fail(std::move(params.error()));
  const bool given = lua_type(L, 2) > LUA_TNIL;
  auto valids = arg_bools(L, 2);
  if (!valids) return c.fail(std::move(valids.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  const std::size_t n = robot->joint_count();
  if (!given) valids->assign(n, true);
  if (params->size() != n || valids->size() != n) return c.answer({Value::boolean(false)});
  spawn_flag(L, c, false, [p = std::move(*params), v = std::move(*valids)](const Robot& r) {
    return r.set_extra_servo_params(p, v);
  });
}

// reset_extra_servo_params and set_zero: one flag per joint, or nothing is sent.
template <int Which>
void f_per_joint(lua_State* L, Call& c) {
  auto valids = arg_bools(L, 1);
  if (!valids) return c.fail(std::move(valids.error()));
  auto robot = lua::exec::get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  if (valids->size() != robot->joint_count()) return c.answer({Value::boolean(false)});
  spawn_flag(L, c, false, [v = std::move(*valids)](const Robot& r) {
    if constexpr (Which == 0) return r.reset_extra_servo_params(v);
    else return r.set_zero({}, v);
  });
}

}  // namespace

std::expected<void, std::string> register_functions(lua_State* L) {
  const Fn fns[] = {
      {"find_zero", f_find_zero},
      {"set_extra_servo_params", f_set_extra_servo_params},
      {"reset_extra_servo_params", f_per_joint<0>},
      {"set_zero", f_per_joint<1>},
  };
  return set_all(L, fns);
}

}  // namespace lua::cmd::motor
