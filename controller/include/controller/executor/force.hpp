#pragma once
// The force commands (executed by the controller's dispatch) and the force-sensor state of the cycle.
#include <cstdint>

#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor::force {

/// orvik.motion.ForceSensor values.
enum ForceSensor : std::uint32_t { Disable = 0, Instantaneous = 1, Continuous = 2, Weight1 = 11, Torque6 = 21 };

struct ForceExecutor {
  std::uint32_t kind = Disable;        ///< the configured sensor kind
  std::uint8_t address = 0;            ///< Modbus address of an external sensor
  std::uint64_t last_reply_at = 0;     ///< clock_ms of the sensor's last reply

  /// Polls an external sensor (Weight1, Torque6) in the cycle. Never allocates, frees or waits.
  void check_modbus(common::context::Context& ctx) noexcept;
};

}  // namespace controller::executor::force
