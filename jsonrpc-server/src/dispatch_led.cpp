// The LED area: named LED styles of the user directories, the style of each robot state (stored, then handed to
// the controller), and the LED ring, voice and fan driven directly.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "controller/status/status.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/db.pb.h"
#include "orvik/led.pb.h"
#include "rc/cmd/peripherals.hpp"
#include "reply.hpp"

namespace jsonrpc_server {

namespace {

using area::empty_of;
using area::or_default;
using area::Reply;
using area::value_of;
using google::protobuf::Empty;
using orvik::db::LoadListRequest;
using orvik::db::LoadListResponse;
using orvik::db::LoadRequest;
using namespace orvik::led;

/// Refuses what the LED ring cannot show: more colours than it has segments. Nothing is stored or sent then.
std::optional<rpc::ErrorObject> led_fault(std::string_view op, const LedData& led) {
  // The size is an int that is never negative, so the cast loses nothing. A ring with exactly
  // kMaxLedColors colours still passes, and so does one with no colours.
  if (static_cast<std::size_t>(led.colors_size()) <= controller::status::kMaxLedColors) return std::nullopt;
  // The refusal is built as a velmar::Error and mapped like the errors of the robot operations, so
  // a client handles both the same way. The method name in op opens the text.
  return common::map_err(velmar::Error::custom(std::string(op) + ": " + std::to_string(led.colors_size()) +
                                               " colours, at most " +
                                               std::to_string(controller::status::kMaxLedColors)));
}

/// The states of a style table are the robot states 0 to 12.
std::optional<rpc::ErrorObject> styles_fault(const LedStyles& styles) {
  for (const auto& [state, style] : styles.styles()) {
    // Both ends belong to the range: 0 and 12 pass, -1 and 13 are refused.
    if (state < 0 || state > 12) {
      return common::map_err(
          velmar::Error::custom("set_led_styles: " + std::to_string(state) + " is no robot state (0 to 12)"));
    }
    // A style without LED data reads as a default LedData with no colours and passes. Protobuf
    // maps have no fixed order, so with two bad entries either one may be the one reported.
    if (auto e = led_fault("set_led_styles", style.led())) return e;
  }
  return std::nullopt;
}

}  // namespace

// Builds the method table of the area. The handlers outlive this call, so they capture cfg by
// copy. A coroutine lambda does not copy its captures into its frame, so the registered closure
// has to live as long as a call that runs on it.
rpc::Methods led_methods(common::Cfg cfg) {
  rpc::Methods m;
  using velmar::cmd::Robot;

  common::add_method<SaveLedStyleRequest, Empty>(
      m, "save_led_style", [cfg](std::optional<SaveLedStyleRequest> r) -> Reply<Empty> {
        SaveLedStyleRequest req = or_default(std::move(r));
        std::optional<LedStyle> style;
        // mutable_data() would create a missing message, so presence is tested first. Absent data
        // goes on as nullopt, distinct from a style whose fields are at their defaults.
        if (req.has_data()) style = std::move(*req.mutable_data());
        co_return empty_of(co_await velmar::cmd::save_led_style(cfg.rc_cmd(), req.name(), std::move(style), req.dir()));
      });
  common::add_method<LoadRequest, LedStyle>(m, "load_led_style", [cfg](std::optional<LoadRequest> r) -> Reply<LedStyle> {
    const LoadRequest req = or_default(std::move(r));
    co_return value_of(velmar::cmd::load_led_style(cfg.rc_cmd(), req.name(), req.dir()));
  });
  common::add_method<LoadListRequest, LoadListResponse>(
      m, "load_led_style_list", [cfg](std::optional<LoadListRequest> r) -> Reply<LoadListResponse> {
        const LoadListRequest req = or_default(std::move(r));
        auto names = velmar::cmd::load_led_style_list(cfg.rc_cmd(), req.dir());
        if (!names) co_return std::unexpected(common::map_err(std::move(names.error())));
        LoadListResponse out;
        for (auto& n : *names) out.add_names(std::move(n));
        co_return out;
      });
  common::add_method<LedStyleItem, Empty>(m, "set_led_style", [cfg](std::optional<LedStyleItem> r) -> Reply<Empty> {
    LedStyleItem req = or_default(std::move(r));
    // This has to come before the style is moved out of req below, since the check would then look
    // at an emptied message.
    if (auto e = led_fault("set_led_style", req.style().led())) co_return std::unexpected(std::move(*e));
    std::optional<LedStyle> style;
    if (req.has_style()) style = std::move(*req.mutable_style());
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await velmar::cmd::set_led_style(robot, req.state(), std::move(style)));
  });
  common::add_method<LedStyles, Empty>(m, "set_led_styles", [cfg](std::optional<LedStyles> r) -> Reply<Empty> {
    LedStyles styles = or_default(std::move(r));
    // The whole table is checked before the robot is called: with styles for states 3 and 13, the
    // one for state 3 is not sent either.
    if (auto e = styles_fault(styles)) co_return std::unexpected(std::move(*e));
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_led_styles(std::move(styles)));
  });
  common::add_method<Empty, LedStyles>(m, "get_led_styles", [cfg](std::optional<Empty>) -> Reply<LedStyles> {
    const Robot robot = cfg.rc_cmd();
    co_return value_of(co_await robot.get_led_styles());
  });
  common::add_method<LedData, Empty>(m, "set_led", [cfg](std::optional<LedData> r) -> Reply<Empty> {
    LedData led = or_default(std::move(r));
    if (auto e = led_fault("set_led", led)) co_return std::unexpected(std::move(*e));
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_led(std::move(led)));
  });
  common::add_method<VoiceData, Empty>(m, "set_voice", [cfg](std::optional<VoiceData> r) -> Reply<Empty> {
    const VoiceData req = or_default(std::move(r));
    // Numbers outside the lists (compared as unsigned) play nothing: voice 0 at volume 0.
    const auto voice = static_cast<std::uint32_t>(req.voice()) <= 15 ? req.voice() : VoiceKind{};
    // Voice and volume are limited separately: voice 4 at volume 9 stays voice 4 but gets MUTE. A
    // volume of -1 becomes 4294967295 as unsigned, so this single comparison catches negative
    // numbers too.
    const auto volume = static_cast<std::uint32_t>(req.volume()) <= 3 ? req.volume() : MUTE;
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_voice(voice, volume));
  });
  common::add_method<FanData, Empty>(m, "set_fan", [cfg](std::optional<FanData> r) -> Reply<Empty> {
    const FanData req = or_default(std::move(r));
    // A protobuf enum field can carry a number outside its list. Such a mode becomes HOLD_FAN, so
    // only the three named modes reach the robot.
    const FanMode mode = req.mode() == CLOSE_FAN || req.mode() == OPEN_FAN ? req.mode() : HOLD_FAN;
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_fan(mode));
  });
  return m;
}

}  // namespace jsonrpc_server
