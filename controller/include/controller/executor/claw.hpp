#pragma once
// The electric claw on the flange. An older claw is a CAN device (the CAN scheduler copies the wanted opening
// and force into its frame and reports the measured opening); behind a Modbus-capable flange
// (controller/common/flange.hpp) the claw is a Modbus device whose registers this executor writes and polls
// through the Modbus request queue. Both share the wanted and measured values of the status record, the settle
// detection and the claw commands (executed inline by the controller's dispatch). Registers are holding
// registers 40000 + the orvik.claw.Address value.
#include <cstdint>
#include <optional>

#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor::claw {

/// orvik.claw.Address values used here.
enum Register : std::uint32_t {
  Amplitude = 0,
  Force = 1,
  ActualAmplitude = 5,
  ActualForce = 6,
  Init = 8,
  Flag = 9,
  DisableInit = 90,
  SaveTravel = 91,
};
/// Holding register of register 0.
inline constexpr std::uint16_t kRegisterBase = 40000;
/// Every claw request: reply timeout (ms) and resends.
inline constexpr std::uint64_t kClawTimeout = 110;
inline constexpr std::uint32_t kClawRetry = 2;
/// Deadline of the commands that wait for the claw (ms).
inline constexpr std::uint64_t kClawWait = 10000;
/// Tolerance of the opening and force checks (claw units).
inline constexpr double kTolerance = 2.2;
/// Time between polls (ms), and the consecutive failed polls after which polling stops.
inline constexpr std::uint64_t kPollInterval = 500;
inline constexpr std::uint64_t kMaxFailures = 6;

/// A measured opening arrived (Modbus poll or CAN frame): stored; a change of more than 2 from the opening at
/// the last significant change restarts the settle time; the opening counts as settled at the first sample 500
/// to 800 ms after that change (a sample later than 800 ms restarts the wait). Never allocates, frees or waits.
void write_claw_amplitude(common::context::Context& ctx, double amplitude) noexcept;

/// Why set_claw did not send.
enum class SetClaw : std::uint8_t { Done, PowerOff, QueueFull };
/// Sends the wanted opening and force to the claw at `address`: PowerOff unless the arm is ready. A new wanted
/// opening restarts the settle time; with nothing new to send, nothing is sent. Behind a Modbus-capable flange
/// both go out in one Write Multiple Registers at 40000 (each held within 0..65535 and truncated), and the force
/// counts as sent; a full queue sends nothing (QueueFull). A CAN claw takes the wanted values from the status
/// record. Never allocates, frees or waits.
SetClaw set_claw(common::context::Context& ctx, std::uint8_t address) noexcept;

struct ClawExecutor {
  ClawExecutor();

  std::optional<modbus_common::ReplyReceiver> claw_query;  ///< the poll in flight
  std::uint64_t claw_queried_at = 0;                       ///< when the last poll ended (clock_ms)
  std::uint64_t claw_failures = 0;                         ///< consecutive failed polls
  bool claw_link_active = false;  ///< polling active (arm ready and no power-off pending, as of the last cycle)
  std::uint8_t claw_address = 1;  ///< Modbus slave address of the claw

  /// Executes one ClawCmd (a command of another family is dropped unanswered): Running, the failure count is
  /// reset, then
  /// - Init{force}: already initialised and not forced: success after 10 ms. Otherwise claw_inited is cleared and
  ///   1 is written to register Init (queue full: Faild(ChClose)); done when the claw reports initialised (10 s).
  /// - SetGripper{amplitude, force}: not initialised Faild(ClawUninit); the given values become the wanted ones
  ///   and set_claw sends them (PowerOff: Faild(PowerOff); QueueFull: Faild(ChClose)); done when the opening is
  ///   within kTolerance of the wanted one or settled, and the force sent within kTolerance of the wanted one
  ///   (10 s).
  /// - WriteGripper(Amplitude or ActualAmplitude, v) and (Force or ActualForce, v): as SetGripper with one value;
  ///   done when the opening is within kTolerance of v or settled (the force sent within kTolerance of v).
  /// - WriteGripper(another register, v): not initialised Faild(ClawUninit); v (held within 0..65535, truncated)
  ///   is written to the register (queue full: Faild(ChClose)); success after 100 ms.
  /// A value that is not finite, or a register that is not an orvik.claw.Address, fails with Faild(InvalidData).
  void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);

  /// The claw step of the cycle. A polling period lasts while the arm is ready and no power-off is pending; its
  /// end resets the claw to not initialised, opening 0, force 100; its start disables the claw's own
  /// initialisation unless the configuration's auto_init_claw is set (Modbus-capable flange only). Behind a
  /// Modbus-capable flange one poll at a time: at most every kPollInterval and while no more than kMaxFailures
  /// polls in a row failed, the actual opening and force when initialised (unless settled at the wanted
  /// opening), else the flags; the answers maintain claw_inited and the measured opening. Never allocates, frees
  /// or waits.
  void poll(common::context::Context& ctx) noexcept;

 private:
  void handle(common::context::Context& ctx, const modbus_common::Reply& reply) noexcept;
  modbus_common::ReplySlot reply_;  ///< reused by every poll
};

}  // namespace controller::executor::claw
