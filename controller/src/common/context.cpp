/*
 * Builds the controller's shared context from the configuration and carries out its power, stop,
 * pause and pose-synchronising steps. Most methods work on the status record behind st(): the
 * power and stop methods write wishes and marks there and queue events through the eventer, while
 * the pose methods read measured joints from it and write back poses solved by the motion library.
 * Pausing and resuming act on the library's velocity scale and mirror the result in the status.
 */
#include "controller/common/context.hpp"

#include <algorithm>
#include <utility>

#include "controller/common/motion_checks.hpp"
#include "util/log.hpp"

namespace controller::common::context {

namespace {
constexpr std::string_view kContextTarget = "controller::common::context";
constexpr std::string_view kSystemTarget = "controller::executor::system";
}  // namespace

// Members initialise in declaration order, so my_status has to be declared ahead of config: it
// reads cfg before the move empties it. The body reads config.cfg for the same reason.
Context::Context(orvik_rc_config::Config cfg, kdl::Kdl holder, event::Eventer ev)
    : my_status(cfg), config(std::move(cfg)), kdl(std::move(holder)), eventer(std::move(ev)) {
  const auto& c = config.cfg;
  joint_count = std::min<std::uint64_t>(c.joint_num, ::controller::status::kMaxJoints);
  arm_model = st().robot_info.arm_model;
  config_joint_limits.assign(std::span<const ::controller::status::JointLimit>(c.jnt_limit));
  link_dyn.assign(std::span<const vqz_link_dyn_config>(c.jnt_dyn));
  cycle_time = motion_checks::cycle_time_of(c);
  is_linear.assign(joint_count, false);
  // Joints the configuration does not cover keep the false assigned above.
  for (std::size_t i = 0; i < joint_count && i < c.jnt_line.size(); ++i) is_linear[i] = c.jnt_line[i];
}

void Context::set_state(const state::State& s) noexcept {
  if (!state::same_kind(state, s)) {
    util::log::info(kContextTarget, "robot state from {} to {}", state::debug(state).view(), state::debug(s).view());
  }
  state = s;
}

void Context::stop_marking() noexcept {
  // With the clock at 500 and a start marked at 500, the stop is marked 501. If a stop is already
  // under way the start mark is cleared first, so the clock alone counts.
  auto& s = st();
  if (s.is_stopping()) s.starting_since = 0;
  // Equal marks would leave both sequences waiting for each other.
  s.stopping_since = s.starting_since != 0 ? std::max(s.clock_ms, s.starting_since + 1) : s.clock_ms;
}

void Context::estop(EstopReason reason) noexcept {
  eventer.send(event::ev::Estop{reason});
  st().arm_power_wanted = false;
  eventer.send(event::ev::Stop{reason != EstopReason::Manual});
  st().stop_motion = true;
  stop_marking();
  st().estop_reason = reason;
}

// Returns true when the hard emergency stop lock refuses the request; the power wish then stays as
// it was. Otherwise pause_until is zeroed, which also makes Monitor::check treat the pause as
// over.
bool Context::enable_arm_power() noexcept {
  if (st().hard_estop_lock) {
    eventer.send(event::ev::HardEstopLock{});
    return true;
  }
  st().pause_until = 0;
  st().arm_power_wanted = true;
  return false;
}

void Context::enable_arm_power_abnormal() noexcept { util::log::info(kSystemTarget, "enable_arm_power_abnormal"); }

void Context::disable_arm_power(bool is_sys) noexcept {
  st().arm_power_wanted = false;
  eventer.send(event::ev::Stop{is_sys});
  st().stop_motion = true;
  stop_marking();
}

void Context::disable_arm_power_abnormal() noexcept {
  util::log::info(kSystemTarget, "disable_arm_power_abnormal");
  disable_arm_power(true);
  disable_arm_power_finish();
}

void Context::disable_arm_power_finish() noexcept {
  auto& s = st();
  s.arm_initialised = false;
  s.claw_settled = false;
  // Enables go off and brakes go on, in the commands and in the recorded states alike.
  const JointFlags off(joint_count, false);
  const JointFlags on(joint_count, true);
  s.joint_enable_cmd.assign_if_differs(off.span());
  s.joint_enabled.assign_if_differs(off.span());
  s.joint_brake_cmd.assign_if_differs(on.span());
  s.joint_brake.assign_if_differs(on.span());
}

void Context::finish_init() noexcept {
  sync_pose();
  st().arm_initialised = true;
}

void Context::pause_move_finish() noexcept {
  // The status keeps its own vel_scale untouched, which is where resume_move_finish finds the
  // speed to restore.
  kdl.mc().set_vel_scale(0.0);
  st().paused = true;
}

void Context::resume_move_finish() noexcept {
  const double scale = st().vel_scale;
  kdl.mc().sieze_control(scale);
  kdl.mc().set_vel_scale(scale);
  st().paused = false;
}

void Context::sync_pose() noexcept {
  auto& s = st();
  // Force offsets survive as long as the motion buffer still holds something.
  if (kdl.mc().get_buffer_empty()) force_offsets = ForceOffsets{};
  kdl.set_cur_pose(s.joint_actual_pos.span());
  s.joint_cmd_pos = s.joint_actual_pos;
  s.joint_cached_pos = s.joint_actual_pos;
  // Must run before the two copies below, which would otherwise take the previous TCP pose.
  update_tcp();
  s.cmd_tcp_pose = s.tcp_pose;
  s.last_tcp_pose = s.tcp_pose;
}

// A failed forward solution leaves the previous pose standing. With six joints the flange index is
// 5, which is segment 7.
void Context::update_tcp() noexcept {
  auto& s = st();
  if (auto t = kdl.mc().fk_pose(s.joint_actual_pos.span())) {
    s.tcp_pose = ::controller::status::CartesianPose::from_transform(*t);
  }
  // The adapter counts segments from index + 2: joint_count - 1 asks for the flange (segment joint_count + 1).
  if (auto f = kdl.mc().fk_pose_by_index(s.joint_actual_pos.span(), static_cast<std::int32_t>(joint_count) - 1)) {
    s.flange_pose = ::controller::status::CartesianPose::from_transform(*f);
  }
}

}  // namespace controller::common::context
