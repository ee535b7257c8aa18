// The claw at the flange; the LED ring, its voice prompts and the fan, and the table of LED styles.
#include <boost/asio/use_awaitable.hpp>

#include "call_text.hpp"
#include "shared.hpp"
#include "to_controller.hpp"
#include "controller/cmd/messages.hpp"
#include "orvik/claw.pb.h"
#include "orvik/led.pb.h"
#include "rc/cmd/robot.hpp"

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using controller::cmd::ClawCmd;
using controller::cmd::LedCmd;
using controller::cmd::state::CmdState;
using controller::cmd::state::CmdStateReceiver;
namespace claw = controller::cmd::claw;
namespace led = controller::cmd::led;
namespace reply = controller::cmd::reply;
using detail::kClaw;
using detail::kLed;
using detail::log_call;
using detail::snapshot;

// Either part may be left out. An absent one skips its check and travels to the controller as an
// empty optional, and the command goes out even when both are absent. Both checks come before the
// command is built, so a NaN or infinity in either part means nothing is sent.
Async<void> Robot::set_claw(std::optional<double> force, std::optional<double> amplitude) const {
  log_call(kClaw, "set_claw", force, amplitude);
  if (force) {
    if (auto r = check_finite("force", "the claw", *force); !r) co_return std::unexpected(std::move(r.error()));
  }
  if (amplitude) {
    if (auto r = check_finite("amplitude", "the claw", *amplitude); !r) co_return std::unexpected(std::move(r.error()));
  }
  // Amplitude goes first here, the reverse of the parameter order. Both are optional doubles, so
  // swapping them would still compile.
  Cmd cmd = ClawCmd{claw::SetGripper{amplitude, force}};
  co_return co_await exec_finished(std::move(cmd));
}

// Writes one claw register by its number. Only the value is checked here; the address is passed on
// as it came.
Async<void> Robot::set_claw_aio(orvik::claw::Address address, double value) const {
  log_call(kClaw, "set_claw_aio", address, value);
  if (auto r = check_finite("value", "the claw register", value); !r) co_return std::unexpected(std::move(r.error()));
  Cmd cmd = ClawCmd{claw::WriteGripper{static_cast<std::uint32_t>(address), value}};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::init_claw(bool force) const {
  log_call(kClaw, "init_claw", force);
  Cmd cmd = ClawCmd{claw::Init{force}};
  co_return co_await exec_finished(std::move(cmd));
}

// Answers from the latest snapshot without asking the claw. The plain and the ACTUAL_ address of a
// pair read the same field, and value_in in claw_wait.cpp repeats this mapping, so change both
// together. An address outside the four gives 0.0, which a caller cannot tell from a real zero.
double Robot::get_claw_aio(orvik::claw::Address address) const {
  const auto s = snapshot(rc);
  switch (address) {
    case orvik::claw::AMPLITUDE:
    case orvik::claw::ACTUAL_AMPLITUDE:
      return s->claw_amplitude;
    case orvik::claw::FORCE:
    case orvik::claw::ACTUAL_FORCE:
      return s->claw_force_sent;
    default:
      return 0.0;
  }
}

Async<void> Robot::set_led(orvik::led::LedData data) const {
  log_call(kLed, "set_led", data);
  Cmd cmd = LedCmd{led::SetLed{detail::to_controller(data)}};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::set_voice(orvik::led::VoiceKind voice, orvik::led::Volume volume) const {
  log_call(kLed, "set_voice", voice, volume);
  Cmd cmd = LedCmd{led::SetVoice{static_cast<std::uint32_t>(voice), static_cast<std::uint32_t>(volume)}};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::set_fan(orvik::led::FanMode mode) const {
  log_call(kLed, "set_fan", mode);
  Cmd cmd = LedCmd{led::SetFan{static_cast<std::uint32_t>(mode)}};
  co_return co_await exec_finished(std::move(cmd));
}

// Writes the table to the user configuration first and sends it to the controller second, so a
// refused write ends the call before the controller hears of it. With replays_store set the write
// is skipped, though the configuration must still open.
Async<void> Robot::set_led_styles(orvik::led::LedStyles styles) const {
  log_call(kLed, "set_led_styles", styles);
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (!replays_store) {
    if (auto w = co_await stored(kLed, styles.ByteSizeLong(), [&] {
          // The lock lives inside this plain callback, so it is released before the coroutine can
          // suspend again.
          const std::lock_guard lock(detail::led_styles_mutex());
          return (*db)->set_led_styles(styles);
        });
        !w) {
      co_return w;
    }
  }
  Cmd cmd = LedCmd{led::SetLedStyles{detail::to_controller(styles)}};
  co_return co_await exec_finished(std::move(cmd));
}

// The command carries the sending end of a one-shot channel, and the controller's answer comes
// back through rx once the command has run.
Async<orvik::led::LedStyles> Robot::get_led_styles() const {
  auto [tx, rx] = reply::oneshot<led::LedStyles>();
  Cmd cmd = LedCmd{led::GetLedStyles{std::move(tx)}};
  const CmdStateReceiver state = co_await exec_cmd(std::move(cmd), true);
  const CmdState s = state.cur_state();
  // The state is checked before the channel, so a failed command reports its own state rather than
  // a missing answer.
  if (s.tag() != CmdState::Tag::Success) co_return std::unexpected(Error::cmd(s));
  // try_recv does not wait: the answer must already be there when the command has succeeded. If it
  // is not, the call fails with the ignored state.
  if (auto v = rx.try_recv()) co_return controller::cmd::to_message(*v);
  co_return std::unexpected(Error::cmd(CmdState::ignored()));
}

// Rebuilds the message from the snapshot's plain numbers; the colors keep their order.
orvik::led::LedData Robot::get_led() const {
  const auto s = snapshot(rc);
  orvik::led::LedData out;
  out.set_mode(static_cast<orvik::led::LedMode>(s->current_led.mode));
  out.set_speed(static_cast<orvik::led::LedSpeed>(s->current_led.speed));
  for (const std::uint32_t c : s->current_led.colors) out.add_colors(static_cast<orvik::led::LedColor>(c));
  return out;
}

}  // namespace velmar::cmd
