#pragma once
// The motion commands that change settings or answer queries instead of queueing a move: teach mode, the
// Cartesian admittance (force mode), the speed factor, gravity, payload and TCP, the two safety watches, and the
// kinematic queries. The motion executor hands them over after writing Running.
#include <optional>

#include "controller/cmd/command.hpp"
#include "controller/cmd/state.hpp"
#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"
#include "controller/executor/motion.hpp"

namespace controller::executor::motion {

// Context operations of teach and force mode.
/// ArmDisable or Moving as assert_idle; otherwise teaching on, motion_mode 1 (torque control).
std::optional<cmd::state::CmdError> enable_teach(common::context::Context& ctx) noexcept;
/// When teaching: teaching off and sync_pose. Always motion_mode 0.
void disable_teach(common::context::Context& ctx) noexcept;
/// The Cartesian admittance is active.
bool is_force_mode(common::context::Context& ctx) noexcept;
/// When active: the admittance ends at once, then sync_pose. For an arm at rest: it stays where it is.
void end_force_mode(common::context::Context& ctx) noexcept;
/// When active, under a motion (the generator not idle): the admittance ramps down (its offsets stop growing)
/// and the offsets then go back to zero while the motion runs on (Context::force_offsets, exec_motion_force_mode
/// in motion_ops.hpp), so that it ends where it was sent.
void end_force_mode_under_motion(common::context::Context& ctx) noexcept;

/// Executes `m` when it is one of: TeachMode, ForceMode, ForceModeEnd, ForceModeSet, ForceModeLimit,
/// SetVelScale, Gravity, SetPayload, Tcp, EnableCollisionDetector, EnableMotionLimit, GetKdl, PoseDelta,
/// KinematicsForward, KinematicsInverse, ManipulationMeasure (false for any other sub-command, untouched). The
/// command is Running already; settings succeed after 10 ms (the speed factor, gravity, payload and TCP once the
/// status record holds the new value, within 100 ms), queries after answering on their reply channel (a closed
/// channel: Faild(ChClose)). A value that is not finite (or a negative speed factor or mass) fails with
/// Faild(InvalidData) before it reaches the motion library; the library's refusals are KdlErr("set_gravity",
/// "set_tool_payload", "set_tcp_transform", "get_mdh"). While a motion is pending (MotionExecutor::motion_pending)
/// a new tool, teach mode and force mode fail with Faild(Moving). Between cycles (may allocate).
bool exec_setting(MotionExecutor& ex, cmd::command::Command& c, cmd::motion::MotionCmd& m, common::context::Context& ctx,
                  common::monitor::Monitor& monitor);

}  // namespace controller::executor::motion
