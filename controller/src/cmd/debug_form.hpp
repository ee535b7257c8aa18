/*
 * Appends values to a string as readable text, without clearing what is there. The put() overloads
 * each handle one type, and those for options, lists and arrays call put() again for their
 * elements, so nested types work by themselves. tuple() and record() add a name and punctuation
 * around such values. A new payload type needs just a put() overload, declared ahead of the
 * templates that print it.
 */
#pragma once
// Debug forms of command payloads: "Name", "Name(v, w)", "Name { field: v, other: w }". Numbers as the message
// printer writes them (1.0, 0.5, 1e-7), messages by the message printer, options as None / Some(..), lists in
// square brackets.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "controller/cmd/pose.hpp"
#include "controller/cmd/reply.hpp"
#include "proto/debug.hpp"
#include "vqz/types.h"

namespace controller::cmd::debug_form {

inline void put(std::string& out, double v) { orvik_proto::debug::append_double(out, v); }
inline void put(std::string& out, bool v) { out += v ? "true" : "false"; }
// Integers of each width print as numbers, so a std::uint8_t of 65 gives 65. bool is left to its
// own overload, which prints words.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void put(std::string& out, T v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
// Text is written without quotes or escapes. Pass a string_view or a std::string: a bare char
// pointer converts to bool before it converts to a view and would print as true.
inline void put(std::string& out, std::string_view v) { out += v; }
inline void put(std::string& out, const google::protobuf::Message& m) { orvik_proto::debug::append(out, m); }
// Poses as the message printer prints their posture messages (pose_text.cpp).
void put(std::string& out, const pose::Position& v);
void put(std::string& out, const pose::EulerZyx& v);
void put(std::string& out, const pose::Quaternion& v);
void put(std::string& out, const pose::RotationMatrix& v);
void put(std::string& out, const pose::Rotation& v);
void put(std::string& out, const pose::CartesianPose& v);
void put(std::string& out, const pose::CartesianFrame& v);
void put(std::string& out, const pose::FrameIndex& v);
void put(std::string& out, const pose::JointPose& v);
void put(std::string& out, const pose::Pose& v);
/// "JointPose { joint: [..] }" of a list of joint values.
void put_joint_pose(std::string& out, std::span<const double> joints);
// Declared ahead of their definitions so that options, vectors and arrays can hold each other.
// Argument-dependent lookup searches std for these types, not this namespace, so it would not find
// a later overload.
template <class T>
void put(std::string& out, const std::optional<T>& v);
template <class T>
void put(std::string& out, const std::vector<T>& v);
template <class T, std::size_t N>
void put(std::string& out, const std::array<T, N>& v);
// The sender is not looked at; its type alone selects the fixed text.
template <class T>
void put(std::string& out, const reply::OneshotSender<T>&) {
  out += "Sender { .. }";
}
// The vqz types live outside this namespace, so their overloads have to stand before the templates
// that may print them.
inline void put(std::string& out, const vqz_translation& v) {
  out += "vqz_translation { x: ";
  put(out, v.x);
  out += ", y: ";
  put(out, v.y);
  out += ", z: ";
  put(out, v.z);
  out += " }";
}
inline void put(std::string& out, const vqz_euler_zyx& v) {
  out += "vqz_euler_zyx { alpha: ";
  put(out, v.alpha);
  out += ", beta: ";
  put(out, v.beta);
  out += ", gamma: ";
  put(out, v.gamma);
  out += " }";
}
inline void put(std::string& out, const vqz_transform& v) {
  out += "vqz_transform { rotation: ";
  put(out, v.rotation);
  out += ", pose: ";
  put(out, v.pose);
  out += " }";
}
inline void put(std::string& out, const vqz_twist& v) {
  out += "vqz_twist { trans: ";
  put(out, v.trans);
  out += ", rot: ";
  put(out, v.rot);
  out += " }";
}
inline void put(std::string& out, const vqz_wrench& v) {
  out += "vqz_wrench { force: ";
  put(out, v.force);
  out += ", torque: ";
  put(out, v.torque);
  out += " }";
}
inline void put(std::string& out, const vqz_link_dh_config& v) {
  out += "vqz_link_dh_config { a: ";
  put(out, v.a);
  out += ", alpha: ";
  put(out, v.alpha);
  out += ", d: ";
  put(out, v.d);
  out += ", theta: ";
  put(out, v.theta);
  out += " }";
}
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *v);
  out += ")";
}
template <class T>
void put(std::string& out, const std::vector<T>& v) {
  out += "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    // Indexing a vector of bool may give a proxy object; the cast hands put() a real bool.
    if constexpr (std::is_same_v<T, bool>) {
      put(out, static_cast<bool>(v[i]));
    } else {
      put(out, v[i]);
    }
  }
  out += "]";
}
template <class T, std::size_t N>
void put(std::string& out, const std::array<T, N>& v) {
  out += "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    put(out, v[i]);
  }
  out += "]";
}

/// "Name(v, w)".
template <class... V>
void tuple(std::string& out, std::string_view name, const V&... values) {
  out += name;
  out += "(";
  // The comma fold runs left to right and writes the separator before every value but the first: 1
  // and 2 give Name(1, 2), no values give Name().
  bool first = true;
  ((out += first ? "" : ", ", first = false, put(out, values)), ...);
  out += ")";
}

/// "Name { a: v, b: w }": pairs of field name and value.
inline void record_fields(std::string&, bool) {}
// Takes off one name and value per call until the empty overload ends the recursion. A name
// without a value matches neither overload and does not compile.
template <class V, class... R>
void record_fields(std::string& out, bool first, std::string_view field, const V& value, const R&... rest) {
  out += first ? " " : ", ";
  out += field;
  out += ": ";
  put(out, value);
  record_fields(out, false, rest...);
}
// The field pin with value 3 gives "Name { pin: 3 }"; without fields the result is "Name { }".
template <class... R>
void record(std::string& out, std::string_view name, const R&... fields) {
  out += name;
  out += " {";
  record_fields(out, true, fields...);
  out += " }";
}

}  // namespace controller::cmd::debug_form
