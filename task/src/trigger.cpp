/*
 * Turns button events into robot functions by means of a table of conditions. The coroutine run,
 * launched by start, records the last reported status of each button, asks the table which
 * function those states select, and awaits the action when the answer differs from the previous
 * one. The table is shared between that coroutine and the holder of the pointer start returns, so
 * set_trigger can change it while events are handled; its mutex guards each access.
 */
#include "task/trigger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "controller/event/event_async.hpp"
#include "rc/error.hpp"
#include "rc/init.hpp"
#include "rc/instance.hpp"
#include "task/commands.hpp"
#include "util/log.hpp"

namespace velmar::app::trigger {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velmar::app::trigger";

template <class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_button(const orvik::io::ButtonIndex& a, const orvik::io::ButtonIndex& b) {
  if (const int c = cmp<std::int32_t>(a.device(), b.device())) return c;
  return cmp<std::uint32_t>(a.pin(), b.pin());
}

// A button and its status count as one part together, and each pressed button as one more. A
// button without a status adds nothing.
std::size_t parts(const Condition& c) {
  return static_cast<std::size_t>(c.pressed_size()) + (c.has_button() && c.has_status() ? 1 : 0);
}

Condition condition(std::int32_t device, std::uint32_t pin, orvik::io::ButtonState state, std::uint32_t time,
                    bool with_shoulder) {
  Condition c;
  c.mutable_button()->set_device(static_cast<orvik::io::IoDevice>(device));
  c.mutable_button()->set_pin(pin);
  c.mutable_status()->set_state(state);
  c.mutable_status()->set_time(time);
  if (with_shoulder) {
    auto* p = c.add_pressed();
    p->set_device(orvik::io::SHOULDER);
    p->set_pin(0);
  }
  return c;
}

std::pair<std::int32_t, std::uint32_t> key_of(const orvik::io::ButtonIndex& b) { return {b.device(), b.pin()}; }

}  // namespace

// Compares field by field and stops at the first difference: parts, time, state, then the buttons.
// A click with one pressed button has 2 parts and so sorts after a plain click with 1, whatever
// their times. Pressed buttons are compared by position, so the same two buttons listed in another
// order make a different key.
int compare_key(const Condition& a, const Condition& b) {
  if (const int c = cmp(parts(a), parts(b))) return c;
  if (const int c = cmp<std::uint32_t>(a.status().time(), b.status().time())) return c;
  if (const int c = cmp<std::int32_t>(a.status().state(), b.status().state())) return c;
  if (const int c = cmp(a.has_button(), b.has_button())) return c;
  if (a.has_button()) {
    if (const int c = compare_button(a.button(), b.button())) return c;
  }
  const int n = std::min(a.pressed_size(), b.pressed_size());
  for (int i = 0; i < n; ++i) {
    if (const int c = compare_button(a.pressed(i), b.pressed(i))) return c;
  }
  return cmp(a.pressed_size(), b.pressed_size());
}

// The state must match exactly, while the time is a minimum: a condition of CLICK with time 5
// holds for a reported 5 or 7, but not for 4. A button that has not been reported yet fails the
// condition. Without a status, having been reported is enough. A condition with neither a button
// nor a pressed list holds for any states.
bool holds(const Condition& c, const ButtonStates& states) {
  if (c.has_button()) {
    const auto it = states.find(key_of(c.button()));
    if (it == states.end()) return false;
    if (c.has_status() && (it->second.state() != c.status().state() || it->second.time() < c.status().time())) {
      return false;
    }
  }
  for (const auto& b : c.pressed()) {
    const auto it = states.find(key_of(b));
    if (it == states.end() || it->second.state() != orvik::io::LONG_DOWN) return false;
  }
  return true;
}

Function to_function(int value) noexcept {
  // Two separate ranges are accepted; a number outside them becomes NONE and is not cast to an
  // enumerator.
  if ((value >= orvik::trigger::START_TEACH_MODE && value <= orvik::trigger::CHANGE_POWER) ||
      (value >= orvik::trigger::SHORT_TASK1 && value <= orvik::trigger::SHORT_TASK9)) {
    return static_cast<Function>(value);
  }
  return orvik::trigger::NONE;
}

std::string_view function_name(Function f) noexcept {
  static constexpr std::string_view kShort[] = {"ShortTask1", "ShortTask2", "ShortTask3",
                                                "ShortTask4", "ShortTask5", "ShortTask6",
                                                "ShortTask7", "ShortTask8", "ShortTask9"};
  // The value is checked by to_function first, so the default branch sees only short tasks and its
  // index stays inside kShort: SHORT_TASK1 gives 0, SHORT_TASK9 gives 8.
  switch (to_function(f)) {
    case orvik::trigger::START_TEACH_MODE: return "StartTeachMode";
    case orvik::trigger::END_TEACH_MODE: return "EndTeachMode";
    case orvik::trigger::SET_ZERO: return "SetZero";
    case orvik::trigger::CHANGE_POWER: return "ChangePower";
    case orvik::trigger::NONE: return "None";
    default: return kShort[f - orvik::trigger::SHORT_TASK1];
  }
}

// The built-in bindings. A time of 0 sets no minimum, so the first three depend on the state
// alone, while SET_ZERO also needs a click time of at least 5 with the shoulder button held.
TriggerExec::TriggerExec() {
  table_.insert_or_assign(condition(orvik::io::FLANGE_BTN, 1, orvik::io::LONG_DOWN, 0, false),
                          orvik::trigger::START_TEACH_MODE);
  table_.insert_or_assign(condition(orvik::io::FLANGE_BTN, 1, orvik::io::UP, 0, false),
                          orvik::trigger::END_TEACH_MODE);
  table_.insert_or_assign(condition(orvik::io::FLANGE_BTN, 0, orvik::io::LONG_DOWN, 0, true),
                          orvik::trigger::CHANGE_POWER);
  table_.insert_or_assign(condition(orvik::io::FLANGE_BTN, 1, orvik::io::CLICK, 5, true), orvik::trigger::SET_ZERO);
}

void TriggerExec::set_trigger(const Trigger& t) {
  if (!t.has_condition()) return;
  const Function f = to_function(t.function());
  std::lock_guard lock(mutex_);
  // A function number that to_function does not know ends up here as well and removes the binding.
  if (f == orvik::trigger::NONE) {
    table_.erase(t.condition());
  } else {
    table_.insert_or_assign(t.condition(), f);
  }
}

std::vector<Trigger> TriggerExec::get_triggers() const {
  std::lock_guard lock(mutex_);
  std::vector<Trigger> out;
  out.reserve(table_.size());
  for (const auto& [c, f] : table_) {
    Trigger t;
    *t.mutable_condition() = c;
    t.set_function(f);
    out.push_back(std::move(t));
  }
  return out;
}

Function TriggerExec::check_condition(const ButtonStates& states) const {
  std::lock_guard lock(mutex_);
  // Several conditions can hold at once; the first in table order wins.
  for (const auto& [c, f] : table_) {
    if (holds(c, states)) return f;
  }
  return orvik::trigger::NONE;
}

namespace {

asio::awaitable<void> run(std::shared_ptr<TriggerExec> table, const Velmar& rc, Action action) {
  co_await velmar::wait_init();
  Function last = orvik::trigger::NONE;
  ButtonStates states;
  auto rx = rc.listen_event();
  const velmar::cmd::Robot robot{rc, 0};
  for (;;) {
    auto ev = co_await controller::event::recv(rx);
    if (ev) {
      const auto* button = std::get_if<controller::event::ev::Button>(ev->get());
      if (button == nullptr) continue;
      util::log::info(kTarget, "button event: {}", controller::event::debug_text(**ev).view());
      orvik::io::ButtonStatus status;
      status.set_state(static_cast<orvik::io::ButtonState>(button->status.state));
      status.set_time(button->status.time);
      states.insert_or_assign(std::pair<std::int32_t, std::uint32_t>(static_cast<std::int32_t>(button->button.device),
                                                                     button->button.pin),
                              status);
    } else if (ev.error().kind != controller::event::RecvError::Kind::Lagged) {
      co_return;  // the robot's events are gone
    }
    // Also reached after a Lagged error: the events are lost, but the states recorded so far are
    // judged again against the current table.
    const Function f = table->check_condition(states);
    // Acts on changes only. Repeated LONG_DOWN reports of flange pin 1 start teach mode once, and
    // the UP that follows selects END_TEACH_MODE. A change to NONE is passed to the action too,
    // and a function can run again once another result has come between.
    if (f == last) continue;
    last = f;
    util::log::info(kTarget, "exec btn func: {}", function_name(f));
    co_await action(robot, f);
  }
}

}  // namespace

// An empty action falls back to exec_func. The coroutine owns a share of the table but takes rc by
// reference, so rc must outlive it.
std::shared_ptr<TriggerExec> start(const Velmar& rc, asio::io_context& io, Action action) {
  auto table = std::make_shared<TriggerExec>();
  if (!action) action = exec_func;
  asio::co_spawn(io, run(table, rc, std::move(action)), asio::detached);
  return table;
}

}  // namespace velmar::app::trigger
