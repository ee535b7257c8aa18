#pragma once
// The buttons of a controller's context: digital inputs and keys registered as buttons, each with its gesture
// state. The input sources sample them (controller/executor/button.hpp: update_button, set_button_state); the
// button executor publishes the gestures as events. The table holds at most kCapacity buttons in place, ordered
// by device, then pin.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>

namespace controller::common::buttons {

/// Gesture state (the API's orvik.io.ButtonState, same numbers).
enum class ButtonState : std::uint8_t { Empty = 0, Up = 1, LongDown = 2, Click = 3 };

/// A button: the input's device (an orvik.io.IoDevice value) and pin.
struct Key {
  std::int32_t device = 0;
  std::uint32_t pin = 0;
  friend auto operator<=>(const Key&, const Key&) = default;
};

/// The gesture state of one button; all zero when enabled.
struct Button {
  ButtonState state = ButtonState::Empty;  ///< internal gesture state
  std::int32_t pressed_ms = 0;             ///< how long the input has been held so far
  std::int32_t click_window_ms = 0;        ///< time left to extend the current click series
  ButtonState reported_state = ButtonState::Empty;  ///< gesture reported by the latest sample (Empty: none)
  std::int32_t reported_value = 0;  ///< Up: hold time in ms; Click: the click count; set by a device: its value
  bool last_pressed = false;        ///< the input level of the previous sample
  std::uint8_t clicks = 0;          ///< clicks counted in the current series
};

class ButtonTable {
 public:
  /// Buttons registered at one time.
  static constexpr std::size_t kCapacity = 128;

  struct Entry {
    Key key;
    Button button;
  };

  /// The button of `key`; nullptr when it is not registered. Never allocates.
  Button* find(Key key) noexcept {
    Entry* e = lower_bound(key);
    return e != items_.data() + size_ && e->key == key ? &e->button : nullptr;
  }
  const Button* find(Key key) const noexcept { return const_cast<ButtonTable*>(this)->find(key); }

  /// Registers `key` with a zeroed gesture state (a registered key is reset). False when the table is full.
  bool enable(Key key) noexcept {
    Entry* e = lower_bound(key);
    Entry* end = items_.data() + size_;
    if (e != end && e->key == key) {
      e->button = Button{};
      return true;
    }
    if (size_ == kCapacity) return false;
    for (Entry* p = end; p != e; --p) *p = *(p - 1);
    *e = Entry{key, Button{}};
    ++size_;
    return true;
  }
  /// Unregisters `key` (nothing when it is not registered).
  void disable(Key key) noexcept {
    Entry* e = lower_bound(key);
    Entry* end = items_.data() + size_;
    if (e == end || e->key != key) return;
    for (Entry* p = e; p + 1 != end; ++p) *p = *(p + 1);
    --size_;
  }

  /// The registered buttons in key order.
  std::span<Entry> entries() noexcept { return {items_.data(), size_}; }
  std::span<const Entry> entries() const noexcept { return {items_.data(), size_}; }
  std::size_t size() const noexcept { return size_; }

 private:
  Entry* lower_bound(Key key) noexcept {
    std::size_t lo = 0, hi = size_;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (items_[mid].key < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return items_.data() + lo;
  }

  std::array<Entry, kCapacity> items_{};
  std::size_t size_ = 0;
};

}  // namespace controller::common::buttons
