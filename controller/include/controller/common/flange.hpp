#pragma once
// What the flange board's firmware allows, by the major number of its version: majors 1 and 2 drive a claw
// over CAN, major 3 carries the Modbus tunnel of the RS-485 port (claw and force sensor). One rule for the whole
// controller: only major 3 is Modbus-capable. A version not read yet (empty) is not Modbus-capable; any other
// major is unknown: it is logged once (per version text) and treated as without Modbus.
#include <cstdint>

#include "controller/status/status.hpp"

namespace controller::common::flange {

enum class Kind : std::uint8_t {
  Unread,   ///< no version text yet
  Can,      ///< major 1 or 2
  Modbus,   ///< major 3
  Unknown,  ///< any other major, or a version whose major does not parse
};

/// The kind of the flange with firmware `fw`. Pure.
Kind kind_of(const ::controller::status::FirmwareInfo& fw) noexcept;

/// The Modbus-capable check with its once-only warning. Thread: the controller thread.
class Check {
 public:
  /// kind_of(fw) is Modbus. An unknown version is logged at Warn ("unknown flange firmware version: <text>,
  /// treated as without Modbus", target "controller::common::flange") the first time it is seen. Never
  /// allocates.
  bool modbus(const ::controller::status::FirmwareInfo& fw) noexcept;

 private:
  ::controller::status::Text warned_;
  bool has_warned_ = false;
};

}  // namespace controller::common::flange
