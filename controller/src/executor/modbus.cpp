/*
 * Queues a client's raw Modbus data for sending and reports whether the queue took it.
 */
#include "controller/executor/modbus.hpp"

namespace controller::executor::modbus {

using cmd::state::CmdError;
using cmd::state::CmdState;

void ModbusExecutor::exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor) {
  auto* m = std::get_if<cmd::ModbusCmd>(&c.cmd());
  if (m == nullptr) return;
  c.set_state(CmdState::running());
  if (!ctx.modbus.tx.send_raw(std::move(std::get<cmd::modbus::Send>(*m).data))) {
    c.set_state(CmdState::faild(CmdError::Kind::MemoryOverflow));
    return;
  }
  // Success means the data was queued; no reply from the device is awaited.
  monitor.push_success(c.take_sender(), kQueuedDelay);
}

}  // namespace controller::executor::modbus
