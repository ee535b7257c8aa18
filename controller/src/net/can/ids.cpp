/*
 * Turns the numeric codes of the CAN id into names and packs or unpacks the id itself as one
 * 32-bit word. Unpacking is strict for one field and lenient for another: some control codes fail
 * the read, while an unlisted query code becomes Unknown. The list of query codes lives in a
 * single switch, from which a compile-time table is built; the conversion from a raw byte and the
 * step to the next code both go through that table. The names are views of static storage, so
 * callers may keep them.
 */
#include "controller/net/can/ids.hpp"

#include <array>

namespace controller::net::can {

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// name. A value outside the list falls through to "Unknown".
std::string_view name(Address a) noexcept {
  switch (a) {
    case Address::Empty: return "Empty";
    case Address::Joint1: return "Joint1";
    case Address::Joint2: return "Joint2";
    case Address::Joint3: return "Joint3";
    case Address::Joint4: return "Joint4";
    case Address::Joint5: return "Joint5";
    case Address::Joint6: return "Joint6";
    case Address::Joint7: return "Joint7";
    case Address::Flange: return "Flange";
    case Address::Claw: return "Claw";
    case Address::Led: return "Led";
    case Address::Dial: return "Dial";
    case Address::CommBoard: return "CommBoard";
    case Address::TestBoard: return "TestBoard";
  }
  return "Unknown";
}

// The code is used directly as an index, so the order of the table is part of its meaning: code 0
// gives "Erase" and code 11 gives "RealCmd". Inserting a name in the middle would shift the ones
// after it.
std::string_view name(CmdKind k) noexcept {
  static constexpr std::array<std::string_view, 16> kNames{
      "Erase",    "SetParamOfMutiBytes", "SetDataOfMutiBytes", "CheckOnline", "SetBaud", "ExecFirmware",
      "CtrlLed",  "FCT",                 "ExecSuccess",        "ExecFail",    "SetParam", "RealCmd",
      "CtrlCmd",  "QueryCmd",            "TrajectoryParam",    "TrajectoryData"};
  const auto v = static_cast<std::uint8_t>(k);
  // ExtId::read keeps 4 bits for this field, so a kind from the wire is at most 15 and has an
  // entry. The bound matters for values cast from elsewhere.
  return v < kNames.size() ? kNames[v] : "Unknown";
}

std::string_view name(RealCtrlCmd c) noexcept {
  switch (c) {
    case RealCtrlCmd::Empty: return "Empty";
    case RealCtrlCmd::Torque: return "Torque";
    case RealCtrlCmd::Speed: return "Speed";
    case RealCtrlCmd::Position: return "Position";
    case RealCtrlCmd::Start485: return "Start485";
    case RealCtrlCmd::Running485: return "Running485";
    case RealCtrlCmd::End485: return "End485";
    case RealCtrlCmd::StartIIC: return "StartIIC";
    case RealCtrlCmd::RunningIIC: return "RunningIIC";
    case RealCtrlCmd::EndIIC: return "EndIIC";
    case RealCtrlCmd::StartUart: return "StartUart";
    case RealCtrlCmd::RunningUart: return "RunningUart";
    case RealCtrlCmd::EndUart: return "EndUart";
  }
  return "Unknown";
}

namespace {

// The one list of known query codes. Adding a case here also makes kListed accept the code, so
// real_query_cmd_from_raw and next follow without another change.
constexpr std::string_view listed_name(RealQueryCmd q) noexcept {
  switch (q) {
    case RealQueryCmd::Empty: return "Empty";
    case RealQueryCmd::Enable: return "Enable";
    case RealQueryCmd::Brake: return "Brake";
    case RealQueryCmd::Init: return "Init";
    case RealQueryCmd::PassiveBacklashEnable: return "PassiveBacklashEnable";
    case RealQueryCmd::ActiveBacklashEnable: return "ActiveBacklashEnable";
    case RealQueryCmd::ServoUpload: return "ServoUpload";
    case RealQueryCmd::CheckBacklash: return "CheckBacklash";
    case RealQueryCmd::SetZero: return "SetZero";
    case RealQueryCmd::TorquePidSet: return "TorquePidSet";
    case RealQueryCmd::SpeedPidSet: return "SpeedPidSet";
    case RealQueryCmd::PositionPidSet: return "PositionPidSet";
    case RealQueryCmd::FluxPidSet: return "FluxPidSet";
    case RealQueryCmd::TorqueDivSet: return "TorqueDivSet";
    case RealQueryCmd::SpeedDivSet: return "SpeedDivSet";
    case RealQueryCmd::PositionDivSet: return "PositionDivSet";
    case RealQueryCmd::TroqueMaxSet: return "TroqueMaxSet";
    case RealQueryCmd::TestReducer: return "TestReducer";
    case RealQueryCmd::PidSave: return "PidSave";
    case RealQueryCmd::PositionKp: return "PositionKp";
    case RealQueryCmd::SpeedKp: return "SpeedKp";
    case RealQueryCmd::SpeedIt: return "SpeedIt";
    case RealQueryCmd::TorqueCmdFilter: return "TorqueCmdFilter";
    case RealQueryCmd::ServoSend: return "ServoSend";
    case RealQueryCmd::RefePositionKp: return "RefePositionKp";
    case RealQueryCmd::RefeSpeedKp: return "RefeSpeedKp";
    case RealQueryCmd::RefeSpeedIt: return "RefeSpeedIt";
    case RealQueryCmd::RefeTorqueCmdFilter: return "RefeTorqueCmdFilter";
    case RealQueryCmd::Error: return "Error";
    case RealQueryCmd::Temperature: return "Temperature";
    case RealQueryCmd::Voltage: return "Voltage";
    case RealQueryCmd::Dccurrent: return "Dccurrent";
    case RealQueryCmd::RefeEn: return "RefeEn";
    case RealQueryCmd::RefeBrake: return "RefeBrake";
    case RealQueryCmd::RefeInit: return "RefeInit";
    case RealQueryCmd::CheckPartition: return "CheckPartition";
    case RealQueryCmd::Version0_1: return "Version0_1";
    case RealQueryCmd::Version2_3: return "Version2_3";
    case RealQueryCmd::Version4_5: return "Version4_5";
    case RealQueryCmd::Version6_7: return "Version6_7";
    case RealQueryCmd::Version8_9: return "Version8_9";
    case RealQueryCmd::Version10_11: return "Version10_11";
    case RealQueryCmd::Version12_13: return "Version12_13";
    case RealQueryCmd::Version14_15: return "Version14_15";
    case RealQueryCmd::Version16_17: return "Version16_17";
    case RealQueryCmd::SN0_1: return "SN0_1";
    case RealQueryCmd::SN2_3: return "SN2_3";
    case RealQueryCmd::SN4_5: return "SN4_5";
    case RealQueryCmd::SN6_7: return "SN6_7";
    case RealQueryCmd::SN8_9: return "SN8_9";
    case RealQueryCmd::SN10_11: return "SN10_11";
    case RealQueryCmd::SN12_13: return "SN12_13";
    case RealQueryCmd::SendSN0_1: return "SendSN0_1";
    case RealQueryCmd::SendSN2_3: return "SendSN2_3";
    case RealQueryCmd::SendSN4_5: return "SendSN4_5";
    case RealQueryCmd::SendSN6_7: return "SendSN6_7";
    case RealQueryCmd::SendSN8_9: return "SendSN8_9";
    case RealQueryCmd::SendSN10_11: return "SendSN10_11";
    case RealQueryCmd::SendSN12_13: return "SendSN12_13";
    case RealQueryCmd::FlashSN: return "FlashSN";
    case RealQueryCmd::SwitchPartition: return "SwitchPartition";
    case RealQueryCmd::RefeBacklashOffset: return "RefeBacklashOffset";
    case RealQueryCmd::RefeBacklashMax: return "RefeBacklashMax";
    case RealQueryCmd::RefeBacklashOver: return "RefeBacklashOver";
    case RealQueryCmd::RefeBacklashOn: return "RefeBacklashOn";
    case RealQueryCmd::RefeBacklashLeave: return "RefeBacklashLeave";
    case RealQueryCmd::BacklashOffset: return "BacklashOffset";
    case RealQueryCmd::BacklashMax: return "BacklashMax";
    case RealQueryCmd::BacklashOver: return "BacklashOver";
    case RealQueryCmd::BacklashOn: return "BacklashOn";
    case RealQueryCmd::BacklashLeave: return "BacklashLeave";
    case RealQueryCmd::BacklashActive: return "BacklashActive";
    case RealQueryCmd::BacklashReset: return "BacklashReset";
    case RealQueryCmd::AccPositionKp: return "AccPositionKp";
    case RealQueryCmd::AccSpeedKp: return "AccSpeedKp";
    case RealQueryCmd::AccSpeedIt: return "AccSpeedIt";
    case RealQueryCmd::UniPositionKp: return "UniPositionKp";
    case RealQueryCmd::UniSpeedKp: return "UniSpeedKp";
    case RealQueryCmd::UniSpeedIt: return "UniSpeedIt";
    case RealQueryCmd::DecPositionKp: return "DecPositionKp";
    case RealQueryCmd::DecSpeedKp: return "DecSpeedKp";
    case RealQueryCmd::DecSpeedIt: return "DecSpeedIt";
    case RealQueryCmd::ServoActive: return "ServoActive";
    case RealQueryCmd::ServoReset: return "ServoReset";
    case RealQueryCmd::Fct: return "Fct";
    case RealQueryCmd::TestJoint: return "TestJoint";
    case RealQueryCmd::RefeBacklash: return "RefeBacklash";
    case RealQueryCmd::StudyMotor: return "StudyMotor";
    case RealQueryCmd::RefeEncoder: return "RefeEncoder";
    case RealQueryCmd::TestJointRotate: return "TestJointRotate";
    case RealQueryCmd::Unknown: return "Unknown";
  }
  // The empty view marks a code as unlisted, both for kListed and for name, so a listed code must
  // not be given an empty name.
  return {};
}

// One flag per possible byte, worked out at compile time by asking listed_name about each value
// from 0 to 255. A lookup at run time is then a single array read instead of a walk through the
// switch.
constexpr std::array<bool, 256> kListed = [] {
  std::array<bool, 256> t{};
  for (unsigned v = 0; v < 256; ++v) t[v] = !listed_name(static_cast<RealQueryCmd>(v)).empty();
  return t;
}();

}  // namespace

// Differs from the other name functions in its fallback: an unlisted value gives its decimal
// number, not "Unknown".
std::string_view name(RealQueryCmd q) noexcept {
  if (const auto n = listed_name(q); !n.empty()) return n;
  // A value made by a cast rather than by the conversion: its number, from a static table.
  static constexpr char kDigits[] = "0123456789";
  // Holds the text of each byte value in 4 chars: up to three digits, and at least one zero left
  // by the initialisation as terminator. Being static, it can back the returned view.
  static constexpr auto kTable = [] {
    std::array<std::array<char, 4>, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      unsigned n = 0;
      // Leading zeros are left out by these two tests. For 205 the digits are 2, 0 and 5; for 42
      // the first test fails and n starts with the tens, giving 4 and 2; for 7 just the last line
      // writes.
      if (v >= 100) t[v][n++] = kDigits[v / 100];
      if (v >= 10) t[v][n++] = kDigits[(v / 10) % 10];
      t[v][n] = kDigits[v % 10];
    }
    return t;
  }();
  // The view's length comes from the terminating zero, so the rows must stay one char longer than
  // the longest number.
  return std::string_view(kTable[static_cast<std::uint8_t>(q)].data());
}

// A byte can index the 256 flags without a bounds check. Unlisted codes collapse into Unknown, so
// their original number is lost to the caller.
RealQueryCmd real_query_cmd_from_raw(std::uint8_t v) noexcept {
  return kListed[v] ? static_cast<RealQueryCmd>(v) : RealQueryCmd::Unknown;
}

// Steps by number, not by list position: a gap after q gives Unknown instead of the next listed
// code. The inner cast back to 8 bits makes 255 wrap to 0, which keeps the table index in range.
RealQueryCmd next(RealQueryCmd q) noexcept {
  return real_query_cmd_from_raw(static_cast<std::uint8_t>(static_cast<std::uint8_t>(q) + 1));
}

// Indexed by code like the table for CmdKind. Its 11 entries match the limit of 10 that
// Pdo6016::read sets for this field.
std::string_view name(CanError e) noexcept {
  static constexpr std::array<std::string_view, 11> kNames{"Empty",  "Joint1", "Joint2", "Joint3",
                                                            "Joint4", "Joint5", "Joint6", "Joint7",
                                                            "Flan",   "Claw",   "Lamp"};
  const auto v = static_cast<std::uint8_t>(e);
  return v < kNames.size() ? kNames[v] : "Unknown";
}

// Takes the fields from the low bits up: kind 4 bits, address 4, length 8, control 4, query 8,
// reserved 4. For 0x12378845 that gives kind 5, address 4, length 0x88, control 7, query 0x23 and
// reserved 1.
std::expected<ExtId, bits::Error> ExtId::read(bits::Reader& r) noexcept {
  auto word = r.read(32);
  if (!word) return std::unexpected(word.error());
  const auto w = static_cast<std::uint32_t>(*word);
  const auto ctrl = static_cast<std::uint8_t>((w >> 16) & 0xF);
  // Control codes 4, 5 and 6 are refused before the cast below, so they do not become a
  // RealCtrlCmd. The 32 bits have been consumed by then.
  if (ctrl >= 4 && ctrl <= 6) return std::unexpected(bits::Error::unmatched("RealCtrlCmd", ctrl));
  ExtId id;
  id.cmdkind = static_cast<CmdKind>(w & 0xF);
  id.address = address_from_raw(static_cast<std::uint8_t>((w >> 4) & 0xF));
  id.len = static_cast<std::uint8_t>((w >> 8) & 0xFF);
  id.real_ctrl_cmd = static_cast<RealCtrlCmd>(ctrl);
  // An unlisted query code does not fail the read, unlike the control code above. Writing the id
  // again then sends the number of Unknown, not the byte received.
  id.real_query_cmd = real_query_cmd_from_raw(static_cast<std::uint8_t>((w >> 20) & 0xFF));
  id.reserved = static_cast<std::uint8_t>((w >> 28) & 0xF);
  return id;
}

// Mirrors the bit layout of read, so the shifts in both must change together. Fields of 4 bits are
// masked first, because a larger value would spill into the neighbour above; length and query are
// 8 bits wide by type and need no mask.
std::expected<void, bits::Error> ExtId::write(bits::Writer& w) const noexcept {
  const std::uint32_t word = (static_cast<std::uint32_t>(cmdkind) & 0xF) |
                             ((static_cast<std::uint32_t>(address) & 0xF) << 4) | (std::uint32_t{len} << 8) |
                             ((static_cast<std::uint32_t>(real_ctrl_cmd) & 0xF) << 16) |
                             (std::uint32_t{static_cast<std::uint8_t>(real_query_cmd)} << 20) |
                             ((std::uint32_t{reserved} & 0xF) << 28);
  return w.write(word, 32);
}

}  // namespace controller::net::can
