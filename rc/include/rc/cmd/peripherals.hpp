#pragma once
// Robot handle operations on the claw and the LED ring that front ends call as free functions:
//   velmar::cmd::Robot robot{**velmar::get(simu), 0};
//   co_await velmar::cmd::wait_claw_aio(robot, orvik::claw::FORCE, orvik::cmp::GTE, 50.0);
//   co_await velmar::cmd::set_led_style(robot, 5, style);      // robot state IDLE
// The robot handle must outlive the awaitables (co_await them where they are made).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/claw.pb.h"
#include "orvik/led.pb.h"
#include "rc/cmd/robot.hpp"

namespace velmar::cmd {

/// The comparisons of the waits on IO and claw values (orvik.cmp.Relation; numbers other than NEQ to GTE are EQ).
/// Digital values only compare for equality: EQ, LTE and GTE hold on equality; NEQ, LT and GT on a difference.
bool digital_holds(std::int32_t relation, bool input, bool target) noexcept;
/// Signed comparison of `v` with `target`.
bool int_holds(std::int32_t relation, std::int64_t v, std::int64_t target) noexcept;
/// Floating comparison; nothing holds when either side is NaN.
bool float_holds(std::int32_t relation, double v, double target) noexcept;

/// Returns once a new snapshot's value of `address` (as Robot::get_claw_aio reads it) stands in `relation`
/// (orvik.cmp.Relation; numbers other than NEQ to GTE are EQ) to `target`, or when the status source closes.
/// Nothing holds for a NaN. No time limit; never fails.
Async<void> wait_claw_aio(const Robot& robot, orvik::claw::Address address, std::int32_t relation, double target);

/// Sets (or, when absent, removes) the style of robot state `state` (0 to 12): stored in the table
/// ("led/led_styles" of the user configuration), then applied. Logs the style (Info, "velmar::cmd::led",
/// "set_led_style(<style>)"). Errors: Custom "set_led_style: <state> is no robot state (0 to 12)" (nothing
/// stored or sent), Custom "non dir"; Cmd.
Async<void> set_led_style(const Robot& robot, std::int32_t state, std::optional<orvik::led::LedStyle> style);

/// Named styles, "led_style_" + name in the user data store's directory `dir`: stored, or removed when absent
/// (logged, "save_led_style((<name>, <style>, <dir>))"); read (the default style when not stored or
/// undecodable); listed in the store's order. Errors: Custom "non dir".
Async<void> save_led_style(Robot robot, std::string name, std::optional<orvik::led::LedStyle> style,
                            std::string dir);
Result<orvik::led::LedStyle> load_led_style(const Robot& robot, std::string_view name, std::string_view dir);
Result<std::vector<std::string>> load_led_style_list(const Robot& robot, std::string_view dir);

}  // namespace velmar::cmd
