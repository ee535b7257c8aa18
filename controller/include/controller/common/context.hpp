#pragma once
// The record shared by a controller's executors, its monitor and its cycle. Owned by the controller and used
// only on its controller thread (no locks). The live status record comes first (my_status.status, reached as
// st()); the context operations of the power and estop bookkeeping and of the pose synchronisation are here,
// the motion, motor and bus operations beside their executors.
#include <cstddef>
#include <cstdint>

#include "config/config.hpp"
#include "controller/cmd/modbus_request.hpp"
#include "controller/common/buttons.hpp"
#include "controller/common/flange.hpp"
#include "controller/common/kdl.hpp"
#include "controller/common/my_status.hpp"
#include "controller/common/state.hpp"
#include "controller/event/event.hpp"
#include "controller/status/status.hpp"

namespace controller::common::context {

using controller::status::EstopReason;
using controller::status::JointFlags;
using controller::status::JointList;
using controller::status::PerJoint;
using controller::status::Status;

/// Joint offsets that force mode left in the joint command when it ended under a motion. While the admittance
/// ramps down they follow it; then they go back to zero along one profile for all joints, as the motion goes on
/// (the motion executor's cycle, controller/executor/motion_ops.hpp). Plain data, never allocates.
struct ForceOffsets {
  bool ending = false;  ///< the admittance ramps down under a motion; `now` follows its offsets
  JointList from;       ///< rad per joint: the offsets the return started from
  JointList now;        ///< rad per joint: the offsets of the last command; empty once returned
  double duration = 0;  ///< s: the return's profile at full rate
  double progress = 0;  ///< 0 .. 1 along the profile
  double rate = 1;      ///< the speed factor returning; ramps to a new factor, to 0 under a stop or a pause, and back
  /// Offsets are in the joint command, or will be once the admittance's ramp has ended.
  bool engaged() const noexcept { return ending || !now.empty(); }
};

struct Context {
  /// Builds the status record from `config` (MyStatus) and keeps the configuration, the motion-library holder
  /// and the event publisher. The configuration must be within the record's limits.
  Context(orvik_rc_config::Config config, kdl::Kdl kdl, event::Eventer eventer);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  status::MyStatus my_status;
  orvik_rc_config::Config config;  ///< the controller's own copy
  kdl::Kdl kdl;
  event::Eventer eventer;
  state::State state = state::st::Init{0};
  /// The Modbus request queue of the flange tunnel (the CAN scheduler takes its receiving end).
  modbus_common::Queue modbus;
  /// Inputs registered as buttons, with their gesture states.
  buttons::ButtonTable buttons;
  /// Whether the flange carries the Modbus tunnel (an unknown firmware major is logged once).
  flange::Check flange;

  // Fixed at construction from the configuration.
  std::size_t joint_count = 0;           ///< joints controlled
  std::int32_t arm_model = 0;            ///< arm model code of the robot identity (51, 11 or other)
  PerJoint<controller::status::JointLimit> config_joint_limits;  ///< the configured joint limits
  PerJoint<vqz_link_dyn_config> link_dyn;  ///< configured link dynamics
  double cycle_time = 0.01;                ///< s
  JointFlags is_linear;                    ///< one flag per joint: a linear joint

  /// Offsets force mode left in the joint command (the motion executor's cycle).
  ForceOffsets force_offsets;

  Status& st() noexcept { return my_status.status; }
  const Status& st() const noexcept { return my_status.status; }

  /// Stores the start-up state; a change of variant is logged at Info ("robot state from <old> to <new>",
  /// target "controller::common::context"). Never allocates.
  void set_state(const state::State& s) noexcept;

  // Power and estop bookkeeping (controller thread; never allocate, never wait).
  /// If stopping, clear starting_since; then stopping_since = clock_ms, or later than a pending start's mark
  /// when that mark is not older (a stop asked within the start's millisecond still follows it).
  void stop_marking() noexcept;
  /// Event Estop(reason), arm_power_wanted off, event Stop{is_sys = reason != Manual}, stop_motion, stop
  /// marking, estop_reason = reason.
  void estop(EstopReason reason) noexcept;
  /// Lock set: event HardEstopLock and true (refused). Otherwise pause_until 0, arm_power_wanted on, false.
  bool enable_arm_power() noexcept;
  /// Info "enable_arm_power_abnormal"; nothing changes.
  void enable_arm_power_abnormal() noexcept;
  /// arm_power_wanted off, event Stop{is_sys}, stop_motion, stop marking.
  void disable_arm_power(bool is_sys) noexcept;
  /// Info "disable_arm_power_abnormal", disable_arm_power(true), then disable_arm_power_finish.
  void disable_arm_power_abnormal() noexcept;
  /// arm_initialised and claw_settled off; joints disabled and braked (commanded and reported).
  void disable_arm_power_finish() noexcept;
  /// sync_pose, then arm_initialised.
  void finish_init() noexcept;
  /// Velocity scale 0 on the generator, paused.
  void pause_move_finish() noexcept;
  /// Generator regains control at vel_scale, velocity scale vel_scale, not paused.
  void resume_move_finish() noexcept;

  // Pose synchronisation.
  /// The generator's position, the commanded and cached positions follow the measured ones; tcp_pose and
  /// flange_pose from the measured joints (each when its kinematics succeeds); cmd_tcp_pose and last_tcp_pose
  /// = tcp_pose. With the generator's buffer empty (it takes the position then) the offsets force mode left
  /// become part of that position: force_offsets is cleared.
  void sync_pose() noexcept;
  /// tcp_pose and flange_pose from the measured joints (each when its kinematics succeeds).
  void update_tcp() noexcept;
};

}  // namespace controller::common::context
