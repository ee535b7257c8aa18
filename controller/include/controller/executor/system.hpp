#pragma once
// The system command family: emergency stop, arm power on and off, pause and resume of motion, the robot's
// identity record. The executor acts on the context's power and estop bookkeeping (controller/common/context.hpp)
// and leaves completion to the monitor.
#include "controller/cmd/command.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"

namespace controller::executor::system {

/// Completion deadlines (ms).
inline constexpr std::uint64_t kEstopTimeout = 10000;
inline constexpr std::uint64_t kArmPowerTimeout = 10000;
inline constexpr std::uint64_t kPowerOffWait = 2000;
inline constexpr std::uint64_t kPauseTimeout = 10000;
inline constexpr std::uint64_t kInitRobotDelay = 30;

struct SystemExecutor {
  /// Executes one SystemCmd (a command of another family is dropped unanswered): writes Running, acts, and
  /// registers the completion with the monitor:
  /// - Estop: estop(Manual); done when the arm power is measured off (10 s).
  /// - ArmPower: refused by the hard-estop lock (event HardEstopLock, Faild(HardEstop)); otherwise pause_until
  ///   0 and arm power wanted; done when the arm is ready (10 s).
  /// - PowerOff: arm power not wanted, event Stop{is_sys false}, stop_motion, stop marking,
  ///   power_off_requested_at = clock_ms; after 2 s power_off_requested_at is cleared and the command ends
  ///   Success when the board reports the arm power off, else Faild(Timeout).
  /// - PauseMove: pause_until = max; done when paused (10 s). ResumeMove: pause_until 0; done when
  ///   pause_until < clock_ms (10 s).
  /// - InitRobot: robot_info = the record; success after 30 ms.
  void exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor);
};

}  // namespace controller::executor::system
