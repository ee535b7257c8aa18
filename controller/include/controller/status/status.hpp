#pragma once
// The controller's status record: everything a controller knows about its robot. The live record belongs to the
// controller thread (it is the first member of the controller's context); at the end of every cycle a complete
// copy is published as an immutable snapshot (controller/status/watcher.hpp), and every other thread reads
// robot data only from snapshots.
//
// The record is fixed-size and trivially copyable: per-joint lists hold at most kMaxJoints entries, IO lists
// at most kMaxIo, texts at most kTextBytes bytes. A controller refuses a configuration beyond these limits at
// construction. Lists hold exactly the configured number of entries once MyStatus has sized them; in a record
// fresh from the default constructor they are empty.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "controller/status/fixed.hpp"
#include "controller/status/pose.hpp"
#include "util/var.hpp"
#include "vqz/types.h"

namespace orvik::system {
class HardwareInfo;
}

namespace controller::status {

/// Entries of each IO list.
inline constexpr std::size_t kMaxIo = 64;
/// Bytes of each identity and firmware text.
inline constexpr std::size_t kTextBytes = 64;
/// Colour slots of an LED pattern.
inline constexpr std::size_t kMaxLedColors = 16;

using Text = FixedStr<kTextBytes>;
using IoFlags = FixedVec<bool, kMaxIo>;
using IoWords = FixedVec<std::uint16_t, kMaxIo>;
using IoModes = FixedVec<std::uint32_t, kMaxIo>;

/// The robot state every front end reports (the API's orvik.system.RobotState, same numbers).
enum class RobotState : std::uint32_t {
  Disconnected = 0,
  Estop = 1,
  Booting = 2,
  RobotOff = 3,
  RobotOn = 4,
  Idle = 5,
  Paused = 6,
  Moving = 7,
  Updating = 8,
  Starting = 9,
  Stopping = 10,
  Teaching = 11,
  Stop = 12,
};
/// "Disconnected", "Estop", ...; "Unknown" for a number without a name.
std::string_view name(RobotState s) noexcept;

/// Reason of an emergency stop (the API's orvik.system.EstopReason, same numbers); None = no estop.
enum class EstopReason : std::uint32_t {
  None = 0,
  System = 2,
  Manual = 3,
  HardEstop = 4,
  Collision = 5,
  JointLimit = 6,
  Exceed = 7,
  TrajectoryError = 8,
  CommError = 11,
  CanError = 12,
  JointError = 13,
};
/// "None", "System", ...; "Unknown" for a number without a name.
std::string_view name(EstopReason r) noexcept;

/// The robot identity (orvik.system.RobotInfo).
struct RobotInfo {
  Text name;
  Text mac;
  std::int32_t box_model = 0;
  Text box_sn;
  std::int32_t arm_model = 0;
  Text arm_sn;
  friend bool operator==(const RobotInfo&, const RobotInfo&) = default;
};

/// Firmware identity of one board (orvik.hardware.FirmwareInfo). partition: A 0, B 1, C 2, UNKNOWN 3.
struct FirmwareInfo {
  Text sn;
  Text version;
  std::uint32_t partition = 0;
  /// The version text trimmed at both ends of every byte outside 0x21..0x7E, the part before the first "."
  /// read as a decimal u8; 0 when there is none or it does not parse.
  std::uint8_t major() const noexcept;
  friend bool operator==(const FirmwareInfo&, const FirmwareInfo&) = default;
};

/// An LED pattern (orvik.led.LedData): LedMode, LedSpeed and the colour slots (LedColor numbers).
struct LedData {
  std::uint32_t mode = 0;
  std::uint32_t speed = 0;
  FixedVec<std::uint32_t, kMaxLedColors> colors;
  friend bool operator==(const LedData&, const LedData&) = default;
};

using ServoParam = orvik_rc_config::ServoParam;
using JointLimit = orvik_rc_config::JointLimit;
using CartesianLimit = orvik_rc_config::CartesianLimit;

/// The Cartesian limits a pending motion was planned with, the highest over everything pending: translation
/// max_v (m/s) and max_a (m/s^2), rotation max_v / eq_radius (rad/s) and max_a / eq_radius (rad/s^2); all 0 while
/// no pending motion was planned with them.
struct PlannedCartesian {
  double max_v = 0;
  double max_a = 0;
  double max_rot_v = 0;
  double max_rot_a = 0;
  friend bool operator==(const PlannedCartesian&, const PlannedCartesian&) = default;
};

/// Gains for the accelerating, uniform and decelerating phases (orvik.motor.ExtraServoParam).
struct ExtraServoParam {
  double acc_position_kp = 0;
  double acc_speed_kp = 0;
  double acc_speed_it = 0;
  double uni_position_kp = 0;
  double uni_speed_kp = 0;
  double uni_speed_it = 0;
  double dec_position_kp = 0;
  double dec_speed_kp = 0;
  double dec_speed_it = 0;
  friend bool operator==(const ExtraServoParam&, const ExtraServoParam&) = default;
};

/// Tool payload: mass (kg) and centre of gravity (m).
struct Payload {
  double mass = 0;
  std::array<double, 3> cog{0, 0, 0};
  friend bool operator==(const Payload&, const Payload&) = default;
};

namespace ota {
/// The target of an upgrade: a firmware partition (A 0, B 1, C 2, Unknown 3) or a voice file number.
struct Partition {
  enum class Kind : std::uint8_t { Firmware = 0, Voice = 1 };
  Kind kind = Kind::Firmware;
  std::uint32_t value = 0;  ///< the FirmwarePartition number, or the voice number (0..255)
  friend bool operator==(const Partition&, const Partition&) = default;
};
}  // namespace ota

/// A pending partition switch for the bus; `partition` 4 marks none.
struct PartitionSwitch {
  std::uint32_t device = 0;  ///< orvik.hardware.Address
  std::uint32_t partition = 4;
  bool pending() const noexcept { return partition != 4; }
  friend bool operator==(const PartitionSwitch&, const PartitionSwitch&) = default;
};

template <class T>
using PerJoint = FixedVec<T, kMaxJoints>;

/// The status record. Field meanings and writers are given per field; "actual" values are as the devices
/// report them, "cmd" values as the controller commands them. Times are clock_ms values (milliseconds of the
/// process clock). Thread: the live record on the controller thread only; snapshots anywhere (immutable).
struct Status {
  // Poses and joint flags.
  CartesianPose tcp_pose;          ///< TCP pose of the measured joints
  CartesianPose cmd_tcp_pose;      ///< TCP pose of the commanded joints
  CartesianPose flange_pose;       ///< flange pose of the measured joints
  CartesianPose last_tcp_pose;     ///< TCP pose of the last queued motion target
  CartesianPose last_flange_pose;  ///< flange pose of the last queued motion target
  JointFlags joint_enabled;        ///< servo enabled as the joints report it (initially all false)
  JointFlags joint_enable_cmd;     ///< servo enable as commanded (all false)
  std::optional<JointFlags> joint_enable_send;  ///< enable command still to be sent; taken by the bus
  JointFlags joint_brake;                       ///< brake engaged as reported (all true)
  JointFlags joint_brake_cmd;                   ///< brake as commanded (all true)
  std::optional<JointFlags> joint_brake_send;   ///< brake command still to be sent
  JointFlags joint_inited;                      ///< zero finding done as reported (all true)
  JointFlags joint_init_cmd;                    ///< zero finding as commanded (all true)
  std::optional<JointFlags> joint_init_send;    ///< init command still to be sent

  // Identity, LED ring, voice, fan and firmware.
  RobotInfo robot_info;
  LedData current_led;                   ///< last LED pattern sent
  std::optional<LedData> pending_led;    ///< pattern waiting to be sent
  std::uint32_t current_fan = 0;         ///< last FanMode sent
  std::uint32_t pending_fan = 3;         ///< FanMode waiting; 3 = none
  std::uint32_t pending_voice = 0;       ///< VoiceKind waiting to be sent
  std::uint32_t pending_volume = 4;      ///< Volume waiting; 4 = none
  std::uint32_t current_voice = 0;       ///< last VoiceKind sent
  std::uint32_t current_volume = 0;      ///< last Volume sent
  FirmwareInfo comboard_firmware;
  PerJoint<FirmwareInfo> joints_firmware;  ///< one per joint found
  FirmwareInfo flange_firmware;            ///< a claw is driven over Modbus only from major 3
  FirmwareInfo led_firmware;

  // Settings from the configuration or changed by commands.
  PerJoint<JointLimit> joint_limits;                       ///< in force
  PerJoint<vqz_link_dh_config> dh_params;                  ///< in force
  util::var::Shadow<PerJoint<ServoParam>> servo_params;    ///< actual (applied), target (requested)
  std::optional<JointFlags> servo_send;                    ///< joints whose target gains are still to be sent
  util::var::Shadow<PerJoint<ExtraServoParam>> extra_servo_params;
  std::optional<JointFlags> extra_servo_send;
  std::optional<JointFlags> extra_servo_reset;
  JointList collision_torque_diff;  ///< N*m per joint
  CartesianLimit cart_limit;        ///< in force
  double vel_scale = 1.0;           ///< the user's speed factor; restored when a pause ends
  std::array<double, 3> gravity{0, 0, 0};
  Payload payload;
  vqz_transform tcp_transform{{0, 0, 0}, {0, 0, 0}};
  std::int32_t tg_group = 0;          ///< trajectory group in force (vqz_tg_group_type)
  std::int32_t tg_group_request = 0;  ///< requested group
  std::int32_t motion_mode = 0;       ///< 0 position control, 1 teach (torque control)
  std::int32_t collision_action = 0;  ///< CollisionDetectorAction: ESTOP 0, PAUSE 1, STOP_MOVE 2, NONE 99
  std::uint32_t collision_pause_time = 0;   ///< s
  std::uint32_t collision_sensitivity = 0;  ///< percent

  // Joint data (rad, rad/s, rad/s^2, N*m).
  JointList joint_actual_pos;
  JointList joint_cmd_pos;
  JointList joint_cached_pos;  ///< position at the end of everything queued; seed of the inverse kinematics
  /// Per joint the lowest and the highest position the pending motion is still to reach: the targets of the
  /// moves queued and not yet finished (a Cartesian target where its path ends; a deferred move's joint target) and
  /// the way a judged path takes between them, the points and a playback's samples; -inf or +inf where an unconstrained speed move runs on without end that way,
  /// +inf and -inf for a joint nothing pending moves to. A motion leaves it in the cycle that reports it finished;
  /// both empty while nothing is pending.
  JointList pending_low;
  JointList pending_high;
  /// The same for the pending motions' targets alone (a joint target, a line's or a circle's end, a point, a sample):
  /// what pending_low and pending_high take in beyond these is the way a path takes between them.
  JointList pending_target_low;
  JointList pending_target_high;
  /// Per joint the highest speed and acceleration limits a pending motion was planned with (the limits in force
  /// when it was queued or deferred, or raised since); empty while nothing is pending.
  JointList pending_max_v;
  JointList pending_max_a;
  /// The same for the Cartesian limits, of pending Cartesian motion (lines, circles, hybrid moves, speed lines).
  PlannedCartesian pending_cart;
  JointList joint_actual_vel;
  JointList joint_cmd_vel;
  JointList joint_actual_acc;
  JointList joint_cmd_acc;
  JointList joint_actual_torque;
  JointList joint_cmd_torque;
  std::optional<JointList> set_zero_values;  ///< new zero positions still to be sent
  std::optional<JointFlags> set_zero_flags;  ///< joints that get a new zero
  JointList joint_temp;
  JointList joint_voltage;
  JointList joint_current;

  // IO lists (directions Input 0 / Output 1; analog modes Voltage 0 / Current 1).
  IoModes robot_dio_dir;
  IoFlags robot_di;
  IoFlags robot_do;
  IoWords robot_ai;
  IoModes robot_ai_mode;
  IoWords robot_ao;
  IoModes robot_ao_mode;
  IoFlags robot_btn;
  IoModes extra_dio_dir;
  IoFlags extra_di;
  IoFlags extra_do;
  IoWords extra_ai;
  IoModes extra_ai_mode;
  IoWords extra_ao;
  IoModes extra_ao_mode;
  IoFlags shoulder_btn;
  IoModes flange_dio_dir;
  IoFlags flange_di;
  IoFlags flange_do;
  IoFlags flange_btn;

  // Power, timing, board values, upgrade, force and claw.
  std::optional<std::uint32_t> test_value = std::numeric_limits<std::uint32_t>::max();  ///< box test answer
  PartitionSwitch switch_partition;  ///< taken by the bus
  std::uint64_t ota_offset = 0;      ///< image bytes sent (a tick counter while waiting for a reboot)
  ota::Partition ota_partition;
  std::uint32_t ota_device = 0;      ///< orvik.hardware.Address of the running upgrade
  std::uint32_t update_step = 0;     ///< 0 idle, 1..3 running, 4 finished, 5 failed, 11 waiting for reboot
  std::uint8_t update_progress = 0;  ///< percent
  std::uint64_t clock_ms = 0;        ///< controller time, set at the start of every cycle and command
  /// This snapshot's place among those the controller sent (1 the first), stamped by the status channel
  /// (controller/status/watcher.hpp); 0 in the controller's own record.
  std::uint64_t publication = 0;
  std::uint64_t power_off_requested_at = 0;  ///< a pending system power-off request; 0 none
  std::uint64_t can_unstable_count = 0;
  std::uint64_t arm_power_changed_at = 0;
  std::uint64_t power_on_at = 0;   ///< the arm power output goes on only from this time
  std::uint64_t power_off_at = 0;  ///< the arm power output goes off only from this time
  double box_value_1 = 0.0;
  double box_value_2 = 0.0;
  double flange_voltage = 0.0;
  std::uint64_t pause_until = 0;     ///< motion held while clock_ms < pause_until; 0 none; max until resumed
  /// Start of a pending joint start sequence; 0 none. Of two pending sequences the older runs first, and a
  /// request marked after the other is always later than it, even within one millisecond (the newer mark may
  /// then lie up to a millisecond past clock_ms).
  std::uint64_t starting_since = 0;
  std::uint64_t stopping_since = 0;  ///< start of a pending joint stop sequence; 0 none (as starting_since)
  std::uint32_t starts_done = 0;     ///< joint start sequences that ran to their end (drives on, brakes off)
  std::uint32_t stops_done = 0;      ///< joint stop sequences that ran to their end (brakes on, drives off)
  vqz_wrench tcp_force{{0, 0, 0}, {0, 0, 0}};
  double claw_amplitude = 0.0;
  double claw_amplitude_cmd = 0.0;
  double claw_amplitude_ref = 0.0;
  std::uint64_t claw_changed_at = 0;
  double claw_force_sent = 100.0;
  double claw_force_cmd = 100.0;
  std::uint64_t collision_hold_until = 0;
  std::array<double, 4> dial_values{0, 0, 0, 0};
  RobotState robot_state = RobotState::Disconnected;
  EstopReason estop_reason = EstopReason::None;
  /// Stops of all motion taken so far (StopMove, a collision's stop, a move refused when taken, which drops what was
  /// queued behind it), wrapping: the robot handle refuses a motion it was asked for before one of them (it may have
  /// waited in the handle for the stopped motion).
  std::uint32_t motion_stops = 0;
  std::uint32_t motion_running_id = 0;
  std::uint32_t motion_done_id = 0;
  bool arm_power = false;         ///< measured
  bool arm_power_wanted = false;  ///< requested
  bool hard_estop_lock = false;
  bool connected = false;
  bool arm_initialised = false;
  bool paused = false;
  bool arm_stopped = false;
  bool moving = false;
  bool teaching = false;
  bool claw_inited = false;
  bool claw_settled = false;
  bool stop_motion = false;
  bool skip_request = false;
  bool comboard_flag = false;

  /// No hardware estop lock, no estop reason, arm power wanted and measured on, the arm initialised and no
  /// power-off pending.
  bool arm_ready() const noexcept {
    return !hard_estop_lock && estop_reason == EstopReason::None && arm_power && arm_power_wanted &&
           arm_initialised && power_off_requested_at == 0;
  }
  /// A joint start sequence is pending and older than any pending stop.
  bool is_starting() const noexcept {
    return starting_since != 0 && (stopping_since == 0 || starting_since < stopping_since);
  }
  /// A joint stop sequence is pending and older than any pending start.
  bool is_stopping() const noexcept {
    return stopping_since != 0 && (starting_since == 0 || stopping_since < starting_since);
  }
  /// clock_ms < pause_until and paused.
  bool is_paused() const noexcept { return clock_ms < pause_until && paused; }

  /// The robot state derived from the flags (first rule that applies): not connected Disconnected; arm power
  /// off Estop with an estop reason, else RobotOff; not initialised Booting; an upgrade step other than 0, 4,
  /// 5 Updating; the older of the pending start/stop sequences Starting or Stopping; a joint disabled or
  /// braked Stop (after a completed stop sequence) or RobotOn; teaching Teaching; paused Paused; moving
  /// Moving; else Idle. Pure.
  RobotState calc_robot_state() const noexcept;

  /// The hardware information of the front ends' queries (orvik.system.HardwareInfo): boards' firmware and
  /// the IO counts of the lists; extra IO invalid while comboard_flag is false. Allocates (protobuf).
  orvik::system::HardwareInfo as_hardware_info() const;
};

}  // namespace controller::status
