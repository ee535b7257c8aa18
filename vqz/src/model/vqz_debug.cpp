/*
 * Renders the interface's plain records as one-line text for logs and messages. Numbers pass
 * through num, and record joins the named fields in the order given. Records that contain other
 * records call the overload of the inner type and insert its text as a field value, so nesting in
 * the output follows nesting in the data.
 */
#include "vqz/vqz_debug.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace vqz {

namespace {

std::string num(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "inf" and "nan" carry an 'n'
  return s;
}

// Keys are views of string literals and values are finished strings; both are copied into the
// result, so nothing refers to the temporary list afterwards. A translation of (1, 0.5, 0) gives
// "vqz_translation { x: 1.0, y: 0.5, z: 0.0 }".
std::string record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

}  // namespace

std::string debug_string(const vqz_translation& v) {
  return record("vqz_translation", {{"x", num(v.x)}, {"y", num(v.y)}, {"z", num(v.z)}});
}
std::string debug_string(const vqz_euler_zyx& v) {
  return record("vqz_euler_zyx", {{"alpha", num(v.alpha)}, {"beta", num(v.beta)}, {"gamma", num(v.gamma)}});
}
// The rotation prints as Euler angles and `pose` as the bare position, each with its own type name
// inside the braces.
std::string debug_string(const vqz_transform& v) {
  return record("vqz_transform", {{"rotation", debug_string(v.rotation)}, {"pose", debug_string(v.pose)}});
}
// Here `rot` is a plain x, y, z vector, unlike the Euler angles of a transform.
std::string debug_string(const vqz_twist& v) {
  return record("vqz_twist", {{"trans", debug_string(v.trans)}, {"rot", debug_string(v.rot)}});
}
std::string debug_string(const vqz_wrench& v) {
  return record("vqz_wrench", {{"force", debug_string(v.force)}, {"torque", debug_string(v.torque)}});
}
std::string debug_string(const vqz_link_dh_config& v) {
  return record("vqz_link_dh_config", {{"a", num(v.a)}, {"alpha", num(v.alpha)}, {"d", num(v.d)}, {"theta", num(v.theta)}});
}
std::string debug_string(const vqz_link_dyn_config& v) {
  return record("vqz_link_dyn_config", {{"ixx", num(v.ixx)},
                                        {"iyy", num(v.iyy)},
                                        {"izz", num(v.izz)},
                                        {"ixy", num(v.ixy)},
                                        {"ixz", num(v.ixz)},
                                        {"iyz", num(v.iyz)},
                                        {"mass", num(v.mass)},
                                        {"com", debug_string(v.com)}});
}
std::string debug_string(const vqz_link_config& v) {
  return record("vqz_link_config", {{"dh", debug_string(v.dh)}, {"dyn", debug_string(v.dyn)}});
}
std::string debug_string(const vqz_tool_payload& v) {
  return record("vqz_tool_payload", {{"mass", num(v.mass)}, {"com", debug_string(v.com)}});
}
std::string debug_string(const vqz_joint_point& v) {
  return record("vqz_joint_point",
                {{"pos", num(v.pos)}, {"vel", num(v.vel)}, {"acc", num(v.acc)}, {"effort", num(v.effort)}});
}

}  // namespace vqz
