#pragma once
// The IO executor: the user's digital and analog outputs and IO modes, written into the context's IO lists. The
// communication-board link copies the robot and extra lists into every output image and the CAN scheduler sends
// the flange outputs, so a command succeeds at the next monitor check (30 ms) without read-back.
#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor::io {

/// Delay before an accepted IO command reports success (ms).
inline constexpr std::uint64_t kIoDelay = 30;

struct IoExecutor {
  /// Executes one IoCmd (a command of another family is dropped unanswered): Running, then the value at index
  /// `pin` of the list the variant and device select:
  /// - SetDo: robot (0), flange (1) or extra (2) DO;
  /// - SetAo: robot or extra AO (the raw converter value);
  /// - SetAiMode, SetAoMode: robot or extra AI / AO mode (Voltage 0, Current 1);
  /// - SetDioMode: robot DIO direction (Input 0, Output 1); Output clears the pin's robot DI, Input its robot DO
  ///   (where those lists reach).
  /// A device without such a list, a pin beyond the list or a mode other than 0 and 1 fails the command with
  /// Faild(InvalidData) and changes nothing; otherwise it succeeds after kIoDelay.
  static void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
};

}  // namespace controller::executor::io
