// The motion executor. The commands and the cycle come with the motion work; until then every motion command is
// refused with NotSupport and the cycle step does nothing.
#include "controller/executor/motion.hpp"

namespace controller::executor::motion {

using cmd::state::CmdError;
using cmd::state::CmdState;

void MotionExecutor::exec(cmd::command::Command c, common::context::Context&, common::monitor::Monitor&) {
  c.set_state(CmdState::faild(CmdError::Kind::NotSupport));
}

void MotionExecutor::tick(common::context::Context&, common::monitor::Monitor&) noexcept {}

void MotionExecutor::after_tick(common::context::Context&, common::monitor::Monitor&) {}

}  // namespace controller::executor::motion
