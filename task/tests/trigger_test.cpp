// Button triggers: the table's order and changes, the condition test, walks through scripted button events of
// the simulated arm, and the robot functions on it.
#include <gtest/gtest.h>

#include <mutex>

#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "task/testing/services.hpp"
#include "task/trigger.hpp"

namespace file_trigger_test {
namespace {

namespace tr = velmar::app::trigger;
using orvik::trigger::Condition;
using task_test::run;

// Builds a condition from plain numbers. A part passed as nullopt is never touched, so that
// protobuf sub-message stays absent instead of being present with default values. The pairs are
// device and pin for the button and the pressed list, state and time for the status.
Condition cond(std::optional<std::pair<int, unsigned>> button, std::optional<std::pair<int, unsigned>> status,
               std::vector<std::pair<int, unsigned>> pressed = {}) {
  Condition c;
  if (button) {
    c.mutable_button()->set_device(static_cast<orvik::io::IoDevice>(button->first));
    c.mutable_button()->set_pin(button->second);
  }
  if (status) {
    c.mutable_status()->set_state(static_cast<orvik::io::ButtonState>(status->first));
    c.mutable_status()->set_time(status->second);
  }
  for (const auto& [d, p] : pressed) {
    auto* b = c.add_pressed();
    b->set_device(static_cast<orvik::io::IoDevice>(d));
    b->set_pin(p);
  }
  return c;
}

// The result holds views, while the trigger list passed in may be a temporary, so this relies on
// function_name returning text that outlives the list.
std::vector<std::string_view> names(const std::vector<orvik::trigger::Trigger>& ts) {
  std::vector<std::string_view> out;
  for (const auto& t : ts) out.push_back(tr::function_name(t.function()));
  return out;
}

TEST(TriggerTable, BuiltInEntriesInTableOrder) {
  const tr::TriggerExec table;
  EXPECT_EQ(names(table.get_triggers()),
            (std::vector<std::string_view>{"SetZero", "ChangePower", "StartTeachMode", "EndTeachMode"}));
}

// The condition acts as the key of an entry, so setting a known condition replaces its function
// and a new one adds an entry. The count goes from 4 built-in entries to 5 with the empty
// condition, stays 5 when that is replaced, then falls to 4 and 3 with the two removals.
TEST(TriggerTable, ChangesAndTheEmptyCondition) {
  tr::TriggerExec table;
  orvik::trigger::Trigger t;
  *t.mutable_condition() = cond(std::pair{orvik::io::FLANGE_BTN, 1u}, std::pair{orvik::io::UP, 0u});
  t.set_function(orvik::trigger::SHORT_TASK2);
  table.set_trigger(t);  // replaces EndTeachMode
  EXPECT_EQ(names(table.get_triggers()).back(), "ShortTask2");

  // Calling mutable_condition() makes the condition present though it has no parts. Without that
  // call the trigger would have no condition at all, and set_trigger would ignore it as it does at
  // the end of this test.
  orvik::trigger::Trigger empty;
  empty.mutable_condition();
  empty.set_function(orvik::trigger::SHORT_TASK9);
  table.set_trigger(empty);
  EXPECT_EQ(names(table.get_triggers()).back(), "ShortTask9");  // tried last
  EXPECT_EQ(table.check_condition({}), orvik::trigger::SHORT_TASK9);  // holds whenever nothing else does

  // A status without a button: EMPTY with time 0 is the same entry as no status.
  orvik::trigger::Trigger same;
  *same.mutable_condition() = cond(std::nullopt, std::pair{orvik::io::EMPTY, 0u});
  same.set_function(orvik::trigger::SHORT_TASK8);
  table.set_trigger(same);
  EXPECT_EQ(table.get_triggers().size(), 5u);
  EXPECT_EQ(names(table.get_triggers()).back(), "ShortTask8");

  // The copy keeps the condition of the last entry, which is what selects the entry to remove; its
  // function does not have to match.
  orvik::trigger::Trigger remove = same;
  remove.set_function(static_cast<orvik::trigger::Function>(7));  // no function: removes
  table.set_trigger(remove);
  EXPECT_EQ(table.get_triggers().size(), 4u);
  // Carries the flange button condition of the first change, so NONE removes the entry that had
  // become ShortTask2.
  orvik::trigger::Trigger none = t;
  none.set_function(orvik::trigger::NONE);
  table.set_trigger(none);
  EXPECT_EQ(table.get_triggers().size(), 3u);
  orvik::trigger::Trigger without;
  without.set_function(orvik::trigger::SET_ZERO);
  table.set_trigger(without);  // no condition: nothing changes
  EXPECT_EQ(table.get_triggers().size(), 3u);
}

// The state must be equal, but the time is a minimum: with 5 asked for, 5 and 6 clicks hold and 4
// do not, and LONG_DOWN with time 5 fails on the state. The shoulder button in the pressed list
// counts when its state is LONG_DOWN; UP or no record at all makes the condition fail.
TEST(TriggerTable, ConditionTest) {
  using State = std::pair<std::pair<std::int32_t, std::uint32_t>, std::pair<int, unsigned>>;
  const auto states = [](std::vector<State> list) {
    tr::ButtonStates s;
    for (const auto& [b, st] : list) {
      orvik::io::ButtonStatus status;
      status.set_state(static_cast<orvik::io::ButtonState>(st.first));
      status.set_time(st.second);
      s[b] = status;
    }
    return s;
  };
  const std::pair<std::int32_t, std::uint32_t> btn1{orvik::io::FLANGE_BTN, 1}, shoulder{orvik::io::SHOULDER, 0};
  const auto set_zero = cond(std::pair{orvik::io::FLANGE_BTN, 1u}, std::pair{orvik::io::CLICK, 5u},
                             {{orvik::io::SHOULDER, 0u}});
  struct Case {
    std::vector<State> states;
    bool holds;
  };
  const Case cases[] = {
      {{{btn1, {orvik::io::CLICK, 5}}, {shoulder, {orvik::io::LONG_DOWN, 0}}}, true},
      {{{btn1, {orvik::io::CLICK, 6}}, {shoulder, {orvik::io::LONG_DOWN, 0}}}, true},
      {{{btn1, {orvik::io::CLICK, 4}}, {shoulder, {orvik::io::LONG_DOWN, 0}}}, false},
      {{{btn1, {orvik::io::CLICK, 5}}, {shoulder, {orvik::io::UP, 0}}}, false},
      {{{btn1, {orvik::io::CLICK, 5}}}, false},
      {{{btn1, {orvik::io::LONG_DOWN, 5}}, {shoulder, {orvik::io::LONG_DOWN, 0}}}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(tr::holds(set_zero, states(cases[i].states)), cases[i].holds) << i;
  // A button without a status: any recorded status is enough.
  EXPECT_TRUE(
      tr::holds(cond(std::pair{orvik::io::FLANGE_BTN, 1u}, std::nullopt), states({{btn1, {orvik::io::UP, 0}}})));
  // With no record for the button there is nothing to compare, so the condition fails even though
  // it asks for no particular status.
  EXPECT_FALSE(tr::holds(cond(std::pair{orvik::io::FLANGE_BTN, 1u}, std::nullopt), states({})));
}

// Takes the state as a number and leaves the time at 0 unless given, since here it matters just
// for clicks.
controller::event::Event button(std::int32_t device, std::uint32_t pin, std::uint32_t state, std::uint32_t time = 0) {
  controller::event::ev::Button b;
  b.button.device = static_cast<std::uint32_t>(device);
  b.button.pin = pin;
  b.status.state = state;
  b.status.time = time;
  return b;
}

// The trigger task keeps the last status of each button and calls the function when the entry that
// holds changes, not for each event. So the nine events after the teach mode start give six more
// calls, and the expected list has seven names.
TEST(TriggerWalk, ScriptedButtonEvents) {
  task_test::SimRobot sim;
  task_test::Runtime rt;
  std::mutex mutex;
  std::vector<std::string_view> ran;
  (void)tr::start(*sim.rc, rt.io,
                  [&](const velmar::cmd::Robot&, orvik::trigger::Function f) -> boost::asio::awaitable<void> {
                    std::lock_guard lock(mutex);
                    ran.push_back(tr::function_name(f));
                    co_return;
                  });
  // Hands out a copy taken under the lock, so the test can compare it while the callback goes on
  // appending.
  const auto ran_now = [&] {
    std::lock_guard lock(mutex);
    return ran;
  };
  using V = std::vector<std::string_view>;
  // Holding flange button 1 until LONG_DOWN starts teach mode (repeated until the task listens; once only).
  ASSERT_TRUE(task_test::eventually([&] {
    sim.send_event(button(orvik::io::FLANGE_BTN, 1, orvik::io::LONG_DOWN));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !ran_now().empty();
  }));
  sim.send_event(button(orvik::io::FLANGE_BTN, 1, orvik::io::UP));           // ends teach mode
  sim.send_event(button(orvik::io::ROBOT_BTN, 0, orvik::io::CLICK, 1));      // the same entry holds: nothing
  sim.send_event(controller::event::ev::Stop{true});                         // no button event: no evaluation
  sim.send_event(button(orvik::io::SHOULDER, 0, orvik::io::LONG_DOWN));      // still EndTeachMode: nothing
  // Button 1 is still recorded as UP, so EndTeachMode holds too. ChangePower stands before it in
  // the table and the first entry that holds wins.
  sim.send_event(button(orvik::io::FLANGE_BTN, 0, orvik::io::LONG_DOWN));    // toggles power
  sim.send_event(button(orvik::io::FLANGE_BTN, 0, orvik::io::UP));           // EndTeachMode holds again
  // The click replaces the UP status of button 1, which ends EndTeachMode, and 4 is below the 5
  // that SetZero needs. The callback is told of this change as well, with None.
  sim.send_event(button(orvik::io::FLANGE_BTN, 1, orvik::io::CLICK, 4));     // nothing holds: None
  // SetZero also needs the shoulder pressed, which still counts from the LONG_DOWN sent earlier.
  sim.send_event(button(orvik::io::FLANGE_BTN, 1, orvik::io::CLICK, 5));     // five clicks set the zero
  sim.send_event(button(orvik::io::FLANGE_BTN, 1, orvik::io::LONG_DOWN));    // teach mode with the shoulder held
  const V expected{"StartTeachMode", "EndTeachMode", "ChangePower",   "EndTeachMode",
                   "None",           "SetZero",      "StartTeachMode"};
  // Waits for at least the expected number of calls; the comparison after it then also catches a
  // surplus call that has arrived by that time.
  ASSERT_TRUE(task_test::eventually([&] { return ran_now().size() >= expected.size(); }));
  EXPECT_EQ(ran_now(), expected);
}

// CHANGE_POWER picks its action from the robot's current mode, so the first call starts the arm
// and the last one stops it. The polling after each step is needed because the arm may reach the
// new state only after exec_func has finished.
TEST(TriggerFunctions, PowerToggleAndTeachModeOnTheSimulatedArm) {
  task_test::SimRobot sim;
  const velmar::cmd::Robot robot{*sim.rc, 0};
  ASSERT_NE(robot.get_robot_mode(), 5u);
  run(tr::exec_func(robot, orvik::trigger::CHANGE_POWER));  // off: start_sys
  ASSERT_TRUE(task_test::eventually([&] { return robot.get_robot_mode() == 5; }));  // Idle
  run(tr::exec_func(robot, orvik::trigger::START_TEACH_MODE));
  EXPECT_TRUE(task_test::eventually([&] { return sim.rc->get_status()->teaching; }));
  run(tr::exec_func(robot, orvik::trigger::END_TEACH_MODE));
  EXPECT_TRUE(task_test::eventually([&] { return !sim.rc->get_status()->teaching; }));
  run(tr::exec_func(robot, orvik::trigger::CHANGE_POWER));  // idle: stop_joint
  EXPECT_TRUE(task_test::eventually([&] { return robot.get_robot_mode() != 5; }));
}

}  // namespace
}  // namespace file_trigger_test
