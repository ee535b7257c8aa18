#pragma once
// The log line of a command operation: "<name>(<arguments>)", the arguments as one debug form: none "()", one
// as itself, several as a tuple "(a, b)". Messages print in their debug form, numbers as their debug form
// (1.0, 5), texts quoted, optional values as None or Some(...), lists in square brackets.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include "proto/debug.hpp"
#include "rc/error.hpp"
#include "util/log.hpp"
#include "vqz/types.h"
#include "vqz/vqz_debug.hpp"

namespace velmar::cmd::detail {

inline constexpr std::string_view kMotion = "velmar::cmd::motion";
inline constexpr std::string_view kPosture = "velmar::cmd::posture";
inline constexpr std::string_view kKinematic = "velmar::cmd::kinematic";
inline constexpr std::string_view kSystem = "velmar::cmd::system";
inline constexpr std::string_view kDynamic = "velmar::cmd::dynamic";
inline constexpr std::string_view kSafe = "velmar::cmd::safe";
inline constexpr std::string_view kClaw = "velmar::cmd::claw";
inline constexpr std::string_view kLed = "velmar::cmd::led";
inline constexpr std::string_view kMotor = "velmar::cmd::motor";
inline constexpr std::string_view kButton = "velmar::cmd::button";
inline constexpr std::string_view kOta = "velmar::cmd::ota";

inline void append_debug(std::string& out, const google::protobuf::Message& m) { orvik_proto::debug::append(out, m); }
inline void append_debug(std::string& out, double v) { orvik_proto::debug::append_double(out, v); }
inline void append_debug(std::string& out, bool v) { out += v ? "true" : "false"; }
template <std::integral I>
  requires(!std::same_as<I, bool>)
void append_debug(std::string& out, I v) {
  out += std::to_string(v);
}
inline void append_debug(std::string& out, std::string_view s) { error::append_quoted(out, s); }
inline void append_debug(std::string& out, const std::string& s) { error::append_quoted(out, s); }
inline void append_debug(std::string& out, const vqz_wrench& w) { out += vqz::debug_string(w); }
/// An API enumeration by its debug name (the bare number when it names no value).
template <class E>
  requires google::protobuf::is_proto_enum<E>::value
void append_debug(std::string& out, E v) {
  out += orvik_proto::debug::enum_name(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(v));
}

template <class T>
void append_debug(std::string& out, const std::vector<T>& list);

template <class T>
void append_debug(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug(out, *v);
  out.push_back(')');
}

template <class T>
void append_debug(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& v : list) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, v);
  }
  out.push_back(']');
}

/// The debug form of the argument list.
template <class... A>
std::string args_text(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 1) {
    (append_debug(out, args), ...);
  } else {
    out.push_back('(');
    bool first = true;
    ((out += first ? "" : ", ", first = false, append_debug(out, args)), ...);
    out.push_back(')');
  }
  return out;
}

/// Logs one call at Info.
template <class... A>
void log_call(std::string_view target, std::string_view name, const A&... args) {
  if (!util::log::enabled(util::log::Level::Info, target)) return;
  util::log::info(target, "{}({})", name, args_text(args...));
}

}  // namespace velmar::cmd::detail
