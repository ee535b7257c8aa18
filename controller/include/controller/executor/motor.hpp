#pragma once
// The motor executor: joint enable and disable with their brake sequences, zero finding and setting, servo
// parameters, and the per-cycle step of the joint start and stop sequences.
#include <cstdint>

#include "controller/cmd/command.hpp"
#include "controller/cmd/motor.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor::motor {

struct MotorExecutor {
  /// Times (clock_ms) of the last enable, disable, brake-engage and brake-release commands.
  std::uint64_t last_enable_at = 0;
  std::uint64_t last_disable_at = 0;
  std::uint64_t last_brake_at = 0;
  std::uint64_t last_release_at = 0;

  /// Executes one MotorCmd (between cycles).
  void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
  /// One step of the joint sequences. Never allocates, frees or waits.
  void tick(common::context::Context& ctx, common::monitor::Monitor& monitor) noexcept;
};

}  // namespace controller::executor::motor
