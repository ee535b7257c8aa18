/*
 * Carries out LED, fan and voice commands by writing pending values into the shared status and
 * leaving the monitor to answer the client. A direct setting is range-checked, stored as pending,
 * and counts as done when the matching current value equals it. A state command looks up its light
 * and voice in the styles table and passes them through the same set_led and set_voice, but is
 * answered without comparing current values. Note that set_led, set_voice and led_for_state return
 * true when the request is refused, not when it worked.
 */
#include "controller/executor/led.hpp"

namespace controller::executor::led {

using cmd::state::CmdError;
using cmd::state::CmdState;
using common::context::Context;

namespace {

constexpr std::uint32_t kHoldLed = 0;      // orvik.led.LedMode HOLD_LED
constexpr std::uint32_t kMaxMode = 6;      // BLINK
constexpr std::uint32_t kMaxSpeed = 3;     // SLOW
constexpr std::uint32_t kMaxColor = 15;    // WHITE
constexpr std::uint32_t kVoiceOff = 0;     // orvik.led.VoiceKind OFF
constexpr std::uint32_t kVoices = 16;      // OFF .. CUSTOM5
constexpr std::uint32_t kVolumes = 4;      // MUTE .. HIGH
constexpr std::uint32_t kMute = 0;
// One past the highest volume, so it cannot be mistaken for a real one: valid volumes are 0 to 3.
constexpr std::uint32_t kNoVolume = 4;     // pending_volume: no voice pending
constexpr std::uint32_t kMaxFan = 2;       // OPEN_FAN

bool valid(const cmd::led::LedData& led) noexcept {
  // The casts to unsigned catch negative values too: -1 becomes 4294967295 and fails the upper
  // bound.
  if (static_cast<std::uint32_t>(led.mode) > kMaxMode || static_cast<std::uint32_t>(led.speed) > kMaxSpeed) {
    return false;
  }
  for (const std::int32_t c : led.colors) {
    if (static_cast<std::uint32_t>(c) > kMaxColor) return false;
  }
  return true;
}

}  // namespace

status::LedData led_data(const cmd::led::LedData& led) noexcept {
  status::LedData d;
  d.mode = static_cast<std::uint32_t>(led.mode);
  d.speed = static_cast<std::uint32_t>(led.speed);
  for (const std::int32_t c : led.colors) {
    // A full colour list ends the copy; the remaining colours are dropped.
    if (!d.colors.push_back(static_cast<std::uint32_t>(c))) break;
  }
  return d;
}

bool set_led(Context& ctx, const status::LedData& led) noexcept {
  auto& st = ctx.st();
  if (!st.arm_ready()) return true;
  // A HOLD_LED request does not replace a light still pending, it only fills an empty slot; any
  // other mode overwrites what is there.
  if (!st.pending_led || led.mode != kHoldLed) st.pending_led = led;
  return false;
}

bool set_voice(Context& ctx, std::uint32_t voice, std::uint32_t volume) noexcept {
  auto& st = ctx.st();
  if (!st.arm_ready()) return true;
  // OFF likewise gives way to a pending voice: with voice 3 at volume 2 pending, a request for
  // voice 0 changes nothing, yet still returns false.
  if (voice != kVoiceOff || st.pending_volume == kNoVolume) {
    st.pending_voice = voice;
    st.pending_volume = volume;
  }
  return false;
}

bool LedExecutor::led_for_state(Context& ctx, status::RobotState state) noexcept {
  if (!ctx.st().arm_ready() || styles.empty()) return true;
  const auto it = styles.find(static_cast<std::int32_t>(state));
  // A state without a style is no failure: light and voice stay as they are.
  if (it == styles.end()) return false;
  const cmd::led::LedStyle& style = it->second;
  if (set_led(ctx, style.has_led ? led_data(style.led) : status::LedData{})) return true;
  const auto voice = static_cast<std::uint32_t>(style.voice);
  const auto volume = static_cast<std::uint32_t>(style.volume);
  // Out-of-range numbers fall back instead of failing: voice 16 becomes OFF and volume 4 becomes
  // MUTE, which keeps kNoVolume from being stored as a request.
  return set_voice(ctx, voice < kVoices ? voice : kVoiceOff, volume < kVolumes ? volume : kMute);
}

void LedExecutor::exec(cmd::command::Command c, Context& ctx, common::monitor::Monitor& monitor) {
  auto* led = std::get_if<cmd::LedCmd>(&c.cmd());
  if (led == nullptr) return;
  c.set_state(CmdState::running());
  auto& st = ctx.st();
  const auto fail = [&](CmdError e) { c.set_state(CmdState::faild(e)); };
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, cmd::led::SetLed>) {
          if (!valid(m.led)) return fail(CmdError::Kind::InvalidData);
          const status::LedData want = led_data(m.led);
          if (set_led(ctx, want)) return fail(CmdError::Kind::PowerOff);
          // The wanted value is captured by copy because the test can run after this call has
          // returned.
          monitor.push(c.take_sender(), [want](Context& x, bool) { return x.st().current_led == want; },
                       kBoardTimeout);
        } else if constexpr (std::is_same_v<T, cmd::led::SetFan>) {
          if (m.mode > kMaxFan) return fail(CmdError::Kind::InvalidData);
          if (!st.arm_ready()) return fail(CmdError::Kind::PowerOff);
          const std::uint32_t mode = m.mode;
          st.pending_fan = mode;
          monitor.push(c.take_sender(), [mode](Context& x, bool) { return x.st().current_fan == mode; },
                       kBoardTimeout);
        } else if constexpr (std::is_same_v<T, cmd::led::SetVoice>) {
          if (m.voice >= kVoices || m.volume >= kVolumes) return fail(CmdError::Kind::InvalidData);
          if (set_voice(ctx, m.voice, m.volume)) return fail(CmdError::Kind::PowerOff);
          const std::uint32_t voice = m.voice, volume = m.volume;
          monitor.push(
              c.take_sender(),
              [voice, volume](Context& x, bool) {
                return x.st().current_voice == voice && x.st().current_volume == volume;
              },
              kBoardTimeout);
        } else if constexpr (std::is_same_v<T, cmd::led::State>) {
          if (led_for_state(ctx, m.state)) return fail(CmdError::Kind::PowerOff);
          monitor.push_success(c.take_sender(), kLedDelay);
        } else if constexpr (std::is_same_v<T, cmd::led::SetLedStyles>) {
          styles = std::move(m.styles);
          monitor.push_success(c.take_sender(), kLedDelay);
        } else if constexpr (std::is_same_v<T, cmd::led::SetLedStyle>) {
          const auto key = static_cast<std::int32_t>(m.state);
          // No style given means the entry for this state is removed.
          if (m.style) {
            styles.insert_or_assign(key, std::move(*m.style));
          } else {
            styles.erase(key);
          }
          monitor.push_success(c.take_sender(), kLedDelay);
        } else {
          if (!m.tx.send(styles)) return fail(CmdError::Kind::ChClose);
          monitor.push_success(c.take_sender(), kLedDelay);
        }
      },
      *led);
}

}  // namespace controller::executor::led
