#include "controller/executor/common_test.hpp"

#include <limits>

namespace controller::executor::test_exec {

using cmd::state::CmdError;
using cmd::state::CmdState;
using common::context::Context;

void TestExecutor::exec(cmd::command::Command c, Context& ctx, common::monitor::Monitor& monitor) {
  auto* test = std::get_if<cmd::TestCmd>(&c.cmd());
  if (test == nullptr) return;
  c.set_state(CmdState::running());
  auto& st = ctx.st();
  // Refused by the lock: the test value and the power gates stay as they were, so no test request goes out.
  if (st.hard_estop_lock) {
    ctx.eventer.send(event::ev::HardEstopLock{});
    c.set_state(CmdState::faild(CmdError::Kind::HardEstop));
    return;
  }
  st.test_value.reset();
  st.power_on_at = st.clock_ms;
  st.power_off_at = st.clock_ms + kBoxTimeout;
  st.pause_until = 0;
  st.arm_power_wanted = true;
  monitor.push(
      c.take_sender(),
      [](Context& x, bool expired) {
        auto& s = x.st();
        if (s.test_value) {
          s.power_on_at = s.clock_ms;
          s.power_off_at = s.clock_ms;
          return true;
        }
        if (expired) s.test_value = std::numeric_limits<std::uint32_t>::max();
        return false;
      },
      kBoxTimeout);
}

}  // namespace controller::executor::test_exec
