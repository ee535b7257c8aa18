// The table forms of poses, positions and wrenches.
#include <lua.hpp>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "commands.hpp"
#include "lua/state.hpp"
#include "proto/pose_math.hpp"
#include "proto/posture.hpp"
#include "rc/error.hpp"

namespace lua::cmd::convert {

namespace {

// t[k] of ordinary indexing (metamethods included); arguments: the table, then the key as an integer or as a
// light userdata holding a C string.
int index_entry(lua_State* L) {
  if (lua_islightuserdata(L, 2)) lua_getfield(L, 1, static_cast<const char*>(lua_touserdata(L, 2)));
  else lua_geti(L, 1, lua_tointeger(L, 2));
  return 1;
}

// Pushes t[index], or t[key] when `key` is given, of the table at `idx`, read in a protected call: true with the
// value on the stack, or false with nothing pushed and `error` set (a metamethod's error, or no stack space).
bool push_field(lua_State* L, int idx, lua_Integer index, const char* key, std::string& error) {
  idx = lua_absindex(L, idx);
  if (lua_checkstack(L, 4) == 0) {
    error = "stack overflow";
    return false;
  }
  lua_pushcfunction(L, index_entry);
  lua_pushvalue(L, idx);
  if (key != nullptr) lua_pushlightuserdata(L, const_cast<char*>(key));
  else lua_pushinteger(L, index);
  if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
    error = lua::error_text(L);
    lua_pop(L, 1);
    return false;
  }
  return true;
}

// One field read as ordinary indexing does.
struct Got {
  bool called = false;  // the read itself ran (no error in a metamethod)
  bool number = false;
  bool nil = true;
  double value = 0;
  std::string_view kind;
  std::string error;
};

Got get(lua_State* L, int idx, lua_Integer index, const char* key) {
  Got g;
  if (!push_field(L, idx, index, key, g.error)) return g;
  int isnum = 0;
  g.value = lua_tonumberx(L, -1, &isnum);
  g.number = isnum != 0;
  g.nil = lua_isnil(L, -1);
  g.kind = lua::kind_name(L, -1);
  lua_pop(L, 1);
  g.called = true;
  return g;
}

std::string conversion_error(const Got& g) {
  if (!g.called) return g.error;
  return fmt::format("error converting Lua {} to f64 (expected number or string coercible to number)", g.kind);
}

std::expected<double, std::string> number(lua_State* L, int idx, lua_Integer index, const char* key) {
  const Got g = get(L, idx, index, key);
  if (!g.called || !g.number) return std::unexpected(conversion_error(g));
  return g.value;
}

// The Cartesian pose of a table, without looking at its "base".
std::expected<Pose, std::string> cartesian(lua_State* L, int idx) {
  std::array<double, 6> v{};
  for (int k : {6, 5, 4, 1, 2, 3}) {
    auto n = number(L, idx, k, nullptr);
    if (!n) return std::unexpected(std::move(n.error()));
    v[static_cast<std::size_t>(k - 1)] = *n;
  }
  Pose p;
  p.set_kind(orvik::posture::pose::CARTESIAN);
  auto* pos = p.mutable_cart()->mutable_position();
  pos->set_x(v[0]);
  pos->set_y(v[1]);
  pos->set_z(v[2]);
  orvik::posture::EulerZyx e;
  e.set_z(v[3]);
  e.set_y(v[4]);
  e.set_x(v[5]);
  *p.mutable_cart()->mutable_rotation() = proto::pose::to_rotation(e);
  return p;
}

}  // namespace

std::expected<bool, std::string> has_first(lua_State* L, int idx) {
  const Got g = get(L, idx, 1, nullptr);
  if (!g.called) return std::unexpected(std::string(g.error));
  return !g.nil;
}

std::optional<double> field_number(lua_State* L, int idx, lua_Integer index) {
  const Got g = get(L, idx, index, nullptr);
  if (!g.called || !g.number) return std::nullopt;
  return g.value;
}

std::optional<double> field_number(lua_State* L, int idx, const char* key) {
  const Got g = get(L, idx, 0, key);
  if (!g.called || !g.number) return std::nullopt;
  return g.value;
}

namespace {

/// The most joint keys a table is read for ("j1" to "j10").
constexpr std::size_t kMaxJointKeys = 10;

/// "jN" for N from 1 to 10.
std::array<char, 4> joint_key(std::size_t n) {
  std::array<char, 4> key{'j', 0, 0, 0};
  if (n < 10) {
    key[1] = static_cast<char>('0' + n);
  } else {
    key[1] = '1';
    key[2] = '0';
  }
  return key;
}

}  // namespace

std::vector<double> table2jpose(lua_State* L, int idx) {
  std::vector<double> out;
  for (std::size_t n = 1; n <= kMaxJointKeys; ++n) {
    const Got g = get(L, idx, 0, joint_key(n).data());
    if (!g.called || !g.number) break;
    out.push_back(g.value);
  }
  return out;
}

std::expected<std::vector<double>, std::string> table2jpose(lua_State* L, int idx, std::size_t joints) {
  std::vector<double> out;
  for (std::size_t n = 1; n <= kMaxJointKeys; ++n) {
    const auto key = joint_key(n);
    const Got g = get(L, idx, 0, key.data());
    if (g.called && g.number) {
      out.push_back(g.value);
      continue;
    }
    // Past the arm's joints a gap only ends the list; within them it is an error, never a joint at 0 rad.
    if (n > joints) break;
    if (!g.called) return std::unexpected(g.error);
    if (g.nil) {
      return std::unexpected(fmt::format("missing \"{}\" in the joint pose table (the robot has {} joints, \"j1\" to "
                                         "\"{}\")",
                                         key.data(), joints, joint_key(joints).data()));
    }
    return std::unexpected(fmt::format("\"{}\" of the joint pose table: {}", key.data(), conversion_error(g)));
  }
  return out;
}

std::expected<Pose, std::string> table2cpose(lua_State* L, int idx) {
  auto p = cartesian(L, idx);
  if (!p) return p;
  std::string error;
  if (!push_field(L, idx, 0, "base", error)) return p;
  if (lua_type(L, -1) == LUA_TTABLE) {
    // The base's own "base" would be read and then dropped: it is not read at all, so a table that is its own
    // base cannot send the reader round in circles.
    auto first = has_first(L, -1);
    if (first && *first) {
      if (auto b = cartesian(L, -1)) {
        auto* f = p->mutable_cart_frame();
        *f->mutable_position() = b->cart().position();
        *f->mutable_rotation() = b->cart().rotation();
        f->set_position_kind(orvik::posture::cartesian_frame::CUSTOM);
        f->set_rotation_kind(orvik::posture::cartesian_frame::CUSTOM);
      }
    }
  }
  lua_pop(L, 1);
  return p;
}

std::expected<Pose, std::string> table2pose(lua_State* L, int idx, std::size_t joints) {
  auto first = has_first(L, idx);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first) return table2cpose(L, idx);
  auto values = table2jpose(L, idx, joints);
  if (!values) return std::unexpected(std::move(values.error()));
  Pose p;
  p.set_kind(orvik::posture::pose::JOINT);
  auto* j = p.mutable_joint();
  for (double v : *values) j->add_joint(v);
  return p;
}

std::expected<orvik::posture::Position, std::string> table2position(lua_State* L, int idx) {
  auto first = has_first(L, idx);
  if (!first) return std::unexpected(std::move(first.error()));
  std::array<double, 3> v{};
  static constexpr const char* kNames[3] = {"x", "y", "z"};
  for (int k = 0; k < 3; ++k) {
    auto n = *first ? number(L, idx, k + 1, nullptr) : number(L, idx, 0, kNames[k]);
    if (!n) return std::unexpected(std::move(n.error()));
    v[static_cast<std::size_t>(k)] = *n;
  }
  orvik::posture::Position p;
  p.set_x(v[0]);
  p.set_y(v[1]);
  p.set_z(v[2]);
  return p;
}

std::expected<std::vector<double>, std::string> table2numbers(lua_State* L, int idx) {
  std::vector<double> out;
  // An __index that answers every index would never end the sequence: reading stops past any joint count.
  constexpr lua_Integer kMaxRead = 64;
  for (lua_Integer k = 1; k <= kMaxRead; ++k) {
    const Got g = get(L, idx, k, nullptr);
    if (g.called && g.nil) return out;
    if (!g.called || !g.number) return std::unexpected(conversion_error(g));
    out.push_back(g.value);
  }
  return out;
}

vqz_wrench table2wrench(lua_State* L, int idx) {
  const auto read = [&](const char* key) {
    const Got g = get(L, idx, 0, key);
    return g.called && g.number ? g.value : 0.0;
  };
  vqz_wrench w{};
  w.force.x = read("force_x");
  w.force.y = read("force_y");
  w.force.z = read("force_z");
  w.torque.x = read("torque_x");
  w.torque.y = read("torque_y");
  w.torque.z = read("torque_z");
  return w;
}

Value joints2table(std::span<const double> joints) {
  Value t;
  t.kind = Value::Kind::Record;
  t.record.reserve(joints.size());
  for (std::size_t k = 0; k < joints.size(); ++k) t.record.emplace_back(fmt::format("j{}", k + 1), Value::number(joints[k]));
  return t;
}

Value cart2table(const CartesianPose& p) {
  std::array<double, 6> v{};
  if (p.has_position()) {
    v[0] = p.position().x();
    v[1] = p.position().y();
    v[2] = p.position().z();
  }
  if (p.has_rotation()) {
    const auto e = proto::pose::into_euler(p.rotation());
    v[3] = e.z();
    v[4] = e.y();
    v[5] = e.x();
  }
  return number_list(v);
}

Value wrench2table(const vqz_wrench& w) {
  Value t;
  t.kind = Value::Kind::Record;
  t.record = {{"force_x", Value::number(w.force.x)},   {"force_y", Value::number(w.force.y)},
              {"force_z", Value::number(w.force.z)},   {"torque_x", Value::number(w.torque.x)},
              {"torque_y", Value::number(w.torque.y)}, {"torque_z", Value::number(w.torque.z)}};
  return t;
}

Value position2table(const orvik::posture::Position& p) {
  Value t;
  t.kind = Value::Kind::Record;
  t.record = {{"x", Value::number(p.x())}, {"y", Value::number(p.y())}, {"z", Value::number(p.z())}};
  return t;
}

}  // namespace lua::cmd::convert
