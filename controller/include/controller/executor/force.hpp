#pragma once
// The force commands (executed by the controller's dispatch) and the external force sensor: a Modbus device
// behind the flange's RS-485 port (a one-axis weighing cell, Weight1, or a six-axis force and torque sensor,
// Torque6), polled by the cycle through the Modbus request queue into tcp_force.
#include <cstdint>
#include <optional>

#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor::force {

/// orvik.motion.ForceSensor values.
enum ForceSensor : std::uint32_t { Disable = 0, Instantaneous = 1, Continuous = 2, Weight1 = 11, Torque6 = 21 };

/// Sensor reads: reply timeout (ms), resends, and the least time between an answer and the next read (ms).
inline constexpr std::uint64_t kSensorTimeout = 120;
inline constexpr std::uint32_t kSensorRetry = 1;
inline constexpr std::uint64_t kReadInterval = 200;
/// Delay before a force command reports success (ms).
inline constexpr std::uint64_t kForceDelay = 10;

/// The wrench of a sensor answer (holding registers, each a signed 16-bit value; missing ones count as 0),
/// expressed in the sensor's (the TCP's) frame: Weight1 the second register as grams, force z = g × 9.8 / 1000
/// N; Torque6 registers 0-2 as forces in 0.01 kgf (× 9.8 / 100 N), 3-5 as torques in 0.001 kgf·m (× 9.8 / 1000
/// N·m). Any other kind reads as Weight1. Pure.
vqz_wrench sensor_wrench(std::uint32_t kind, const controller::net::modbus::RegistersView& registers) noexcept;
/// `w` rotated from the TCP frame into the base frame by the rotation of `tcp` (f' = R·f, τ' = R·τ; no
/// rotation: unchanged). The TCP's position never enters a force or a torque. Pure.
vqz_wrench to_base(const vqz_wrench& w, const status::CartesianPose& tcp) noexcept;

struct ForceExecutor {
  ForceExecutor();

  std::optional<modbus_common::ReplyReceiver> query;  ///< the read in flight
  std::uint64_t last_at = 0;       ///< when the last answer or closed channel was handled (clock_ms)
  std::uint32_t kind = Disable;    ///< the configured sensor kind
  std::uint8_t address = 170;      ///< Modbus slave address of the sensor

  /// Executes one ForceCmd (a command of another family is dropped unanswered), after writing Running:
  /// - SetForce: tcp_force = the wrench.
  /// - SetForceKind(kind, address): Continuous restarts the momentum observer from the measured joints; Weight1
  ///   and Torque6 store the address and, behind a flange without the Modbus tunnel, fail with
  ///   Faild(NotSupport) (the previous kind stays), else set last_at to now; then the kind is in force. A kind
  ///   outside the five fails with Faild(InvalidData).
  /// Success after kForceDelay.
  void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);

  /// One polling step of an external sensor (the cycle calls it for Weight1 and Torque6 while the arm is
  /// ready): collects the read in flight (an answer becomes tcp_force, in the base frame; failures are logged),
  /// or, more than kReadInterval after the last answer, queues the next read of the kind's registers. Never
  /// allocates, frees or waits.
  void check_modbus(common::context::Context& ctx) noexcept;

 private:
  modbus_common::ReplySlot reply_;  ///< reused by every read
};

}  // namespace controller::executor::force
