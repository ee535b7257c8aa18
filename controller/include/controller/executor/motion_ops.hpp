#pragma once
// Context operations of the motion executor and its cycle: the motion-mode and idle checks, motion ids, the
// joint data exchanged with the motion library and the bus, and the steps of the motion cycle.
// Thread: the controller thread. Every operation here never allocates, frees or waits, except set_tg_group and
// move_pvat, which may plan in the motion library (run them between cycles).
#include <cstdint>
#include <optional>
#include <span>

#include "controller/cmd/state.hpp"
#include "controller/common/context.hpp"
#include "controller/cmd/motion.hpp"
#include "vqz/adapter.hpp"

namespace controller::executor::motion {

using cmd::state::CmdError;
using common::context::Context;
using JointPoints = vqz::control::JointValues<vqz_joint_point>;
using JointOffsets = vqz::control::JointValues<double>;

// Motion ids are command serial numbers: 1 .. kMaxSn, then 1 again. Comparisons look at the shorter way
// around that circle, so a motion queued just after the wrap counts as later than one queued just before it.
/// `a` comes after `b`.
bool id_after(std::uint32_t a, std::uint32_t b) noexcept;
/// `done` is `id` or comes after it.
bool id_reached(std::uint32_t done, std::uint32_t id) noexcept;

/// arm_ready, every joint enabled and no brake engaged.
bool arm_ready_to_move(const Context& ctx) noexcept;
/// The generator's buffer is empty and the running and finished motion ids are equal.
bool kdl_idle(Context& ctx) noexcept;
/// The generator holds motion (not kdl_idle), force mode's admittance is active or teach mode is on: what the arm
/// is doing now, paused or not. Whether a motion is pending (deferred moves, a playback, a stop still ramping
/// included) is MotionExecutor::motion_pending, which every setting and the stop's completion ask.
bool motion_active(Context& ctx) noexcept;
/// motion_active and not paused: the status record's `moving`.
bool is_moving(Context& ctx) noexcept;
/// The motion-done condition of a motion id: finished (wrap-aware), or everything finished.
bool motion_done(Context& ctx, std::uint32_t id) noexcept;

/// ArmDisable when the arm is not ready to move, else MotorMode when motion_mode differs, else TgGroup when
/// the trajectory group differs.
std::optional<CmdError> assert_motion_mode(Context& ctx, std::int32_t mode, std::int32_t group) noexcept;
/// ArmDisable when the arm is not ready to move; Moving while motion_active.
std::optional<CmdError> assert_idle(Context& ctx) noexcept;
/// ArmDisable when the arm is not ready to move; otherwise raises skip_request.
std::optional<CmdError> skip_motion(Context& ctx) noexcept;
/// Stores the request; switches the generator's group when it differs and the arm is idle (Moving when not
/// idle, KdlErr("set_group", code) when refused). Logs the outcome of a switch.
std::optional<CmdError> set_tg_group(Context& ctx, std::int32_t group) noexcept;
/// The arm is not ready to move and motion is left (motion_active) in the generator, the admittance or teach mode:
/// the motor step requests a stop, and the generator is cleared right after the cycle (MotionExecutor::after_tick).
bool motion_left_unready(Context& ctx) noexcept;
/// Clears stop_motion and pause_until, then sync_pose.
void stop_motion_finish(Context& ctx) noexcept;

/// Queues one point-stream sample: one joint point per joint {pose, velocity or 0, acc or 0, 0}; PVAT when any
/// joint gives an acceleration, else PVT when any gives a velocity, else PT. The library's buffer code (0
/// queued); -1, nothing queued, when `joints` does not hold exactly the model's joint count (never padded).
/// Plans in the library: between cycles only.
std::int32_t move_pvat(Context& ctx, std::uint32_t id, std::span<const cmd::motion::JointMove> joints,
                       double duration);

/// The measured (get_joint_actual) and commanded (get_joint_cmd) joint points, one per controlled joint.
JointPoints get_joint_actual(const Context& ctx) noexcept;
JointPoints get_joint_cmd(const Context& ctx) noexcept;
/// get_joint_actual padded with zero points to the model's joint count (never cut).
JointPoints get_joint_state(Context& ctx) noexcept;

/// Decodes raw joint positions from the bus: a linear joint's signed value / 10000; any other joint's wrapping
/// 16-bit counter (65536 counts a turn) followed over any number of turns. When a position changed the pose
/// is offered for saving and the TCP and flange poses are recomputed.
void write_joint_pose_raw(Context& ctx, std::span<const std::uint16_t> raw) noexcept;

// Steps of the motion cycle.
/// One generator step with the measured joints; the set-points, or nothing after a generator error (logged,
/// event ErrTrajector, estop TrajectoryError). Advances the motion ids; the last motion is not done while
/// force_offsets_held.
std::optional<JointPoints> exec_motion_tg(Context& ctx) noexcept;
/// Teach mode: sync_pose, then the gravity torques as the commanded torques.
void exec_motion_teaching(Context& ctx) noexcept;
/// Force mode: the admittance offsets of the set-points (empty when inactive), or nothing after a failure
/// (logged, event ErrTrajector, estop TrajectoryError). Offsets force mode left under a motion
/// (Context::force_offsets) are followed while the admittance ramps down, then taken back to zero: one
/// minimum-jerk profile for all joints, each within half its speed and acceleration limits at the speed factor's
/// pace, brought to a new factor, and to a standstill (and back) while a stop or a pause is under way, within
/// max_v / max_a of the slowest joint to brake, and never stepping the command further than the joint's speed
/// limit allows in a cycle, whatever the motion under way does.
std::optional<JointOffsets> exec_motion_force_mode(Context& ctx, std::span<const vqz_joint_point> points) noexcept;
/// Offsets force mode left are still to go back to zero on an arm ready to move (and a stop has not yet brought
/// their return to a standstill): the last motion stays running, so it is reported done only where it was sent.
bool force_offsets_held(const Context& ctx) noexcept;
/// The joint command from set-points and offsets; false when refused. A joint faster than its limit + 0.0175
/// rad/s (either way), by the set-point's velocity or by its step from the previous command over one control
/// cycle, raises ErrJointVExceed (the step's speed for a step) and estop Exceed, and the command stays as it was.
bool update_joint_cmd(Context& ctx, std::span<const vqz_joint_point> points, std::span<const double> offsets) noexcept;

}  // namespace controller::executor::motion
