#pragma once
// What a controller command asks: a family (the executor) and one of its sub-commands, as plain data.
//   Cmd c = SystemCmd{system::ArmPower{}};
//   Cmd m = MotionCmd{motion::mc::StopMove{}};
// Text form (for log lines): the family name, then the sub-command's text form in parentheses, as in
// "MotionCmd(StopMove)" or "SystemCmd(InitRobot(RobotInfo { ... }))".
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controller/cmd/modbus_request.hpp"
#include "controller/cmd/reply.hpp"
#include "controller/cmd/motion.hpp"
#include "controller/cmd/motor.hpp"
#include "controller/cmd/values.hpp"
#include "controller/status/status.hpp"
#include "vqz/types.h"

namespace controller::cmd {

namespace common {
struct Sleep {
  std::chrono::milliseconds span{0};
};
}  // namespace common
using CommonCmd = std::variant<common::Sleep>;

namespace system {
struct Estop {};
struct ArmPower {};
struct PowerOff {};
struct PauseMove {};
struct ResumeMove {};
struct InitRobot {
  RobotInfo info;
};
}  // namespace system
using SystemCmd =
    std::variant<system::Estop, system::ArmPower, system::PowerOff, system::PauseMove, system::ResumeMove,
                 system::InitRobot>;

namespace test {
struct Box {};
}  // namespace test
using TestCmd = std::variant<test::Box>;

namespace button {
struct Enable {
  ButtonIndex button;
};
struct Disable {
  ButtonIndex button;
};
}  // namespace button
using ButtonCmd = std::variant<button::Enable, button::Disable>;

namespace led {
struct SetLed {
  LedData led;
};
struct SetFan {
  std::uint32_t mode = 0;  ///< orvik.led.FanMode
};
struct SetVoice {
  std::uint32_t voice = 0;   ///< orvik.led.VoiceKind
  std::uint32_t volume = 0;  ///< orvik.led.Volume
};
struct State {
  status::RobotState state = status::RobotState::Disconnected;
};
struct SetLedStyles {
  LedStyles styles;
};
struct SetLedStyle {
  status::RobotState state = status::RobotState::Disconnected;
  std::optional<LedStyle> style;  ///< none removes the state's entry
};
struct GetLedStyles {
  reply::OneshotSender<LedStyles> tx;
};
}  // namespace led
using LedCmd = std::variant<led::SetLed, led::SetFan, led::SetVoice, led::State, led::SetLedStyles,
                            led::SetLedStyle, led::GetLedStyles>;

namespace modbus {
struct Send {
  modbus_common::RequestData data;
};
}  // namespace modbus
using ModbusCmd = std::variant<modbus::Send>;

namespace io {
struct SetDo {
  std::uint32_t device = 0;  ///< orvik.io.IoDevice
  std::uint16_t pin = 0;
  bool val = false;
};
struct SetAo {
  std::uint32_t device = 0;
  std::uint16_t pin = 0;
  std::uint16_t val = 0;  ///< raw converter value
};
struct SetAiMode {
  std::uint32_t device = 0;
  std::uint16_t pin = 0;
  std::uint32_t mode = 0;  ///< Voltage 0, Current 1
};
struct SetAoMode {
  std::uint32_t device = 0;
  std::uint16_t pin = 0;
  std::uint32_t mode = 0;  ///< Voltage 0, Current 1
};
struct SetDioMode {
  std::uint32_t device = 0;
  std::uint16_t pin = 0;
  std::uint32_t mode = 0;  ///< Input 0, Output 1
};
}  // namespace io
using IoCmd = std::variant<io::SetDo, io::SetAo, io::SetAiMode, io::SetAoMode, io::SetDioMode>;

using MotionCmd = motion::MotionCmd;
using MotorCmd = motor::MotorCmd;

namespace force {
struct SetForceKind {
  std::uint32_t kind = 0;     ///< orvik.motion.ForceSensor: Disable 0, Instantaneous 1, Continuous 2, Weight1 11, Torque6 21
  std::uint8_t address = 0;   ///< Modbus device address of an external sensor
};
struct SetForce {
  vqz_wrench wrench{};
};
}  // namespace force
using ForceCmd = std::variant<force::SetForceKind, force::SetForce>;

namespace claw {
struct SetGripper {
  std::optional<double> amplitude;
  std::optional<double> force;
};
struct Init {
  bool force = false;
};
struct WriteGripper {
  std::uint32_t address = 0;  ///< orvik.claw.Address: the gripper register
  double value = 0;
};
}  // namespace claw
using ClawCmd = std::variant<claw::SetGripper, claw::Init, claw::WriteGripper>;

namespace ota {
/// An upgrade image, shared and immutable; its text form hides the content ("OtaData { ... }").
using OtaData = std::shared_ptr<const std::vector<std::uint8_t>>;
struct Start {
  std::uint32_t id = 0;  ///< orvik.hardware.Address of the device
  status::ota::Partition partition;
  OtaData data;
};
struct SwitchPartition {
  std::uint32_t id = 0;
  std::uint32_t partition = 3;  ///< A 0, B 1, C 2, Unknown 3
};
}  // namespace ota
using OtaCmd = std::variant<ota::Start, ota::SwitchPartition>;

namespace cmd {
/// The twelve families, in this order (the index is the family's slot).
using Cmd = std::variant<CommonCmd, SystemCmd, TestCmd, ButtonCmd, LedCmd, ModbusCmd, IoCmd, MotionCmd, MotorCmd,
                         ForceCmd, ClawCmd, OtaCmd>;
static_assert(std::variant_size_v<Cmd> == 12);

/// The family name ("MotionCmd", ...).
std::string_view family_name(const Cmd& c) noexcept;
/// The sub-command's name ("StopMove", ...).
std::string_view name(const Cmd& c) noexcept;
/// The text form: "<family>(<sub-command text>)".
std::string text(const Cmd& c);
void append_text(std::string& out, const Cmd& c);
}  // namespace cmd

}  // namespace controller::cmd
