// Status snapshot queries and the two polling streams of robotc.RobotController.
#include <boost/asio/this_coro.hpp>

#include "controller/status/watcher_async.hpp"
#include "public_state_ops.hpp"

namespace orvik_grpc {

namespace {

using Snapshot = controller::status::Status;
using google::protobuf::Empty;

// Copies a snapshot list in order and at its own length, so entry i stays joint i. The same
// message also carries speeds, accelerations, torques and temperatures.
template <class List>
robotc::Joint joint_of(const List& l) {
  robotc::Joint j;
  j.mutable_joints()->Add(l.begin(), l.end());
  return j;
}

/// The snapshot of the side's robot, or the status of a robot that cannot be found.
Reply<std::shared_ptr<const Snapshot>> snapshot_of(const GRpcServer& srv) {
  auto robot = srv.robot();
  if (!robot) return std::unexpected(map_err(robot.error()));
  // The shared pointer keeps the snapshot alive after the local robot handle is gone.
  return robot->get_status();
}

// The member pointer picks which list of the snapshot to answer, so the joint getters differ only
// in that argument. The snapshot stays in the coroutine's frame until its list has been copied.
template <class List>
AsyncReply<robotc::Joint> joints(GRpcServer srv, List Snapshot::*field) {
  auto s = snapshot_of(srv);
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return joint_of((**s).*field);
}

// The counterpart of joints for pose fields; vector_of flattens the chosen pose.
AsyncReply<robotc::Vector> pose(GRpcServer srv, controller::status::CartesianPose Snapshot::*field) {
  auto s = snapshot_of(srv);
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return vector_of((**s).*field);
}

}  // namespace

std::int32_t effective_mode(const velmar::cmd::Robot& robot, const Snapshot& s) {
  const auto state = static_cast<std::int32_t>(s.robot_state);
  // Only Idle is open to another reading. Other states are returned as they are, without the
  // main-task lookup.
  if (s.robot_state != controller::status::RobotState::Idle) return state;
  const auto main = has_main_task(robot);
  return main && *main ? static_cast<std::int32_t>(controller::status::RobotState::Moving) : state;
}

// The reply has six entries whatever the pose holds, so the angles start at index 3 even without a
// position. A position of 1, 2, 3 without a rotation gives 1, 2, 3, 0, 0, 0.
robotc::Vector vector_of(const controller::status::CartesianPose& p) {
  robotc::Vector v;
  auto& out = *v.mutable_vector();
  out.Reserve(6);
  const bool at = p.has_position;
  const bool turned = p.has_rotation;
  for (const double x : {at ? p.position.x : 0.0, at ? p.position.y : 0.0, at ? p.position.z : 0.0,
                         turned ? p.rotation.alpha : 0.0, turned ? p.rotation.beta : 0.0,
                         turned ? p.rotation.gamma : 0.0}) {
    out.Add(x);
  }
  return v;
}

robotc::RobotData robot_data_of(const velmar::cmd::Robot& robot, const Snapshot& s) {
  robotc::RobotData d;
  // The mode may rest on a main-task lookup made now, while the other fields come from the
  // snapshot, so it can reflect a slightly later moment than they do.
  d.mutable_robot_mode()->set_mode(effective_mode(robot, s));
  *d.mutable_actual_joint_pose() = joint_of(s.joint_actual_pos);
  *d.mutable_actual_joint_speed() = joint_of(s.joint_actual_vel);
  *d.mutable_target_joint_pose() = joint_of(s.joint_cmd_pos);
  *d.mutable_target_joint_speed() = joint_of(s.joint_cmd_vel);
  *d.mutable_actual_tcp_pose() = vector_of(s.tcp_pose);
  *d.mutable_target_tcp_pose() = vector_of(s.cmd_tcp_pose);
  *d.mutable_joint_temp() = joint_of(s.joint_temp);
  *d.mutable_target_joint_torque() = joint_of(s.joint_cmd_torque);
  *d.mutable_actual_joint_torque() = joint_of(s.joint_actual_torque);
  *d.mutable_actual_joint_acc() = joint_of(s.joint_actual_acc);
  *d.mutable_target_joint_acc() = joint_of(s.joint_cmd_acc);
  *d.mutable_io() = get_io(s);
  // The percentage keeps its fraction here, unlike in get_velocity_factor: 0.755 is reported as
  // about 75.5.
  d.set_velocity_factor(s.vel_scale * 100.0);
  return d;
}

// The smaller record for polling: it leaves out speeds, accelerations, torques and IO. Fields it
// shares with robot_data_of are computed the same way in both, so a change to one belongs in the
// other.
robotc::RobotBriefData brief_data_of(const velmar::cmd::Robot& robot, const Snapshot& s) {
  robotc::RobotBriefData d;
  d.mutable_robot_mode()->set_mode(effective_mode(robot, s));
  *d.mutable_actual_joint_pose() = joint_of(s.joint_actual_pos);
  *d.mutable_target_joint_pose() = joint_of(s.joint_cmd_pos);
  *d.mutable_actual_tcp_pose() = vector_of(s.tcp_pose);
  *d.mutable_target_tcp_pose() = vector_of(s.cmd_tcp_pose);
  d.set_velocity_factor(s.vel_scale * 100.0);
  *d.mutable_joint_temp() = joint_of(s.joint_temp);
  return d;
}

AsyncReply<robotc::RobotData> get_robot_data(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  const auto s = robot->get_status();
  co_return robot_data_of(*robot, *s);
}

AsyncReply<robotc::RobotMode> get_robot_mode(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  robotc::RobotMode m;
  // The temporary snapshot pointer lives until the end of this statement, which covers the whole
  // effective_mode call that uses the reference.
  m.set_mode(effective_mode(*robot, *robot->get_status()));
  co_return m;
}

// This is a plain function that hands on the coroutine made by joints. That works because joints
// takes the server by value, so its frame owns a copy and does not refer to this function's
// parameters.
AsyncReply<robotc::Joint> get_actual_joint_positions(GRpcServer srv, Empty) {
  return joints(srv, &Snapshot::joint_actual_pos);
}
AsyncReply<robotc::Joint> get_target_joint_positions(GRpcServer srv, Empty) {
  return joints(srv, &Snapshot::joint_cmd_pos);
}
AsyncReply<robotc::Joint> get_actual_joint_speeds(GRpcServer srv, Empty) {
  return joints(srv, &Snapshot::joint_actual_vel);
}
AsyncReply<robotc::Joint> get_target_joint_speeds(GRpcServer srv, Empty) { return joints(srv, &Snapshot::joint_cmd_vel); }
AsyncReply<robotc::Joint> get_joint_torques(GRpcServer srv, Empty) { return joints(srv, &Snapshot::joint_actual_torque); }
AsyncReply<robotc::Vector> get_actual_tcp_pose(GRpcServer srv, Empty) { return pose(srv, &Snapshot::tcp_pose); }
AsyncReply<robotc::Vector> get_target_tcp_pose(GRpcServer srv, Empty) { return pose(srv, &Snapshot::cmd_tcp_pose); }
AsyncReply<robotc::Vector> get_actual_flange_pose(GRpcServer srv, Empty) { return pose(srv, &Snapshot::flange_pose); }

AsyncReply<robotc::Vector> get_actual_tcp_speed(GRpcServer, Empty) { co_return robotc::Vector{}; }
AsyncReply<robotc::Vector> get_target_tcp_speed(GRpcServer, Empty) { co_return robotc::Vector{}; }
AsyncReply<robotc::Temperature> get_controller_temp(GRpcServer, Empty) { co_return robotc::Temperature{}; }

AsyncReply<robotc::Temperature> get_joint_temp(GRpcServer srv, robotc::IntRequest req) {
  auto s = snapshot_of(srv);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto& temps = (**s).joint_temp;
  // The limit is the length of this snapshot's list, not a fixed joint count: with six
  // temperatures 0 to 5 are valid, while 6 and -1 are refused. Testing the sign first keeps a
  // negative index out of the unsigned cast.
  if (req.index() < 0 || static_cast<std::size_t>(req.index()) >= temps.size()) {
    co_return std::unexpected(invalid_argument("index"));
  }
  robotc::Temperature t;
  t.set_temperature(temps[static_cast<std::size_t>(req.index())]);
  co_return t;
}

AsyncReply<robotc::ToolCurrent> get_tool_current(GRpcServer, Empty) {
  co_return std::unexpected(Status{kUnimplemented, "TODO"});
}

namespace {

/// A polling stream: every request item is answered with one reply item made by `item` from a snapshot that
/// `take` gives; the reply stream ends (status OK) with the request stream, a request that does not decode, or
/// the client.
template <class Take, class Item>
Operation polling(GRpcServer srv, Take take, Item item) {
  // The coroutine reads srv, take and item from the closure, not from its own frame, so the
  // returned Operation has to outlive the running call.
  return [srv = std::move(srv), take, item](Call& call) -> boost::asio::awaitable<Outcome> {
    auto robot = srv.robot();
    if (!robot) co_return Outcome::fail(map_err(robot.error()));
    // One watcher serves the whole call, because it keeps track of which publications this call
    // has seen. A new one for each request would lose that.
    controller::status::StatusWatcher watcher = robot->get_status_watcher();
    // The reply stream starts before the first request is read, but after the robot lookup, so a
    // missing robot ends the call with an error status and no stream.
    call.begin();
    for (;;) {
      // The next request is read only after the previous one has been dealt with, so replies keep
      // the order of the requests.
      auto request = co_await call.next();
      if (!request || !*request) break;
      std::shared_ptr<const Snapshot> s = co_await take(*robot, watcher);
      if (!s) continue;  // the status cell has closed: nothing for this request
      if (!co_await call.send(item(*robot, *s))) break;
    }
    co_return Outcome{};
  };
}

}  // namespace

Operation get_robot_brief_data(GRpcServer srv) {
  // The wait happens once per request, so a client that asks faster than the controller publishes
  // is held to the publication rate. The robot handle is needed only in the second step, for the
  // main-task lookup.
  return polling(
      std::move(srv),
      [](const velmar::cmd::Robot&, controller::status::StatusWatcher& w) { return controller::status::wait_status(w); },
      [](const velmar::cmd::Robot& robot, const Snapshot& s) { return brief_data_of(robot, s); });
}

Operation get_robot_io_data(GRpcServer srv) {
  // The watcher is not used, so several requests between two publications can get the same IO
  // values. Nothing here waits, but the step is still a coroutine because polling awaits whatever
  // it returns.
  return polling(
      std::move(srv),
      [](const velmar::cmd::Robot& robot, controller::status::StatusWatcher&) -> boost::asio::awaitable<std::shared_ptr<const Snapshot>> {
        co_return robot.get_status();
      },
      [](const velmar::cmd::Robot&, const Snapshot& s) { return get_io(s); });
}

}  // namespace orvik_grpc
