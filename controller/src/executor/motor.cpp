// The motor executor. The commands and the joint sequences come with the motor work; until then every motor
// command is refused with NotSupport and the cycle step does nothing.
#include "controller/executor/motor.hpp"

namespace controller::executor::motor {

using cmd::state::CmdError;
using cmd::state::CmdState;

void MotorExecutor::exec(cmd::command::Command c, common::context::Context&, common::monitor::Monitor&) {
  c.set_state(CmdState::faild(CmdError::Kind::NotSupport));
}

void MotorExecutor::tick(common::context::Context&, common::monitor::Monitor&) noexcept {}

}  // namespace controller::executor::motor
