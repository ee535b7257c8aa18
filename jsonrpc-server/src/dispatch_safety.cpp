// The safety area: the collision detector and motion-limit switches, the stored and applied collision settings
// and limits, and their read-outs from the latest status.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "jsonrpc_server/areas.hpp"
#include "reply.hpp"
#include "orvik/safety.pb.h"
#include "rc/cmd/robot.hpp"

namespace jsonrpc_server {

namespace {

namespace asio = boost::asio;
using google::protobuf::Empty;
using orvik::safety::CartesianLimit;
using orvik::safety::CollisionDetector;
using orvik::safety::CollisionTorqueDiff;
using orvik::safety::JointLimit;
using orvik::safety::JointsLimit;
using velmar::cmd::Robot;

using area::empty_reply;
using area::or_default;
using area::Reply;

/// Registers a setting: F gives the robot operation's awaitable for (robot, request).
template <class Req, class F>
void add_setting(rpc::Methods& m, common::Cfg cfg, std::string name, F op) {
  // The handler keeps copies of cfg and op, since it runs after add_setting has returned. Req has
  // to be named at the call, because it appears in no parameter from which it could be deduced.
  common::add_method<Req, Empty>(m, std::move(name), [cfg, op](std::optional<Req> req) -> Reply<Empty> {
    Req r = or_default(std::move(req));
    // op receives the robot by reference, so it must be a local that outlives the awaited
    // operation, not a temporary inside the lambda.
    const Robot robot = cfg.rc_cmd();
    // op only builds the awaitable; the operation is driven by empty_reply, which also turns its
    // outcome into the empty reply or an error.
    co_return co_await empty_reply(op(robot, std::move(r)));
  });
}

}  // namespace

// Writes go through add_setting and await a robot operation; read-outs are registered directly and
// answer without suspending. A new setting therefore needs only its name, its request type and a
// lambda that returns the operation's awaitable.
rpc::Methods safety_methods(common::Cfg cfg) {
  rpc::Methods m;

  // The switches carry no parameters, so the Empty argument is there only to fit the call
  // op(robot, request).
  add_setting<Empty>(m, cfg, "enable_collision_detector",
                     [](const Robot& r, Empty) { return r.enable_collision_detector(); });
  add_setting<Empty>(m, cfg, "disable_collision_detector",
                     [](const Robot& r, Empty) { return r.disable_collision_detector(); });
  add_setting<CollisionTorqueDiff>(m, cfg, "set_collision_torque_diff", [](const Robot& r, CollisionTorqueDiff d) {
    // The values go on as doubles in the order and number of the request; no count is checked at
    // this level.
    return r.set_collision_torque_diff(std::vector<double>(d.diffs().begin(), d.diffs().end()));
  });
  common::add_method<Empty, CollisionTorqueDiff>(
      m, "get_collision_torque_diff", [cfg](std::optional<Empty>) -> Reply<CollisionTorqueDiff> {
        CollisionTorqueDiff out;
        // An empty read-out gives a message without diffs, not an error.
        for (const double d : cfg.rc_cmd().get_collision_torque_diff()) out.add_diffs(d);
        co_return out;
      });
  add_setting<CollisionDetector>(m, cfg, "set_collision_detector", [](const Robot& r, CollisionDetector d) {
    // d is the lambda's own copy of the request, so it can be moved on.
    return r.set_collision_detector(std::move(d));
  });
  common::add_method<Empty, CollisionDetector>(
      m, "get_collision_detector",
      [cfg](std::optional<Empty>) -> Reply<CollisionDetector> { co_return cfg.rc_cmd().get_collision_detector(); });
  add_setting<Empty>(m, cfg, "enable_limit", [](const Robot& r, Empty) { return r.enable_limit(); });
  add_setting<Empty>(m, cfg, "disable_limit", [](const Robot& r, Empty) { return r.disable_limit(); });
  add_setting<JointsLimit>(m, cfg, "set_joints_limit", [](const Robot& r, JointsLimit l) {
    // The repeated field is unpacked into a vector, one JointLimit per entry in request order;
    // get_joints_limit packs its list the same way in reverse.
    return r.set_joint_limit(std::vector<JointLimit>(l.joints().begin(), l.joints().end()));
  });
  common::add_method<Empty, JointsLimit>(m, "get_joints_limit", [cfg](std::optional<Empty>) -> Reply<JointsLimit> {
    JointsLimit out;
    // The first limit read becomes joints(0), so the position in the list is what ties a limit to
    // its joint.
    for (auto& l : cfg.rc_cmd().get_joint_limit()) *out.add_joints() = std::move(l);
    co_return out;
  });
  add_setting<CartesianLimit>(m, cfg, "set_cart_limit",
                              [](const Robot& r, CartesianLimit l) { return r.set_cart_limit(std::move(l)); });
  // The limit is already a message of the reply type and is returned as it is, with no repacking.
  common::add_method<Empty, CartesianLimit>(
      m, "get_cart_limit",
      [cfg](std::optional<Empty>) -> Reply<CartesianLimit> { co_return cfg.rc_cmd().get_cart_limit(); });
  return m;
}

}  // namespace jsonrpc_server
