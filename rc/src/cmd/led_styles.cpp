// Named LED styles of the user directories, and the style the LED ring shows in one robot state.
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "call_text.hpp"
#include "shared.hpp"
#include "to_controller.hpp"
#include "orvik/led.pb.h"
#include "rc/cmd/peripherals.hpp"

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using controller::cmd::LedCmd;
using detail::kLed;
using detail::log_call;
using orvik::led::LedStyle;
namespace led = controller::cmd::led;

Async<void> save_led_style(Robot robot, std::string name, std::optional<LedStyle> style, std::string dir) {
  log_call(kLed, "save_led_style", name, style, dir);
  auto db = robot.rc.kvdb(dir);
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return co_await stored(kLed, style ? style->ByteSizeLong() : 0, [&] {
    return style ? (*db)->save_led_style(name, *style) : (*db)->delete_led_style(name);
  });
}

Result<LedStyle> load_led_style(const Robot& robot, std::string_view name, std::string_view dir) {
  auto db = robot.rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_led_style(name).value_or(LedStyle{});
}

Result<std::vector<std::string>> load_led_style_list(const Robot& robot, std::string_view dir) {
  auto db = robot.rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_led_style_list();
}

Async<void> set_led_style(const Robot& robot, std::int32_t state, std::optional<LedStyle> style) {
  log_call(kLed, "set_led_style", style);
  // The table is keyed by the robot states, 0 (disconnected) to 12 (stop). Another number is no state: refused,
  // never taken for a state, which would replace that state's style.
  if (state < 0 || state > 12) {
    co_return std::unexpected(Error::custom(fmt::format("set_led_style: {} is no robot state (0 to 12)", state)));
  }
  auto db = robot.rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  // Read, change and write back under one lock, taken once there is room: no co_await while it is held.
  auto w = co_await stored(kLed, style ? style->ByteSizeLong() : 0, [&] {
    const std::lock_guard lock(detail::led_styles_mutex());
    orvik::led::LedStyles styles = (*db)->get_led_styles().value_or(orvik::led::LedStyles{});
    if (style) {
      (*styles.mutable_styles())[state] = *style;
    } else {
      styles.mutable_styles()->erase(state);
    }
    return (*db)->set_led_styles(styles);
  });
  if (!w) co_return w;
  std::optional<led::LedStyle> wanted;
  if (style) wanted = detail::to_controller(*style);
  Cmd cmd = LedCmd{led::SetLedStyle{static_cast<controller::status::RobotState>(state), std::move(wanted)}};
  co_return co_await robot.exec_finished(std::move(cmd));
}

}  // namespace velmar::cmd
