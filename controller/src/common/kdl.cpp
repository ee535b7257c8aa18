/*
 * Wraps the motion control library: it converts the controller's joint lists, limits and link
 * tables into the library's structures and passes on its error codes. The free functions build a
 * limit set and test whether limits are usable.
 */
#include "controller/common/kdl.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "vqz/tg_limit.hpp"

namespace controller::common::kdl {

std::int32_t model_type_of(std::int32_t arm_model) noexcept {
  switch (arm_model) {
    case 51: return 2;
    case 11: return 1;
    default: return 0;
  }
}

// Rotational limits are the linear ones divided by eq_radius: a max_v of 1000 with a radius of 500
// gives 2. The radius is not tested here; usable_cartesian_limit does that.
vqz_tg_limit make_limit(std::span<const ::controller::status::JointLimit> joints, const ::controller::status::CartesianLimit& cart) noexcept {
  vqz::TgLimit l;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    l.joint(i, joints[i].min_position, joints[i].max_position, joints[i].max_v, joints[i].max_a);
  }
  l.cartesian(cart.max_v, cart.max_a, cart.max_v / cart.eq_radius, cart.max_a / cart.eq_radius);
  return l;
}

namespace {
bool positive(double v) noexcept { return std::isfinite(v) && v > 0.0; }
}  // namespace

// An empty list passes. The order of minimum and maximum is not judged, because a pair without max
// above min means elsewhere that the joint has no position limits.
bool usable_joint_limits(std::span<const ::controller::status::JointLimit> joints) noexcept {
  return std::all_of(joints.begin(), joints.end(), [](const ::controller::status::JointLimit& j) {
    return positive(j.max_v) && positive(j.max_a) && std::isfinite(j.min_position) && std::isfinite(j.max_position);
  });
}

bool usable_cartesian_limit(const ::controller::status::CartesianLimit& cart) noexcept {
  return positive(cart.max_v) && positive(cart.max_a) && positive(cart.eq_radius);
}

std::expected<Kdl, std::int32_t> Kdl::create() {
  auto mc = vqz::control::OrvikMotionControl::create();
  if (!mc) return std::unexpected(mc.error());
  return Kdl(std::move(*mc));
}

std::string Kdl::version() { return vqz::control::OrvikMotionControl::version(); }

// Links are paired by index up to the shorter table, so surplus entries of the longer one are
// ignored. A failed conversion returns before the library is initialised.
std::expected<void, std::int32_t> Kdl::init_kdl(std::int32_t model_type, std::span<const vqz_link_dh_config> dh,
                                                std::span<const vqz_link_dyn_config> dyn) {
  std::vector<vqz_link_config> links;
  const std::size_t n = std::min(dh.size(), dyn.size());
  links.reserve(n);
  for (std::size_t i = 0; i < n; ++i) links.push_back(vqz_link_config{dh[i], dyn[i]});
  auto config = vqz::cast::to_model_config(std::move(links));
  if (!config) return std::unexpected(config.error());
  return mc_.init_kdl(*config, model_type);
}

std::expected<void, std::int32_t> Kdl::init_kdl_tg(double cycle_time) {
  auto r = mc_.init_kdl_tg(cycle_time, kBufferSize);
  // The controller judges paths in slices between cycles (executor::motion::Judging): no queueing call walks one whole.
  if (r) mc_.set_sliced_judging(true);
  return r;
}

std::expected<void, std::int32_t> Kdl::set_limit(std::span<const ::controller::status::JointLimit> joints,
                                                 const ::controller::status::CartesianLimit& cart) {
  return mc_.set_limit(make_limit(joints, cart));
}

// Sets the joints as standing still, with zero velocity and acceleration. Values past kMaxJoints
// are dropped.
void Kdl::set_cur_pose(std::span<const double> joints) noexcept {
  std::array<vqz_joint_point, ::controller::status::kMaxJoints> points{};
  const std::size_t n = std::min(joints.size(), points.size());
  for (std::size_t i = 0; i < n; ++i) points[i] = vqz_joint_point{joints[i], 0, 0, 0};
  mc_.set_joint_pos(std::span<const vqz_joint_point>(points.data(), n));
}

}  // namespace controller::common::kdl
