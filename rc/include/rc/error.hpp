#pragma once
// The one error of the robot command handle and the services beside it. Every fallible operation there gives
// its value or one of these, by value; nothing is thrown. Front ends show it in one of two fixed forms:
// JSON-RPC the display text, gRPC the debug form.
//
//   kind     display text                         debug form
//   None     none error                           None
//   Driver   driver error: <fault debug>          Driver(<fault debug>)
//   Cmd      cmd error: <state debug>             Cmd(<state debug>)            Cmd(Faild(Moving))
//   Json     json error: <json error debug>       Json(Error("<text>", line: 1, column: 2))
//   Timeout  timeout                              Timeout
//   Custom   error: <text unchanged>              Custom("<text escaped>")
//   Io       io error: <io error debug>           Io(Os { code: 2, kind: NotFound, message: "..." }) or Io(Kind(NotFound))
//
// Beside its kind an error says what kind of no it is (Error::Refusal), decided once where it is made: a front end
// that answers refusals in kinds of its own (Modbus's exception codes) switches on that, never on the texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "controller/cmd/state.hpp"
#include "controller/event/event.hpp"
#include "proto/debug.hpp"
#include "proto/json.hpp"
#include "rc/result.hpp"

namespace velmar::error {

/// An operating-system input/output error: its kind and, when it came from the system, the error number
/// (whose message the debug form shows).
struct IoError {
  controller::cmd::state::IoKind kind = controller::cmd::state::IoKind::Other;
  std::optional<int> os_code;

  /// From an errno value.
  static IoError from_errno(int err) noexcept;
  /// From a std::error_code (system or generic category: the errno; any other: kind Other).
  static IoError from_error_code(std::error_code ec) noexcept;
  /// "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }" or "Kind(NotFound)".
  std::string debug() const;
  bool operator==(const IoError&) const = default;
};

namespace error {

class Error {
 public:
  /// Kinds in their declared order (the index of the payload).
  enum class Kind : std::uint8_t { None, Driver, Cmd, Json, Timeout, Custom, Io };

  /// What kind of no an error is.
  enum class Refusal : std::uint8_t {
    /// No refusal: the call was taken and could not be carried out, or nothing was there to take it (None,
    /// Driver, Timeout, Io; Cmd Ignored and the controller's other failures: the arm's state (PowerOff,
    /// ArmDisable, MotorMode, HardEstop, ...), a motion dropped by a stop (Stopped), a full table, no support).
    Failed,
    /// Refused for what the robot or the box is doing now; the same call may be taken later: a pending motion
    /// (Cmd Faild(Moving); a limit change a pending motion forbids, Faild(BelowPlanned) and the handle's own words
    /// for it and for a pending reach beyond the new limits), an upgrade (Faild(Otaing)), a stop under way
    /// (Faild(Stopping), and the handle's own words for it), a power-down under way, the stores busy, held for a
    /// restore or unable to write (Custom, made by busy()).
    ForNow,
    /// Refused for what the call asks: the handle's checks (Custom, made by custom()), the controller's
    /// InvalidData, BeyondLimit (a target beyond the limits in force) and KdlErr, a JSON error.
    OnItsMerits,
  };

  static Error none() { return Error(Payload(std::in_place_index<0>), Refusal::Failed); }
  static Error driver(const controller::event::DriverFault& f) {
    return Error(Payload(std::in_place_index<1>, f), Refusal::Failed);
  }
  static Error cmd(const controller::cmd::state::CmdState& s) {
    return Error(Payload(std::in_place_index<2>, s), refusal_of(s));
  }
  static Error json(orvik_proto::json::Error e) {
    return Error(Payload(std::in_place_index<3>, std::move(e)), Refusal::OnItsMerits);
  }
  static Error timeout() { return Error(Payload(std::in_place_index<4>), Refusal::Failed); }
  /// A refusal on its merits in the handle's words.
  static Error custom(std::string text) {
    return Error(Payload(std::in_place_index<5>, std::move(text)), Refusal::OnItsMerits);
  }
  /// A refusal for now in the handle's words (Custom, shown as custom() shows it).
  static Error busy(std::string text) {
    return Error(Payload(std::in_place_index<5>, std::move(text)), Refusal::ForNow);
  }
  static Error io(IoError e) { return Error(Payload(std::in_place_index<6>, e), Refusal::Failed); }
  static Error io(std::error_code ec) { return io(IoError::from_error_code(ec)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  Refusal refusal() const noexcept { return refusal_; }

  /// The payloads; each is meaningful for its kind only (nullptr otherwise).
  const controller::event::DriverFault* driver_fault() const noexcept { return std::get_if<1>(&v_); }
  const controller::cmd::state::CmdState* cmd_state() const noexcept { return std::get_if<2>(&v_); }
  const orvik_proto::json::Error* json_error() const noexcept { return std::get_if<3>(&v_); }
  const std::string* custom_text() const noexcept { return std::get_if<5>(&v_); }
  const IoError* io_error() const noexcept { return std::get_if<6>(&v_); }

  /// The display text (JSON-RPC).
  std::string display() const;
  /// The debug form (gRPC).
  std::string debug() const;

  bool operator==(const Error& o) const;

 private:
  struct NoneTag {
    bool operator==(const NoneTag&) const = default;
  };
  struct TimeoutTag {
    bool operator==(const TimeoutTag&) const = default;
  };
  using Payload = std::variant<NoneTag, controller::event::DriverFault, controller::cmd::state::CmdState,
                               orvik_proto::json::Error, TimeoutTag, std::string, IoError>;
  Error(Payload p, Refusal r) : v_(std::move(p)), refusal_(r) {}
  /// The controller's refusals by their kind: see Refusal.
  static Refusal refusal_of(const controller::cmd::state::CmdState& s) noexcept;
  Payload v_;
  Refusal refusal_;
};

/// The name of a kind ("None", "Driver", ...).
std::string_view name(Error::Kind k) noexcept;
/// The name of a refusal ("Failed", "ForNow", "OnItsMerits").
std::string_view name(Error::Refusal r) noexcept;

}  // namespace error

/// Appends `text` in double quotes, with '"', '\\' and control characters escaped by a backslash (\n, \r, \t,
/// \0, others as \u{hex}): the debug form's quoting, one for every record.
using orvik_proto::debug::append_quoted;

}  // namespace velmar::error
