#pragma once
// The controller's single holder of its motion-library handles: trajectory generator, robot model and
// the torque and admittance controllers. Every library function is offered as a method with
// length-carrying arguments; results are a value or the library's i32 error code, unchanged.
// Thread: the owning controller thread only; no locks. Arrays shorter than the model's joint count
// are refused with -1 instead of being read past their end (a queueing call answers BUFFER_RET_IGNORE);
// a method without a result does nothing with such an array.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "vqz/types.h"
#include "vqz/vqz_tg.h"

namespace vqz {

namespace cast {
/// Packs links into the library's model configuration: slots 0..n-1 in order, link count n, the rest
/// and every name zero. More than 30 links are refused (error -1).
std::expected<vqz_robot_model_config, std::int32_t> to_model_config(std::vector<vqz_link_config> links);

/// The admittance configuration handed to the library: the task frame, the reference wrench, mode 1
/// (fixed task frame), and per axis the limit taken from `limits` (m/s for x, y, z from its position;
/// rad/s about x, y, z from its angles gamma, beta, alpha). An axis yields exactly when its limit is
/// non-zero.
vqz_cartesian_admittance_config to_admittance_config(const vqz_transform& task_frame, const vqz_transform& limits,
                                                     const vqz_wrench& wrench) noexcept;
}  // namespace cast

namespace control {

using Code = std::int32_t;
template <class T>
using Result = std::expected<T, Code>;

/// Most joints of the fixed result buffers.
inline constexpr std::size_t kMaxResultJoints = 8;

/// Per-joint results of the cycle methods: held in place, so the control thread never allocates.
template <class T>
using JointValues = boost::container::static_vector<T, kMaxResultJoints>;

/// The setpoint of one cycle: runtime data and dof joint points (torque 0).
struct UpdatedData {
  vqz_tg_runtime_data data{};
  JointValues<vqz_joint_point> joints;
};

/// Computed-torque feed-forward: dof joint torques (N*m) and the mass-matrix diagonal (kg*m^2).
struct ComputedTorque {
  JointValues<double> torques;
  JointValues<double> inertias;
};

class OrvikMotionControl {
 public:
  /// Creates the handles (robot model, generator, controllers); error 0 when one cannot be created.
  static Result<OrvikMotionControl> create();
  OrvikMotionControl(OrvikMotionControl&& other) noexcept;
  OrvikMotionControl& operator=(OrvikMotionControl&& other) noexcept;
  OrvikMotionControl(const OrvikMotionControl&) = delete;
  OrvikMotionControl& operator=(const OrvikMotionControl&) = delete;
  ~OrvikMotionControl();

  /// The library's version text; bytes that are not UTF-8 become U+FFFD.
  static std::string version();

  // Construction and configuration.
  Result<void> init_kdl(const vqz_robot_model_config& config, std::int32_t type);
  /// Binds the generator, then the controllers, to the model (robot model first: call init_kdl
  /// before); the first failing code. cycle_time in s.
  Result<void> init_kdl_tg(double cycle_time, std::uint32_t capacity);
  /// Clears the generator (its queue and state); the model and the controllers stay.
  void cleanup();
  Result<void> set_limit(const vqz_tg_limit& limit);
  void set_joint_pos(std::span<const vqz_joint_point> joints);
  /// Error -1 when the switch is refused.
  Result<void> set_group(std::int32_t group);
  std::uint64_t joint_dof() const;
  Result<void> set_tcp_transform(const vqz_transform& tcp);
  Result<void> set_tool_payload(const vqz_tool_payload& payload);
  /// Gravity of the model (m/s^2, base frame), used by the dynamics and the controllers.
  Result<void> set_gravity(const std::array<double, 3>& gravity);

  // Motion cycle, in this order.
  Result<void> update_joint_state(std::span<const vqz_joint_point> joints);
  /// True while a move runs, false when idle; the update error code in the error state.
  Result<bool> update();
  Result<UpdatedData> get_updated_data();

  // Queueing: success on BUFFER_RET_SUCCESS, otherwise the vqz_tg_buffer_ret value as error. A move whose path the
  // generator may judge (vqz_tg.h, Queueing) gives what the call decided in `verdict`, when not null (left as it was
  // for an array too short). Allocates nothing.
  Result<void> buffer_move_joint(std::uint32_t id, std::span<const double> target, const vqz_tg_move_param& param,
                                 vqz_tg_verdict* verdict = nullptr);
  Result<void> buffer_move_line(std::uint32_t id, const vqz_transform& target, const vqz_tg_move_param& param,
                                vqz_tg_verdict* verdict = nullptr);
  Result<void> buffer_move_hybrid(std::uint32_t id, const vqz_transform& target, const vqz_tg_move_param& param,
                                  vqz_tg_verdict* verdict = nullptr);
  Result<void> buffer_move_circle(std::uint32_t id, const vqz_translation& via, const vqz_transform& target,
                                  const vqz_tg_move_param& param, vqz_tg_verdict* verdict = nullptr);
  Result<void> buffer_move_circle_by_angle(std::uint32_t id, const vqz_translation& p1, const vqz_translation& p2,
                                           const vqz_euler_zyx& end, const vqz_tg_move_param& param, double angle,
                                           vqz_tg_verdict* verdict = nullptr);
  Result<void> buffer_speed_joint(std::uint32_t id, std::span<const double> speeds, const vqz_tg_speed_param& param);
  Result<void> buffer_speed_line(std::uint32_t id, const vqz_twist& twist, const vqz_tg_speed_param& param);
  Result<void> buffer_move_joint_pt(std::uint32_t id, std::span<const vqz_joint_point> end, double duration);
  Result<void> buffer_move_joint_pvt(std::uint32_t id, std::span<const vqz_joint_point> end, double duration);
  Result<void> buffer_move_joint_pvat(std::uint32_t id, std::span<const vqz_joint_point> end, double duration);
  Result<void> set_toward_joint(std::uint32_t id, std::span<const double> target, const vqz_tg_toward_param& param);
  /// Judging in slices (vqz_tg_set_sliced_judging): a queueing call of a move whose path is walked answers
  /// BUFFER_RET_JUDGING, and judge() calls decide it.
  void set_sliced_judging(bool sliced);
  /// One slice of judging (vqz_tg_judge): the code (BUFFER_RET_JUDGING while nothing was decided, BUFFER_RET_IGNORE
  /// when nothing is being judged), the verdict of a move decided, the poses solved. Allocates nothing.
  struct Judged {
    std::int32_t code = BUFFER_RET_IGNORE;
    vqz_tg_verdict verdict{};
    std::uint32_t solved = 0;
  };
  Judged judge(std::uint32_t max_solves);
  /// What is being judged (vqz_tg_judging).
  struct Judging {
    bool queueing = false;  ///< a move being judged for queueing
    bool take = false;      ///< the head held for its judgement at its take
    bool any() const noexcept { return queueing || take; }
  };
  Judging judging();
  void cancel_judging();

  // Motion control and queries.
  void release_control(double duration);
  void sieze_control(double vel_scale);
  void stop_trajectory();
  void set_vel_scale(double factor);
  std::int32_t get_buffer_size();
  bool get_buffer_empty();

  // Kinematics.
  Result<vqz_transform> fk_pose(std::span<const double> joints);
  /// Pose after segment index + 2 of the chain (index 4 asks for segment 6).
  Result<vqz_transform> fk_pose_by_index(std::span<const double> joints, std::int32_t index);
  /// The seed array, overwritten with the solution.
  Result<std::vector<double>> ik_pose(const vqz_transform& target, std::vector<double> seed);
  double manipulation_measure(std::span<const double> joints);
  static Result<vqz_transform> cal_frame(const vqz_translation& origin, const vqz_translation& x_point,
                                         const vqz_translation& xy_point, double parameter);
  static Result<vqz_translation> cal_translation(std::span<const vqz_transform> flange_poses, float tolerance);
  /// The model's modified-DH rows; error -1 for more than 8.
  Result<std::vector<vqz_link_dh_config>> get_mdh();

  // Dynamics and force control. Joint points carry pos (rad), vel, acc and, for the force estimates,
  // the measured joint torque in `effort` (N*m). Wrenches: N and N*m at the TCP, base frame. Joint
  // results hold dof values; error -1 for a model of more than 8 joints.
  /// Direct TCP force estimate from the measured torques.
  Result<vqz_wrench> get_tcp_force(std::span<const vqz_joint_point> joints);
  /// Restarts the momentum observer from the joint state.
  Result<void> init_tcp_force2(std::span<const vqz_joint_point> joints);
  /// One momentum-observer step of `dt` seconds (the control cycle).
  Result<vqz_wrench> get_tcp_force2(std::span<const vqz_joint_point> joints, double dt);
  /// Gravity torques at the joints' positions.
  Result<JointValues<double>> gravity_compensate(std::span<const vqz_joint_point> joints);
  /// Feed-forward torques for the desired set-point (pos, vel, acc) from the actual state (pos, vel).
  Result<ComputedTorque> computed_torque_control(std::span<const vqz_joint_point> actual,
                                                 std::span<const vqz_joint_point> desired);
  /// Configures and starts force mode from the joint positions; see cast::to_admittance_config.
  void cartesian_admittance_config(std::span<const double> joints, const vqz_transform& task_frame,
                                   const vqz_transform& limits, const vqz_wrench& wrench);
  /// One force-mode cycle: the joint offsets to add to the commanded set-point (dof values). The
  /// library's 0 (at rest) and 1 (moving) are success; any other code comes back as the error.
  Result<JointValues<double>> cartesian_admittance_update(std::span<const vqz_joint_point> measured,
                                                          std::span<const vqz_joint_point> commanded,
                                                          const vqz_wrench& wrench);
  /// Ends force mode at once.
  void cartesian_admittance_request_end();
  bool cartesian_admittance_is_activated();
  void cartesian_admittance_set_damping(double value);
  void cartesian_admittance_set_mass(double value);
  void cartesian_admittance_set_force_threshold(double value);
  void cartesian_admittance_set_torque_threshold(double value);
  /// Bounds of the commanded pose's offset from the planned pose (m, rad per axis).
  void cartesian_admittance_set_offset_limit(const vqz_twist& lower, const vqz_twist& upper);

  vqz_tg* tg() const noexcept { return tg_; }
  vqz_robot_model* rm() const noexcept { return rm_; }
  vqz_controller* controller() const noexcept { return controller_; }

 private:
  OrvikMotionControl(vqz_robot_model* rm, vqz_tg* tg, vqz_controller* controller) noexcept
      : rm_(rm), tg_(tg), controller_(controller) {}
  void release() noexcept;
  bool enough(std::size_t n) const noexcept { return n >= joint_dof(); }

  vqz_robot_model* rm_ = nullptr;
  vqz_tg* tg_ = nullptr;
  vqz_controller* controller_ = nullptr;
};

}  // namespace control
}  // namespace vqz
