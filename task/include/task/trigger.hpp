#pragma once
// Button triggers: each robot runs one trigger task that watches its controller's button events and, when the
// buttons reach a configured combination, carries out one robot function (teach mode on or off, set the zero
// positions, toggle power, start one of nine short tasks). The combinations live in a trigger table per robot:
// four built-in entries at every start, read and changed at run time by the front ends (nothing is stored).
//   auto triggers = velmar::app::apps(simu)->trigger;     // task/apps.hpp
//   triggers->set_trigger(t);                              // function NONE removes the entry
//
// Table order: conditions are compared by a key (number of parts, status time, status state, button, pressed
// buttons) and walked from the greatest key down, so the most demanding condition is tried first.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik/io.pb.h"
#include "orvik/trigger.pb.h"
#include "rc/cmd/robot.hpp"

namespace boost::asio {
class io_context;
}

namespace velmar::app::trigger {

using orvik::trigger::Condition;
using orvik::trigger::Function;
using orvik::trigger::Trigger;

/// -1, 0 or 1 as the key of `a` is below, equal to or above the key of `b`.
int compare_key(const Condition& a, const Condition& b);

/// The table's order: the greater key first; conditions with equal keys are one entry.
struct TableOrder {
  bool operator()(const Condition& a, const Condition& b) const { return compare_key(a, b) > 0; }
};

/// The last status received per button, keyed by (device, pin).
using ButtonStates = std::map<std::pair<std::int32_t, std::uint32_t>, orvik::io::ButtonStatus>;

/// Whether `c` holds: its button (when given) has a recorded status, equal in state and at least as long in
/// time as `c`'s status (when given); every pressed button is recorded as LONG_DOWN.
bool holds(const Condition& c, const ButtonStates& states);

/// A number that names a function as it is, any other number NONE.
Function to_function(int value) noexcept;
/// "None", "StartTeachMode", ..., "ShortTask9".
std::string_view function_name(Function f) noexcept;

/// The trigger table of one robot. Thread: any; the lock is held for one operation only.
class TriggerExec {
 public:
  /// The built-in entries: StartTeachMode (flange button 1 LONG_DOWN), EndTeachMode (flange button 1 UP),
  /// ChangePower (flange button 0 LONG_DOWN with the shoulder button held), SetZero (flange button 1 clicked
  /// five times with the shoulder button held).
  TriggerExec();

  /// Sets the function of the entry of `t`'s condition; NONE (or a number that names no function) removes the
  /// entry; without a condition nothing changes.
  void set_trigger(const Trigger& t);
  /// The entries in table order, each with its condition.
  std::vector<Trigger> get_triggers() const;
  /// The function of the first entry, in table order, whose condition holds; NONE when none does.
  Function check_condition(const ButtonStates& states) const;

 private:
  mutable std::mutex mutex_;
  std::map<Condition, Function, TableOrder> table_;  // guarded by mutex_
};

/// Carries out one function on `robot`; the outcome is dropped.
using Action = std::function<boost::asio::awaitable<void>(const velmar::cmd::Robot& robot, Function f)>;

/// The robot functions: teach_mode, end_teach_mode, set_zero of every joint, start_sys or stop_joint by the
/// robot state of the newest snapshot (start_sys when disconnected, in estop, off, on or stopped), and the short
/// tasks 1 to 9 (exec_short_task).
boost::asio::awaitable<void> exec_func(const velmar::cmd::Robot& robot, Function f);

/// Builds the table and spawns the trigger task of `rc` on `io`: after the initialisation gate it takes the
/// robot's button events one at a time, records each button's last status, evaluates the table after each
/// button event (and after lost events) and, when the first holding entry's function differs from the last
/// one, logs "exec btn func: <name>" (Info, "velmar::app::trigger") and awaits `action` (exec_func when
/// empty) through a handle with task id 0. Ends when the robot's event broadcast closes. `rc` must outlive the
/// task.
std::shared_ptr<TriggerExec> start(const Velmar& rc, boost::asio::io_context& io, Action action = {});

}  // namespace velmar::app::trigger
