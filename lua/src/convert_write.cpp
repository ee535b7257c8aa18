/*
 * Builds Lua values from native poses, kinematic data, LED styles and lists. Each public function
 * passes push_one a body that runs inside a protected call and leaves one finished value on top of
 * the stack; an error raised there comes back as Error. Helpers named set_ expect the table being
 * filled on top and leave it there, so they can be called one after another.
 */
#include <lua.hpp>

#include "convert_detail.hpp"
#include "lua/convert.hpp"

namespace lua::conv {

namespace sp = orvik_proto::script::posture;
using detail::mark_array;

namespace {

// The bodies below run inside protected calls and hold only references and plain values.

void set_number(lua_State* L, const char* key, double v) {
  // Once key and value are pushed, the table sits at -3; lua_rawset pops both and puts it back on
  // top.
  lua_pushstring(L, key);
  lua_pushnumber(L, v);
  lua_rawset(L, -3);
}

void set_integer(lua_State* L, const char* key, lua_Integer v) {
  lua_pushstring(L, key);
  lua_pushinteger(L, v);
  lua_rawset(L, -3);
}

// Lua arrays start at 1, hence i + 1. The marker matters most for an empty list, which has no
// length to tell it from an empty map.
void floats(lua_State* L, std::span<const double> list) {
  lua_createtable(L, static_cast<int>(list.size()), 0);
  for (std::size_t i = 0; i < list.size(); ++i) {
    lua_pushnumber(L, list[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  mark_array(L);
}

// The element types used here, up to 32 bits unsigned, all fit in lua_Integer, so 4294967295 keeps
// its value.
template <class T>
void integers(lua_State* L, std::span<const T> list) {
  lua_createtable(L, static_cast<int>(list.size()), 0);
  for (std::size_t i = 0; i < list.size(); ++i) {
    lua_pushinteger(L, static_cast<lua_Integer>(list[i]));
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  mark_array(L);
}

// Writes all six members, zero or not, so the result meets read_cartesian_pose's need for x, y and
// z.
void cartesian(lua_State* L, const sp::CartesianPose& p) {
  lua_createtable(L, 0, 6);
  set_number(L, "x", p.x);
  set_number(L, "y", p.y);
  set_number(L, "z", p.z);
  set_number(L, "rx", p.rx);
  set_number(L, "ry", p.ry);
  set_number(L, "rz", p.rz);
}

// The key goes first because lua_rawset expects it below the value; floats then leaves its table
// on top.
void set_floats(lua_State* L, const char* key, const std::vector<double>& v) {
  lua_pushstring(L, key);
  floats(L, v);
  lua_rawset(L, -3);
}

void set_cartesian(lua_State* L, const char* key, const sp::CartesianPose& p) {
  lua_pushstring(L, key);
  cartesian(L, p);
  lua_rawset(L, -3);
}

// The body must leave its result on top, because the returned 1 announces exactly one value.
template <class F>
std::expected<void, Error> push_one(lua_State* L, F&& body) {
  auto r = protect(L, [&body](lua_State* s) {
    body(s);
    return 1;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

// A joint pose is a plain marked array without keys, the form read_pose recognises as joints.
std::expected<void, Error> push_joint_pose(lua_State* L, const sp::JointPose& p) {
  return push_one(L, [&p](lua_State* s) { floats(s, p.joint); });
}

std::expected<void, Error> push_cartesian_pose(lua_State* L, const sp::CartesianPose& p) {
  return push_one(L, [&p](lua_State* s) { cartesian(s, p); });
}

std::expected<void, Error> push_kin_data(lua_State* L, const orvik_proto::script::kinematic::KinData& k) {
  return push_one(L, [&k](lua_State* s) {
    // The size is only a hint that avoids rehashing: eight lists and three poses.
    lua_createtable(s, 0, 11);
    set_floats(s, "actual_joint_pose", k.actual_joint_pose);
    set_floats(s, "actual_joint_speed", k.actual_joint_speed);
    set_floats(s, "actual_joint_acc", k.actual_joint_acc);
    set_floats(s, "actual_joint_torque", k.actual_joint_torque);
    set_floats(s, "target_joint_pose", k.target_joint_pose);
    set_floats(s, "target_joint_speed", k.target_joint_speed);
    set_floats(s, "target_joint_acc", k.target_joint_acc);
    set_floats(s, "target_joint_torque", k.target_joint_torque);
    set_cartesian(s, "actual_tcp_pose", k.actual_tcp_pose);
    set_cartesian(s, "target_tcp_pose", k.target_tcp_pose);
    set_cartesian(s, "actual_flange_pose", k.actual_flange_pose);
  });
}

std::expected<void, Error> push_led_style(lua_State* L, const orvik_proto::script::led::LedStyle& st) {
  return push_one(L, [&st](lua_State* s) {
    lua_createtable(s, 0, 5);
    set_integer(s, "mode", st.mode);
    set_integer(s, "speed", st.speed);
    lua_pushstring(s, "colors");
    // The element type is spelled out because it cannot be deduced through the conversion from
    // vector to span.
    integers<std::int32_t>(s, st.colors);
    lua_rawset(s, -3);
    set_integer(s, "voice", st.voice);
    set_integer(s, "volume", st.volume);
  });
}

std::expected<void, Error> push_f64_list(lua_State* L, std::span<const double> list) {
  return push_one(L, [list](lua_State* s) { floats(s, list); });
}
std::expected<void, Error> push_int_list(lua_State* L, std::span<const std::int32_t> list) {
  return push_one(L, [list](lua_State* s) { integers(s, list); });
}
std::expected<void, Error> push_int_list(lua_State* L, std::span<const std::uint32_t> list) {
  return push_one(L, [list](lua_State* s) { integers(s, list); });
}
std::expected<void, Error> push_int_list(lua_State* L, std::span<const std::uint8_t> list) {
  return push_one(L, [list](lua_State* s) { integers(s, list); });
}

// std::vector<bool> stores packed bits and cannot be viewed as a span, so it has its own loop
// instead of sharing integers.
std::expected<void, Error> push_bool_list(lua_State* L, const std::vector<bool>& list) {
  return push_one(L, [&list](lua_State* s) {
    lua_createtable(s, static_cast<int>(list.size()), 0);
    for (std::size_t i = 0; i < list.size(); ++i) {
      lua_pushboolean(s, list[i] ? 1 : 0);
      lua_rawseti(s, -2, static_cast<lua_Integer>(i + 1));
    }
    mark_array(s);
  });
}

}  // namespace lua::conv
