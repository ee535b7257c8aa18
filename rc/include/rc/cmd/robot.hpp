#pragma once
// The robot command handle: every robot function a front end, app or script offers is an operation of it.
// A handle names a robot instance and the task on whose behalf it acts (0: none):
//   velmar::cmd::Robot robot{**velmar::get(simu), 0};
//   auto id = co_await robot.movej(pose, param);        // Result<std::uint32_t>: the motion id
//   if (!id) reply_error(id.error().display());
//
// A command operation logs its call (Info, target "velmar::cmd::<module>", "<name>(<arguments>)"), stores its
// setting where it has one (after the controller accepted it), builds one controller command and hands it to
// exec_cmd, which records it as a line of the issuing task (recorded kinds only), queues it, waits until the
// controller has taken it (moves) or finished it (everything else), then queues a zero Sleep behind it and
// waits for that, and for the status cell to hold the snapshot the controller sent before it finished the Sleep
// (so a read-out right after a setting shows it in force). The outcome becomes the result: a state other than
// the one needed is the error Cmd.
//
// Operations returning boost::asio::awaitable run on the caller's executor and never block its thread; the
// others never wait at all (status read-outs, stored records: the stores serve reads from memory and queue
// their writes). The handle must outlive the awaitables of its operations (co_await them where they are made).
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/fwd.hpp"
#include "proto/orvik.hpp"
#include "rc/result.hpp"
#include "rc/velmar.hpp"
#include "vqz/types.h"

namespace controller::cmd::motion {
struct Trajectory;
struct ReplaySummary;
}  // namespace controller::cmd::motion

// The handle's header only names the types of its operations; a source includes the headers of the types it
// builds or reads: the API messages (orvik/*.pb.h, proto/posture.hpp), rc/error.hpp for the errors of
// results, rc/instance.hpp for the robot instance's members, controller/cmd/cmd.hpp for the command path.

namespace controller::status {
struct Status;
class StatusWatcher;
namespace ota {
struct Partition;
}  // namespace ota
}  // namespace controller::status

namespace controller::cmd::state {
class CmdStateReceiver;
}  // namespace controller::cmd::state

namespace controller::cmd::reply {
template <class T>
class OneshotReceiver;
}  // namespace controller::cmd::reply

namespace orvik::motion {
class MovePvatRequest;
class Trajectory;
}  // namespace orvik::motion

namespace velmar::tool::serial {
class Serial;
}

namespace velmar::cmd {

using orvik_proto::orvik::posture::CartesianFrame;
using orvik_proto::orvik::posture::CartesianPose;
using orvik_proto::orvik::posture::JointPose;
using orvik_proto::orvik::posture::Pose;

template <class T>
using Async = boost::asio::awaitable<Result<T>>;

/// Trajectory groups of the controller's trajectory generator.
inline constexpr std::uint32_t kGroupCommon = 0;      ///< joint, linear, circular and speed motions
inline constexpr std::uint32_t kGroupPiecewise = 1;   ///< point streams
inline constexpr std::uint32_t kGroupToward = 2;      ///< toward moves
inline constexpr std::uint32_t kGroupSingRobust = 3;  ///< hybrid moves

/// The largest reply a JSON-RPC client gets (bytes); a recording is kept small enough to be loaded in one.
inline constexpr std::size_t kMaxReplyBytes = 10485760;

/// The lowest velocity factor (percent) set_velocity_factor applies.
inline constexpr std::int32_t kMinVelocityFactor = 10;

/// The text of Custom refusing a start or a motion while a power-down is under way (Robot::powerdown); refused for
/// now (Error::busy).
inline constexpr std::string_view kPowerdownUnderWay = "a power-down is under way";
/// The text of Custom refusing a motion the controller took while a stop (or a skip) ramped the arm down (its
/// Stopping refusal); refused for now.
inline constexpr std::string_view kStopUnderWay = "a stop is under way";

/// The most elements an IO run reader returns.
inline constexpr std::uint32_t kMaxIoCount = 65536;
/// The most bytes one serial read asks for.
inline constexpr std::uint32_t kMaxSerialRead = 65536;
/// The largest firmware image start_ota reads.
inline constexpr std::uintmax_t kMaxOtaImage = 64u << 20;
/// Where start_ota takes its images from (on the target; under the data root).
inline constexpr std::string_view kOtaImageDir = "/data/user/file";
/// The longest item key (bytes). Every key within it is stored, whatever its bytes: a store gives a key whose
/// file name ("data_" + key, escaped) would be too long a short name of its own (orvik_kvdb::file_name_of).
inline constexpr std::size_t kMaxItemKey = 250;

/// Analog IO values travel as raw 16-bit words counting hundredths of the API value (volts or milliamperes).
/// The raw word of an API value: value x 100, truncated toward zero, saturated to 16 bits; NaN gives 0.
std::int16_t analog_raw(double value) noexcept;
/// The API value of a raw word (a signed count of hundredths).
inline double analog_value(std::int16_t raw) noexcept { return raw / 100.0; }

struct Robot {
  const Velmar& rc;
  std::uint32_t task_id = 0;
  /// Set for start-up's re-application of what the stores hold (init_rc): a setting operation then applies the
  /// stored value as a client's change would, its checks and its command, and writes nothing (the value is the
  /// store's already), so it neither waits for the stores' room nor depends on their disk. (A velocity factor
  /// stored below the least is applied raised, and that one is written, after it is in force.)
  bool replays_store = false;

  // ---- Command path ----------------------------------------------------------------------------------------
  // `C` is the controller command, controller::cmd::cmd::Cmd (controller/cmd/cmd.hpp), and only that type: the
  // command path is compiled for it once, in the handle's library, so that this header need not include the
  // command vocabulary. Callers build a Cmd and pass it.

  /// Queues `c` and then a zero Sleep; returns the receiver of `c`'s state once the controller has taken `c`
  /// (`wait_finish` false: its state left Init) or finished it (true: a final state), has then finished the
  /// Sleep, and the robot's status cell holds what the controller had sent by then (or has closed). Never
  /// fails: a closed queue shows as Ignored.
  template <class C>
  boost::asio::awaitable<controller::cmd::state::CmdStateReceiver> exec_cmd(C c, bool wait_finish) const;
  /// One command of exec_cmd: records it (when of a recorded kind) as a line of the handle's task, queues it
  /// (waiting while the queue is full) and waits as exec_cmd says.
  template <class C>
  boost::asio::awaitable<controller::cmd::state::CmdStateReceiver> inner_exec_cmd(C c, bool wait_finish) const;
  /// Recorded kinds: every CommonCmd and ClawCmd; of MotionCmd, Move (any kind), SpeedJoint, SpeedLine,
  /// WaitMoveBufLen and WaitMove.
  template <class C>
  static bool is_recorded(const C& c) noexcept;

  /// exec_cmd with `wait_finish` true; Success gives success, any other state the error Cmd.
  template <class C>
  Async<void> exec_finished(C c) const;
  /// exec_finished for each of `cs`, queued together in their order (the controller takes them one after the
  /// other, each on what the ones before it left) and then one zero Sleep: the outcome of each, in that order, once
  /// every one has finished and the status cell holds what the controller had sent by then.
  template <class C>
  boost::asio::awaitable<std::vector<Result<void>>> exec_each_finished(std::vector<C> cs) const;

  // ---- Status read-outs (module status; never wait, send nothing) --------------------------------------------

  std::shared_ptr<const controller::status::Status> get_status() const;
  controller::status::StatusWatcher get_status_watcher() const;
  /// The robot state code (numbered as orvik.system.RobotState).
  std::uint32_t get_robot_mode() const;
  std::vector<double> get_actual_joint_positions() const;
  std::vector<double> get_actual_joint_speeds() const;
  std::vector<double> get_actual_joint_acc() const;
  std::vector<double> get_actual_joint_torques() const;
  std::vector<double> get_target_joint_positions() const;
  std::vector<double> get_target_joint_speeds() const;
  std::vector<double> get_target_joint_acc() const;
  std::vector<double> get_target_joint_torques() const;
  std::vector<double> get_joint_temperatures() const;
  CartesianPose get_actual_tcp_pose() const;
  CartesianPose get_target_tcp_pose() const;
  CartesianPose get_actual_flange_pose() const;

  // ---- Motion (module motion) --------------------------------------------------------------------------------

  /// The running motion id of the newest snapshot.
  std::uint32_t get_running_motion() const;
  /// FINISHED when the finished id is at least `id`, else RUNNING when it is the running id, else WAIT.
  orvik::motion::MotionState get_motion_state(std::uint32_t id) const;

  // Joint lists. Every joint target — a pose of kind JOINT wherever a pose is a motion target or a kinematics
  // input, joint speeds, each point of a point stream, each sample of a replayed trajectory, the reference of an
  // inverse kinematics — holds exactly one value per joint of the arm. Any other length is refused with Custom
  // "<what> has N joint values, the robot has M joints" before anything is sent: a list is never padded or cut,
  // so a missing joint cannot be driven to 0 rad. (The joint limits follow the same rule, see set_joint_limit.)

  /// The arm's joint count (robot.joint_num of the configuration).
  std::size_t joint_count() const noexcept;
  /// Custom as above, naming `what`, when `given` differs from joint_count().
  Result<void> check_joint_count(std::string_view what, std::size_t given) const;
  /// check_joint_count of a pose of kind JOINT; a pose of any other kind passes.
  Result<void> check_joint_target(std::string_view what, const Pose& pose) const;

  // Numbers and limits. Every number of what a motion or setting sends — a target (joint values, position,
  // every rotation form, the frame it is given in, stored frames resolved), move and speed parameters, speeds,
  // each point of a point stream and each sample of a replayed trajectory, the tool point, payload and gravity,
  // the TCP force, force mode's limits, wrench and settings, the claw's values, a recording's interval, the
  // zero, servo and DH parameters, collision torque differences, the poses of kinematics queries and of the
  // frame and tool calculations — is finite; a Cartesian target has a rotation (not a quaternion of length 0,
  // nor a zero matrix); a move's or speed move's acceleration is not below 0; a point's duration is at least
  // one control cycle (the generator's threshold); a joint
  // target (of a move, a point, a sample) and a zero lie within the joint position limits in force
  // (get_joint_limit; none yet: no check); each segment of a replayed trajectory passes the generator's own
  // check (speed and position between the samples). Anything else is refused with Custom before anything is
  // sent, in these forms:
  //   "quaternion w of the target is NaN, not a finite number"   (field, then what)
  //   "rotation quaternion of the target is zero, not a rotation"
  //   "joint 3 of the target is 3, beyond its limit 2.79"        (also the controller's, for a joint solution)
  //   "acc of the move is -1, below 0"
  //   "duration of the point is 0.005, below one control cycle of 0.01"
  //   "joint 1 of sample 3 moves at 10 on its way from sample 2, beyond its speed limit 3"
  // The controller keeps its own guards (the joint-limit watch stays the last one); speed moves are not held
  // to the position limits here (their `constrained` flag decides).

  /// Custom "<field> of <what> is <value>, not a finite number" unless `value` is finite.
  static Result<void> check_finite(std::string_view field, std::string_view what, double value);
  /// Joint values, the Cartesian position and rotation, the frame ("frame position x", ...).
  static Result<void> check_finite(std::string_view what, const Pose& pose);
  static Result<void> check_finite(std::string_view what, const CartesianPose& pose);
  static Result<void> check_finite(std::string_view what, const CartesianFrame& frame);
  static Result<void> check_finite(std::string_view what, const JointPose& joints);
  /// "joint 1", ... of a list.
  static Result<void> check_finite(std::string_view what, std::span<const double> joints);
  /// Velocity, acc, time and radius, named as fields of "the move": finite, and an acceleration not below 0
  /// (Custom "acc of the move is -1, below 0"; 0 stands for the full limit, and the generator raises one above 0,
  /// however small, to the least it plans).
  static Result<void> check_param(const orvik::motion::MoveParam& param);
  /// Acc and time, named as fields of "the speed move", as check_param of a move's.
  static Result<void> check_param(const orvik::motion::SpeedParam& param);
  /// "force x", ..., "torque z".
  static Result<void> check_finite(std::string_view what, const vqz_wrench& wrench);
  /// "x", "y", "z", "rx", "ry", "rz".
  static Result<void> check_finite(std::string_view what, const vqz_twist& twist);
  /// Custom "joint K of <what> is V, beyond its limit L" for the first value outside the position limits in
  /// force (the limit it passes).
  Result<void> check_joint_limits(std::string_view what, std::span<const double> joints) const;
  /// A move's target: check_joint_target, check_finite, for a Cartesian target a rotation, and for a joint
  /// target check_joint_limits.
  Result<void> check_move_target(std::string_view what, const Pose& pose) const;
  /// A point of a point stream (or a sample of a trajectory): one entry per joint, finite positions,
  /// velocities and accelerations (an absent one reads 0), a finite duration of at least one control cycle,
  /// positions within the limits.
  Result<void> check_point(std::string_view what, std::span<const orvik::motion::JointMove> joints,
                           double duration) const;
  /// check_point of a stored sample.
  Result<void> check_point(std::string_view what, const orvik::motion::MovePvatRequest& sample) const;
  /// A replay of `t`: check_point of every sample ("sample K"), then the generator's own check of every
  /// segment, each from the sample before it (the first from its own position at rest, where the approach
  /// move leaves the arm), and of the steps across from one into the next, under the limits in force. When
  /// `summary` is given, the summary of the replay's samples (`replay`, t as the controller takes it) is made in
  /// the same pass: the controller judges the replay by it against the limits in force when it takes it.
  Result<void> check_replay(const orvik::motion::Trajectory& t) const;
  Result<void> check_replay(const orvik::motion::Trajectory& t, const controller::cmd::motion::Trajectory& replay,
                            controller::cmd::motion::ReplaySummary* summary) const;
  /// A zero: the value of each joint `flags` selects (a joint without a value is zeroed at 0) finite and within
  /// that joint's position limits ("joint K of the zero ...").
  Result<void> check_zero(const std::vector<double>& pose, const std::vector<bool>& flags) const;

  /// Moves: resolve the poses' frame references, log, select the trajectory group (waiting for earlier motions
  /// when it changes), queue the move and return its motion id once the controller has taken it. The moves of
  /// one robot pass one at a time from the group check until the controller has taken them (Velmar::motion_gate).
  Async<std::uint32_t> movej(Pose pose, orvik::motion::MoveParam param) const;
  Async<std::uint32_t> movel(Pose pose, orvik::motion::MoveParam param) const;
  Async<std::uint32_t> towardj(Pose pose, orvik::motion::MoveParam param) const;
  Async<std::uint32_t> move_hybrid(Pose pose, orvik::motion::MoveParam param) const;
  /// `rad` 0: an arc through `pose_via` to `pose`; otherwise an arc of angle `rad` (rad) on the circle through
  /// the arm's start, `pose_via` and `pose`'s position, ending with `pose`'s orientation. Of the latter the end
  /// the angle gives is held to the joint limits (by the controller, "the arc's end"), not `pose`.
  Async<std::uint32_t> movec(Pose pose_via, Pose pose, double rad, orvik::motion::MoveParam param) const;
  /// Joint speeds (rad/s, one per joint; another count is refused).
  Async<std::uint32_t> speedj(JointPose speed, orvik::motion::SpeedParam param) const;
  /// A Cartesian speed (linear part in the position, angular part in the rotation), given in `frame` (the base
  /// frame when absent); expressed in the base frame by the controller first.
  Async<std::uint32_t> speedl(CartesianPose speed, std::optional<CartesianFrame> frame,
                              orvik::motion::SpeedParam param) const;
  /// One point of a point stream, one JointMove per joint (another count is refused); not logged.
  Async<std::uint32_t> move_pvat(std::vector<orvik::motion::JointMove> data, double duration) const;

  Async<void> stop_move() const;
  Async<void> skip_move() const;
  Async<void> pause_move() const;
  Async<void> resume_move() const;
  /// Waits until motion `id` has finished (0: every motion, the arm idle). Not logged.
  Async<void> wait_move(std::uint32_t id) const;
  /// Waits until the arm is idle (module common). Not logged.
  Async<void> sync() const;
  /// Makes `group` the trajectory group in force; nothing is queued when it already is, else every queued
  /// motion is awaited first.
  Async<void> set_tg_group(std::uint32_t group) const;
  /// The stored trajectory "trajectory_" + name of directory `dir`, or none. Errors: Custom "non dir".
  Result<std::optional<orvik::motion::Trajectory>> load_trajectory(std::string_view dir, std::string_view name) const;

  // ---- Teaching and force control (module motion) ------------------------------------------------------------

  Async<void> teach_mode() const;
  Async<void> end_teach_mode() const;
  /// Waits for every queued motion first.
  Async<void> force_mode(CartesianPose limit, vqz_wrench wrench) const;
  /// At once, also under a motion: the controller then takes the offsets force mode left back to zero while the
  /// motion runs on to its target (an arm at rest stays where force mode left it).
  Async<void> end_force_mode() const;
  Async<void> force_mode_set_damping(double value) const;
  Async<void> force_mode_set_mass(double value) const;
  Async<void> force_mode_set_force_threshold(double value) const;
  Async<void> force_mode_set_torque_threshold(double value) const;
  /// The lower and upper offset limits of the admittance motion: x, y, z (m), then the angles about x, y and z
  /// (rad).
  Async<void> force_mode_set_limit(vqz_twist min, vqz_twist max) const;

  // ---- Trajectory recording and replay (module motion) --------------------------------------------------------

  /// Samples a recording can hold so that its JSON form stays within kMaxReplyBytes whatever the values, for
  /// `joints` joints of `kind` (orvik.motion.PvatKind; other values count as PT); at most the controller's own
  /// cap.
  static std::size_t record_cap(std::size_t joints, std::int32_t kind) noexcept;
  /// Starts sampling the measured joints every `duration` s (below 0.01: 0.1 s), replacing a recording in
  /// progress; the recording holds at most record_cap samples (the controller warns once when it is full).
  /// Samples are taken every whole number of control cycles covering `duration`; each sample's duration after
  /// the first is the cycles it spans times the cycle time (the first's is `duration`), so that a replay moves
  /// as the arm did however late the controller's cycles ran.
  Async<void> start_record_trajectory(std::int32_t kind, double duration) const;
  /// Ends the recording and stores it under "trajectory_" + name of directory `dir`. The directory is
  /// selected first: when it is not listed (Custom "non dir") the recording goes on.
  Async<void> end_record_trajectory(std::string name, std::string dir) const;
  /// Moves to the stored trajectory's first point (movej at velocity and acceleration 1), waits for it, then
  /// replays the whole trajectory as a point stream; the replay's motion id. A trajectory with a sample of
  /// another joint count than the arm's is refused (Custom "sample K has ...") before anything moves. The motion gate is held from the
  /// approach move until the controller has taken the replay, so no other move comes between them. Errors:
  /// Custom "non dir"; Cmd Ignored when there is no such record or it has no points.
  Async<std::uint32_t> move_trajectory(std::string name, std::string dir) const;
  /// Stores the trajectory under "trajectory_" + name, or removes it when absent. Logged (name and dir only).
  Async<void> save_trajectory(std::string name, std::optional<orvik::motion::Trajectory> t, std::string dir) const;
  Result<std::vector<std::string>> load_trajectory_list(std::string_view dir) const;

  /// The source of the TCP force (orvik.motion.ForceSensor; other values count as DISABLE) and the Modbus
  /// address of an external sensor.
  Async<void> set_force_kind(std::uint32_t kind, std::uint8_t address) const;
  /// Sets the TCP force. Not logged.
  Async<void> set_tcp_force(vqz_wrench wrench) const;

  // ---- Structures (module structure) and shortcuts (module shortcut) ------------------------------------------

  /// Stores the structure under "structure_" + name, or removes it when absent. Logged.
  Async<void> save_structure(std::string name, std::optional<orvik::structure::Structure> s, std::string dir) const;
  Result<std::optional<orvik::structure::Structure>> load_structure(std::string_view name, std::string_view dir) const;
  Result<std::vector<std::string>> load_structure_list(std::string_view dir) const;
  /// Shortcuts live in the base database whatever their own "dir"; an empty name clears the slot. The setters
  /// store as every store write does (velmar::cmd::stored: they wait for room without holding their thread, and
  /// the store's refusal is their error); a database that cannot be selected is their error too, and makes the
  /// getters give none or an empty list.
  Async<void> set_short_pose(orvik::shortcut::Shortcut s) const;
  std::optional<orvik::shortcut::Shortcut> get_short_pose(std::uint32_t id) const;
  std::vector<orvik::shortcut::Shortcut> get_short_poses() const;
  Async<void> set_short_task(orvik::shortcut::Shortcut s) const;
  std::optional<orvik::shortcut::Shortcut> get_short_task(std::uint32_t id) const;
  std::vector<orvik::shortcut::Shortcut> get_short_tasks() const;

  // ---- Posture (module posture) ------------------------------------------------------------------------------

  /// Replaces the frame reference (cart_frame_index) of `pose` by the stored frame it names (cart_frame);
  /// nothing to do without a reference. Errors: Custom "non dir" (no such directory), Custom "frame not
  /// found" (no such frame, or its record does not decode); the pose is then unchanged.
  Result<void> fix_pose(Pose& pose) const;
  /// The stored pose, its frame reference resolved; none when not stored or undecodable.
  Result<std::optional<Pose>> load_pose(std::string_view name, std::string_view dir) const;
  Result<std::optional<CartesianFrame>> load_frame(std::string_view name, std::string_view dir) const;
  Result<std::vector<std::string>> load_pose_list(std::string_view dir) const;
  Result<std::vector<std::string>> load_frame_list(std::string_view dir) const;
  /// Stores the pose under "pose_" + name, or removes it when absent. Logged.
  Async<void> save_pose(std::string name, std::optional<Pose> pose, std::string dir) const;
  Async<void> save_frame(std::string name, std::optional<CartesianFrame> frame, std::string dir) const;

  /// The Cartesian pose that `pose` designates, from the robot model of the controller.
  Async<CartesianPose> kinematics_forward(Pose pose) const;
  /// The joint pose reaching `pose`, solved from `refer` (the joints of the last target when absent; a `refer`
  /// of another length than the arm's joint count is refused).
  Async<JointPose> kinematics_inverse(Pose pose, std::optional<JointPose> refer) const;
  /// The Cartesian part of `pose` expressed in the base frame; `is_speed`: its rotation read as a vector.
  Async<CartesianPose> pose_delta(Pose pose, bool is_speed) const;
  /// forward(pose) + delta expressed in the base frame.
  Async<CartesianPose> pose_add(Pose pose, Pose delta) const;
  /// forward(from) x forward(from_to).
  Async<CartesianPose> pose_times(Pose from, Pose from_to) const;
  /// The inverse transform of forward(pose).
  Async<CartesianPose> pose_inverse(Pose pose) const;
  /// The manipulability measure of `joints` (one per joint; another count is refused); absent: at the zero
  /// position of every joint.
  Async<double> measure_manipulation(std::optional<JointPose> joints) const;

  // ---- Kinematic settings (module kinematic) ------------------------------------------------------------------

  /// Applies the DH parameters and, once the controller has accepted them, stores them ("kinematic/dh" of the
  /// arm configuration). An empty list is del_dh.
  Async<void> set_dh(std::vector<orvik::kinematic::DhParam> dh) const;
  /// Removes the stored DH parameters and marks the override configuration's joint section as not to be merged
  /// at start-up; the controller keeps the parameters in use. Queues nothing.
  Async<void> del_dh() const;
  /// The DH parameters in use.
  std::vector<orvik::kinematic::DhParam> get_dh() const;
  /// The DH records of the controller's robot model.
  Async<std::vector<vqz_link_dh_config>> get_kdl() const;
  /// Applies the TCP and, once accepted, stores it ("kinematic/tcp" of the user configuration).
  Async<void> set_tcp(CartesianPose tcp) const;
  /// The TCP in use.
  CartesianPose get_tcp() const;
  /// Applies the velocity factor (percent; below kMinVelocityFactor raised to it) and, once accepted, stores
  /// it ("kinematic/velocity_factor" of the user configuration).
  Async<void> set_velocity_factor(std::int32_t factor) const;
  /// The velocity factor in use, percent (truncated; NaN gives 0).
  std::int32_t get_velocity_factor() const;
  Async<void> save_tcp(std::string name, std::optional<CartesianPose> tcp, std::string dir) const;
  Result<std::optional<CartesianPose>> load_tcp(std::string_view name, std::string_view dir) const;
  Result<std::vector<std::string>> load_tcp_list(std::string_view dir) const;

  /// The frame with origin `o`, x axis toward `x` and `xy` in its xy plane (positions only). Errors: Custom
  /// "calc_frame failed: <code>".
  Result<CartesianPose> calc_frame(const CartesianPose& o, const CartesianPose& x, const CartesianPose& xy) const;
  /// The tool tip's offset in the flange frame from flange poses that all put the tip on one point. Errors:
  /// Custom "calc_tcp failed: <code>".
  Result<CartesianPose> calc_tcp(std::vector<CartesianPose> poses) const;

  // ---- Safety (module safe): the limits are stored once the controller took them, the collision settings
  // before they command --------------------------------------------------------------------------------------

  /// One limit per joint of the configuration, finite, min_position < max_position, max_a and max_v above 0;
  /// anything else is refused (Custom) before anything is sent. The controller decides first: it refuses what a
  /// pending motion forbids (controller/common/motion_checks.hpp), answered as Custom in its words and refused for
  /// now ("joint 1 of a pending move's target is 1.5, beyond its limit 1", "max_v of joint 1 is 1, below the 3.14
  /// a pending move was planned with"), and a change it refuses, for whatever reason, is not stored. What it takes
  /// is stored ("safe/joint_limit", the limits as given), and the call answers once the record is on disk
  /// (handed_to_store, on_disk_answer). The robot's limit changes that wait meanwhile are decided together, in
  /// the order they came, and the record of the last one taken of each kind is handed to the store before the next
  /// changes are decided (Velmar::limit_changes), so the records are taken in the order the controller took the
  /// changes: after every answer the record holds the last change in force. A change waits for one decision of
  /// those before it, however many there are, never for their writes, and is answered once one write of the store
  /// holds its record (or a later change's of the same batch). Stores that cannot take a change (the stores' refusal, or the settings store unable to write to its
  /// directory; for now) refuse it before it is sent; if they refuse or cannot write it once the controller took
  /// it (a restore, a failing disk or directory came meanwhile), the limits stay in force (until the next start)
  /// and the call fails, for now, "the limits are in force but not stored: <the stores' text>". Once sent, the
  /// change and its record run to their end whatever becomes of the caller.
  Async<void> set_joint_limit(std::vector<orvik::safety::JointLimit> limits) const;
  /// Finite values not below 0; anything else is refused (Custom) before anything is sent. The controller caps
  /// max_a and max_v at the configured Cartesian limits; eq_radius 0 keeps the one in force. Speeds below those a
  /// pending Cartesian motion was planned with are refused; decided and stored ("safe/cart_limit") as
  /// set_joint_limit, with the eq_radius in force (the one kept for 0), so that start-up applies what was.
  Async<void> set_cart_limit(orvik::safety::CartesianLimit limit) const;
  /// Start-up (init_rc): puts the stored limits ("safe/joint_limit", then "safe/cart_limit") in force as the
  /// setters decide them, writing nothing (replays_store), whatever the disk can take. A record that is stored but
  /// cannot be put in force (it is empty or does not decode, does not fit the arm, or the controller refuses it) is
  /// logged at Error ("the stored joint limits are not in force (<why>): the robot takes no motion until joint
  /// limits are set (set_joints_limit)") and holds every motion of the robot (Velmar::settings_hold), refused for now in the same
  /// words, until the controller takes a change of that kind: the configured limits in force meanwhile may be wider
  /// than those accepted. Never fails. (The other stored settings are held the same way by init_rc; each of their
  /// setters ends its kind's hold once the controller took the change.)
  Async<void> apply_stored_limits() const;
  Async<void> set_collision_detector(orvik::safety::CollisionDetector detector) const;
  Async<void> set_collision_torque_diff(std::vector<double> diffs) const;
  Async<void> enable_limit() const;
  Async<void> disable_limit() const;
  Async<void> enable_collision_detector() const;
  Async<void> disable_collision_detector() const;
  std::vector<orvik::safety::JointLimit> get_joint_limit() const;
  orvik::safety::CartesianLimit get_cart_limit() const;
  orvik::safety::CollisionDetector get_collision_detector() const;
  std::vector<double> get_collision_torque_diff() const;

  // ---- System (module system) ----------------------------------------------------------------------------------

  /// Powers the arm on. Refused with Custom "a power-down is under way" while powerdown runs, before anything is
  /// sent, and after the command when a power-down began meanwhile (it turns the arm off again).
  Async<void> on() const;
  /// Powers the arm on, then enables the joints (each refused as on() is while a power-down is under way). Once
  /// begun it runs to its end as a task of its own, whatever its caller does (a caller cancelled meanwhile
  /// still waits for it).
  Async<void> start_sys() const;
  /// Gives interface `ifname` the extra address `ip` (label "<ifname>:virtual"), replacing the one stored for
  /// it, or removes it (`ip` empty); the choice is stored for start-up. The `ip` program runs in the
  /// background; its outcome is not looked at.
  Async<void> set_virtual_ip(std::string ifname, std::string ip) const;

  // ---- Tasks (module task) -------------------------------------------------------------------------------------

  /// Requests Interrupting for task `id`, or for this robot's main task when none is given (0 when there is
  /// none). The store's verdict is not looked at; never fails.
  Async<void> cancel_task(std::optional<std::uint32_t> id) const;

  // ---- Dynamics (module dynamic) ------------------------------------------------------------------------------

  /// Applies the payload (an absent part keeps the controller's value) and, once accepted, stores the complete
  /// payload in use ("dynamic/payload" of the user configuration).
  Async<void> set_payload(std::optional<double> mass, std::optional<orvik::posture::Position> cog) const;
  /// The payload in use; `cog` always present.
  orvik::dynamic::Payload get_payload() const;
  /// Stores the gravity vector ("dynamic/gravity" of the user configuration), then applies it.
  Async<void> set_gravity(orvik::posture::Position gravity) const;
  orvik::posture::Position get_gravity() const;
  /// Stores the payload under "payload_" + name, or removes it when absent. Logged.
  Async<void> save_payload(std::string name, std::optional<orvik::dynamic::Payload> payload, std::string dir) const;
  Result<std::optional<orvik::dynamic::Payload>> load_payload(std::string_view name, std::string_view dir) const;
  Result<std::vector<std::string>> load_payload_list(std::string_view dir) const;

  // ---- IO (module io; not logged) ----------------------------------------------------------------------------
  // Writers check the device and pin against the latest snapshot (a device without such a list, or a pin at or
  // beyond its length, is refused with Custom, nothing sent). Analog values are raw (analog_raw, analog_value).

  /// A pin number a client gave for operation `op`: pins are 16-bit, and a number outside 0..65535 names no pin
  /// (it is refused, never wrapped onto a low pin). Errors: Custom "<op>: pin <n> is above 65535" (or "is below
  /// 0").
  static Result<std::uint16_t> io_pin(std::string_view op, std::int64_t pin);

  Async<void> set_do(orvik::io::IoDevice device, std::uint16_t pin, bool value) const;
  Async<void> set_ao(orvik::io::IoDevice device, std::uint16_t pin, std::int16_t value) const;
  Async<void> set_ai_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) const;
  Async<void> set_ao_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) const;
  /// One SetDo per value, pins first, first + 1, ...; the whole run is checked before anything is sent; stops
  /// at the first command that does not succeed.
  Async<void> set_dos(orvik::io::IoDevice device, std::uint16_t first, std::vector<bool> values) const;
  Async<void> set_aos(orvik::io::IoDevice device, std::uint16_t first, std::vector<std::int16_t> values) const;
  /// ROBOT only, modes 0 (input) and 1 (output). Stores the direction list ("io/mode_0") with the pin's entry
  /// replaced, then applies it; nothing when the pin already has that mode.
  Async<void> set_dio_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) const;
  /// None when the device has no such list or the pin is beyond it.
  std::optional<bool> get_di(orvik::io::IoDevice device, std::uint16_t pin) const;
  std::optional<bool> get_do(orvik::io::IoDevice device, std::uint16_t pin) const;
  std::optional<std::int16_t> get_ai(orvik::io::IoDevice device, std::uint16_t pin) const;
  std::optional<std::int16_t> get_ao(orvik::io::IoDevice device, std::uint16_t pin) const;
  std::optional<orvik::io::DigitalMode> get_dio_mode(orvik::io::IoDevice device, std::uint16_t pin) const;
  /// Exactly `count` values (zeros past the device's list). Errors: Custom when count > kMaxIoCount.
  Result<std::vector<bool>> get_dis(orvik::io::IoDevice device, std::uint16_t first, std::uint32_t count) const;
  Result<std::vector<bool>> get_dos(orvik::io::IoDevice device, std::uint16_t first, std::uint32_t count) const;
  Result<std::vector<std::int16_t>> get_ais(orvik::io::IoDevice device, std::uint16_t first,
                                            std::uint32_t count) const;
  Result<std::vector<std::int16_t>> get_aos(orvik::io::IoDevice device, std::uint16_t first,
                                            std::uint32_t count) const;
  /// At most `count` directions (ROBOT only; empty for the others). Errors: as get_dis.
  Result<std::vector<orvik::io::DigitalMode>> get_dios_mode(orvik::io::IoDevice device, std::uint16_t first,
                                                            std::uint32_t count) const;

  // ---- Claw (module claw) and LED ring, voice, fan (module led) ---------------------------------------------

  Async<void> set_claw(std::optional<double> force, std::optional<double> amplitude) const;
  Async<void> set_claw_aio(orvik::claw::Address address, double value) const;
  Async<void> init_claw(bool force) const;
  /// Amplitude for Amplitude and ActualAmplitude, force for Force and ActualForce, 0 otherwise.
  double get_claw_aio(orvik::claw::Address address) const;
  Async<void> set_led(orvik::led::LedData led) const;
  Async<void> set_voice(orvik::led::VoiceKind voice, orvik::led::Volume volume) const;
  Async<void> set_fan(orvik::led::FanMode mode) const;
  /// Stores the table ("led/led_styles" of the user configuration), then applies it.
  Async<void> set_led_styles(orvik::led::LedStyles styles) const;
  /// The table in force, as the LED executor answers it.
  Async<orvik::led::LedStyles> get_led_styles() const;
  orvik::led::LedData get_led() const;

  // ---- System, motor, buttons, firmware update --------------------------------------------------------------

  Async<void> off() const;
  /// Disables the joints, flushes the file systems, waits 3 s and powers the box off; fails with the power-off
  /// command's error. Until it ends, powering the arm on, enabling its joints, moves, speed moves, point
  /// streams, replays, teach mode and force mode are refused with Custom "a power-down is under way". Once
  /// begun it runs every step to its end as a task of its own, whatever its caller does, and each step waits
  /// for the state it needs: the joint stop waits for a start whose check passed before the power-down began
  /// (and the controller runs it after a start sequence under way), so the power is cut under disabled joints
  /// with their brakes on.
  Async<void> powerdown() const;
  /// Enables the joints; refused as on() is while a power-down is under way.
  Async<void> start_joint() const;
  Async<void> stop_joint() const;
  /// Disables the joints and starts the "reboot" program (through the launcher, cmd/launch.hpp) without
  /// waiting. A failed disable aborts, unless the arm is unpowered anyway. Once begun it runs to its end, as
  /// start_sys does.
  Async<void> reboot() const;
  /// As reboot, but waits (on a thread of its own) for the program's verdict: a program that reports failure
  /// fails the call ("reboot exited with status <n>"), so a caller that prepared the restart can undo that.
  Async<void> reboot_checked() const;
  Async<void> find_zero() const;
  /// Stores the list ("motor/servo" of the arm configuration), then applies it.
  Async<void> set_servo(std::vector<orvik::motor::ServoParam> params) const;
  Async<void> set_extra_servo_params(std::vector<orvik::motor::ExtraServoParam> params,
                                     std::vector<bool> valids) const;
  Async<void> reset_extra_servo_params(std::vector<bool> valids) const;
  /// `valids` absent: every joint of the configuration.
  Async<void> set_zero(std::vector<double> pose, std::optional<std::vector<bool>> valids) const;
  Async<void> enable_button(orvik::io::ButtonIndex button) const;
  Async<void> disable_button(orvik::io::ButtonIndex button) const;
  /// Reads the image `file` (a regular file inside kOtaImageDir, at most kMaxOtaImage bytes), checks its MD5
  /// when given and starts the update; returns once the controller has taken it.
  Async<void> start_ota(orvik::hardware::Address address, controller::status::ota::Partition partition,
                        std::string file, std::optional<std::array<std::uint8_t, 16>> md5) const;
  Async<void> switch_partition(orvik::hardware::Address address,
                               orvik::hardware::FirmwarePartition partition) const;

  // ---- Information (never logged, nothing sent) ---------------------------------------------------------------

  orvik::system::RobotInfo get_robot_info() const;
  /// Operating system, kernel, host, memory, disks, networks and processor, read afresh (files under the data
  /// root: /etc/os-release, /proc, /sys). Never fails: what cannot be read stays empty or 0.
  orvik::system::SystemInfo get_system_info() const;
  orvik::system::HardwareInfo get_hardware_info() const;
  /// The packages linked in /data/application/ with the version and branch their link targets name. Errors:
  /// Io when the directory cannot be listed.
  Async<orvik::system::SoftwareInfo> get_software_info() const;
  /// The names in /dev that begin with `prefix`, the prefix removed. Errors: Io when /dev cannot be listed.
  Async<std::vector<std::string>> get_box_devices(std::string prefix) const;
  std::vector<orvik::motor::ServoParam> get_servo_params() const;
  orvik::system::EstopReason get_estop_reason() const;
  orvik::hardware::OtaState get_ota_state() const;

  // ---- Stored items (module storage): free text items of the user data store's default database -------------

  /// Custom "set_item: key is longer than 250 bytes" for a key above kMaxItemKey bytes.
  static Result<void> check_item_key(std::string_view key);
  /// Stores `value` under "data_" + key (the key checked first), replacing any previous value. Logged. The store
  /// applies it in memory at once and writes it behind; its file errors are its own. While the stores' backlog is
  /// full the call waits for room (suspended, its thread free). Errors: the store's refusal, Custom "the stores
  /// are being restored: try again after the restart" (held for a restore or wipe), "the stores could not
  /// write the earlier changes in time: try again later" or "the stores cannot write to the disk (<the system's
  /// reason>): try again once they can" (the disk full or failing); nothing is stored then.
  Async<void> set_item(std::string key, std::string value) const;
  /// The item's value; the empty text when there is none.
  Result<std::string> get_item(std::string_view key) const;
  /// (key without "data_", value) of every item whose key starts with `prefix` (all for ""), in no
  /// particular order.
  Result<std::vector<std::pair<std::string, std::string>>> get_items(std::string_view prefix) const;

  // ---- Automatic start-up flags (not logged): "auto/" + the flag's name in the user configuration store -------

  /// Stores whether the next start performs the action `which` (arm power, joint enable, claw initialisation).
  /// No controller command. A user configuration store that cannot be opened takes nothing, and the call
  /// succeeds. While the stores' backlog is full the call waits for room (suspended, its thread free).
  /// Errors: the store's refusal (Custom with its text, as set_item's); nothing is stored then.
  Async<void> set_auto(orvik::auto_::AutoCfg which, bool value) const;
  /// The stored flag; none when it was never set or the store cannot be opened.
  std::optional<bool> get_auto(orvik::auto_::AutoCfg which) const;

  // ---- Serial ports (process-wide pool, rc/serial.hpp) -------------------------------------------------------

  /// The pooled port `name` (a character device under /dev), opened on first use.
  Async<tool::serial::Serial> get_serial(std::string name) const;
  /// Milliseconds each later read or write may take; 0: no limit.
  Async<void> set_serial_timeout(std::string name, std::uint32_t timeout) const;
  Async<void> set_serial_baud_rate(std::string name, std::uint32_t baud_rate) const;
  Async<void> set_serial_parity(std::string name, orvik::serial::Parity parity) const;
  Async<void> write_serial(std::string name, std::vector<std::uint8_t> data) const;
  /// One read of at most `len` bytes (64 when 0). Errors: Custom when len > kMaxSerialRead.
  Async<std::vector<std::uint8_t>> read_serial(std::string name, std::uint32_t len) const;

 private:
  // `C` is the controller command and `K` the move kind (controller::cmd::motion::MoveKind), as for the
  // command path.
  template <class T, class C>
  Async<T> query(C c, controller::cmd::reply::OneshotReceiver<T> rx) const;
  /// Queues a motion; refused ("cmd error: Faild(Stopped)") when the controller has taken a stop, or refused a
  /// move when it took it (which drops what was queued behind), since the motion was asked for, when it read
  /// `stops_seen` (detail::motion_stops): it may have waited in the handle (for the motion gate, or for the
  /// stopped motion before a group switch), and nothing that waited before a stop may move the arm after it.
  template <class C>
  Async<std::uint32_t> queue_motion(C c, controller::cmd::reply::OneshotReceiver<std::uint32_t> id_rx,
                                    std::uint32_t stops_seen) const;
  /// Takes the motion gate for queue_move.
  template <class K>
  Async<std::uint32_t> move(std::uint32_t group, K kind, orvik::motion::MoveParam param) const;
  /// Selects the trajectory group and queues the move; the caller holds the motion gate.
  template <class K>
  Async<std::uint32_t> queue_move(std::uint32_t group, K kind, orvik::motion::MoveParam param,
                                  std::uint32_t stops_seen) const;
};

}  // namespace velmar::cmd
