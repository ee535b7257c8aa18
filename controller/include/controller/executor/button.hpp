#pragma once
// Buttons: digital inputs and keys registered as buttons (the context's table, controller/common/buttons.hpp)
// turn into gestures (click with a click count, long press, release after a long press), each published once
// as a Button event. The input sources call update_button (raw samples) or set_button_state (devices that
// recognise gestures themselves); the executor registers buttons and publishes the gestures every cycle.
#include <array>
#include <cstddef>
#include <cstdint>

#include "controller/cmd/command.hpp"
#include "controller/common/buttons.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor::button {

using common::buttons::ButtonState;
using common::buttons::Key;

/// Hold time beyond which a press is a long press, and the time within which the next press continues a click
/// series (ms).
inline constexpr std::int32_t kLongPressMs = 1200;
inline constexpr std::int32_t kClickWindowMs = 1200;
/// Clicks one series counts at most.
inline constexpr std::uint8_t kMaxClicks = 200;
/// Delay before Enable and Disable report success (ms).
inline constexpr std::uint64_t kButtonDelay = 10;

/// One input sample of a registered button (an unregistered one is ignored); `elapsed_ms` is the time since the
/// input's previous sample. A press held beyond kLongPressMs reports LongDown (clicks of the series are
/// dropped), its release Up with the hold time; shorter presses count clicks, reported as Click with their
/// number once kClickWindowMs pass without another press. Every sample first clears the reported gesture.
/// Never allocates, frees or waits.
void update_button(common::context::Context& ctx, std::int32_t device, std::uint32_t pin, bool pressed,
                   std::uint64_t elapsed_ms) noexcept;
/// A gesture a device recognised itself: becomes the button's reported gesture (an unregistered button is
/// ignored). Never allocates, frees or waits.
void set_button_state(common::context::Context& ctx, std::int32_t device, std::uint32_t pin, ButtonState state,
                      std::int32_t value) noexcept;

struct ButtonExecutor {
  /// Executes one ButtonCmd (a command of another family is dropped unanswered): Enable registers the button
  /// (an enabled one is reset), Disable unregisters it; each succeeds after kButtonDelay. Enable with the table
  /// full fails with Faild(MemoryOverflow).
  void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
  /// Publishes the gestures reported since the last cycle: for every button, in key order, a reported pair
  /// (state, value) that differs from the one last published for its key (none counts as Empty, 0) is
  /// remembered, and sent as a Button event unless its state is Empty. Never allocates, frees or waits.
  void tick(common::context::Context& ctx, common::monitor::Monitor& monitor) noexcept;

 private:
  struct Published {
    Key key;
    ButtonState state = ButtonState::Empty;
    std::int32_t value = 0;
  };
  /// The pair last published per key; a key stays when its button is disabled (a slot of a disabled key is
  /// reused once every slot is taken).
  std::array<Published, 2 * common::buttons::ButtonTable::kCapacity> published_{};
  std::size_t published_count_ = 0;
  Published* remember(const common::context::Context& ctx, Key key) noexcept;
};

}  // namespace controller::executor::button
