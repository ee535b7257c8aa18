// The robot functions a button combination carries out.
#include "rc/error.hpp"
#include "task/commands.hpp"
#include "task/trigger.hpp"
#include "util/log.hpp"

namespace velmar::app::trigger {

namespace asio = boost::asio;
using velmar::cmd::Robot;

namespace {

/// Robot state codes in which a power toggle switches the arm on.
bool is_off(std::uint32_t code) {
  switch (code) {
    case 0:   // Disconnected
    case 1:   // Estop
    case 3:   // RobotOff
    case 4:   // RobotOn
    case 12:  // Stop
      return true;
    default:
      return false;
  }
}

}  // namespace

asio::awaitable<void> exec_func(const Robot& robot, Function f) {
  switch (to_function(f)) {
    case orvik::trigger::NONE:
      break;
    case orvik::trigger::START_TEACH_MODE:
      (void)co_await robot.teach_mode();
      break;
    case orvik::trigger::END_TEACH_MODE:
      (void)co_await robot.end_teach_mode();
      break;
    case orvik::trigger::SET_ZERO:
      (void)co_await robot.set_zero({}, std::nullopt);
      break;
    case orvik::trigger::CHANGE_POWER:
      if (is_off(robot.get_robot_mode())) {
        (void)co_await robot.start_sys();
      } else {
        (void)co_await robot.stop_joint();
      }
      break;
    default:
      (void)co_await velmar::cmd::hook::exec_short_task(
          robot, static_cast<std::uint32_t>(f - orvik::trigger::SHORT_TASK1 + 1));
      break;
  }
}

}  // namespace velmar::app::trigger
