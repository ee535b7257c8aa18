/*
 * Turns sampled button levels into long-press, release and click reports and sends an event when a
 * report changes. exec adds a button to the shared table or takes it out, and samples for a key
 * that is not in the table are dropped. update_button rewrites the button's report at each sample,
 * and tick compares that report with the pair last noted in published_, so tick has to run between
 * samples or a short-lived report is lost.
 */
#include "controller/executor/button.hpp"

#include <algorithm>
#include <limits>

namespace controller::executor::button {

using cmd::state::CmdError;
using cmd::state::CmdState;
using common::context::Context;

void update_button(Context& ctx, std::int32_t device, std::uint32_t pin, bool pressed,
                   std::uint64_t elapsed_ms) noexcept {
  common::buttons::Button* b = ctx.buttons.find(Key{device, pin});
  if (b == nullptr) return;
  // Capped in 64 bits before narrowing, so a huge gap cannot turn negative; one capped sample
  // still exceeds the long-press limit.
  const auto elapsed = static_cast<std::int32_t>(std::min<std::uint64_t>(elapsed_ms, kLongPressMs + 1));
  // Click and Up last for one sample, because the next one clears them here.
  b->reported_state = ButtonState::Empty;
  b->reported_value = 0;
  if (pressed) {
    // Saturating: a key held for weeks stays a long press.
    b->pressed_ms = b->pressed_ms > std::numeric_limits<std::int32_t>::max() - elapsed
                        ? std::numeric_limits<std::int32_t>::max()
                        : b->pressed_ms + elapsed;
    // A long press discards the clicks counted before it, and the early return skips the click
    // window.
    if (b->pressed_ms > kLongPressMs) {
      b->state = ButtonState::LongDown;
      b->reported_state = ButtonState::LongDown;
      b->clicks = 0;
      b->last_pressed = true;
      return;
    }
  } else {
    // Has to run before pressed_ms is zeroed below, as Up reports how long the button was held.
    if (b->state == ButtonState::LongDown) {
      b->state = ButtonState::Up;
      b->reported_state = ButtonState::Up;
      b->reported_value = b->pressed_ms;
    } else if (b->last_pressed && b->clicks < kMaxClicks) {
      ++b->clicks;
      b->click_window_ms = kClickWindowMs;
    }
    b->pressed_ms = 0;
  }
  if (b->clicks > 0) {
    // The window also runs down during a press. With 300 ms left, 100 ms samples and no new click,
    // three samples bring it to 0 and the fourth reports the count.
    if (b->click_window_ms < elapsed) {
      b->state = ButtonState::Click;
      b->reported_state = ButtonState::Click;
      b->reported_value = b->clicks;
      b->clicks = 0;
    } else {
      b->click_window_ms -= elapsed;
    }
  }
  b->last_pressed = pressed;
}

// Replaces the report alone: press time and click count stay, and the next update_button for the
// key clears it.
void set_button_state(Context& ctx, std::int32_t device, std::uint32_t pin, ButtonState state,
                      std::int32_t value) noexcept {
  common::buttons::Button* b = ctx.buttons.find(Key{device, pin});
  if (b == nullptr) return;
  b->reported_state = state;
  b->reported_value = value;
}

void ButtonExecutor::exec(cmd::command::Command c, Context& ctx, common::monitor::Monitor& monitor) {
  auto* button = std::get_if<cmd::ButtonCmd>(&c.cmd());
  if (button == nullptr) return;
  c.set_state(CmdState::running());
  if (const auto* e = std::get_if<cmd::button::Enable>(button)) {
    if (!ctx.buttons.enable(Key{e->button.device, e->button.pin})) {
      c.set_state(CmdState::faild(CmdError::Kind::MemoryOverflow));
      return;
    }
  } else {
    const auto& d = std::get<cmd::button::Disable>(*button);
    ctx.buttons.disable(Key{d.button.device, d.button.pin});
  }
  monitor.push_success(c.take_sender(), kButtonDelay);
}

ButtonExecutor::Published* ButtonExecutor::remember(const Context& ctx, Key key) noexcept {
  Published* begin = published_.data();
  Published* end = begin + published_count_;
  Published* p = std::find_if(begin, end, [&](const Published& x) { return x.key == key; });
  if (p != end) return p;
  if (published_count_ < published_.size()) {
    ++published_count_;
    *p = Published{key};
    return p;
  }
  // Every slot taken: forget a key whose button is gone (its pair would only matter if it came back).
  p = std::find_if(begin, end, [&](const Published& x) { return ctx.buttons.find(x.key) == nullptr; });
  if (p == end) return nullptr;  // cannot happen: the table holds fewer buttons than there are slots
  *p = Published{key};
  return p;
}

void ButtonExecutor::tick(Context& ctx, common::monitor::Monitor&) noexcept {
  for (const auto& e : ctx.buttons.entries()) {
    const ButtonState state = e.button.reported_state;
    const std::int32_t value = e.button.reported_value;
    Published* p = std::find_if(published_.data(), published_.data() + published_count_,
                                [&](const Published& x) { return x.key == e.key; });
    const bool known = p != published_.data() + published_count_;
    // An unseen key with an empty report takes no slot.
    if (known ? (p->state == state && p->value == value) : (state == ButtonState::Empty && value == 0)) continue;
    if (!known) p = remember(ctx, e.key);
    if (p != nullptr) {
      p->state = state;
      p->value = value;
    }
    // Empty is noted above but not sent, so an identical click after it counts as a change again.
    if (state == ButtonState::Empty) continue;
    ctx.eventer.send(event::ev::Button{
        event::ev::ButtonIndex{static_cast<std::uint32_t>(e.key.device), e.key.pin},
        event::ev::ButtonStatus{static_cast<std::uint32_t>(state), static_cast<std::uint32_t>(value)}});
  }
}

}  // namespace controller::executor::button
