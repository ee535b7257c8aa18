/*
 * Runs the calls of a robot test service against the robot that srv.robot() finds; bind_test puts
 * them under their method names. The two motion tests queue moves through queue_point and follow
 * them with a status watcher: a move counts as done once a snapshot's motion_done_id reaches the
 * id the move was given. Both log one row per joint for the snapshots they sample, into a data
 * file whose path goes into the result. The run-in test also changes the collision setting, which
 * CollisionRestore puts back. The other calls send one command, read the current snapshot, or do
 * both.
 */
#include "test_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "controller/status/watcher_async.hpp"
#include "proto/parsers.hpp"
#include "proto/pose_math.hpp"
#include "rc/cmd/factory.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "orvik/motion.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/safety.pb.h"
#include "orvik/system.pb.h"
#include "robotc/common.pb.h"
#include "robotc/io.pb.h"
#include "robotc/update.pb.h"
#include "run_data.hpp"

namespace orvik_grpc::tss {

namespace asio = boost::asio;
using controller::status::RobotState;
using Snapshot = controller::status::Status;
using velmar::cmd::Robot;

namespace {

// Start value for the minima, and negated for the maxima, so that the first sample replaces both.
constexpr double kBig = std::numeric_limits<double>::max();

/// Puts the saved collision reaction back unless the test did so itself: on every way out of the test, a
/// cancelled or dropped call included (then in a task of its own, as the call's coroutine is going away).
class CollisionRestore {
 public:
  CollisionRestore(const Robot& robot, orvik::safety::CollisionDetector saved, asio::any_io_executor ex)
      : robot_(robot), saved_(std::move(saved)), ex_(std::move(ex)) {}
  CollisionRestore(const CollisionRestore&) = delete;
  CollisionRestore& operator=(const CollisionRestore&) = delete;
  ~CollisionRestore() {
    if (!robot_) return;
    // The robot and the setting go in by value: the new coroutine's frame owns them and does not
    // touch this object, which is gone by the time the setting is answered.
    asio::co_spawn(ex_, restore(*robot_, std::move(saved_)), asio::detached);
  }
  /// Restores now; the outcome of the setting. A call cancelled before the setting went out leaves it to the
  /// destructor.
  velmar::cmd::Async<void> now() {
    auto r = co_await robot_->set_collision_detector(saved_);
    // Reached once the setting has been answered, whether it succeeded or failed. Clearing robot_
    // tells the destructor that nothing is left to do, so a failed setting is reported to the
    // caller and not tried again.
    robot_.reset();
    co_return r;
  }

 private:
  static asio::awaitable<void> restore(Robot robot, orvik::safety::CollisionDetector d) {
    (void)co_await robot.set_collision_detector(std::move(d));
  }
  // Holds a robot as long as the restore is still owed; empty afterwards.
  std::optional<Robot> robot_;
  orvik::safety::CollisionDetector saved_;
  asio::any_io_executor ex_;
};

orvik::posture::Pose joint_pose(const robotc::MovePoint& p) {
  orvik::posture::Pose pose;
  pose.set_kind(orvik::posture::pose::JOINT);
  for (double v : p.joint_pose_to()) pose.mutable_joint()->add_joint(v);
  return pose;
}

orvik::posture::Pose cart_pose(const orvik::posture::CartesianPose& c) {
  orvik::posture::Pose pose;
  pose.set_kind(orvik::posture::pose::CARTESIAN);
  *pose.mutable_cart() = c;
  return pose;
}

orvik::motion::MoveParam move_param(const robotc::MovePoint& p) {
  orvik::motion::MoveParam m;
  m.set_velocity(p.velocity());
  m.set_acc(p.acceleration());
  m.set_time(p.time());
  m.set_radius(p.blend_radius());
  return m;
}

// A list shorter than the robot's joint count reads as 0.0 for the joints it lacks.
double at(const controller::status::JointList& l, std::size_t i) { return i < l.size() ? l[i] : 0.0; }

/// One row per joint of snapshot `s` at `time`.
void send_rows(const run_data::RowSender& rows, const Snapshot& s, double time, std::size_t joints) {
  for (std::size_t j = 0; j < joints; ++j) {
    rows.send(run_data::RunData{time, static_cast<std::uint8_t>(j), at(s.joint_cmd_vel, j), at(s.joint_actual_vel, j),
                                at(s.joint_cmd_pos, j), at(s.joint_actual_pos, j), at(s.joint_actual_torque, j),
                                at(s.joint_voltage, j), at(s.joint_temp, j)});
  }
}

struct Target {
  double x = 0, y = 0, z = 0;  // position
  double ex = 0, ey = 0, ez = 0;  // Euler ZYX angles about x, y, z
};

Target target_of(const orvik::posture::CartesianPose& c) {
  Target t;
  if (c.has_position()) {
    t.x = c.position().x();
    t.y = c.position().y();
    t.z = c.position().z();
  }
  if (c.has_rotation()) {
    const auto e = proto::pose::into_euler(c.rotation());
    t.ex = e.x();
    t.ey = e.y();
    t.ez = e.z();
  }
  return t;
}

/// Queues the move to `p` (joint or linear); its motion id, and the Cartesian target when `target` is given.
velmar::cmd::Async<std::uint32_t> queue_point(const Robot& robot, const robotc::MovePoint& p, Target* target) {
  if (p.pose_is_joint_angle()) {
    // The target of a joint move is known only as angles, so the robot's forward kinematics
    // supplies its Cartesian pose. This comes before the move is queued: if it fails, this point
    // causes no motion.
    if (target != nullptr) {
      auto fk = co_await robot.kinematics_forward(joint_pose(p));
      if (!fk) co_return std::unexpected(std::move(fk.error()));
      *target = target_of(*fk);
    }
    co_return co_await robot.movej(joint_pose(p), move_param(p));
  }
  // Without the joint flag, the same joint_pose_to field carries the numbers of a Cartesian pose,
  // and the move is linear.
  const std::vector<double> values(p.joint_pose_to().begin(), p.joint_pose_to().end());
  const orvik::posture::CartesianPose c = proto::pose::from_list(values);
  if (target != nullptr) *target = target_of(c);
  co_return co_await robot.movel(cart_pose(c), move_param(p));
}

// States in which the run-in test stops waiting for its points. It then still restores the
// collision setting and returns what it has measured so far.
bool ends_sampling(RobotState s) {
  return s == RobotState::Disconnected || s == RobotState::Estop || s == RobotState::RobotOff ||
         s == RobotState::RobotOn || s == RobotState::Stop;
}

}  // namespace

AsyncReply<robotc::RunInResult> run_in_test(GRpcServer srv, robotc::RunInRequest req) {
  const auto found = srv.robot();
  if (!found) co_return std::unexpected(map_err(found.error()));
  const Robot& robot = *found;
  robotc::RunInResult result;
  if (req.path_size() == 0) co_return result;  // nothing to run
  (void)co_await robot.wait_move(0);

  const auto now_ptr = robot.get_status();
  const Snapshot& now = *now_ptr;
  // The setting to put back is rebuilt from the status snapshot. The copy sent for the test
  // differs in its action alone, so pause time and sensitivity stay as they were.
  orvik::safety::CollisionDetector saved;
  saved.set_action(static_cast<orvik::safety::CollisionDetectorAction>(now.collision_action));
  saved.set_pause_time(static_cast<std::int32_t>(now.collision_pause_time));
  saved.set_sensitivity(static_cast<std::int32_t>(now.collision_sensitivity));
  orvik::safety::CollisionDetector off = saved;
  off.set_action(orvik::safety::CollisionDetectorAction(99));
  if (auto r = co_await robot.set_collision_detector(off); !r) co_return std::unexpected(map_err(r.error()));
  // Created only after the changed setting was accepted. From here on, each early co_return below
  // restores the saved one through the destructor.
  CollisionRestore restore(robot, saved, co_await asio::this_coro::executor);

  std::vector<Target> targets;
  std::vector<std::uint32_t> ids;
  // All points are queued before sampling starts. targets[i] and ids[i] belong to the same point,
  // and the loop below relies on both having one entry per point of the path.
  for (const auto& p : req.path()) {
    Target t;
    auto id = co_await queue_point(robot, p, &t);
    if (!id) co_return std::unexpected(map_err(id.error()));
    targets.push_back(t);
    ids.push_back(*id);
  }

  controller::status::StatusWatcher w = robot.get_status_watcher();
  auto file = run_data::write_tmpfile("runin");
  if (!file) co_return std::unexpected(std::move(file.error()));
  const std::size_t joints = robot.rc.config.cfg.joint_num;
  struct Range {
    double min_speed = kBig, max_speed = -kBig, min_voltage = kBig, max_voltage = -kBig, min_temp = kBig,
           max_temp = -kBig;
  };
  // Indexed by point, then by joint. Every point has its entry from the start, so the result lists
  // all points even when sampling ends early.
  std::vector<std::vector<Range>> ranges(targets.size(), std::vector<Range>(joints));
  double elapsed = 0;
  std::size_t point = 0;
  std::uint32_t rest = 0;
  double pos_entry = 0, rot_entry = 0;
  double m4 = 0, m5 = 0, m6 = 0, m7 = 0;
  const double band = req.threshold_distance();
  const double rot_band = req.threshold_distance() * req.equivalent_radius();

  while (auto s = co_await controller::status::wait_status(w)) {
    if (ends_sampling(s->robot_state)) break;
    // Time is counted in snapshots, not read from a clock: 250 snapshots make 2.5. It runs on
    // across all points.
    elapsed += 0.01;
    const Target& t = targets[point];
    const auto& tcp = s->tcp_pose;
    const double px = tcp.has_position ? tcp.position.x : 0, py = tcp.has_position ? tcp.position.y : 0,
                 pz = tcp.has_position ? tcp.position.z : 0;
    // The order matters: gamma, beta and alpha are compared with the target's angles about x, y
    // and z.
    const double rx = tcp.has_rotation ? tcp.rotation.gamma : 0, ry = tcp.has_rotation ? tcp.rotation.beta : 0,
                 rz = tcp.has_rotation ? tcp.rotation.alpha : 0;
    const double pos_dist = std::sqrt((px - t.x) * (px - t.x) + (py - t.y) * (py - t.y) + (pz - t.z) * (pz - t.z));
    const double rot_dist =
        std::sqrt((rx - t.ex) * (rx - t.ex) + (ry - t.ey) * (ry - t.ey) + (rz - t.ez) * (rz - t.ez));
    // Zero means that the band has not been entered for this point. A real entry is at least 0.01,
    // because elapsed is advanced first. Only the first entry counts; leaving the band again does
    // not clear it.
    if (band > pos_dist && pos_entry == 0) pos_entry = elapsed;
    if (rot_band > rot_dist && rot_entry == 0) rot_entry = elapsed;
    // Ids may be passed over between snapshots. With ids 5, 6, 7 and point 0 current, a snapshot
    // reporting 6 moves on to point 1 without measuring point 0; the next one, if it still reports
    // 6, matches point 1 and is measured. At most one point is completed per snapshot.
    if (s->motion_done_id >= ids[point]) {
      if (s->motion_done_id == ids[point]) {
        if (pos_entry != 0) {
          // The time from entering the band to completion, the largest over all points: entry at
          // 1.20 and completion at 1.50 give 0.30. The distance beside it is the one in the
          // completing snapshot.
          m4 = std::max(m4, elapsed - pos_entry);
          m5 = std::max(m5, pos_dist);
        }
        if (rot_entry != 0) {
          m6 = std::max(m6, elapsed - rot_entry);
          m7 = std::max(m7, rot_dist);
        }
      }
      pos_entry = 0;
      rot_entry = 0;
      rest = 0;
      // Leaving here after the last point keeps targets[point] and ranges[point] within bounds.
      // That last snapshot gets no rows.
      if (++point == targets.size()) break;
      // The snapshot that completed a point still gets its rows and is the first of the next point's rest.
    }
    double acc_sum = 0;
    for (std::size_t j = 0; j < joints; ++j) acc_sum += at(s->joint_actual_acc, j);
    send_rows(file->rows, *s, elapsed, joints);
    if (acc_sum <= 0.0001 || joints == 0) {
      // c is the count before this snapshot, so the 30th to the 130th resting snapshot, 101 in
      // all, feed the ranges. The count returns to zero only when a point completes; a snapshot
      // with acceleration in between merely does not add to it.
      const std::uint32_t c = rest++;
      if (c >= 29 && c <= 129) {
        for (std::size_t j = 0; j < joints; ++j) {
          Range& r = ranges[point][j];
          const double v = at(s->joint_actual_vel, j), u = at(s->joint_voltage, j), T = at(s->joint_temp, j);
          r.min_speed = std::min(r.min_speed, v);
          r.max_speed = std::max(r.max_speed, v);
          r.min_voltage = std::min(r.min_voltage, u);
          r.max_voltage = std::max(r.max_voltage, u);
          r.min_temp = std::min(r.min_temp, T);
          r.max_temp = std::max(r.max_temp, T);
        }
      }
    }
  }

  // Restores before the result is built: if the robot refuses the setting, the call fails with
  // that error instead of returning its measurements.
  if (auto r = co_await restore.now(); !r) co_return std::unexpected(map_err(r.error()));
  file->rows.close();
  // A joint with no sample in a point's resting span keeps its start values, kBig as minimum and
  // -kBig as maximum, and they are sent like that.
  for (const auto& per_point : ranges) {
    robotc::RunInPathResult* pr = result.add_path_results();
    for (const auto& r : per_point) {
      robotc::RunInJointStats* j = pr->add_joints();
      j->set_min_speed(r.min_speed);
      j->set_max_speed(r.max_speed);
      j->set_min_voltage(r.min_voltage);
      j->set_max_voltage(r.max_voltage);
      j->set_min_temp(r.min_temp);
      j->set_max_temp(r.max_temp);
    }
  }
  result.set_position_stable_time(m4);
  result.set_position_overshoot(m5);
  result.set_pose_stable_time(m6);
  result.set_pose_overshoot(m7);
  result.set_data_file(file->path);
  co_return result;
}

// Unlike the run-in test, this queues one move at a time and waits for it before the next, and it
// leaves the collision setting alone. Requests without a path are skipped and add no entry to the
// result.
AsyncReply<robotc::MoveDetectResult> move_detect_test(GRpcServer srv, robotc::MoveDetectRequest req) {
  const auto found = srv.robot();
  if (!found) co_return std::unexpected(map_err(found.error()));
  const Robot& robot = *found;
  // Watcher and elapsed time serve all the moves, so the rows of the whole call share one time
  // axis that does not restart with each move.
  controller::status::StatusWatcher w = robot.get_status_watcher();
  double elapsed = 0;
  auto file = run_data::write_tmpfile("runin");
  if (!file) co_return std::unexpected(std::move(file.error()));
  const std::size_t joints = robot.rc.config.cfg.joint_num;
  robotc::MoveDetectResult result;
  for (const auto& e : req.req()) {
    if (!e.has_path()) continue;
    // No target is asked for, which spares the forward kinematics call.
    auto id = co_await queue_point(robot, e.path(), nullptr);
    if (!id) co_return std::unexpected(map_err(id.error()));
    while (auto s = co_await controller::status::wait_status(w)) {
      elapsed += 0.01;
      // The completing snapshot adds the move's entry but no rows. If the watcher ends first, the
      // move gets no entry and the loop goes on to the next request.
      if (s->motion_done_id >= *id) {
        result.add_paths();
        break;
      }
      send_rows(file->rows, *s, elapsed, joints);
    }
  }
  file->rows.close();
  result.set_data_file(file->path);
  co_return result;
}

namespace {

AsyncReply<robotc::Result> box_test(GRpcServer srv, robotc::Empty) {
  const auto found = srv.robot();
  if (!found) co_return std::unexpected(map_err(found.error()));
  const Robot& robot = *found;
  if (auto r = co_await velmar::cmd::test_box(robot); !r) co_return std::unexpected(map_err(r.error()));
  const auto value = robot.get_status()->test_value;
  // The command can succeed while the snapshot read after it carries no value; that is answered as
  // an error, not as zero.
  if (!value) co_return std::unexpected(Status{2, "result is none"});
  robotc::Result out;
  out.set_code(2);
  out.set_value(static_cast<std::int32_t>(*value));
  co_return out;
}

AsyncReply<robotc::DeviceValues> get_dial_indicator(GRpcServer srv, robotc::DeviceIds ids) {
  const auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  const auto s = robot->get_status();
  robotc::DeviceValues out;
  // One value per requested id, in request order and with duplicates repeated. Ids from 4 up give
  // 0.0 instead of reading past the four dials: ids 1, 9 give dial 1's value and 0.0.
  for (std::uint32_t id : ids.id()) out.add_values(id < 4 ? s->dial_values[id] : 0.0);
  co_return out;
}

AsyncReply<robotc::InitRobotResult> init_robot(GRpcServer srv, robotc::RobotInfo req) {
  orvik::system::RobotInfo info;
  info.set_name(req.name());
  info.set_mac(req.mac());
  info.set_box_model(proto::parsers::box_model_from_text(req.robot().model()));
  info.set_box_sn(req.robot().sn());
  info.set_arm_model(proto::parsers::arm_model_from_text(req.arm().model()));
  info.set_arm_sn(req.arm().sn());
  const auto found = srv.robot();
  // Here both failures, no robot and a refused command, become kAborted with the error's display
  // text; the other calls go through map_err.
  if (!found) co_return std::unexpected(Status{kAborted, found.error().display()});
  const Robot& robot = *found;
  auto cup = co_await velmar::cmd::init_robot(robot, std::move(info));
  if (!cup) co_return std::unexpected(Status{kAborted, cup.error().display()});
  robotc::InitRobotResult out;
  out.set_message(std::move(*cup));
  co_return out;
}

}  // namespace

void bind_test(Service& service, const GRpcServer& srv) {
  // The outcome of binding is dropped, so a name that the service does not accept would go
  // unnoticed here.
  auto bind = [&](std::string_view name, Operation op) { (void)service.bind(name, std::move(op)); };
  bind("InitReducerTest", fixed(kUnavailable, "DEPRECATED"));
  bind("ReducerTest", fixed(kUnavailable, "DEPRECATED"));
  // These names stay bound to a fixed status, whose text asks the caller to use 2.x; no robot is
  // touched.
  for (std::string_view name : {"InitJointTest", "JointStudy", "JointTest", "TestCommand", "StartProductTest",
                                "WriteSn", "ReadSn"}) {
    bind(name, fixed(kUnimplemented, "请使用2.x"));
  }
  bind("RunInTest", unary(srv, &run_in_test));
  bind("MoveDetectTest", unary(srv, &move_detect_test));
  bind("GetDialIndicator", unary(srv, &get_dial_indicator));
  bind("BoxTest", unary(srv, &box_test));
  bind("InitRobot", unary(srv, &init_robot));
}

}  // namespace orvik_grpc::tss
