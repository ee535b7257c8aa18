#pragma once
// The Modbus executor: a request that arrived as a controller command joins the Modbus request queue
// (controller/cmd/modbus_request.hpp). The command succeeds once queued; the Modbus reply itself travels over
// the request's own reply channel.
#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor::modbus {

/// Delay before a queued request's command reports success (ms).
inline constexpr std::uint64_t kQueuedDelay = 20;

struct ModbusExecutor {
  /// Executes ModbusCmd::Send (a command of another family is dropped unanswered): Running, then the request is
  /// offered to the queue without waiting; queued: success after kQueuedDelay; not queued (kQueueCapacity
  /// requests pending, or the tunnel gone): Faild(MemoryOverflow), the request and its reply channel dropped.
  static void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
};

}  // namespace controller::executor::modbus
