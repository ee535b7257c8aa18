/*
 * Wraps three handles of a C motion library (robot model, trajectory generator and controller) in
 * one movable C++ object that owns them. Methods take spans and structs, check joint counts before
 * a bare pointer goes to the library, and turn its integer codes into Result values that carry the
 * code as the error. create() allocates the handles; init_kdl() then sets up the model, and
 * init_kdl_tg() hands that model to the generator and the controller, so it comes second. Motion
 * commands, judging and update() act on the generator, forward and inverse kinematics on the
 * model, gravity compensation, computed torque and admittance on the controller.
 */
#include <cstddef>
#include <cstring>
#include <utility>

#include "util/utf8.hpp"
#include "vqz/adapter.hpp"
#include "vqz/vqz_controller.h"
#include "vqz/vqz_dyn.h"
#include "vqz/vqz_kin.h"
#include "vqz/vqz_robot_model.h"
#include "vqz/vqz_version.h"

namespace vqz {

namespace cast {
// Copies the link list into the fixed array of the C record. A list longer than VQZ_MAX_LINKS is
// refused with -1 before the copy, because the loop is bounded by the list alone; an empty list
// gives a record with link_count 0.
std::expected<vqz_robot_model_config, std::int32_t> to_model_config(std::vector<vqz_link_config> links) {
  if (links.size() > VQZ_MAX_LINKS) return std::unexpected(-1);
  vqz_robot_model_config c;
  // Zeroes the whole record, so the link slots past link_count hold zeros rather than stack
  // contents.
  std::memset(&c, 0, sizeof(c));
  for (std::size_t i = 0; i < links.size(); ++i) c.links[i] = links[i];
  c.link_count = links.size();
  return c;
}

// The library reads this record field by field; its layout is part of the interface.
static_assert(sizeof(vqz_cartesian_admittance_config) == 176);
// The offsets add up as 48 bytes of task frame, 24 for the six selection entries (to 72) and 48 of
// wrench (to 120); frame_type is then padded to 128 so that the doubles of limit are aligned, and
// their 48 bytes end at 176.
static_assert(offsetof(vqz_cartesian_admittance_config, selection) == 48);
static_assert(offsetof(vqz_cartesian_admittance_config, wrench) == 72);
static_assert(offsetof(vqz_cartesian_admittance_config, frame_type) == 120);
static_assert(offsetof(vqz_cartesian_admittance_config, limit) == 128);

// Derives the axis selection from the limits: an axis with a non-zero limit may yield, one with
// limit 0 is held. With limits.pose.z = 0.05 and the rest 0, selection becomes {0, 0, 1, 0, 0, 0}
// and limit {0, 0, 0.05, 0, 0, 0}.
vqz_cartesian_admittance_config to_admittance_config(const vqz_transform& task_frame, const vqz_transform& limits,
                                                     const vqz_wrench& wrench) noexcept {
  vqz_cartesian_admittance_config c;
  std::memset(&c, 0, sizeof(c));
  c.task_frame = task_frame;
  // The rotation goes in as gamma, beta, alpha. Selection and limit share this index order, so a
  // change here moves both together.
  const double limit[6] = {limits.pose.x,         limits.pose.y,        limits.pose.z,
                           limits.rotation.gamma, limits.rotation.beta, limits.rotation.alpha};
  for (int i = 0; i < 6; ++i) {
    c.selection[i] = limit[i] != 0.0 ? 1 : 0;
    c.limit[i] = limit[i];
  }
  c.wrench = wrench;
  // Fixed for this path: callers of to_admittance_config cannot pick another frame type.
  c.frame_type = 1;
  return c;
}
}  // namespace cast

namespace control {
namespace {

Result<void> code(std::int32_t c) {
  if (c == 0) return {};
  return std::unexpected(c);
}
// Queueing calls name their success value BUFFER_RET_SUCCESS, so their codes are compared with
// that constant here and not with the plain 0 that code() expects.
Result<void> buffered(std::int32_t c) {
  if (c == BUFFER_RET_SUCCESS) return {};
  return std::unexpected(c);
}

// Joint values of one call: the library writes up to its joint count into a fixed buffer, the caller
// gets the model's dof of them.
using JointBuffer = std::array<double, kMaxResultJoints>;

// Needs n to be at most kMaxResultJoints, or the end iterator would pass the end of the array. The
// callers compare joint_dof() with that bound before they call the library.
JointValues<double> first(const JointBuffer& b, std::uint64_t n) { return JointValues<double>(b.begin(), b.begin() + n); }

}  // namespace

// Allocates all three handles or none: if one is null, the others are deleted again. The error
// code is then 0, so a caller has to test the Result itself and not look for a non-zero number.
Result<OrvikMotionControl> OrvikMotionControl::create() {
  vqz_robot_model* rm = vqz_rm_new();
  vqz_tg* tg = vqz_tg_new();
  vqz_controller* controller = vqz_controller_new();
  if (!rm || !tg || !controller) {
    vqz_tg_delete(&tg);
    vqz_rm_delete(&rm);
    vqz_controller_delete(&controller);
    return std::unexpected(0);
  }
  return OrvikMotionControl(rm, tg, controller);
}

// Leaves null handles in the source, so that its destructor does not delete what this object now
// owns.
OrvikMotionControl::OrvikMotionControl(OrvikMotionControl&& other) noexcept
    : rm_(std::exchange(other.rm_, nullptr)),
      tg_(std::exchange(other.tg_, nullptr)),
      controller_(std::exchange(other.controller_, nullptr)) {}

OrvikMotionControl& OrvikMotionControl::operator=(OrvikMotionControl&& other) noexcept {
  // Without the self-check, release() would delete the very handles that are about to be taken
  // over.
  if (this != &other) {
    release();
    rm_ = std::exchange(other.rm_, nullptr);
    tg_ = std::exchange(other.tg_, nullptr);
    controller_ = std::exchange(other.controller_, nullptr);
  }
  return *this;
}

OrvikMotionControl::~OrvikMotionControl() { release(); }

// Also runs on a moved-from object, whose handles are null, so the delete calls must accept the
// address of a null handle. create() relies on the same when an allocation fails.
void OrvikMotionControl::release() noexcept {
  vqz_tg_delete(&tg_);
  vqz_rm_delete(&rm_);
  vqz_controller_delete(&controller_);
}

// Returns a string of its own, since the library keeps ownership of its text; a null pointer gives
// an empty string.
std::string OrvikMotionControl::version() {
  const char* v = vqz_version();
  return v ? util::utf8::lossy(v) : std::string();
}

Result<void> OrvikMotionControl::init_kdl(const vqz_robot_model_config& config, std::int32_t type) {
  return code(vqz_rm_init(rm_, &config, type));
}

// The generator is initialised before the controller, both on the model in rm_ and with the same
// cycle time. If the generator fails, its code is returned and the controller is not initialised.
Result<void> OrvikMotionControl::init_kdl_tg(double cycle_time, std::uint32_t capacity) {
  const vqz_tg_config cfg{cycle_time, capacity};
  if (const std::int32_t c = vqz_tg_init(tg_, rm_, &cfg); c != 0) return std::unexpected(c);
  return code(vqz_controller_init(controller_, rm_, cycle_time));
}

void OrvikMotionControl::cleanup() { vqz_tg_cleanup(tg_); }

Result<void> OrvikMotionControl::set_limit(const vqz_tg_limit& limit) { return code(vqz_tg_set_limit(tg_, &limit)); }

// Returns nothing, so a span that fails the size check is dropped silently and the generator keeps
// its earlier joint positions. update_joint_state() reports the same case as -1.
void OrvikMotionControl::set_joint_pos(std::span<const vqz_joint_point> joints) {
  if (enough(joints.size())) vqz_tg_set_joint_pos(tg_, joints.data());
}

// Folds every non-zero library code into -1; the original value does not reach the caller.
Result<void> OrvikMotionControl::set_group(std::int32_t group) { return code(vqz_tg_set_group(tg_, group) == 0 ? 0 : -1); }

std::uint64_t OrvikMotionControl::joint_dof() const { return vqz_rm_joint_dof(rm_); }

Result<void> OrvikMotionControl::set_tcp_transform(const vqz_transform& tcp) { return code(vqz_rm_set_tcp_transform(rm_, &tcp)); }

Result<void> OrvikMotionControl::set_tool_payload(const vqz_tool_payload& payload) {
  return code(vqz_rm_set_tool_payload(rm_, &payload));
}

Result<void> OrvikMotionControl::set_gravity(const std::array<double, 3>& gravity) {
  const vqz_translation g{gravity[0], gravity[1], gravity[2]};
  return code(vqz_dyn_set_gravity(rm_, &g));
}

Result<void> OrvikMotionControl::update_joint_state(std::span<const vqz_joint_point> joints) {
  if (!enough(joints.size())) return std::unexpected(-1);
  return code(vqz_tg_update_joint_state(tg_, joints.data()));
}

// The library packs two 32-bit values into one result: the low half is the state, the high half an
// error code. State 0 gives true, 1 gives false, and anything else yields the high half as a
// signed error. For example, 0xFFFFFFFB00000002 has low half 2 and returns error -5.
Result<bool> OrvikMotionControl::update() {
  const std::uint64_t r = vqz_tg_update(tg_);
  const auto low = static_cast<std::uint32_t>(r & 0xffffffffu);
  if (low == 0) return true;
  if (low == 1) return false;
  return std::unexpected(static_cast<std::int32_t>(static_cast<std::uint32_t>(r >> 32)));
}

Result<UpdatedData> OrvikMotionControl::get_updated_data() {
  const std::uint64_t n = joint_dof();
  // Has to precede the library call, which fills a buffer of kMaxResultJoints entries without
  // being told its size.
  if (n > kMaxResultJoints) return std::unexpected(-1);
  vqz_joint_point buf[kMaxResultJoints] = {};
  UpdatedData out;
  if (const std::int32_t c = vqz_tg_get_updated_date(tg_, buf, &out.data); c != 0) return std::unexpected(c);
  out.joints.assign(buf, buf + n);
  // Efforts are cleared, so callers of this method get positions and the other joint fields but
  // never an effort from the generator.
  for (auto& j : out.joints) j.effort = 0.0;
  return out;
}

// The library gets a bare pointer without a length, so a target that fails the size check must
// stop here. In the buffer_ methods and set_toward_joint() that case returns BUFFER_RET_IGNORE,
// not the -1 used elsewhere, so the error stays within the queueing codes. The verdict is not
// written then.
Result<void> OrvikMotionControl::buffer_move_joint(std::uint32_t id, std::span<const double> target,
                                                   const vqz_tg_move_param& param, vqz_tg_verdict* verdict) {
  if (!enough(target.size())) return std::unexpected(BUFFER_RET_IGNORE);
  return buffered(vqz_tg_buffer_move_joint(tg_, id, target.data(), &param, verdict));
}

Result<void> OrvikMotionControl::buffer_move_line(std::uint32_t id, const vqz_transform& target,
                                                  const vqz_tg_move_param& param, vqz_tg_verdict* verdict) {
  return buffered(vqz_tg_buffer_move_line(tg_, id, &target, &param, verdict));
}

// Queues the library's singularity-robust variant of the line move; the arguments are the same as
// for buffer_move_line().
Result<void> OrvikMotionControl::buffer_move_hybrid(std::uint32_t id, const vqz_transform& target,
                                                    const vqz_tg_move_param& param, vqz_tg_verdict* verdict) {
  return buffered(vqz_tg_buffer_singularity_robust_move_line(tg_, id, &target, &param, verdict));
}

Result<void> OrvikMotionControl::buffer_move_circle(std::uint32_t id, const vqz_translation& via,
                                                    const vqz_transform& target, const vqz_tg_move_param& param,
                                                    vqz_tg_verdict* verdict) {
  return buffered(vqz_tg_buffer_move_circle(tg_, id, &via, &target, &param, verdict));
}

Result<void> OrvikMotionControl::buffer_move_circle_by_angle(std::uint32_t id, const vqz_translation& p1,
                                                             const vqz_translation& p2, const vqz_euler_zyx& end,
                                                             const vqz_tg_move_param& param, double angle,
                                                             vqz_tg_verdict* verdict) {
  return buffered(vqz_tg_buffer_move_circle_by_angle(tg_, id, &p1, &p2, &end, &param, angle, verdict));
}

Result<void> OrvikMotionControl::buffer_speed_joint(std::uint32_t id, std::span<const double> speeds, const vqz_tg_speed_param& param) {
  if (!enough(speeds.size())) return std::unexpected(BUFFER_RET_IGNORE);
  return buffered(vqz_tg_buffer_speed_joint(tg_, id, speeds.data(), &param));
}

Result<void> OrvikMotionControl::buffer_speed_line(std::uint32_t id, const vqz_twist& twist, const vqz_tg_speed_param& param) {
  return buffered(vqz_tg_buffer_speed_line(tg_, id, &twist, &param));
}

// The pt, pvt and pvat variants take the same joint points and duration and differ only in the
// library call, so a change to the size check belongs in all three.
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

void OrvikMotionControl::set_sliced_judging(bool sliced) { vqz_tg_set_sliced_judging(tg_, sliced ? 1 : 0); }

// Hands back the raw code together with the verdict and the solve count in one struct, not as a
// Result, so the two outputs reach the caller whatever the code is.
OrvikMotionControl::Judged OrvikMotionControl::judge(std::uint32_t max_solves) {
  Judged j;
  j.code = vqz_tg_judge(tg_, max_solves, &j.verdict, &j.solved);
  return j;
}

OrvikMotionControl::Judging OrvikMotionControl::judging() {
  // The two flags are separate bits of one value and are tested independently, so both can be true
  // at once.
  const std::int32_t bits = vqz_tg_judging(tg_);
  return Judging{(bits & VQZ_TG_JUDGING_QUEUEING) != 0, (bits & VQZ_TG_JUDGING_TAKE) != 0};
}
void OrvikMotionControl::cancel_judging() { vqz_tg_cancel_judging(tg_); }

void OrvikMotionControl::release_control(double duration) { vqz_tg_release_control(tg_, duration); }
void OrvikMotionControl::sieze_control(double vel_scale) { vqz_tg_sieze_control(tg_, vel_scale); }
void OrvikMotionControl::stop_trajectory() { vqz_tg_stop_trajectory(tg_); }
void OrvikMotionControl::set_vel_scale(double factor) { vqz_tg_set_vel_scale(tg_, factor); }
std::int32_t OrvikMotionControl::get_buffer_size() { return vqz_tg_get_buffer_size(tg_); }
// Only an exact 1 counts as empty; any other value the library returns reads as not empty.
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
  // The library's index is shifted by two against the one used here: index 0 is passed as 2, index
  // 3 as 5.
  if (const std::int32_t c = vqz_kin_fk_pose_by_index(rm_, joints.data(), index + 2, &out); c != 0) return std::unexpected(c);
  return out;
}

// The seed is taken by value because the library overwrites it with the solution. On failure that
// copy is discarded, so no half-written joint values are returned.
Result<std::vector<double>> OrvikMotionControl::ik_pose(const vqz_transform& target, std::vector<double> seed) {
  if (!enough(seed.size())) return std::unexpected(-1);
  if (const std::int32_t c = vqz_kin_ik_pose(rm_, &target, seed.data()); c != 0) return std::unexpected(c);
  return seed;
}

// Has no Result to carry an error, so joints that fail the size check give -1.0.
double OrvikMotionControl::manipulation_measure(std::span<const double> joints) {
  if (!enough(joints.size())) return -1.0;
  return vqz_kin_manipulation_measure(rm_, joints.data());
}

// Uses none of the three handles, nor does cal_translation(), so neither depends on init_kdl().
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
  // The count is known only once the library has filled the rows, so this check follows the call;
  // a model with more rows than kMaxResultJoints is refused, not cut short.
  if (count > kMaxResultJoints) return std::unexpected(-1);
  return std::vector<vqz_link_dh_config>(rows, rows + count);
}

// The library wants the torques as an array of their own, so they are gathered from the effort
// fields of the joint points. The caller must therefore supply measured efforts; points with
// effort 0 mean zero torque.
Result<vqz_wrench> OrvikMotionControl::get_tcp_force(std::span<const vqz_joint_point> joints) {
  const std::uint64_t n = joint_dof();
  if (n > kMaxResultJoints || !enough(joints.size())) return std::unexpected(-1);
  JointBuffer torques{};
  for (std::uint64_t i = 0; i < n; ++i) torques[i] = joints[i].effort;
  vqz_wrench out{};
  if (const std::int32_t c = vqz_dyn_update_tcp_force_direct_estimation(rm_, joints.data(), torques.data(), &out); c != 0)
    return std::unexpected(c);
  return out;
}

Result<void> OrvikMotionControl::init_tcp_force2(std::span<const vqz_joint_point> joints) {
  if (!enough(joints.size())) return std::unexpected(-1);
  return code(vqz_dyn_init_tcp_force_momentum_observer_estimation(rm_, joints.data()));
}

// Counterpart of get_tcp_force() using the momentum observer, which is started by
// init_tcp_force2(); dt is passed on to the observer.
Result<vqz_wrench> OrvikMotionControl::get_tcp_force2(std::span<const vqz_joint_point> joints, double dt) {
  const std::uint64_t n = joint_dof();
  if (n > kMaxResultJoints || !enough(joints.size())) return std::unexpected(-1);
  JointBuffer torques{};
  for (std::uint64_t i = 0; i < n; ++i) torques[i] = joints[i].effort;
  vqz_wrench out{};
  if (const std::int32_t c =
          vqz_dyn_update_tcp_force_momentum_observer_estimation(rm_, joints.data(), torques.data(), &out, dt);
      c != 0)
    return std::unexpected(c);
  return out;
}

Result<JointValues<double>> OrvikMotionControl::gravity_compensate(std::span<const vqz_joint_point> joints) {
  const std::uint64_t n = joint_dof();
  if (n > kMaxResultJoints || !enough(joints.size())) return std::unexpected(-1);
  JointBuffer torques{};
  if (const std::int32_t c = vqz_controller_gravity_compensate(controller_, joints.data(), torques.data()); c != 0)
    return std::unexpected(c);
  return first(torques, n);
}

// Both spans are checked, since either one reaches the library as a bare pointer. Torques and
// inertias come back cut to the same n entries, so index i means the same joint in both.
Result<ComputedTorque> OrvikMotionControl::computed_torque_control(std::span<const vqz_joint_point> actual,
                                                                   std::span<const vqz_joint_point> desired) {
  const std::uint64_t n = joint_dof();
  if (n > kMaxResultJoints || !enough(actual.size()) || !enough(desired.size())) return std::unexpected(-1);
  JointBuffer torques{}, inertias{};
  if (const std::int32_t c = vqz_controller_computed_torque(controller_, actual.data(), desired.data(), torques.data(),
                                                            inertias.data());
      c != 0)
    return std::unexpected(c);
  return ComputedTorque{first(torques, n), first(inertias, n)};
}

// Widens plain joint positions to joint points, with the other fields left at zero. Bad sizes
// return without a report, in which case the controller keeps its earlier configuration.
void OrvikMotionControl::cartesian_admittance_config(std::span<const double> joints, const vqz_transform& task_frame,
                                                     const vqz_transform& limits, const vqz_wrench& wrench) {
  const std::uint64_t n = joint_dof();
  if (n > kMaxResultJoints || !enough(joints.size())) return;
  std::array<vqz_joint_point, kMaxResultJoints> points{};
  for (std::uint64_t i = 0; i < n; ++i) points[i].pos = joints[i];
  const vqz_cartesian_admittance_config config = cast::to_admittance_config(task_frame, limits, wrench);
  vqz_controller_cartesian_admittance_config(controller_, points.data(), &config);
}

Result<JointValues<double>> OrvikMotionControl::cartesian_admittance_update(std::span<const vqz_joint_point> measured,
                                                                            std::span<const vqz_joint_point> commanded,
                                                                            const vqz_wrench& wrench) {
  const std::uint64_t n = joint_dof();
  if (n > kMaxResultJoints || !enough(measured.size()) || !enough(commanded.size())) return std::unexpected(-1);
  JointBuffer out{};
  // The library takes the commanded points first and the measured ones second, the reverse of this
  // method's parameters. Both have the same type, so the compiler would not notice a swap.
  const std::int32_t c =
      vqz_controller_cartesian_admittance_update(controller_, commanded.data(), measured.data(), &wrench, out.data());
  // 0 and 1 are both successes and both return the joint values; the caller cannot tell them apart
  // from the Result.
  if (c != 0 && c != 1) return std::unexpected(c);
  return first(out, n);
}

void OrvikMotionControl::cartesian_admittance_request_end() {
  vqz_controller_cartesian_admittance_cleanup(controller_);
  vqz_controller_cartesian_admittance_request_end(controller_);
}

bool OrvikMotionControl::cartesian_admittance_is_activated() {
  return vqz_controller_cartesian_admittance_activated(controller_) != 0;
}

void OrvikMotionControl::cartesian_admittance_set_damping(double value) {
  vqz_controller_cartesian_admittance_set_damping(controller_, value);
}
void OrvikMotionControl::cartesian_admittance_set_mass(double value) {
  vqz_controller_cartesian_admittance_set_mass(controller_, value);
}
void OrvikMotionControl::cartesian_admittance_set_force_threshold(double value) {
  vqz_controller_cartesian_admittance_set_force_threshold(controller_, value);
}
void OrvikMotionControl::cartesian_admittance_set_torque_threshold(double value) {
  vqz_controller_cartesian_admittance_set_torque_threshold(controller_, value);
}

// The library's return value is discarded, so the caller does not learn whether the limits were
// taken.
void OrvikMotionControl::cartesian_admittance_set_offset_limit(const vqz_twist& lower, const vqz_twist& upper) {
  (void)vqz_controller_cartesian_admittance_set_offset_limit(controller_, &lower, &upper);
}

}  // namespace control
}  // namespace vqz
