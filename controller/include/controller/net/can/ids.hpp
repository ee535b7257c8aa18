#pragma once
// Identifiers of the joint bus: device addresses, the kinds of exchange, the real-time control kinds and the
// parameter/status queries, and the 32-bit extended identifier that every CAN slot of the process image
// starts with. Bit packing is least significant bit first (controller/net/bits.hpp).
#include <cstdint>
#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "controller/net/bits.hpp"

namespace controller::net::can {

/// Device address on the bus (the API's orvik.hardware.Address numbers; 11 and 12 are not addresses).
enum class Address : std::uint8_t {
  Empty = 0,  ///< no device; a frame sent to 0 is a broadcast
  Joint1 = 1,
  Joint2 = 2,
  Joint3 = 3,
  Joint4 = 4,
  Joint5 = 5,
  Joint6 = 6,
  Joint7 = 7,
  Flange = 8,
  Claw = 9,
  Led = 10,
  Dial = 13,
  CommBoard = 14,
  TestBoard = 15,
};
/// "Empty", "Joint1", ..., "TestBoard"; "Unknown" for any other number.
std::string_view name(Address a) noexcept;
/// A 4-bit wire value as an address: 11 and 12 read as Empty (as do values above 15).
constexpr Address address_from_raw(std::uint8_t v) noexcept {
  return (v == 11 || v == 12 || v > 15) ? Address::Empty : static_cast<Address>(v);
}
/// Joint(n) for n = 1..7; Empty otherwise.
constexpr Address joint_address(std::size_t n) noexcept {
  return (n >= 1 && n <= 7) ? static_cast<Address>(n) : Address::Empty;
}
constexpr bool is_joint(Address a) noexcept { return a >= Address::Joint1 && a <= Address::Joint7; }

/// The kind of exchange (4 bits; every value defined). The scheduler only sends RealCmd frames; the other
/// kinds belong to the firmware upgrade.
enum class CmdKind : std::uint8_t {
  Erase = 0,
  SetParamOfMutiBytes = 1,
  SetDataOfMutiBytes = 2,
  CheckOnline = 3,
  SetBaud = 4,
  ExecFirmware = 5,
  CtrlLed = 6,
  FCT = 7,
  ExecSuccess = 8,
  ExecFail = 9,
  SetParam = 10,
  RealCmd = 11,
  CtrlCmd = 12,
  QueryCmd = 13,
  TrajectoryParam = 14,
  TrajectoryData = 15,
};
std::string_view name(CmdKind k) noexcept;

/// The real-time control carried by a frame (4 bits). 4, 5 and 6 are undefined: an identifier holding one of
/// them cannot be read.
enum class RealCtrlCmd : std::uint8_t {
  Empty = 0,
  Torque = 1,
  Speed = 2,
  Position = 3,
  Start485 = 7,    ///< first chunk of an RS-485 (Modbus) transfer through the flange board
  Running485 = 8,  ///< further chunk
  End485 = 9,      ///< the flange board ended a transfer without (complete) answer
  StartIIC = 10,
  RunningIIC = 11,
  EndIIC = 12,
  StartUart = 13,
  RunningUart = 14,
  EndUart = 15,
};
std::string_view name(RealCtrlCmd c) noexcept;

/// The parameter or status item a frame asks for or writes (8 bits). Numbers without a name read as Unknown
/// (real_query_cmd_from_raw); a value of the type is always one of the names below.
enum class RealQueryCmd : std::uint8_t {
  Empty = 0,
  Enable = 1,
  Brake = 2,
  Init = 3,
  PassiveBacklashEnable = 11,
  ActiveBacklashEnable = 12,
  ServoUpload = 13,
  CheckBacklash = 14,
  SetZero = 15,
  TorquePidSet = 16,
  SpeedPidSet = 17,
  PositionPidSet = 18,
  FluxPidSet = 19,
  TorqueDivSet = 20,
  SpeedDivSet = 21,
  PositionDivSet = 22,
  TroqueMaxSet = 23,
  TestReducer = 24,
  PidSave = 31,
  PositionKp = 32,
  SpeedKp = 33,
  SpeedIt = 34,
  TorqueCmdFilter = 35,
  ServoSend = 36,
  RefePositionKp = 48,
  RefeSpeedKp = 49,
  RefeSpeedIt = 50,
  RefeTorqueCmdFilter = 51,
  Error = 64,
  Temperature = 65,
  Voltage = 66,
  Dccurrent = 67,
  RefeEn = 68,
  RefeBrake = 69,
  RefeInit = 70,
  CheckPartition = 79,
  Version0_1 = 80,
  Version2_3 = 81,
  Version4_5 = 82,
  Version6_7 = 83,
  Version8_9 = 84,
  Version10_11 = 85,
  Version12_13 = 86,
  Version14_15 = 87,
  Version16_17 = 88,
  SN0_1 = 89,
  SN2_3 = 90,
  SN4_5 = 91,
  SN6_7 = 92,
  SN8_9 = 93,
  SN10_11 = 94,
  SN12_13 = 95,
  SendSN0_1 = 96,
  SendSN2_3 = 97,
  SendSN4_5 = 98,
  SendSN6_7 = 99,
  SendSN8_9 = 100,
  SendSN10_11 = 101,
  SendSN12_13 = 102,
  FlashSN = 103,
  SwitchPartition = 109,
  RefeBacklashOffset = 162,
  RefeBacklashMax = 163,
  RefeBacklashOver = 164,
  RefeBacklashOn = 165,
  RefeBacklashLeave = 166,
  BacklashOffset = 185,
  BacklashMax = 186,
  BacklashOver = 187,
  BacklashOn = 188,
  BacklashLeave = 189,
  BacklashActive = 190,
  BacklashReset = 191,
  AccPositionKp = 197,
  AccSpeedKp = 198,
  AccSpeedIt = 199,
  UniPositionKp = 200,
  UniSpeedKp = 201,
  UniSpeedIt = 202,
  DecPositionKp = 203,
  DecSpeedKp = 204,
  DecSpeedIt = 205,
  ServoActive = 206,
  ServoReset = 207,
  Fct = 208,
  TestJoint = 224,
  RefeBacklash = 225,
  StudyMotor = 226,
  RefeEncoder = 227,
  TestJointRotate = 228,
  Unknown = 255,
};
/// The name; the decimal number for a value made by a cast from an unlisted number.
std::string_view name(RealQueryCmd q) noexcept;
/// A listed number maps to itself, any other to Unknown.
RealQueryCmd real_query_cmd_from_raw(std::uint8_t v) noexcept;
/// The conversion of q + 1 (8-bit wrap-around): steps through a run of consecutive numbers; at the end of a run
/// the following number when it is listed (Version16_17 -> SN0_1), else Unknown (Init -> Unknown).
RealQueryCmd next(RealQueryCmd q) noexcept;

/// CAN fault code of the communication board (4 bits; the address numbering up to 10). Values above 10 are
/// undefined and make the board word unreadable.
enum class CanError : std::uint8_t {
  Empty = 0,
  Joint1 = 1,
  Joint2 = 2,
  Joint3 = 3,
  Joint4 = 4,
  Joint5 = 5,
  Joint6 = 6,
  Joint7 = 7,
  Flan = 8,
  Claw = 9,
  Lamp = 10,
};
std::string_view name(CanError e) noexcept;

/// The 32-bit extended identifier of a slot, bits 0-3 cmdkind, 4-7 address, 8-15 len, 16-19 real_ctrl_cmd,
/// 20-27 real_query_cmd, 28-31 reserved. The defaults are the identifier of an idle slot: a RealCmd frame to
/// the LED ring without control or query.
struct ExtId {
  CmdKind cmdkind = CmdKind::RealCmd;
  Address address = Address::Led;
  std::uint8_t len = 0;  ///< always 0 from the controller
  RealCtrlCmd real_ctrl_cmd = RealCtrlCmd::Empty;
  RealQueryCmd real_query_cmd = RealQueryCmd::Empty;
  std::uint8_t reserved = 0;  ///< 4 bits; sent as 0, kept as received

  /// Reads 32 bits. Address 11 and 12 read as Empty, unlisted queries as Unknown; real_ctrl_cmd 4, 5 or 6
  /// fails with UnmatchedValue("RealCtrlCmd").
  static std::expected<ExtId, bits::Error> read(bits::Reader& r) noexcept;
  /// Writes 32 bits, each field cut to its width.
  std::expected<void, bits::Error> write(bits::Writer& w) const noexcept;

  friend bool operator==(const ExtId&, const ExtId&) = default;
};

}  // namespace controller::net::can

// Debug forms: the enumerations print their names; ExtId prints
// "ExtId { cmdkind: RealCmd, address: Led, len: 0, real_ctrl_cmd: Empty, real_query_cmd: Empty, _reserved: 0 }".
template <>
struct fmt::formatter<controller::net::can::Address> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(controller::net::can::Address v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(controller::net::can::name(v), ctx);
  }
};
template <>
struct fmt::formatter<controller::net::can::CmdKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(controller::net::can::CmdKind v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(controller::net::can::name(v), ctx);
  }
};
template <>
struct fmt::formatter<controller::net::can::RealCtrlCmd> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(controller::net::can::RealCtrlCmd v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(controller::net::can::name(v), ctx);
  }
};
template <>
struct fmt::formatter<controller::net::can::RealQueryCmd> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(controller::net::can::RealQueryCmd v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(controller::net::can::name(v), ctx);
  }
};
template <>
struct fmt::formatter<controller::net::can::CanError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(controller::net::can::CanError v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(controller::net::can::name(v), ctx);
  }
};
template <>
struct fmt::formatter<controller::net::can::ExtId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const controller::net::can::ExtId& v, Ctx& ctx) const {
    return fmt::format_to(ctx.out(),
                          "ExtId {{ cmdkind: {}, address: {}, len: {}, real_ctrl_cmd: {}, real_query_cmd: {}, "
                          "_reserved: {} }}",
                          v.cmdkind, v.address, v.len, v.real_ctrl_cmd, v.real_query_cmd, v.reserved);
  }
};
