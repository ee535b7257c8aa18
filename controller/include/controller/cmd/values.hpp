#pragma once
// Plain values carried by the non-motion commands: the robot's identity, LED patterns and the style table,
// button keys. Enumerations are kept as their API numbers (a number without a name is kept as sent), so the
// executors check ranges themselves. The robot handle builds these from the API messages.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace controller::cmd {

namespace system {
/// The robot's identity (orvik.system.RobotInfo).
struct RobotInfo {
  std::string name;
  std::string mac;
  std::int32_t box_model = 0;  ///< orvik.system.BoxModel
  std::string box_sn;
  std::int32_t arm_model = 0;  ///< orvik.system.ArmModel
  std::string arm_sn;
  friend bool operator==(const RobotInfo&, const RobotInfo&) = default;
};
}  // namespace system

namespace led {
/// An LED pattern (orvik.led.LedData); every colour as sent, even beyond what the ring shows.
struct LedData {
  std::int32_t mode = 0;             ///< orvik.led.LedMode
  std::int32_t speed = 0;            ///< orvik.led.LedSpeed
  std::vector<std::int32_t> colors;  ///< orvik.led.LedColor
  friend bool operator==(const LedData&, const LedData&) = default;
};
/// Lighting and sound for one robot state (orvik.led.LedStyle); no pattern acts as HOLD_LED.
struct LedStyle {
  bool has_led = false;
  LedData led;
  std::int32_t voice = 0;   ///< orvik.led.VoiceKind
  std::int32_t volume = 0;  ///< orvik.led.Volume
  friend bool operator==(const LedStyle&, const LedStyle&) = default;
};
/// The style table: robot state number (orvik.system.RobotState) to style.
using LedStyles = std::map<std::int32_t, LedStyle>;
}  // namespace led

namespace button {
/// A button's key (orvik.io.ButtonIndex).
struct ButtonIndex {
  std::int32_t device = 0;  ///< orvik.io.IoDevice
  std::uint32_t pin = 0;
  friend bool operator==(const ButtonIndex&, const ButtonIndex&) = default;
};
}  // namespace button

}  // namespace controller::cmd
