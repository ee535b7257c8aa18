/*
 * Switches teaching and force mode on and off, applies motion settings and answers kinematics
 * queries. A command enters through exec_setting, which picks a branch by the type the variant
 * holds; a value setting such as gravity or payload is checked first, then given to the motion
 * library, then written to the status record. The outcome leaves by one of two ways: a refusal
 * becomes the command's failed state, while success hands the command's sender to the monitor. The
 * mode switches work through state that the cyclic motion code reads: the teaching flag and the
 * force offsets.
 */
#include "controller/executor/motion_settings.hpp"

#include <array>
#include <cmath>

#include "controller/common/kinematics.hpp"
#include "controller/executor/motion_ops.hpp"
#include "motion_shared.hpp"
#include "vqz/vqz_controller.h"

namespace controller::executor::motion {

using cmd::command::Command;
using cmd::motion::JointPose;
using cmd::motion::MotionCmd;
using cmd::state::CmdState;
using common::monitor::Monitor;
namespace kin = common::kinematics;
namespace mc = cmd::motion::mc;

namespace {

using shared::kSettled;
constexpr std::uint64_t kApplied = 100;  ///< ms within which a value setting must show in the status record

// The overloads for structs and spans all come down to this one, so a single NaN or infinity
// anywhere makes the whole value fail.
bool finite(double v) noexcept { return std::isfinite(v); }
bool finite(const vqz_translation& t) noexcept { return finite(t.x) && finite(t.y) && finite(t.z); }
bool finite(const vqz_euler_zyx& e) noexcept { return finite(e.alpha) && finite(e.beta) && finite(e.gamma); }
bool finite(const vqz_transform& t) noexcept { return finite(t.rotation) && finite(t.pose); }
bool finite(const vqz_twist& t) noexcept { return finite(t.trans) && finite(t.rot); }
bool finite(const vqz_wrench& w) noexcept { return finite(w.force) && finite(w.torque); }
// An empty span counts as finite; a caller that needs a certain length has to check it separately.
bool finite(std::span<const double> v) noexcept {
  for (double x : v) {
    if (!finite(x)) return false;
  }
  return true;
}

// Exact comparison with no tolerance: it serves to recognise a value that was stored unchanged,
// not one that was computed again. A NaN would never match, so values must be finite before they
// get here.
bool same(const vqz_translation& a, const vqz_translation& b) noexcept { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool same(const vqz_transform& a, const vqz_transform& b) noexcept {
  return same(a.pose, b.pose) && a.rotation.alpha == b.rotation.alpha && a.rotation.beta == b.rotation.beta &&
         a.rotation.gamma == b.rotation.gamma;
}

}  // namespace

// Needs an arm that is ready and at rest. Teaching itself counts as an active motion in
// assert_idle, so a second call while teaching is refused with Moving and changes nothing.
std::optional<CmdError> enable_teach(Context& ctx) noexcept {
  if (auto e = assert_idle(ctx)) return e;
  ctx.st().teaching = true;
  ctx.st().motion_mode = 1;
  return std::nullopt;
}

// Has no precondition, so teaching can be left even when the arm is no longer ready. The pose is
// synced only if teaching was really on, but the motion mode goes back to 0 either way.
void disable_teach(Context& ctx) noexcept {
  if (ctx.st().teaching) {
    ctx.st().teaching = false;
    ctx.sync_pose();
  }
  ctx.st().motion_mode = 0;
}

bool is_force_mode(Context& ctx) noexcept { return ctx.kdl.mc().cartesian_admittance_is_activated(); }

// The abrupt way out, for an arm at rest: the admittance ends at once and the pose is synced
// afterwards. Without force mode it does nothing, so it can be called repeatedly.
void end_force_mode(Context& ctx) noexcept {
  if (!is_force_mode(ctx)) return;
  auto& lib = ctx.kdl.mc();
  vqz_controller_cartesian_admittance_cleanup(lib.controller());
  lib.cartesian_admittance_request_end();
  ctx.sync_pose();
}

// Only starts the end; exec_motion_force_mode completes it over the following cycles. While the
// admittance ramps down, that method records the latest offsets, and once it is inactive it leads
// them back to zero. The guard also keeps a repeated call from wiping a return that is already
// under way.
void end_force_mode_under_motion(Context& ctx) noexcept {
  if (!is_force_mode(ctx)) return;
  // The library's smooth end alone (the adapter's request ends it at once): 50 cycles of ramp.
  vqz_controller_cartesian_admittance_request_end(ctx.kdl.controller());
  ctx.force_offsets = common::context::ForceOffsets{};
  ctx.force_offsets.ending = true;
}

// Returns true when the command was one of the types handled here, even if it failed; the failure
// is in the command's state. False means that the type belongs elsewhere and the command was left
// untouched.
bool exec_setting(MotionExecutor& ex, Command& c, MotionCmd& m, Context& ctx, Monitor& monitor) {
  auto& st = ctx.st();
  auto& lib = ctx.kdl.mc();
  const auto fail = [&](CmdError e) { c.set_state(CmdState::faild(e)); };
  const auto ok = [&](std::uint64_t delay) { monitor.push_success(c.take_sender(), delay); };
  /// Sends a query's answer; a closed channel fails the command.
  const auto answer = [&](auto& tx, auto value) {
    // Returns before ok, so a command whose answer could not be delivered is not reported as a
    // success too.
    if (!tx.send(std::move(value))) return fail(CmdError::Kind::ChClose);
    ok(0);
  };

  return std::visit(
      [&](auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, mc::TeachMode>) {
          if (!v.enter) {
            // Leaving skips the check for pending motions that entering has to pass.
            disable_teach(ctx);
          } else if (auto e = ex.assert_nothing_pending(ctx); e || (e = enable_teach(ctx))) {
            // Reached by either refusal: enable_teach runs only if nothing is pending, and its own
            // error then replaces the empty e.
            fail(*e);
            return true;
          }
          ok(kSettled);
        } else if constexpr (std::is_same_v<T, mc::ForceMode>) {
          const vqz_transform limit = kin::to_transform(v.limit);
          if (!finite(limit) || !finite(v.wrench)) {
            fail(CmdError::Kind::InvalidData);
            return true;
          }
          if (auto e = ex.assert_nothing_pending(ctx)) {
            fail(*e);
            return true;
          }
          // The commanded joints, the base frame as the task frame.
          std::array<double, status::kMaxJoints> joints{};
          const auto cmd = get_joint_cmd(ctx);
          // Only the first cmd.size() entries are filled and passed on; with 6 joints the span
          // covers entries 0 to 5 and the zeros behind them stay out.
          for (std::size_t i = 0; i < cmd.size(); ++i) joints[i] = cmd[i].pos;
          lib.cartesian_admittance_config(std::span<const double>(joints.data(), cmd.size()), vqz_transform{}, limit,
                                          v.wrench);
          ok(kSettled);
        } else if constexpr (std::is_same_v<T, mc::ForceModeEnd>) {
          // Under a motion the offsets stop growing and go back to zero while it runs on to its target; at rest
          // the arm stays where force mode left it.
          if (kdl_idle(ctx)) {
            end_force_mode(ctx);
          } else {
            end_force_mode_under_motion(ctx);
          }
          ok(kSettled);
        } else if constexpr (std::is_same_v<T, mc::ForceModeSet>) {
          // All given values are checked before the first is applied, so one bad value leaves the
          // other settings as they were. An absent value keeps its current setting.
          for (const auto& o : {v.damping, v.mass, v.force_threshold, v.torque_threshold}) {
            if (o && !finite(*o)) {
              fail(CmdError::Kind::InvalidData);
              return true;
            }
          }
          if (v.damping) lib.cartesian_admittance_set_damping(*v.damping);
          if (v.mass) lib.cartesian_admittance_set_mass(*v.mass);
          if (v.force_threshold) lib.cartesian_admittance_set_force_threshold(*v.force_threshold);
          if (v.torque_threshold) lib.cartesian_admittance_set_torque_threshold(*v.torque_threshold);
          ok(kSettled);
        } else if constexpr (std::is_same_v<T, mc::ForceModeLimit>) {
          if (!finite(v.min) || !finite(v.max)) {
            fail(CmdError::Kind::InvalidData);
            return true;
          }
          lib.cartesian_admittance_set_offset_limit(v.min, v.max);
          ok(kSettled);
        } else if constexpr (std::is_same_v<T, mc::SetVelScale>) {
          const double scale = v.scale;
          // The finite test is needed beside the sign test, because NaN < 0 is false. Zero is
          // accepted.
          if (!finite(scale) || scale < 0) {
            fail(CmdError::Kind::InvalidData);
            return true;
          }
          st.vel_scale = scale;
          // While paused the generator holds 0; the resume applies the new factor.
          if (!st.is_paused()) lib.set_vel_scale(scale);
          // The predicate runs after this call has returned, so it captures the value itself and
          // not a reference to the command.
          monitor.push(c.take_sender(), [scale](Context& x, bool) { return x.st().vel_scale == scale; }, kApplied);
        } else if constexpr (std::is_same_v<T, mc::Gravity>) {
          const std::array<double, 3> g = v.gravity;
          if (!finite(std::span<const double>(g))) {
            fail(CmdError::Kind::InvalidData);
            return true;
          }
          // The library comes first: if it refuses, the status record still shows the gravity in
          // force.
          if (auto r = lib.set_gravity(g); !r) {
            fail(CmdError::kdl("set_gravity", r.error()));
            return true;
          }
          st.gravity = g;
          monitor.push(c.take_sender(), [g](Context& x, bool) { return x.st().gravity == g; }, kApplied);
        } else if constexpr (std::is_same_v<T, mc::SetPayload>) {
          // Starts from the stored payload, so a command may give just one part. With a stored
          // mass of 1.0 and cog {0, 0, 0.05}, a command with only mass 2.0 yields 2.0 with the
          // same cog, and the merged result is what gets checked and sent.
          status::Payload p = st.payload;
          if (v.mass) p.mass = *v.mass;
          if (v.cog) p.cog = *v.cog;
          if (!finite(p.mass) || p.mass < 0 || !finite(std::span<const double>(p.cog))) {
            fail(CmdError::Kind::InvalidData);
            return true;
          }
          const vqz_tool_payload payload{p.mass, {p.cog[0], p.cog[1], p.cog[2]}};
          if (auto r = lib.set_tool_payload(payload); !r) {
            fail(CmdError::kdl("set_tool_payload", r.error()));
            return true;
          }
          st.payload = p;
          monitor.push(c.take_sender(), [p](Context& x, bool) { return x.st().payload == p; }, kApplied);
        } else if constexpr (std::is_same_v<T, mc::Tcp>) {
          const vqz_transform t = v.transform;
          if (!finite(t)) {
            fail(CmdError::Kind::InvalidData);
            return true;
          }
          // The generator solves the rest of a queued Cartesian path with the tool in force, and force mode
          // yields about it: a new tool under it would move the joints at once. Not while a motion is pending.
          if (ex.motion_pending(ctx)) {
            fail(CmdError::Kind::Moving);
            return true;
          }
          if (auto r = lib.set_tcp_transform(t); !r) {
            fail(CmdError::kdl("set_tcp_transform", r.error()));
            return true;
          }
          st.tcp_transform = t;
          // The reported pose depends on the tool, so it is worked out again from the measured
          // joints. If that fails, the previous pose stays and the setting still counts as
          // applied.
          if (auto pose = lib.fk_pose(st.joint_actual_pos.span())) {
            st.tcp_pose = status::CartesianPose::from_transform(*pose);
          }
          monitor.push(c.take_sender(), [t](Context& x, bool) { return same(x.st().tcp_transform, t); }, kApplied);
        } else if constexpr (std::is_same_v<T, mc::EnableCollisionDetector>) {
          ex.collision_enabled = v.enable;
          ok(kSettled);
        } else if constexpr (std::is_same_v<T, mc::EnableMotionLimit>) {
          ex.motion_limit_enabled = v.enable;
          ok(kSettled);
        } else if constexpr (std::is_same_v<T, mc::GetKdl>) {
          auto dh = lib.get_mdh();
          if (!dh) {
            fail(CmdError::kdl("get_mdh", dh.error()));
            return true;
          }
          answer(v.tx, std::move(*dh));
        } else if constexpr (std::is_same_v<T, mc::KinematicsForward>) {
          auto pose = kin::kinematics_forward(ctx, v.pose);
          if (!pose) {
            fail(pose.error());
            return true;
          }
          answer(v.tx, std::move(*pose));
        } else if constexpr (std::is_same_v<T, mc::KinematicsInverse>) {
          // The seed is passed as a view of the command's own joints, which outlive the call;
          // without one, nullopt is passed on.
          auto joints = kin::kinematics_inverse(
              ctx, v.pose, v.seed ? std::optional<std::span<const double>>(v.seed->joint) : std::nullopt);
          if (!joints) {
            fail(joints.error());
            return true;
          }
          answer(v.tx, JointPose{std::move(*joints)});
        } else if constexpr (std::is_same_v<T, mc::PoseDelta>) {
          auto pose = kin::pose_delta(ctx, v.pose, v.compose);
          if (!pose) {
            fail(pose.error());
            return true;
          }
          answer(v.tx, std::move(*pose));
        } else if constexpr (std::is_same_v<T, mc::ManipulationMeasure>) {
          auto measure = kin::manipulation_measure(ctx, v.joints.joint);
          if (!measure) {
            fail(measure.error());
            return true;
          }
          answer(v.tx, *measure);
        } else {
          // No sender has been taken and no state set, so the caller can still pass the command
          // on.
          return false;
        }
        return true;
      },
      m);
}

}  // namespace controller::executor::motion
