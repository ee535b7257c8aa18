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
// waits for that. The outcome becomes the result: a state other than the one needed is the error Cmd.
//
// Operations returning boost::asio::awaitable run on the caller's executor and never block its thread; the
// others never wait at all (status read-outs, stored records: the stores serve reads from memory and queue
// their writes). The handle must outlive the awaitables of its operations (co_await them where they are made).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/cmd/cmd.hpp"
#include "controller/cmd/state.hpp"
#include "controller/status/status.hpp"
#include "controller/status/watcher.hpp"
#include "orvik/kinematic.pb.h"
#include "orvik/motion.pb.h"
#include "proto/posture.hpp"
#include "rc/error.hpp"
#include "rc/velmar.hpp"
#include "vqz/types.h"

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

/// The lowest velocity factor (percent) set_velocity_factor applies.
inline constexpr std::int32_t kMinVelocityFactor = 10;

struct Robot {
  const Velmar& rc;
  std::uint32_t task_id = 0;

  // ---- Command path ----------------------------------------------------------------------------------------

  /// Queues `c` and then a zero Sleep; returns the receiver of `c`'s state once the controller has taken `c`
  /// (`wait_finish` false: its state left Init) or finished it (true: a final state), and has then finished
  /// the Sleep. Never fails: a closed queue shows as Ignored.
  boost::asio::awaitable<controller::cmd::state::CmdStateReceiver> exec_cmd(controller::cmd::cmd::Cmd c,
                                                                            bool wait_finish) const;
  /// One command of exec_cmd: records it (when of a recorded kind) as a line of the handle's task, queues it
  /// (waiting while the queue is full) and waits as exec_cmd says.
  boost::asio::awaitable<controller::cmd::state::CmdStateReceiver> inner_exec_cmd(controller::cmd::cmd::Cmd c,
                                                                                  bool wait_finish) const;
  /// Recorded kinds: every CommonCmd and ClawCmd; of MotionCmd, Move (any kind), SpeedJoint, SpeedLine,
  /// WaitMoveBufLen and WaitMove.
  static bool is_recorded(const controller::cmd::cmd::Cmd& c) noexcept;

  /// exec_cmd with `wait_finish` true; Success gives success, any other state the error Cmd.
  Async<void> exec_finished(controller::cmd::cmd::Cmd c) const;

  // ---- Status read-outs (module status; never wait, send nothing) --------------------------------------------

  std::shared_ptr<const controller::status::Status> get_status() const { return rc.get_status(); }
  controller::status::StatusWatcher get_status_watcher() const { return rc.get_status_watcher(); }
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

  /// Moves: resolve the poses' frame references, log, select the trajectory group (waiting for earlier motions
  /// when it changes), queue the move and return its motion id once the controller has taken it. The moves of
  /// one robot pass one at a time from the group check until the controller has taken them (Velmar::motion_gate).
  Async<std::uint32_t> movej(Pose pose, orvik::motion::MoveParam param) const;
  Async<std::uint32_t> movel(Pose pose, orvik::motion::MoveParam param) const;
  Async<std::uint32_t> towardj(Pose pose, orvik::motion::MoveParam param) const;
  Async<std::uint32_t> move_hybrid(Pose pose, orvik::motion::MoveParam param) const;
  /// `rad` 0: an arc through `pose_via` to `pose`; otherwise an arc of angle `rad` (rad).
  Async<std::uint32_t> movec(Pose pose_via, Pose pose, double rad, orvik::motion::MoveParam param) const;
  /// Joint speeds (rad/s, one per joint).
  Async<std::uint32_t> speedj(JointPose speed, orvik::motion::SpeedParam param) const;
  /// A Cartesian speed (linear part in the position, angular part in the rotation), given in `frame` (the base
  /// frame when absent); expressed in the base frame by the controller first.
  Async<std::uint32_t> speedl(CartesianPose speed, std::optional<CartesianFrame> frame,
                              orvik::motion::SpeedParam param) const;
  /// A point stream; not logged.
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
  /// Waits for every queued motion first.
  Async<void> end_force_mode() const;
  Async<void> force_mode_set_damping(double value) const;
  Async<void> force_mode_set_mass(double value) const;
  Async<void> force_mode_set_force_threshold(double value) const;
  Async<void> force_mode_set_torque_threshold(double value) const;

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
  Result<void> save_pose(std::string name, std::optional<Pose> pose, std::string dir) const;
  Result<void> save_frame(std::string name, std::optional<CartesianFrame> frame, std::string dir) const;

  /// The Cartesian pose that `pose` designates, from the robot model of the controller.
  Async<CartesianPose> kinematics_forward(Pose pose) const;
  /// The joint pose reaching `pose`, solved from `refer` (the current joints when absent or of another length).
  Async<JointPose> kinematics_inverse(Pose pose, std::optional<JointPose> refer) const;
  /// The Cartesian part of `pose` expressed in the base frame; `is_speed`: its rotation read as a vector.
  Async<CartesianPose> pose_delta(Pose pose, bool is_speed) const;
  /// forward(pose) + delta expressed in the base frame.
  Async<CartesianPose> pose_add(Pose pose, Pose delta) const;
  /// forward(from) x forward(from_to).
  Async<CartesianPose> pose_times(Pose from, Pose from_to) const;
  /// The inverse transform of forward(pose).
  Async<CartesianPose> pose_inverse(Pose pose) const;
  /// The manipulability measure of `joints` (padded with zeros to the joint count).
  Async<double> measure_manipulation(std::optional<JointPose> joints) const;

  // ---- Kinematic settings (module kinematic) ------------------------------------------------------------------

  /// Applies the DH parameters and, once the controller has accepted them, stores them ("kinematic/dh" of the
  /// arm configuration). An empty list is del_dh.
  Async<void> set_dh(std::vector<orvik::kinematic::DhParam> dh) const;
  /// Removes the stored DH parameters and marks the override configuration's joint section as not to be merged
  /// at start-up; the controller keeps the parameters in use. Queues nothing.
  Result<void> del_dh() const;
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
  Result<void> save_tcp(std::string name, std::optional<CartesianPose> tcp, std::string dir) const;
  Result<std::optional<CartesianPose>> load_tcp(std::string_view name, std::string_view dir) const;
  Result<std::vector<std::string>> load_tcp_list(std::string_view dir) const;

  /// The frame with origin `o`, x axis toward `x` and `xy` in its xy plane (positions only). Errors: Custom
  /// "calc_frame failed: <code>".
  Result<CartesianPose> calc_frame(const CartesianPose& o, const CartesianPose& x, const CartesianPose& xy) const;
  /// The tool tip's offset in the flange frame from flange poses that all put the tip on one point. Errors:
  /// Custom "calc_tcp failed: <code>".
  Result<CartesianPose> calc_tcp(std::vector<CartesianPose> poses) const;

  // ---- Safety (module safe): the value setters store before they command -----------------------------------

  /// One limit per joint of the configuration, finite, min_position < max_position, max_a and max_v above 0;
  /// anything else is refused (Custom) before it is stored or sent.
  Async<void> set_joint_limit(std::vector<orvik::safety::JointLimit> limits) const;
  /// Finite values not below 0; anything else is refused (Custom) before it is stored or sent. The controller
  /// caps max_a and max_v at the configured Cartesian limits; eq_radius 0 keeps the one in force.
  Async<void> set_cart_limit(orvik::safety::CartesianLimit limit) const;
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

  /// Powers the arm on.
  Async<void> on() const;
  /// Powers the arm on, then enables the joints.
  Async<void> start_sys() const;
  /// Gives interface `ifname` the extra address `ip` (label "<ifname>:virtual"), replacing the one stored for
  /// it, or removes it (`ip` empty); the choice is stored for start-up. The `ip` program runs in the
  /// background; its outcome is not looked at.
  Async<void> set_virtual_ip(std::string ifname, std::string ip) const;
  Async<void> off() const;
  /// Disables the joints, flushes the file systems, waits 3 s, flushes again and switches the arm's power off.
  /// The commands' outcomes are not looked at; never fails.
  Async<void> powerdown() const;
  Async<void> stop_joint() const;
  /// Disables the joints (outcome not looked at) and starts the system's `reboot` without waiting for it.
  /// Errors: Io when it cannot be started.
  Async<void> reboot() const;

  // ---- Tasks (module task) -------------------------------------------------------------------------------------

  /// Requests Interrupting for task `id`, or for this robot's main task when none is given (0 when there is
  /// none). The store's verdict is not looked at; never fails.
  Async<void> cancel_task(std::optional<std::uint32_t> id) const;

 private:
  template <class T>
  Async<T> query(controller::cmd::cmd::Cmd c, controller::cmd::reply::OneshotReceiver<T> rx) const;
  Async<std::uint32_t> queue_motion(controller::cmd::cmd::Cmd c,
                                    controller::cmd::reply::OneshotReceiver<std::uint32_t> id_rx) const;
  Async<std::uint32_t> move(std::uint32_t group, controller::executor::motion::MoveKind kind,
                            orvik::motion::MoveParam param) const;
};

}  // namespace velmar::cmd
