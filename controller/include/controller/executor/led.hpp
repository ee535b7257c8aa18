#pragma once
// The LED ring, its voice player and the fan (one board on the arm's bus): the wanted pattern, voice and fan mode
// in the status record, the table of LED styles (what to show in which robot state), and the application of the
// style of the current robot state. The CAN scheduler takes the pending values when it polls the board and
// records them as current; the commands complete when the current values equal the requested ones.
#include <cstdint>

#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor::led {

/// Deadline of the commands that wait for the board (ms).
inline constexpr std::uint64_t kBoardTimeout = 10000;
/// Delay before the other accepted LED commands report success (ms).
inline constexpr std::uint64_t kLedDelay = 10;

/// The pattern of the API message: its colours (at most status::kMaxLedColors), mode and speed.
status::LedData led_data(const cmd::led::LedData& led) noexcept;

/// Refused (true, nothing changes) unless the arm is ready. Otherwise `led` becomes the pending pattern when no
/// pattern is pending or its mode is not HOLD_LED (a HOLD_LED request never replaces a pending one); false.
bool set_led(common::context::Context& ctx, const status::LedData& led) noexcept;
/// Refused (true) unless the arm is ready. Otherwise (voice, volume) become the pending voice when `voice` is not
/// OFF or no voice is pending; false.
bool set_voice(common::context::Context& ctx, std::uint32_t voice, std::uint32_t volume) noexcept;

struct LedExecutor {
  /// The style of each robot state (orvik.system.RobotState values); empty until the robot instance fills it.
  cmd::led::LedStyles styles;
  /// The robot state last shown.
  status::RobotState led_state = status::RobotState::Disconnected;

  /// Applies the style of `state`: its pattern (a style without one gives no colours, mode and speed 0), then
  /// its voice (16 or more plays OFF) and volume (4 or more is MUTE). True when refused: the arm is not ready,
  /// the table is empty, or set_led / set_voice refused. A state without a style changes nothing (false).
  /// Never allocates, frees or waits.
  bool led_for_state(common::context::Context& ctx, status::RobotState state) noexcept;

  /// Executes one LedCmd (a command of another family is dropped unanswered), after writing Running:
  /// - SetLed: set_led; refused Faild(PowerOff); done when current_led equals the request (10 s).
  /// - SetFan: arm not ready Faild(PowerOff); else pending_fan; done when current_fan equals it (10 s).
  /// - SetVoice: arm not ready Faild(PowerOff); else set_voice; done when the current voice and volume equal the
  ///   request (10 s).
  /// - State: led_for_state; refused Faild(PowerOff).
  /// - SetLedStyles, SetLedStyle (none removes the state's entry), GetLedStyles (a copy of the table; a closed
  ///   reply channel Faild(ChClose)).
  /// The last four succeed after kLedDelay. A mode, speed, voice or volume outside its enumeration fails with
  /// Faild(InvalidData).
  void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
};

}  // namespace controller::executor::led
