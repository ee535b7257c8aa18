#include "os_service.hpp"

#include <boost/asio/this_coro.hpp>

#include "controller/status/status.hpp"
#include "controller/status/watcher_async.hpp"
#include "osserver/ring.pb.h"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"

namespace orvik_grpc::os_service {

namespace asio = boost::asio;

namespace {

double at(const controller::status::JointList& l, std::size_t i) { return i < l.size() ? l[i] : 0.0; }

void pose(const controller::status::CartesianPose& p, osserver::Pr& out) {
  if (p.has_position) {
    out.set_x(p.position.x);
    out.set_y(p.position.y);
    out.set_z(p.position.z);
  } else {
    out.set_x(0);
    out.set_y(0);
    out.set_z(0);
  }
  // The status keeps Euler ZYX as alpha about z, beta about y, gamma about x; the record lists x, y, z.
  out.set_euler_1(p.has_rotation ? p.rotation.gamma : 0.0);
  out.set_euler_2(p.has_rotation ? p.rotation.beta : 0.0);
  out.set_euler_3(p.has_rotation ? p.rotation.alpha : 0.0);
}

}  // namespace

void ring_data(const controller::status::Status& s, osserver::RingData& out) {
  out.Clear();
  const std::size_t n = s.joint_actual_pos.size();
  out.mutable_joints()->Reserve(static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) {
    osserver::RingJoint* j = out.add_joints();
    j->set_target_pose(at(s.joint_cmd_pos, i));
    j->set_target_speed(at(s.joint_cmd_vel, i));
    j->set_target_acc(at(s.joint_cmd_acc, i));
    j->set_target_torque(at(s.joint_cmd_torque, i));
    j->set_actual_pose(s.joint_actual_pos[i]);
    j->set_actual_speed(at(s.joint_actual_vel, i));
    j->set_actual_acc(at(s.joint_actual_acc, i));
    j->set_actual_torque(at(s.joint_actual_torque, i));
    j->set_temperature(at(s.joint_temp, i));
  }
  out.set_joint_count(static_cast<std::int32_t>(n));
  pose(s.cmd_tcp_pose, *out.mutable_target_tcp_pose());
  pose(s.tcp_pose, *out.mutable_actual_tcp_pose());
  osserver::RingAux* aux = out.mutable_aux();
  aux->set_supply_1(s.box_value_1);
  aux->set_flange_voltage(s.flange_voltage);
  for (double v : s.joint_voltage) aux->add_joint_voltage(v);
  aux->set_supply_2(s.box_value_2);
}

Operation get_ring_data(bool simu) {
  return [simu](Call& call) -> asio::awaitable<Outcome> {
    auto rc = velmar::get(simu);
    if (!rc) co_return Outcome::fail({});  // no robot on this side: the stream just ends
    controller::status::StatusWatcher watcher = (*rc)->get_status_watcher();
    call.begin();
    osserver::RingData item;
    // A slow client holds up this loop at send; meanwhile publications replace each other in the watcher,
    // so it goes on with the newest snapshot, never a backlog.
    std::shared_ptr<const controller::status::Status> last;
    while (auto s = co_await controller::status::wait_status(watcher)) {
      // A new subscription elsewhere republishes the current snapshot: one publication, one item.
      if (s == last) continue;
      ring_data(*s, item);
      last = std::move(s);
      if (!co_await call.send(item)) break;
    }
    co_return Outcome::fail({});
  };
}

}  // namespace orvik_grpc::os_service
