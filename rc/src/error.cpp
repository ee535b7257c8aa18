/*
 * Builds I/O errors from system codes, and gives errors their texts, their comparison and their
 * kind of refusal. An errno or a std::error_code becomes an IoError, whose debug text is then
 * embedded in both text forms of Error. Error itself switches on its kind and reads only the
 * payload that belongs to that kind. A command's state is sorted separately into a refusal, which
 * takes part in equality but not in the texts.
 */
#include "rc/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace velmar::error {

namespace {

std::string os_message(int code) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not be placed in buf.
  const char* m = ::strerror_r(code, buf, sizeof buf);
  // Copied into a string here because m may point into buf, which ends with this call.
  return m != nullptr ? std::string(m) : std::string();
}

}  // namespace

IoError IoError::from_errno(int err) noexcept {
  return IoError{controller::cmd::state::io_kind_from_errno(err), err};
}

IoError IoError::from_error_code(std::error_code ec) noexcept {
  // Only these two categories carry errno numbers. A code from another category, such as Asio's
  // end of file, would be read as an unrelated errno, so it becomes Other without a number.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return IoError{controller::cmd::state::IoKind::Other, std::nullopt};
}

std::string IoError::debug() const {
  std::string out;
  const std::string_view k = controller::cmd::state::name(kind);
  if (os_code) {
    // Doubled braces are fmt's escape for a single one, so errno 2 starts as: Os { code: 2, kind:
    // and so on.
    fmt::format_to(std::back_inserter(out), "Os {{ code: {}, kind: {}, message: ", *os_code, k);
    append_quoted(out, os_message(*os_code));
    out += " }";
  } else {
    fmt::format_to(std::back_inserter(out), "Kind({})", k);
  }
  return out;
}

namespace error {

namespace {

std::string json_debug(const orvik_proto::json::Error& e) {
  std::string out = "Error(";
  append_quoted(out, e.text);
  fmt::format_to(std::back_inserter(out), ", line: {}, column: {})", e.line, e.column);
  return out;
}

}  // namespace

std::string_view name(Error::Kind k) noexcept {
  switch (k) {
    case Error::Kind::None: return "None";
    case Error::Kind::Driver: return "Driver";
    case Error::Kind::Cmd: return "Cmd";
    case Error::Kind::Json: return "Json";
    case Error::Kind::Timeout: return "Timeout";
    case Error::Kind::Custom: return "Custom";
    case Error::Kind::Io: return "Io";
  }
  // Reached only by a value outside the enumerators. There is no default case, so the compiler can
  // still warn about an enumerator left out.
  return "Unknown";
}

std::string_view name(Error::Refusal r) noexcept {
  switch (r) {
    case Error::Refusal::Failed: return "Failed";
    case Error::Refusal::ForNow: return "ForNow";
    case Error::Refusal::OnItsMerits: return "OnItsMerits";
  }
  return "Unknown";
}

// Tells a caller whether the same command may be accepted later (ForNow), was turned down for what
// it asks (OnItsMerits), or simply failed. Only a failed state is looked at more closely; every
// other state gives Failed.
Error::Refusal Error::refusal_of(const controller::cmd::state::CmdState& s) noexcept {
  using controller::cmd::state::CmdError;
  if (!s.is_faild()) return Refusal::Failed;  // Ignored, or no final state
  // Every kind by name: a new kind is a compiler warning here until it is given its kind of no.
  switch (s.error().kind) {
    case CmdError::Kind::Moving:
    case CmdError::Kind::Otaing:
    case CmdError::Kind::Stopping:
    case CmdError::Kind::BelowPlanned:
      return Refusal::ForNow;
    case CmdError::Kind::InvalidData:
    case CmdError::Kind::BeyondLimit:
    case CmdError::Kind::KdlErr:
      return Refusal::OnItsMerits;
    case CmdError::Kind::MemoryOverflow:
    case CmdError::Kind::NotSupport:
    case CmdError::Kind::Timeout:
    case CmdError::Kind::HardEstop:
    case CmdError::Kind::PowerOff:
    case CmdError::Kind::ArmEnable:
    case CmdError::Kind::ArmDisable:
    case CmdError::Kind::MotorMode:
    case CmdError::Kind::TgGroup:
    case CmdError::Kind::ChClose:
    case CmdError::Kind::IoErr:
    case CmdError::Kind::ClawUninit:
    case CmdError::Kind::Unknown:
    case CmdError::Kind::Stopped:
      return Refusal::Failed;
  }
  return Refusal::Failed;
}

// The text for people. A custom error with the text x gives "error: x" here, while debug() names
// the kind and quotes the text: Custom("x"). Each payload is dereferenced only under its own kind,
// so a new kind needs a case in both functions and in operator==.
std::string Error::display() const {
  switch (kind()) {
    case Kind::None: return "none error";
    case Kind::Driver: return fmt::format("driver error: {}", controller::event::debug_text(*driver_fault()).view());
    case Kind::Cmd: return fmt::format("cmd error: {}", controller::cmd::state::text(*cmd_state()).view());
    case Kind::Json: return "json error: " + json_debug(*json_error());
    case Kind::Timeout: return "timeout";
    case Kind::Custom: return "error: " + *custom_text();
    case Kind::Io: return "io error: " + io_error()->debug();
  }
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    case Kind::None: return "None";
    case Kind::Driver: return fmt::format("Driver({})", controller::event::debug_text(*driver_fault()).view());
    case Kind::Cmd: return fmt::format("Cmd({})", controller::cmd::state::text(*cmd_state()).view());
    case Kind::Json: return "Json(" + json_debug(*json_error()) + ")";
    case Kind::Timeout: return "Timeout";
    case Kind::Custom: {
      std::string out = "Custom(";
      append_quoted(out, *custom_text());
      out.push_back(')');
      return out;
    }
    case Kind::Io: return "Io(" + io_error()->debug() + ")";
  }
  return {};
}

bool Error::operator==(const Error& o) const {
  // Kinds must match before the switch, since the cases dereference the payload of both sides. The
  // refusal counts too: two errors with the same text but different refusals are not equal.
  if (kind() != o.kind() || refusal_ != o.refusal_) return false;
  switch (kind()) {
    case Kind::Cmd: return *cmd_state() == *o.cmd_state();
    case Kind::Json: return *json_error() == *o.json_error();
    case Kind::Custom: return *custom_text() == *o.custom_text();
    case Kind::Io: return *io_error() == *o.io_error();
    // Driver faults are compared by their debug text, so a difference that the text does not show
    // does not count.
    case Kind::Driver: return debug() == o.debug();
    case Kind::None:
    case Kind::Timeout: return true;
  }
  return false;
}

}  // namespace error
}  // namespace velmar::error
