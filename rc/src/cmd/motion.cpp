// Motion, waiting, trajectory groups, teaching and force control.
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "call_text.hpp"
#include "orvik/motion.pb.h"
#include "shared.hpp"
#include "to_controller.hpp"
#include "controller/cmd/reply.hpp"
#include "orvik/posture.pb.h"
#include "proto/pose_math.hpp"
#include "rc/cmd/robot.hpp"

namespace velmar::cmd {

namespace asio = boost::asio;
using controller::cmd::cmd::Cmd;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using controller::cmd::state::CmdStateReceiver;
using controller::cmd::motion::MoveKind;
using controller::cmd::motion::MotionCmd;
namespace mc = controller::cmd::motion::mc;
namespace move_kind = controller::cmd::motion::move_kind;
namespace reply = controller::cmd::reply;
using detail::GateHold;
using detail::kMotion;
using detail::log_call;

namespace {

/// A move's target and parameters.
Result<void> check_move(const Robot& robot, const Pose& pose, const orvik::motion::MoveParam& param) {
  // The target is checked before the parameters, so when both are bad the caller hears about the
  // target.
  if (auto r = robot.check_move_target("the target", pose); !r) return r;
  return Robot::check_param(param);
}

/// A circle's pose and parameters. By an angle (a NaN included, refused after) the arc ends where the angle
/// takes it, not at the pose: joints given for the pose are a point of the circle and the end's orientation, not
/// a target, so they are not held to the limits here. The controller checks the arc's own end.
Result<void> check_circle_end(const Robot& robot, const Pose& pose, double rad, const orvik::motion::MoveParam& param) {
  // An angle of exactly 0.0 means the pose itself is the end, so it gets the full check. With rad
  // 1.57 and a joint pose the lighter checks below apply, while a pose of another kind takes the
  // full check whatever the angle. NaN compares unequal to 0.0, so it also passes this test for a
  // joint pose, and movec refuses it afterwards.
  if (rad == 0.0 || pose.kind() != orvik::posture::pose::JOINT) return check_move(robot, pose, param);
  if (auto r = robot.check_joint_target("the target", pose); !r) return r;
  if (auto r = Robot::check_finite("the target", pose); !r) return r;
  return Robot::check_param(param);
}

}  // namespace

// Sends a motion command and returns the id the controller gave it. The sender paired with `id_rx`
// must already be inside `c`. `stops_seen` must be the stop count read before the caller began to
// wait for the gate, since the comparison below covers the time from that reading to this call.
template <class C>
Async<std::uint32_t> Robot::queue_motion(C c, reply::OneshotReceiver<std::uint32_t> id_rx,
                                         std::uint32_t stops_seen) const {
  // The callers checked this too, but they have since waited for the gate and perhaps for a group
  // switch, and the answer may have changed in that time.
  if (auto r = detail::refuse_motion(rc); !r) co_return std::unexpected(std::move(r.error()));
  // A difference of any size refuses the motion. If the count was 4 when the move was asked for
  // and is 5 now, the arm was told to stop in between, and queueing the move would set it going
  // again after that stop.
  if (detail::motion_stops(rc) != stops_seen) {
    util::log::info(detail::kMotion, "motion refused: a stop or a move refused when taken came after it was asked for");
    co_return std::unexpected(Error::cmd(CmdState::faild(CmdError::Kind::Stopped)));
  }
  // With false this waits until the controller has taken the command, not until the arm has
  // arrived. The caller gets the id while the motion may still be running and can pass it to
  // wait_move.
  CmdStateReceiver rx = co_await exec_cmd(std::move(c), false);
  auto accepted = std::move(rx).no_err();
  // no_err gives back a variant, and a CmdState in it means the command was refused. The cases
  // below turn two kinds of refusal into errors of their own, and the rest go out as the state
  // itself.
  if (auto* refused = std::get_if<CmdState>(&accepted)) {
    // A target the controller judged beyond the limits in force (limits narrowed after the check here, a joint
    // solution) is refused in the handle's words, as a joint target is here; so is a motion taken while a stop
    // ramps the arm down.
    if (const auto& e = refused->error(); refused->is_faild() && e.kind == CmdError::Kind::BeyondLimit) {
      co_return std::unexpected(Error::custom(std::string(controller::cmd::state::beyond_text(e).view())));
    }
    // is_faild is tested first, so the error kind is looked at just for a state that has failed.
    if (refused->is_faild() && refused->error().kind == CmdError::Kind::Stopping) {
      co_return std::unexpected(Error::busy(std::string(kStopUnderWay)));
    }
    co_return std::unexpected(Error::cmd(*refused));
  }
  // exec_cmd returns after the controller has handled the command, so a taken motion has sent its id; none
  // means the command was dropped unhandled.
  if (auto id = id_rx.try_recv()) co_return *id;
  co_return std::unexpected(Error::cmd(CmdState::ignored()));
}

// Common path of the moves that carry a MoveKind: it notes the stop count, waits its turn at the
// gate, then selects the group and queues the move while holding the gate. Without the gate,
// another move could switch the group between this move's switch and its queueing.
template <class K>
Async<std::uint32_t> Robot::move(std::uint32_t group, K kind, orvik::motion::MoveParam param) const {
  // Read before the gate is awaited. A stop that arrives while this move waits behind another then
  // shows as a changed count in queue_motion; a count read after the wait would already include
  // it, and the move would run.
  const std::uint32_t stops = detail::motion_stops(rc);
  GateHold gate(rc);
  co_await gate.take();
  // Awaited here rather than handed back, so `gate` lives in this coroutine's frame until the move
  // is taken or refused.
  co_return co_await queue_move(group, std::move(kind), std::move(param), stops);
}

// Selects the group and queues the move, without taking the gate itself: `move` calls it with the
// gate held, and another caller has to do the same. `stops_seen` is passed on untouched to
// queue_motion.
template <class K>
Async<std::uint32_t> Robot::queue_move(std::uint32_t group, K kind, orvik::motion::MoveParam param,
                                       std::uint32_t stops_seen) const {
  // Asked before the group switch, because that can wait for the whole motion queue to drain,
  // which is pointless for a move that is refused anyway.
  if (auto r = detail::refuse_motion(rc); !r) co_return std::unexpected(std::move(r.error()));
  // The group has to be in force before the move is queued. If the switch fails, the move is not
  // sent.
  if (auto g = co_await set_tg_group(group); !g) co_return std::unexpected(std::move(g.error()));
  // The sender travels inside the command and the receiver stays here; the controller answers
  // through the pair with the id of the motion.
  auto [tx, rx] = reply::oneshot<std::uint32_t>();
  Cmd c = MotionCmd{mc::Move{std::move(kind), detail::to_controller(param), std::move(tx)}};
  co_return co_await queue_motion(std::move(c), std::move(rx), stops_seen);
}

// Also used by move_trajectory (trajectory.cpp).
template Async<std::uint32_t> Robot::queue_motion(Cmd, reply::OneshotReceiver<std::uint32_t>, std::uint32_t) const;
// The template bodies live in this file, so other files can link just against the types
// instantiated here. Calling queue_move from elsewhere with a kind other than MoveKind needs
// another line like this one.
template Async<std::uint32_t> Robot::queue_move(std::uint32_t, MoveKind, orvik::motion::MoveParam,
                                                std::uint32_t) const;

// fix_pose comes before the log line, so a pose it refuses leaves no "movej" entry, while a move
// refused by the later checks does. The other pose moves keep the same order.
Async<std::uint32_t> Robot::movej(Pose pose, orvik::motion::MoveParam param) const {
  if (auto r = fix_pose(pose); !r) co_return std::unexpected(std::move(r.error()));
  log_call(kMotion, "movej", pose, param);
  if (auto r = check_move(*this, pose, param); !r) co_return std::unexpected(std::move(r.error()));
  MoveKind kind = move_kind::MoveJ{detail::to_controller(pose)};
  co_return co_await move(kGroupCommon, std::move(kind), std::move(param));
}

// Shares kGroupCommon with movej, movec, speedj and speedl. A movel after a movej therefore needs
// no group switch and is queued behind it without waiting for the arm to come to rest.
Async<std::uint32_t> Robot::movel(Pose pose, orvik::motion::MoveParam param) const {
  if (auto r = fix_pose(pose); !r) co_return std::unexpected(std::move(r.error()));
  log_call(kMotion, "movel", pose, param);
  if (auto r = check_move(*this, pose, param); !r) co_return std::unexpected(std::move(r.error()));
  MoveKind kind = move_kind::MoveL{detail::to_controller(pose)};
  co_return co_await move(kGroupCommon, std::move(kind), std::move(param));
}

// Runs in a group of its own, so the first towardj after a movej waits in set_tg_group until the
// motions queued before it are done. Further towardj calls find the group in force and queue at
// once.
Async<std::uint32_t> Robot::towardj(Pose pose, orvik::motion::MoveParam param) const {
  if (auto r = fix_pose(pose); !r) co_return std::unexpected(std::move(r.error()));
  log_call(kMotion, "towardj", pose, param);
  if (auto r = check_move(*this, pose, param); !r) co_return std::unexpected(std::move(r.error()));
  MoveKind kind = move_kind::TowardJ{detail::to_controller(pose)};
  co_return co_await move(kGroupToward, std::move(kind), std::move(param));
}

// Uses the kGroupSingRobust group, so mixing it with movej or movel costs a drained queue at each
// change between them.
Async<std::uint32_t> Robot::move_hybrid(Pose pose, orvik::motion::MoveParam param) const {
  if (auto r = fix_pose(pose); !r) co_return std::unexpected(std::move(r.error()));
  log_call(kMotion, "move_hybrid", pose, param);
  if (auto r = check_move(*this, pose, param); !r) co_return std::unexpected(std::move(r.error()));
  MoveKind kind = move_kind::MoveHybrid{detail::to_controller(pose)};
  co_return co_await move(kGroupSingRobust, std::move(kind), std::move(param));
}

// Both poses go through fix_pose before the call is logged. The via point is always held to the
// full target check, whereas the check of the end pose depends on `rad`.
Async<std::uint32_t> Robot::movec(Pose pose_via, Pose pose, double rad, orvik::motion::MoveParam param) const {
  if (auto r = fix_pose(pose_via); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = fix_pose(pose); !r) co_return std::unexpected(std::move(r.error()));
  log_call(kMotion, "movec", pose_via, pose, rad, param);
  if (auto r = check_move_target("pose_via", pose_via); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_circle_end(*this, pose, rad, param); !r) co_return std::unexpected(std::move(r.error()));
  // Must stay, because check_circle_end lets a NaN angle through and relies on this line to refuse
  // it.
  if (auto r = check_finite("rad", "the move", rad); !r) co_return std::unexpected(std::move(r.error()));
  MoveKind kind = move_kind::MoveC{detail::to_controller(pose_via), detail::to_controller(pose), rad};
  co_return co_await move(kGroupCommon, std::move(kind), std::move(param));
}

// Queues a joint speed. It does not go through `move`, which builds Move commands, so it repeats
// the same sequence itself: stop count, gate, group, then queue_motion.
Async<std::uint32_t> Robot::speedj(JointPose speed, orvik::motion::SpeedParam param) const {
  log_call(kMotion, "speedj", speed, param);
  // The number of joints is settled before the values are looked at, so a list of the wrong length
  // is reported as such.
  if (auto r = check_joint_count("the speed", static_cast<std::size_t>(speed.joint_size())); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  if (auto r = check_finite("the speed", speed); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_param(param); !r) co_return std::unexpected(std::move(r.error()));
  // An early answer that spares the wait for the gate; queue_motion asks again once the wait is
  // over.
  if (auto r = detail::refuse_motion(rc); !r) co_return std::unexpected(std::move(r.error()));
  // As in `move`, the count has to be read before the gate is awaited, or a stop during the wait
  // would go unnoticed.
  const std::uint32_t stops = detail::motion_stops(rc);
  GateHold gate(rc);
  co_await gate.take();
  if (auto g = co_await set_tg_group(kGroupCommon); !g) co_return std::unexpected(std::move(g.error()));
  auto [tx, rx] = reply::oneshot<std::uint32_t>();
  Cmd c = MotionCmd{mc::SpeedJoint{{speed.joint().begin(), speed.joint().end()}, detail::to_controller(param), std::move(tx)}};
  co_return co_await queue_motion(std::move(c), std::move(rx), stops);
}

// Queues a Cartesian speed. The speed may be given in a frame, so it is wrapped in a Pose,
// converted by pose_delta, and then split into the translation and rotation vectors that the
// controller command takes.
Async<std::uint32_t> Robot::speedl(CartesianPose speed, std::optional<CartesianFrame> frame,
                                   orvik::motion::SpeedParam param) const {
  log_call(kMotion, "speedl", speed, param, frame);
  if (auto r = check_finite("the speed", speed); !r) co_return std::unexpected(std::move(r.error()));
  if (frame) {
    if (auto r = check_finite("the frame", *frame); !r) co_return std::unexpected(std::move(r.error()));
  }
  if (auto r = check_param(param); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = detail::refuse_motion(rc); !r) co_return std::unexpected(std::move(r.error()));
  const std::uint32_t stops = detail::motion_stops(rc);
  GateHold gate(rc);
  co_await gate.take();
  if (auto g = co_await set_tg_group(kGroupCommon); !g) co_return std::unexpected(std::move(g.error()));
  // The speed borrows the Pose type for the conversion. The frame is attached just when the caller
  // gave one, and `speed` and `frame` are moved from here on, so they must not be read below.
  Pose in_frame;
  in_frame.set_kind(orvik::posture::pose::CARTESIAN);
  *in_frame.mutable_cart() = std::move(speed);
  if (frame) *in_frame.mutable_cart_frame() = std::move(*frame);
  Result<CartesianPose> base = co_await pose_delta(std::move(in_frame), true);
  if (!base) co_return std::unexpected(std::move(base.error()));
  // A part missing from the result stays zero. A converted speed with just a position of (0.1, 0,
  // 0) gives trans {0.1, 0, 0} and rot {0, 0, 0}.
  vqz_translation trans{0, 0, 0};
  if (base->has_position()) trans = {base->position().x(), base->position().y(), base->position().z()};
  vqz_translation rot{0, 0, 0};
  if (base->has_rotation()) {
    // The command takes three rotation values, so the rotation is brought to Euler form, whatever
    // form it arrived in.
    const auto e = proto::pose::into_euler(base->rotation());
    rot = {e.x(), e.y(), e.z()};
  }
  auto [tx, rx] = reply::oneshot<std::uint32_t>();
  Cmd c = MotionCmd{mc::SpeedLine{trans, rot, detail::to_controller(param), std::move(tx)}};
  co_return co_await queue_motion(std::move(c), std::move(rx), stops);
}

// Queues one point for all the joints together with its duration. Successive points stay in
// kGroupPiecewise, so the queue is drained before the first of them and not between them.
Async<std::uint32_t> Robot::move_pvat(std::vector<orvik::motion::JointMove> data, double duration) const {
  if (auto r = check_point("the point", data, duration); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = detail::refuse_motion(rc); !r) co_return std::unexpected(std::move(r.error()));
  const std::uint32_t stops = detail::motion_stops(rc);
  GateHold gate(rc);
  co_await gate.take();
  if (auto g = co_await set_tg_group(kGroupPiecewise); !g) co_return std::unexpected(std::move(g.error()));
  std::vector<controller::cmd::motion::JointMove> joints;
  joints.reserve(data.size());
  for (const auto& j : data) joints.push_back(detail::to_controller(j));
  auto [tx, rx] = reply::oneshot<std::uint32_t>();
  Cmd c = MotionCmd{mc::MoveP{duration, std::move(joints), std::move(tx)}};
  co_return co_await queue_motion(std::move(c), std::move(rx), stops);
}

// Takes no gate, and must not: a move can hold the gate while it waits for the queue to drain, and
// the stop would then wait for the very motion it is meant to end. It returns when the controller
// has finished the command.
Async<void> Robot::stop_move() const {
  log_call(kMotion, "stop_move");
  Cmd c = MotionCmd{mc::StopMove{}};
  co_return co_await exec_finished(std::move(c));
}

// Like stop_move it passes by the gate, so it also works while another call is waiting for queued
// motion.
Async<void> Robot::skip_move() const {
  log_call(kMotion, "skip_move");
  Cmd c = MotionCmd{mc::SkipMove{0}};
  co_return co_await exec_finished(std::move(c));
}

// Sent as a system command, not a motion command, so is_recorded is false for it and the task
// records get no line.
Async<void> Robot::pause_move() const {
  log_call(kMotion, "pause_move");
  Cmd c = controller::cmd::SystemCmd{controller::cmd::system::PauseMove{}};
  co_return co_await exec_finished(std::move(c));
}

// Has to stay free of the gate. A move may be holding it in set_tg_group, waiting for the motion
// that was paused, and would never release it if resuming had to queue behind it.
Async<void> Robot::resume_move() const {
  log_call(kMotion, "resume_move");
  Cmd c = controller::cmd::SystemCmd{controller::cmd::system::ResumeMove{}};
  co_return co_await exec_finished(std::move(c));
}

// An id of 0 stands for the whole queue and waits until the buffer length is 0, while 7 waits for
// motion 7. Both commands are of a recorded kind, so each wait also becomes a line of the task.
Async<void> Robot::wait_move(std::uint32_t id) const {
  Cmd c = id == 0 ? Cmd(MotionCmd{mc::WaitMoveBufLen{0}}) : Cmd(MotionCmd{mc::WaitMove{id}});
  co_return co_await exec_finished(std::move(c));
}

// Sends the same command as wait_move(0).
Async<void> Robot::sync() const {
  Cmd c = MotionCmd{mc::WaitMoveBufLen{0}};
  co_return co_await exec_finished(std::move(c));
}

// Makes `group` the trajectory group in force, draining the motion queue first if it has to
// change. The moves call it with the gate held, so that the group is still theirs when their
// command is queued.
Async<void> Robot::set_tg_group(std::uint32_t group) const {
  // The snapshot can be relied on after a switch, because exec_cmd waits for the status to be
  // published before it returns. With no status yet, the group is unknown and the full switch is
  // made.
  if (const auto s = rc.get_status(); s && static_cast<std::uint32_t>(s->tg_group) == group) co_return Result<void>{};
  util::log::info(kMotion, "trajectory group {} wanted: waiting for the motion queued before", group);
  // If the wait fails, the switch is not sent and the old group stays in force.
  if (auto w = co_await wait_move(0); !w) co_return w;
  Cmd c = MotionCmd{mc::SetTgGroup{static_cast<vqz_tg_group_type>(group)}};
  co_return co_await exec_finished(std::move(c));
}

// A plain function, not a coroutine, so the store is read on the calling thread. A failure to get
// the store comes back as the error; what the store finds, an empty optional included, is passed
// on as it is.
Result<std::optional<orvik::motion::Trajectory>> Robot::load_trajectory(std::string_view dir,
                                                                        std::string_view name) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_trajectory(name);
}

// Teaching and force control.

Async<void> Robot::teach_mode() const {
  log_call(kMotion, "teach_mode");
  // Entering teach mode is refused in the same states as a motion. end_teach_mode has no such
  // check, so the mode can be left in those states too.
  if (auto r = detail::refuse_motion(rc); !r) co_return r;
  Cmd c = MotionCmd{mc::TeachMode{true}};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::end_teach_mode() const {
  log_call(kMotion, "end_teach_mode");
  Cmd c = MotionCmd{mc::TeachMode{false}};
  co_return co_await exec_finished(std::move(c));
}

// Turns force mode on once the motions queued before have ended. Bad values and a refused state
// are reported before that wait, which can be long.
Async<void> Robot::force_mode(CartesianPose limit, vqz_wrench wrench) const {
  log_call(kMotion, "force_mode", limit, wrench);
  if (auto r = check_finite("the force mode limit", limit); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_finite("the force mode wrench", wrench); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = detail::refuse_motion(rc); !r) co_return r;
  // If this wait fails, force mode is not started.
  if (auto w = co_await wait_move(0); !w) co_return w;
  Cmd c = MotionCmd{mc::ForceMode{detail::to_controller(limit), wrench}};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::end_force_mode() const {
  log_call(kMotion, "end_force_mode");
  // Not after the motions under way: force mode would go on yielding until they end. The controller ends it
  // under a motion by taking its offsets back while the motion runs to its target.
  Cmd c = MotionCmd{mc::ForceModeEnd{}};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::force_mode_set_damping(double value) const {
  log_call(kMotion, "force_mode_set_damping", value);
  if (auto r = check_finite("damping", "force mode", value); !r) co_return std::unexpected(std::move(r.error()));
  // The command carries a single setting; the other fields keep their defaults. The three setters
  // that follow work the same way, one field each.
  mc::ForceModeSet set;
  set.damping = value;
  Cmd c = MotionCmd{set};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::force_mode_set_mass(double value) const {
  log_call(kMotion, "force_mode_set_mass", value);
  if (auto r = check_finite("mass", "force mode", value); !r) co_return std::unexpected(std::move(r.error()));
  mc::ForceModeSet set;
  set.mass = value;
  Cmd c = MotionCmd{set};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::force_mode_set_force_threshold(double value) const {
  log_call(kMotion, "force_mode_set_force_threshold", value);
  if (auto r = check_finite("force threshold", "force mode", value); !r) co_return std::unexpected(std::move(r.error()));
  mc::ForceModeSet set;
  set.force_threshold = value;
  Cmd c = MotionCmd{set};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::force_mode_set_torque_threshold(double value) const {
  log_call(kMotion, "force_mode_set_torque_threshold", value);
  if (auto r = check_finite("torque threshold", "force mode", value); !r) co_return std::unexpected(std::move(r.error()));
  mc::ForceModeSet set;
  set.torque_threshold = value;
  Cmd c = MotionCmd{set};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::force_mode_set_limit(vqz_twist min, vqz_twist max) const {
  // The level is asked first so that the two limits are not formatted for a line nobody will see.
  if (util::log::enabled(util::log::Level::Info, kMotion)) {
    const auto six = [](const vqz_twist& t) {
      // Translation comes first, then rotation: a lower limit of -1 on each translation and 0 on
      // each rotation reads "[-1, -1, -1, 0, 0, 0]".
      return fmt::format("[{}, {}, {}, {}, {}, {}]", t.trans.x, t.trans.y, t.trans.z, t.rot.x, t.rot.y, t.rot.z);
    };
    util::log::info(kMotion, "force_mode_set_limit(({}, {}))", six(min), six(max));
  }
  if (auto r = check_finite("the lower force mode limit", min); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_finite("the upper force mode limit", max); !r) co_return std::unexpected(std::move(r.error()));
  Cmd c = MotionCmd{mc::ForceModeLimit{min, max}};
  co_return co_await exec_finished(std::move(c));
}

}  // namespace velmar::cmd
