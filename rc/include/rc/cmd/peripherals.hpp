#pragma once
// Robot handle operations on the LED ring that front ends call as free functions:
//   velmar::cmd::Robot robot{**velmar::get(simu), 0};
//   co_await velmar::cmd::set_led_style(robot, 5, style);      // robot state IDLE
// The robot handle must outlive the awaitables (co_await them where they are made).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/led.pb.h"
#include "rc/cmd/robot.hpp"

namespace velmar::cmd {

/// Sets (or, when absent, removes) the style of robot state `state` (1 to 12; any other number is state 0):
/// stored in the table ("led/led_styles" of the user configuration), then applied. Logs the style (Info,
/// "velmar::cmd::led", "set_led_style(<style>)"). Errors: Custom "non dir"; Cmd.
Async<void> set_led_style(const Robot& robot, std::int32_t state, std::optional<orvik::led::LedStyle> style);

/// Named styles, "led_style_" + name in the user data store's directory `dir`: stored, or removed when absent
/// (logged, "save_led_style((<name>, <style>, <dir>))"); read (the default style when not stored or
/// undecodable); listed in the store's order. Errors: Custom "non dir".
Result<void> save_led_style(const Robot& robot, std::string name, std::optional<orvik::led::LedStyle> style,
                            std::string dir);
Result<orvik::led::LedStyle> load_led_style(const Robot& robot, std::string_view name, std::string_view dir);
Result<std::vector<std::string>> load_led_style_list(const Robot& robot, std::string_view dir);

}  // namespace velmar::cmd
