// The robot functions a button combination carries out.
#include "controller/executor/motor_cmd.hpp"
#include "task/commands.hpp"
#include "task/trigger.hpp"
#include "util/log.hpp"

namespace velmar::app::trigger {

namespace asio = boost::asio;
using velmar::cmd::Robot;

namespace {

// The zero positions of every joint of the robot's configuration, as the handle's set_zero does without a
// joint selection ("set_zero(([], None))", target velmar::cmd::motor).
asio::awaitable<void> set_zero(const Robot& robot) {
  util::log::info("velmar::cmd::motor", "set_zero(([], None))");
  controller::executor::motor::mo::SetZero c;
  c.flags.assign(robot.rc.config.cfg.joint_num, true);
  controller::cmd::cmd::Cmd cmd = controller::cmd::MotorCmd{std::move(c)};
  (void)co_await robot.exec_finished(std::move(cmd));
}

// Disables the joints, as the handle's stop_joint does ("stop_joint(())", target velmar::cmd::system).
asio::awaitable<void> stop_joint(const Robot& robot) {
  util::log::info("velmar::cmd::system", "stop_joint(())");
  controller::cmd::cmd::Cmd cmd = controller::cmd::MotorCmd{controller::executor::motor::mo::Enable{false}};
  (void)co_await robot.exec_finished(std::move(cmd));
}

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
      co_await set_zero(robot);
      break;
    case orvik::trigger::CHANGE_POWER:
      if (is_off(robot.get_robot_mode())) {
        (void)co_await robot.start_sys();
      } else {
        co_await stop_joint(robot);
      }
      break;
    default:
      (void)co_await velmar::cmd::hook::exec_short_task(
          robot, static_cast<std::uint32_t>(f - orvik::trigger::SHORT_TASK1 + 1));
      break;
  }
}

}  // namespace velmar::app::trigger
