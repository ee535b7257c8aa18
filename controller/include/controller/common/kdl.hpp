#pragma once
// The controller's holder of its motion-library handles (trajectory generator, robot model, dynamics
// controller), through the library's adapter. Created once per controller; used only on its controller thread.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "controller/status/status.hpp"
#include "vqz/adapter.hpp"
#include "vqz/vqz_tg.h"

namespace controller::common::kdl {

/// Trajectories the generator's buffer holds.
inline constexpr std::uint32_t kBufferSize = 32;

/// The model type of an arm model code: 51 gives 2, 11 gives 1, any other 0.
std::int32_t model_type_of(std::int32_t arm_model) noexcept;

/// The limits record: per joint i < 16 max_v, max_a, max_position, min_position, 5.0 and 0.1; the Cartesian
/// max_v, max_a and the rotational limits max_v / eq_radius, max_a / eq_radius; 20 smoothing cycles. Entries
/// beyond the given joints stay 0.
vqz_tg_limit make_limit(std::span<const status::JointLimit> joints, const status::CartesianLimit& cart) noexcept;

/// Joint limits the generator can work with: every max_v and max_a finite and positive, every position finite.
bool usable_joint_limits(std::span<const status::JointLimit> joints) noexcept;
/// A Cartesian limit the generator can work with: max_v, max_a and eq_radius finite and positive.
bool usable_cartesian_limit(const status::CartesianLimit& cart) noexcept;

class Kdl {
 public:
  /// Creates the three handles; the library's code when one cannot be created.
  static std::expected<Kdl, std::int32_t> create();

  /// The motion library's version text (invalid UTF-8 replaced).
  static std::string version();

  /// Builds the robot model from min(dh, dyn) links. The library's code on failure.
  std::expected<void, std::int32_t> init_kdl(std::int32_t model_type, std::span<const vqz_link_dh_config> dh,
                                             std::span<const vqz_link_dyn_config> dyn);
  /// Binds the generator (buffer of kBufferSize) and the dynamics controller to the model.
  std::expected<void, std::int32_t> init_kdl_tg(double cycle_time);
  /// Applies the joint and Cartesian limits (make_limit).
  std::expected<void, std::int32_t> set_limit(std::span<const status::JointLimit> joints,
                                              const status::CartesianLimit& cart);
  /// Sets the generator's joint position (velocity, acceleration, torque 0).
  void set_cur_pose(std::span<const double> joints) noexcept;

  /// The adapter on the three handles.
  vqz::control::OrvikMotionControl& mc() noexcept { return mc_; }
  const vqz::control::OrvikMotionControl& mc() const noexcept { return mc_; }
  vqz_tg* tg() const noexcept { return mc_.tg(); }
  vqz_robot_model* rm() const noexcept { return mc_.rm(); }
  vqz_controller* controller() const noexcept { return mc_.controller(); }

 private:
  explicit Kdl(vqz::control::OrvikMotionControl mc) noexcept : mc_(std::move(mc)) {}
  vqz::control::OrvikMotionControl mc_;
};

}  // namespace controller::common::kdl
