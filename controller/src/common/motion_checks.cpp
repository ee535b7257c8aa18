#include "controller/common/motion_checks.hpp"

#include <array>

#include "controller/common/kdl.hpp"
#include "vqz/adapter.hpp"

namespace controller::common::motion_checks {

std::optional<JointBeyond> beyond_position_limit(std::size_t joint, double value,
                                                 const ::controller::status::JointLimit& limit) noexcept {
  if (!(limit.max_position > limit.min_position)) return std::nullopt;  // no limits set for this joint
  // Written so that NaN lies beyond as well.
  if (value >= limit.min_position && value <= limit.max_position) return std::nullopt;
  return JointBeyond{static_cast<std::uint32_t>(joint), value,
                     value < limit.min_position ? limit.min_position : limit.max_position};
}

std::optional<JointBeyond> beyond_position_limits(std::span<const double> joints,
                                                  std::span<const ::controller::status::JointLimit> limits) noexcept {
  for (std::size_t i = 0; i < joints.size() && i < limits.size(); ++i) {
    if (auto b = beyond_position_limit(i, joints[i], limits[i])) return b;
  }
  return std::nullopt;
}

std::optional<JointBeyond> beyond_pending_reach(std::span<const double> low, std::span<const double> high,
                                                std::span<const ::controller::status::JointLimit> limits) noexcept {
  for (std::size_t i = 0; i < limits.size() && i < low.size() && i < high.size(); ++i) {
    if (auto b = beyond_position_limit(i, low[i], limits[i])) return b;
    if (auto b = beyond_position_limit(i, high[i], limits[i])) return b;
  }
  return std::nullopt;
}

double cycle_time_of(const orvik_rc_config::Cfg& cfg) noexcept {
  return cfg.vqz_cycle_time > 0 ? cfg.vqz_cycle_time : 0.01;
}

std::int32_t point_kind(std::span<const cmd::motion::JointMove> joints) noexcept {
  bool any_vel = false;
  bool any_acc = false;
  for (const auto& j : joints) {
    any_vel = any_vel || j.velocity.has_value();
    any_acc = any_acc || j.acc.has_value();
  }
  return any_acc ? POINT_PVAT : any_vel ? POINT_PVT : POINT_PT;
}

std::optional<SampleFault> check_replay(std::span<const cmd::motion::TrajectoryPoint> samples,
                                        std::span<const ::controller::status::JointLimit> limits, double cycle_time) {
  if (samples.empty()) return std::nullopt;
  const std::size_t n = limits.size();
  if (n == 0 || n > ::controller::status::kMaxJoints) return std::nullopt;
  const vqz_tg_limit limit = kdl::make_limit(limits, ::controller::status::CartesianLimit{});
  std::array<vqz_joint_point, ::controller::status::kMaxJoints> from{};
  std::array<vqz_joint_point, ::controller::status::kMaxJoints> end{};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& joints = samples[i].joints;
    if (joints.size() != n) return SampleFault{i, BUFFER_RET_INVALID_INPUT, {}};
    for (std::size_t j = 0; j < n; ++j) {
      end[j] = vqz_joint_point{joints[j].pose, joints[j].velocity.value_or(0.0), joints[j].acc.value_or(0.0), 0};
    }
    // The approach move leaves the arm at rest on the first sample.
    if (i == 0) {
      for (std::size_t j = 0; j < n; ++j) from[j] = vqz_joint_point{end[j].pos, 0, 0, 0};
    }
    vqz_tg_segment_fault where{};
    const auto r = vqz::control::OrvikMotionControl::check_joint_segment(
        std::span(from.data(), n), std::span<const vqz_joint_point>(end.data(), n), point_kind(joints),
        samples[i].duration, cycle_time, limit, &where);
    if (!r) return SampleFault{i, r.error(), where};
  }
  return std::nullopt;
}

}  // namespace controller::common::motion_checks
