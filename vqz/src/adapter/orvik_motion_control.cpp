#include <cstring>
#include <utility>

#include "vqz/adapter.hpp"
#include "vqz/vqz_kin.h"
#include "vqz/vqz_robot_model.h"
#include "vqz/vqz_version.h"

namespace vqz {

namespace cast {
std::expected<vqz_robot_model_config, std::int32_t> to_model_config(std::vector<vqz_link_config> links) {
  if (links.size() > VQZ_MAX_LINKS) return std::unexpected(-1);
  vqz_robot_model_config c;
  std::memset(&c, 0, sizeof(c));
  for (std::size_t i = 0; i < links.size(); ++i) c.links[i] = links[i];
  c.link_count = links.size();
  return c;
}
}  // namespace cast

namespace control {
namespace {

Result<void> code(std::int32_t c) {
  if (c == 0) return {};
  return std::unexpected(c);
}
Result<void> buffered(std::int32_t c) {
  if (c == BUFFER_RET_SUCCESS) return {};
  return std::unexpected(c);
}

}  // namespace

Result<OrvikMotionControl> OrvikMotionControl::create() {
  vqz_robot_model* rm = vqz_rm_new();
  vqz_tg* tg = vqz_tg_new();
  if (!rm || !tg) {
    vqz_tg_delete(&tg);
    vqz_rm_delete(&rm);
    return std::unexpected(0);
  }
  return OrvikMotionControl(rm, tg);
}

OrvikMotionControl::OrvikMotionControl(OrvikMotionControl&& other) noexcept
    : rm_(std::exchange(other.rm_, nullptr)), tg_(std::exchange(other.tg_, nullptr)) {}

OrvikMotionControl& OrvikMotionControl::operator=(OrvikMotionControl&& other) noexcept {
  if (this != &other) {
    release();
    rm_ = std::exchange(other.rm_, nullptr);
    tg_ = std::exchange(other.tg_, nullptr);
  }
  return *this;
}

OrvikMotionControl::~OrvikMotionControl() { release(); }

void OrvikMotionControl::release() noexcept {
  vqz_tg_delete(&tg_);
  vqz_rm_delete(&rm_);
}

std::string OrvikMotionControl::version() {
  const char* v = vqz_version();
  return v ? std::string(v) : std::string();
}

Result<void> OrvikMotionControl::init_kdl(const vqz_robot_model_config& config, std::int32_t type) {
  return code(vqz_rm_init(rm_, &config, type));
}

Result<void> OrvikMotionControl::init_kdl_tg(double cycle_time, std::uint32_t capacity) {
  const vqz_tg_config cfg{cycle_time, capacity};
  return code(vqz_tg_init(tg_, rm_, &cfg));
}

void OrvikMotionControl::cleanup() { vqz_tg_cleanup(tg_); }

Result<void> OrvikMotionControl::set_limit(const vqz_tg_limit& limit) { return code(vqz_tg_set_limit(tg_, &limit)); }

void OrvikMotionControl::set_joint_pos(std::span<const vqz_joint_point> joints) {
  if (enough(joints.size())) vqz_tg_set_joint_pos(tg_, joints.data());
}

Result<void> OrvikMotionControl::set_group(std::int32_t group) { return code(vqz_tg_set_group(tg_, group) == 0 ? 0 : -1); }

std::uint64_t OrvikMotionControl::joint_dof() const { return vqz_rm_joint_dof(rm_); }

Result<void> OrvikMotionControl::set_tcp_transform(const vqz_transform& tcp) { return code(vqz_rm_set_tcp_transform(rm_, &tcp)); }

Result<void> OrvikMotionControl::set_tool_payload(const vqz_tool_payload& payload) {
  return code(vqz_rm_set_tool_payload(rm_, &payload));
}

Result<void> OrvikMotionControl::update_joint_state(std::span<const vqz_joint_point> joints) {
  if (!enough(joints.size())) return std::unexpected(-1);
  return code(vqz_tg_update_joint_state(tg_, joints.data()));
}

Result<bool> OrvikMotionControl::update() {
  const std::uint64_t r = vqz_tg_update(tg_);
  const auto low = static_cast<std::uint32_t>(r & 0xffffffffu);
  if (low == 0) return true;
  if (low == 1) return false;
  return std::unexpected(static_cast<std::int32_t>(static_cast<std::uint32_t>(r >> 32)));
}

Result<UpdatedData> OrvikMotionControl::get_updated_data() {
  const std::uint64_t n = joint_dof();
  if (n > kMaxResultJoints) return std::unexpected(-1);
  vqz_joint_point buf[kMaxResultJoints] = {};
  UpdatedData out;
  if (const std::int32_t c = vqz_tg_get_updated_date(tg_, buf, &out.data); c != 0) return std::unexpected(c);
  out.joints.assign(buf, buf + n);
  for (auto& j : out.joints) j.effort = 0.0;
  return out;
}

Result<void> OrvikMotionControl::buffer_move_joint(std::uint32_t id, std::span<const double> target, const vqz_tg_move_param& param) {
  if (!enough(target.size())) return std::unexpected(BUFFER_RET_IGNORE);
  return buffered(vqz_tg_buffer_move_joint(tg_, id, target.data(), &param));
}

Result<void> OrvikMotionControl::buffer_move_line(std::uint32_t id, const vqz_transform& target, const vqz_tg_move_param& param) {
  return buffered(vqz_tg_buffer_move_line(tg_, id, &target, &param));
}

Result<void> OrvikMotionControl::buffer_move_hybrid(std::uint32_t id, const vqz_transform& target, const vqz_tg_move_param& param) {
  return buffered(vqz_tg_buffer_singularity_robust_move_line(tg_, id, &target, &param));
}

Result<void> OrvikMotionControl::buffer_move_circle(std::uint32_t id, const vqz_translation& via, const vqz_transform& target,
                                                    const vqz_tg_move_param& param) {
  return buffered(vqz_tg_buffer_move_circle(tg_, id, &via, &target, &param));
}

Result<void> OrvikMotionControl::buffer_move_circle_by_angle(std::uint32_t id, const vqz_translation& p1, const vqz_translation& p2,
                                                             const vqz_euler_zyx& end, const vqz_tg_move_param& param, double angle) {
  return buffered(vqz_tg_buffer_move_circle_by_angle(tg_, id, &p1, &p2, &end, &param, angle));
}

Result<void> OrvikMotionControl::buffer_speed_joint(std::uint32_t id, std::span<const double> speeds, const vqz_tg_speed_param& param) {
  if (!enough(speeds.size())) return std::unexpected(BUFFER_RET_IGNORE);
  return buffered(vqz_tg_buffer_speed_joint(tg_, id, speeds.data(), &param));
}

Result<void> OrvikMotionControl::buffer_speed_line(std::uint32_t id, const vqz_twist& twist, const vqz_tg_speed_param& param) {
  return buffered(vqz_tg_buffer_speed_line(tg_, id, &twist, &param));
}

Result<void> OrvikMotionControl::buffer_move_joint_pt(std::uint32_t id, std::span<const vqz_joint_point> end, double duration) {
  if (!enough(end.size())) return std::unexpected(BUFFER_RET_IGNORE);
  return buffered(vqz_tg_buffer_move_joint_pt(tg_, id, end.data(), duration));
}

Result<void> OrvikMotionControl::buffer_move_joint_pvt(std::uint32_t id, std::span<const vqz_joint_point> end, double duration) {
  if (!enough(end.size())) return std::unexpected(BUFFER_RET_IGNORE);
  return buffered(vqz_tg_buffer_move_joint_pvt(tg_, id, end.data(), duration));
}

Result<void> OrvikMotionControl::buffer_move_joint_pvat(std::uint32_t id, std::span<const vqz_joint_point> end, double duration) {
  if (!enough(end.size())) return std::unexpected(BUFFER_RET_IGNORE);
  return buffered(vqz_tg_buffer_move_joint_pvat(tg_, id, end.data(), duration));
}

Result<void> OrvikMotionControl::set_toward_joint(std::uint32_t id, std::span<const double> target, const vqz_tg_toward_param& param) {
  if (!enough(target.size())) return std::unexpected(BUFFER_RET_IGNORE);
  return buffered(vqz_tg_set_toward_joint(tg_, id, target.data(), &param));
}

void OrvikMotionControl::release_control(double duration) { vqz_tg_release_control(tg_, duration); }
void OrvikMotionControl::sieze_control(double vel_scale) { vqz_tg_sieze_control(tg_, vel_scale); }
void OrvikMotionControl::stop_trajectory() { vqz_tg_stop_trajectory(tg_); }
void OrvikMotionControl::set_vel_scale(double factor) { vqz_tg_set_vel_scale(tg_, factor); }
std::int32_t OrvikMotionControl::get_buffer_size() { return vqz_tg_get_buffer_size(tg_); }
bool OrvikMotionControl::get_buffer_empty() { return vqz_tg_get_buffer_empty(tg_) == 1; }

Result<vqz_transform> OrvikMotionControl::fk_pose(std::span<const double> joints) {
  if (!enough(joints.size())) return std::unexpected(-1);
  vqz_transform out{};
  if (const std::int32_t c = vqz_kin_fk_pose(rm_, joints.data(), &out); c != 0) return std::unexpected(c);
  return out;
}

Result<vqz_transform> OrvikMotionControl::fk_pose_by_index(std::span<const double> joints, std::int32_t index) {
  if (!enough(joints.size())) return std::unexpected(-1);
  vqz_transform out{};
  if (const std::int32_t c = vqz_kin_fk_pose_by_index(rm_, joints.data(), index + 2, &out); c != 0) return std::unexpected(c);
  return out;
}

Result<std::vector<double>> OrvikMotionControl::ik_pose(const vqz_transform& target, std::vector<double> seed) {
  if (!enough(seed.size())) return std::unexpected(-1);
  if (const std::int32_t c = vqz_kin_ik_pose(rm_, &target, seed.data()); c != 0) return std::unexpected(c);
  return seed;
}

double OrvikMotionControl::manipulation_measure(std::span<const double> joints) {
  if (!enough(joints.size())) return -1.0;
  return vqz_kin_manipulation_measure(rm_, joints.data());
}

Result<vqz_transform> OrvikMotionControl::cal_frame(const vqz_translation& origin, const vqz_translation& x_point,
                                                    const vqz_translation& xy_point, double parameter) {
  vqz_transform out{};
  if (const std::int32_t c = vqz_kin_cal_transform_from_oxy(&origin, &x_point, &xy_point, &out, parameter); c != 0)
    return std::unexpected(c);
  return out;
}

Result<vqz_translation> OrvikMotionControl::cal_translation(std::span<const vqz_transform> flange_poses, float tolerance) {
  vqz_translation out{};
  if (const std::int32_t c = vqz_kin_cal_translation(flange_poses.data(), flange_poses.size(), &out, tolerance); c != 0)
    return std::unexpected(c);
  return out;
}

Result<std::vector<vqz_link_dh_config>> OrvikMotionControl::get_mdh() {
  // Room for every segment the library may report, so a larger model cannot overrun the buffer.
  vqz_link_dh_config rows[VQZ_MAX_LINKS + 2] = {};
  std::uint64_t count = 0;
  vqz_rm_get_mdh(rm_, &count, rows);
  if (count > kMaxResultJoints) return std::unexpected(-1);
  return std::vector<vqz_link_dh_config>(rows, rows + count);
}

}  // namespace control
}  // namespace vqz
