#pragma once
// Firmware and voice upgrades over the bus, and the switch of a device's firmware partition. The executor checks
// and records an upgrade; the real arm's drive loop streams the image through the process image (the board
// link's ota_send / ota_receive) and moves the upgrade steps; between cycles the executor finishes the command
// once the upgrade has ended (Success when finished, Faild when it failed) and releases the image.
// Steps (status update_step): 0 idle, 1 preparing, 2 sending, 3 flashing, 4 finished, 5 failed, 11 waiting for a
// firmware target's reboot.
#include <cstdint>
#include <optional>

#include "controller/cmd/cmd.hpp"
#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor::ota {

/// Images must fit the 19-bit length field of the upgrade word.
inline constexpr std::size_t kMaxImage = std::size_t{1} << 19;
/// Voice file numbers fit bits 0-4 of the upgrade word.
inline constexpr std::uint32_t kMaxVoice = 31;
/// Deadline of a partition switch (ms).
inline constexpr std::uint64_t kSwitchTimeout = 10000;
/// Default time the device may take to flash (step 3) before the upgrade fails (ms).
inline constexpr std::uint64_t kFlashTimeout = 120000;

/// The upgrade preconditions: PowerOff unless the arm is ready (no estop lock or reason, power wanted and on,
/// initialised, no power-off pending); ArmEnable while a joint is enabled or released; Otaing while an upgrade
/// runs (step other than 0, 4, 5).
std::optional<cmd::state::CmdError::Kind> can_ota(const common::context::Context& ctx) noexcept;

/// Ends a running upgrade as failed: step 5, event ErrOtaFailed. Never allocates, frees or waits.
void fail_upgrade(common::context::Context& ctx) noexcept;

struct OtaExecutor {
  /// Executes one upgrade-family command (another family is dropped unanswered). Start: a device of 0, an empty
  /// image, an image of 2^19 bytes or more, or a voice number above 31 fail with Faild(InvalidData); failed
  /// preconditions with their kind; each refusal raises ErrOtaFailed. Accepted: the record is set (step 1) and
  /// the command stays Running until the upgrade ends. SwitchPartition: the request goes to the bus, done when
  /// taken (kSwitchTimeout).
  void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
  /// Between cycles: fails a flashing step that outlived flash_timeout_ms; finishes the command of an upgrade
  /// that has ended (Success after step 4, Faild(failure) after step 5) and releases the image.
  void settle(common::context::Context& ctx) noexcept;

  cmd::ota::OtaData data;  ///< the image of the running upgrade (empty when none)
  std::optional<cmd::state::CmdStateSender> pending;
  std::uint64_t flash_since = 0;  ///< clock_ms when step 3 was first seen; 0 none
  std::uint64_t flash_timeout_ms = kFlashTimeout;
  /// How a failed upgrade fails its command: InvalidData (rejected echo), Timeout (flashing too long).
  cmd::state::CmdError::Kind failure = cmd::state::CmdError::Kind::InvalidData;
};

}  // namespace controller::executor::ota
