// The safety library: the collision detector and the motion limits switched on and off in the controller
// (nothing is stored).
#include <lua.hpp>

#include "commands.hpp"

namespace lua::cmd::safety {

namespace {

template <int Which>
void f_switch(lua_State* L, Call& c) {
  spawn_flag(L, c, true, [](const Robot& r) {
    if constexpr (Which == 0) return r.enable_collision_detector();
    else if constexpr (Which == 1) return r.disable_collision_detector();
    else if constexpr (Which == 2) return r.enable_limit();
    else return r.disable_limit();
  });
}

}  // namespace

std::expected<void, std::string> register_functions(lua_State* L) {
  const Fn fns[] = {
      {"enable_collision_detector", f_switch<0>},
      {"disable_collision_detector", f_switch<1>},
      {"enable_joint_limits", f_switch<2>},
      {"disable_joint_limits", f_switch<3>},
  };
  return set_all(L, fns);
}

}  // namespace lua::cmd::safety
