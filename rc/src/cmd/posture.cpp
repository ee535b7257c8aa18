// Named poses, frames and TCPs, frame references, kinematic queries and pose arithmetic.
#include <boost/asio/use_awaitable.hpp>

#include "call_text.hpp"
#include "shared.hpp"
#include "to_controller.hpp"
#include "controller/cmd/messages.hpp"
#include "controller/cmd/reply.hpp"
#include "proto/pose_math.hpp"
#include "rc/cmd/robot.hpp"

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using controller::cmd::state::CmdState;
using controller::cmd::state::CmdStateReceiver;
using controller::cmd::motion::MotionCmd;
namespace mc = controller::cmd::motion::mc;
namespace reply = controller::cmd::reply;
using detail::kKinematic;
using detail::kPosture;
using detail::log_call;

// Store calls open the database for `dir` first and hand back its error when that fails; the rest
// reads or writes one named record. Controller calls put a pose's frame reference in place with
// `fix_pose`, check the numbers, and send a command that carries the sending half of a oneshot
// channel. `query` awaits the command's final state and only then takes the answer from the
// receiving half, so a command that did not succeed yields its state as the error. The pose
// arithmetic chains these controller calls and does the last step locally on the returned
// Cartesian poses.
template <class T, class C>
Async<T> Robot::query(C c, reply::OneshotReceiver<T> rx) const {
  const CmdStateReceiver state = co_await exec_cmd(std::move(c), true);
  const CmdState s = state.cur_state();
  if (s.tag() != CmdState::Tag::Success) co_return std::unexpected(Error::cmd(s));
  // The controller answers before it reports Success; no answer means it had nothing to send.
  if (auto v = rx.try_recv()) co_return std::move(*v);
  // Success without an answer becomes an error with the ignored state, so a caller that gets a
  // value can rely on the controller having sent it.
  co_return std::unexpected(Error::cmd(CmdState::ignored()));
}

// Turns a pose's frame reference into the frame itself, in place. A pose without a reference
// passes unchanged. The frame is looked up under the name and directory held in the reference,
// which may differ from the directory the pose was loaded from. On an error the pose has not been
// altered.
Result<void> Robot::fix_pose(Pose& pose) const {
  if (!pose.has_cart_frame_index()) return {};
  const auto& index = pose.cart_frame_index();
  auto frame = load_frame(index.name(), index.dir());
  if (!frame) return std::unexpected(std::move(frame.error()));
  // A reference to a frame that is not there would move the arm relative to the base instead.
  if (!*frame) return std::unexpected(Error::custom("frame not found"));
  *pose.mutable_cart_frame() = std::move(**frame);
  return {};
}

// An unknown name is a success with an empty optional, while a pose that exists but refers to a
// missing frame is an error. Callers have to test both levels before they use the pose.
Result<std::optional<Pose>> Robot::load_pose(std::string_view name, std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  std::optional<Pose> pose = (*db)->load_pose(name);
  if (pose) {
    if (auto r = fix_pose(*pose); !r) return std::unexpected(std::move(r.error()));
  }
  return pose;
}

Result<std::optional<CartesianFrame>> Robot::load_frame(std::string_view name, std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_frame(name);
}

Result<std::vector<std::string>> Robot::load_pose_list(std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_pose_list();
}

Result<std::vector<std::string>> Robot::load_frame_list(std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_frame_list();
}

// Without a pose the record of that name is deleted. A frame reference is stored as it stands and
// looked up again by `load_pose`, so a later change to the frame also changes what the poses
// referring to it load as.
Async<void> Robot::save_pose(std::string name, std::optional<Pose> pose, std::string dir) const {
  log_call(kPosture, "save_pose", name, pose, dir);
  auto db = rc.kvdb(dir);
  if (!db) co_return std::unexpected(std::move(db.error()));
  // The size given to `stored` is the serialized size of the pose, or 0 for a delete. The lambda
  // may capture by reference because the coroutine's frame keeps `name`, `pose` and `db` alive
  // until the awaited call ends.
  co_return co_await stored(kPosture, pose ? pose->ByteSizeLong() : 0, [&] {
    return pose ? (*db)->save_pose(name, *pose) : (*db)->delete_pose(name);
  });
}

// Saves or, without a value, deletes, as `save_pose` does. Poses that refer to a deleted frame are
// not looked for here; loading one then fails in `fix_pose`.
Async<void> Robot::save_frame(std::string name, std::optional<CartesianFrame> frame, std::string dir) const {
  log_call(kPosture, "save_frame", name, frame, dir);
  auto db = rc.kvdb(dir);
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return co_await stored(kPosture, frame ? frame->ByteSizeLong() : 0, [&] {
    return frame ? (*db)->save_frame(name, *frame) : (*db)->delete_frame(name);
  });
}

// A TCP is a plain Cartesian pose without a frame reference, so neither this nor `load_tcp` goes
// through `fix_pose`.
Async<void> Robot::save_tcp(std::string name, std::optional<CartesianPose> tcp, std::string dir) const {
  log_call(kKinematic, "save_tcp", name, tcp, dir);
  auto db = rc.kvdb(dir);
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return co_await stored(kKinematic, tcp ? tcp->ByteSizeLong() : 0, [&] {
    return tcp ? (*db)->save_tcp(name, *tcp) : (*db)->delete_tcp(name);
  });
}

Result<std::optional<CartesianPose>> Robot::load_tcp(std::string_view name, std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_tcp(name);
}

Result<std::vector<std::string>> Robot::load_tcp_list(std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_tcp_list();
}

// The pose is taken by value because `fix_pose` rewrites it. That step comes before the checks so
// that they see the pose in the form that is sent.
Async<CartesianPose> Robot::kinematics_forward(Pose pose) const {
  if (auto r = fix_pose(pose); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_joint_target("the pose", pose); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_finite("the pose", pose); !r) co_return std::unexpected(std::move(r.error()));
  auto [tx, rx] = reply::oneshot<controller::cmd::pose::CartesianPose>();
  // The sender travels inside the command and the receiver stays here for `query`, which pairs
  // this answer with this call even when several queries are under way.
  Cmd c = MotionCmd{mc::KinematicsForward{detail::to_controller(pose), std::move(tx)}};
  auto r = co_await query(std::move(c), std::move(rx));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return controller::cmd::to_message(*r);
}

// `refer` is optional, but when given it must pass the joint count and finite checks before
// anything is sent.
Async<JointPose> Robot::kinematics_inverse(Pose pose, std::optional<JointPose> refer) const {
  if (auto r = fix_pose(pose); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_joint_target("the pose", pose); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_finite("the pose", pose); !r) co_return std::unexpected(std::move(r.error()));
  if (refer) {
    if (auto r = check_joint_count("refer", static_cast<std::size_t>(refer->joint_size())); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
    if (auto r = check_finite("refer", *refer); !r) co_return std::unexpected(std::move(r.error()));
  }
  // Stays empty without `refer`, so the controller can tell a missing reference from one with all
  // joints at zero.
  std::optional<controller::cmd::pose::JointPose> seed;
  if (refer) seed = detail::to_controller(*refer);
  auto [tx, rx] = reply::oneshot<controller::cmd::pose::JointPose>();
  Cmd c = MotionCmd{mc::KinematicsInverse{detail::to_controller(pose), std::move(seed), std::move(tx)}};
  auto r = co_await query(std::move(c), std::move(rx));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return controller::cmd::to_message(*r);
}

// Unlike the kinematic queries, this does not run `check_joint_target`; the pose is only checked
// for finite numbers. `is_speed` goes to the controller unchanged.
Async<CartesianPose> Robot::pose_delta(Pose pose, bool is_speed) const {
  if (auto r = fix_pose(pose); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_finite("the pose", pose); !r) co_return std::unexpected(std::move(r.error()));
  auto [tx, rx] = reply::oneshot<controller::cmd::pose::CartesianPose>();
  Cmd c = MotionCmd{mc::PoseDelta{detail::to_controller(pose), is_speed, std::move(tx)}};
  auto r = co_await query(std::move(c), std::move(rx));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return controller::cmd::to_message(*r);
}

Async<double> Robot::measure_manipulation(std::optional<JointPose> joints) const {
  auto [tx, rx] = reply::oneshot<double>();
  controller::cmd::pose::JointPose q;
  if (joints) {
    if (auto r = check_joint_count("the joint list", static_cast<std::size_t>(joints->joint_size())); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
    if (auto r = check_finite("the joint list", *joints); !r) co_return std::unexpected(std::move(r.error()));
    q = detail::to_controller(*joints);
  } else {
    // Without joints the measure is taken with every joint at zero, not at the arm's current
    // position: an arm with six joints sends six values of 0.0.
    q.joint.assign(joint_count(), 0.0);
  }
  Cmd c = MotionCmd{mc::ManipulationMeasure{std::move(q), std::move(tx)}};
  co_return co_await query(std::move(c), std::move(rx));
}

Async<std::vector<vqz_link_dh_config>> Robot::get_kdl() const {
  auto [tx, rx] = reply::oneshot<std::vector<vqz_link_dh_config>>();
  Cmd c = MotionCmd{mc::GetKdl{std::move(tx)}};
  co_return co_await query(std::move(c), std::move(rx));
}

// The pose goes through forward kinematics and the delta through `pose_delta`, one after the
// other; the first failure ends the call. Both frame references are resolved up front, so a
// missing frame in `delta` is reported before the first command is sent.
Async<CartesianPose> Robot::pose_add(Pose pose, Pose delta) const {
  if (auto r = fix_pose(pose); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = fix_pose(delta); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_joint_target("the pose", pose); !r) co_return std::unexpected(std::move(r.error()));
  Result<CartesianPose> base = co_await kinematics_forward(std::move(pose));
  if (!base) co_return base;
  // False: the delta is an offset here, not a speed.
  Result<CartesianPose> offset = co_await pose_delta(std::move(delta), false);
  if (!offset) co_return offset;
  co_return std::move(*base) + std::move(*offset);
}

Async<CartesianPose> Robot::pose_times(Pose from, Pose from_to) const {
  if (auto r = fix_pose(from); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = fix_pose(from_to); !r) co_return std::unexpected(std::move(r.error()));
  // Both before anything is sent.
  if (auto r = check_joint_target("the pose", from); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = check_joint_target("the pose", from_to); !r) co_return std::unexpected(std::move(r.error()));
  // The two queries run in sequence, and the second is not sent when the first fails. `from` stays
  // the left operand of the product below; poses do not commute in general, so swapping them would
  // give another result.
  Result<CartesianPose> a = co_await kinematics_forward(std::move(from));
  if (!a) co_return a;
  Result<CartesianPose> b = co_await kinematics_forward(std::move(from_to));
  if (!b) co_return b;
  co_return std::move(*a) * std::move(*b);
}

Async<CartesianPose> Robot::pose_inverse(Pose pose) const {
  if (auto r = fix_pose(pose); !r) co_return std::unexpected(std::move(r.error()));
  Result<CartesianPose> p = co_await kinematics_forward(std::move(pose));
  if (!p) co_return p;
  // The inversion is done here on the matrix form, not by the controller. It can fail, and the
  // reason is then returned as the text of a custom error.
  const auto inv = proto::pose::inverse(proto::pose::into_matrix(*p));
  if (!inv) co_return std::unexpected(Error::custom(std::string(proto::pose::display(inv.error()))));
  co_return proto::pose::from_matrix(*inv);
}

}  // namespace velmar::cmd
