#include "controller/common/motion_checks.hpp"

#include <array>
#include <limits>
#include <utility>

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

namespace {

bool has_position_limits(const ::controller::status::JointLimit& l) noexcept { return l.max_position > l.min_position; }

}  // namespace

std::optional<PendingBeyond> beyond_pending_reach(std::span<const double> low, std::span<const double> high,
                                                  std::span<const ::controller::status::JointLimit> in_force,
                                                  std::span<const ::controller::status::JointLimit> limits) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < limits.size() && i < low.size() && i < high.size(); ++i) {
    const auto& l = limits[i];
    if (!has_position_limits(l)) continue;  // no limits set for this joint
    const bool set = i < in_force.size() && has_position_limits(in_force[i]);
    const double min_in_force = set ? in_force[i].min_position : -kInf;
    const double max_in_force = set ? in_force[i].max_position : kInf;
    const auto joint = static_cast<std::uint32_t>(i);
    if (low[i] == -kInf) {
      if (l.min_position > min_in_force) return PendingBeyond{kPendingSpeedMove, {joint, low[i], l.min_position}};
    } else if (low[i] < l.min_position) {
      return PendingBeyond{kPendingTarget, {joint, low[i], l.min_position}};
    }
    if (high[i] == kInf) {
      if (l.max_position < max_in_force) return PendingBeyond{kPendingSpeedMove, {joint, high[i], l.max_position}};
    } else if (high[i] > l.max_position) {
      return PendingBeyond{kPendingTarget, {joint, high[i], l.max_position}};
    }
  }
  return std::nullopt;
}

std::optional<cmd::state::LimitBelow> below_planned(std::span<const double> max_v, std::span<const double> max_a,
                                                    std::span<const ::controller::status::JointLimit> limits) noexcept {
  for (std::size_t i = 0; i < limits.size() && i < max_v.size() && i < max_a.size(); ++i) {
    const auto joint = static_cast<std::uint32_t>(i);
    if (limits[i].max_v < max_v[i]) return cmd::state::LimitBelow{"max_v", joint, limits[i].max_v, max_v[i]};
    if (limits[i].max_a < max_a[i]) return cmd::state::LimitBelow{"max_a", joint, limits[i].max_a, max_a[i]};
  }
  return std::nullopt;
}

::controller::status::PlannedCartesian planned_with(const ::controller::status::CartesianLimit& limit) noexcept {
  const double r = limit.eq_radius;
  return {limit.max_v, limit.max_a, r > 0 ? limit.max_v / r : 0.0, r > 0 ? limit.max_a / r : 0.0};
}

std::optional<cmd::state::LimitBelow> below_planned(const ::controller::status::PlannedCartesian& planned,
                                                    const ::controller::status::CartesianLimit& limit) noexcept {
  constexpr auto kCart = cmd::state::LimitBelow::kCartesianLimit;
  const ::controller::status::PlannedCartesian next = planned_with(limit);
  const std::pair<const char*, std::pair<double, double>> rates[] = {
      {"max_v", {next.max_v, planned.max_v}},
      {"max_a", {next.max_a, planned.max_a}},
      {"max_v / eq_radius", {next.max_rot_v, planned.max_rot_v}},
      {"max_a / eq_radius", {next.max_rot_a, planned.max_rot_a}},
  };
  for (const auto& [name, values] : rates) {
    if (values.first < values.second) return cmd::state::LimitBelow{name, kCart, values.first, values.second};
  }
  return std::nullopt;
}

std::optional<cmd::state::CmdError> joint_limits_refusal(
    const ::controller::status::Status& st, std::span<const ::controller::status::JointLimit> limits) noexcept {
  if (const auto b = beyond_pending_reach(st.pending_low.span(), st.pending_high.span(), st.joint_limits.span(), limits)) {
    return cmd::state::CmdError::beyond_limit(b->what, b->beyond);
  }
  if (const auto b = below_planned(st.pending_max_v.span(), st.pending_max_a.span(), limits)) {
    return cmd::state::CmdError::below_planned(*b);
  }
  return std::nullopt;
}

std::optional<cmd::state::CmdError> cartesian_limit_refusal(const ::controller::status::Status& st,
                                                            const ::controller::status::CartesianLimit& limit) noexcept {
  if (const auto b = below_planned(st.pending_cart, limit)) return cmd::state::CmdError::below_planned(*b);
  return std::nullopt;
}

::controller::status::CartesianLimit applied_cartesian_limit(const ::controller::status::CartesianLimit& requested,
                                                             const ::controller::status::CartesianLimit& in_force,
                                                             const ::controller::status::CartesianLimit& configured) noexcept {
  ::controller::status::CartesianLimit limit = in_force;
  limit.max_a = requested.max_a > configured.max_a ? configured.max_a : requested.max_a;
  limit.max_v = requested.max_v > configured.max_v ? configured.max_v : requested.max_v;
  if (requested.eq_radius != 0.0) limit.eq_radius = requested.eq_radius;
  return limit;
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
