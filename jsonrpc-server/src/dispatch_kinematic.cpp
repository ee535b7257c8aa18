// The kinematic area: DH parameters, velocity factor and TCP (applied through the controller, read from the
// status), the user-frame and TCP calibrations, named TCP records, and the kinematic data feed: a latest-value
// cell of KinData filled from the status snapshots and streamed by "sub_kin_data".
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>

#include "controller/status/status.hpp"
#include "jsonrpc_server/areas.hpp"
#include "kin_feed.hpp"
#include "orvik/db.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/root.pb.h"
#include "paced.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"
#include "util/watch.hpp"

namespace jsonrpc_server {

namespace kin_feed {

using controller::status::Status;
using orvik::kinematic::KinData;

// The order here is a contract with kin_data_of, which reads by index: lists 0 to 3 are the actual
// position, velocity, acceleration and torque, 4 to 7 the commanded ones; poses 0, 1 and 2 are the
// actual TCP, the commanded TCP and the flange. A change of order must be made in both.
Raw raw_of(const Status& s) {
  return Raw{{s.joint_actual_pos, s.joint_actual_vel, s.joint_actual_acc, s.joint_actual_torque, s.joint_cmd_pos,
              s.joint_cmd_vel, s.joint_cmd_acc, s.joint_cmd_torque},
             {s.tcp_pose, s.cmd_tcp_pose, s.flange_pose}};
}

// Compares exactly, without a tolerance, so the smallest change of one joint counts as new data. A
// NaN never equals itself, so a joint list holding one makes two otherwise equal records differ.
bool same(const Raw& a, const Raw& b) {
  for (int i = 0; i < 8; ++i) {
    const std::span<const double> x = a.lists[i].span();
    const std::span<const double> y = b.lists[i].span();
    // Checked first so that the element loop can't run past the end of a shorter list.
    if (x.size() != y.size()) return false;
    for (std::size_t j = 0; j < x.size(); ++j)
      if (!(x[j] == y[j])) return false;
  }
  for (int i = 0; i < 3; ++i)
    if (!(a.poses[i] == b.poses[i])) return false;
  return true;
}

KinData kin_data_of(const Raw& r) {
  KinData k;
  // Entry i receives r.lists[i], so the sequence must match raw_of: entry 0 is the actual joint
  // position, entry 4 the commanded one.
  google::protobuf::RepeatedField<double>* lists[8] = {
      k.mutable_actual_joint_pose(), k.mutable_actual_joint_speed(), k.mutable_actual_joint_acc(),
      k.mutable_actual_joint_torque(), k.mutable_target_joint_pose(), k.mutable_target_joint_speed(),
      k.mutable_target_joint_acc(), k.mutable_target_joint_torque()};
  for (int i = 0; i < 8; ++i) lists[i]->Add(r.lists[i].begin(), r.lists[i].end());
  *k.mutable_actual_tcp_pose() = controller::status::to_proto(r.poses[0]);
  *k.mutable_target_tcp_pose() = controller::status::to_proto(r.poses[1]);
  *k.mutable_actual_flange_pose() = controller::status::to_proto(r.poses[2]);
  return k;
}

// Sends a snapshot's data only if it differs from the last data sent. last belongs to the caller
// and is empty at first, so the first snapshot is always sent; for snapshots A, A, B the cell is
// written twice. Comparing the raw form first avoids building a message that would be thrown away.
void publish(const Status& s, std::optional<Raw>& last, util::watch::Watch<Item>& cell) {
  Raw raw = raw_of(s);
  if (last && same(*last, raw)) return;
  cell.send(Item(kin_data_of(raw)));
  last = raw;
}

}  // namespace kin_feed

namespace {

using area::empty_of;
using area::or_default;
using area::Reply;
using area::value_of;
using google::protobuf::Empty;
using orvik::SubscribeRequest;
using orvik::db::LoadListRequest;
using orvik::db::LoadListResponse;
using orvik::db::LoadRequest;
using orvik::kinematic::CalcFrameRequest;
using orvik::kinematic::CalcTcpRequest;
using orvik::kinematic::DhParams;
using orvik::kinematic::KinData;
using orvik::kinematic::KinFactor;
using orvik::kinematic::SaveTcpRequest;
using velmar::cmd::CartesianPose;
using velmar::cmd::Robot;

}  // namespace

rpc::Methods kinematic_methods(common::Cfg cfg) {
  // The feed publishes the kinematic data of each new snapshot that differs from the last published one, until
  // the robot's status source closes. The cell starts with the default KinData, which every snapshot replaces.
  util::watch::Watch<kin_feed::Item> cell{kin_feed::Item(KinData{})};
  // The callback keeps its own last between snapshots, hence mutable. cell is captured by copy
  // here, in get_kin_data and in sub_kin_data; the feed depends on these copies referring to one
  // shared value.
  cfg.on_status([cell, last = std::optional<kin_feed::Raw>()](const controller::status::Status& s) mutable {
    kin_feed::publish(s, last, cell);
  });

  rpc::Methods m;

  common::add_method<SaveTcpRequest, Empty>(m, "save_tcp", [cfg](std::optional<SaveTcpRequest> req) -> Reply<Empty> {
    SaveTcpRequest r = or_default(std::move(req));
    // An absent pose is passed on as empty, which save_tcp can tell apart from a pose with default
    // fields.
    std::optional<CartesianPose> data;
    if (r.has_data()) data = std::move(*r.mutable_data());
    co_return empty_of(co_await cfg.rc_cmd().save_tcp(std::move(*r.mutable_name()), std::move(data), std::move(*r.mutable_dir())));
  });
  common::add_method<LoadRequest, CartesianPose>(
      m, "load_tcp", [cfg](std::optional<LoadRequest> req) -> Reply<CartesianPose> {
        const LoadRequest r = or_default(std::move(req));
        auto tcp = cfg.rc_cmd().load_tcp(r.name(), r.dir());
        if (!tcp) co_return std::unexpected(common::map_err(std::move(tcp.error())));
        // An empty result isn't an error: the client gets a default pose, so the reply alone
        // doesn't show whether there was a record.
        co_return tcp->value_or(CartesianPose{});
      });
  common::add_method<LoadListRequest, LoadListResponse>(
      m, "load_tcp_list", [cfg](std::optional<LoadListRequest> req) -> Reply<LoadListResponse> {
        const LoadListRequest r = or_default(std::move(req));
        auto names = cfg.rc_cmd().load_tcp_list(r.dir());
        if (!names) co_return std::unexpected(common::map_err(std::move(names.error())));
        LoadListResponse out;
        for (auto& n : *names) out.add_names(std::move(n));
        co_return out;
      });

  common::add_method<DhParams, Empty>(m, "set_dh", [cfg](std::optional<DhParams> req) -> Reply<Empty> {
    DhParams r = or_default(std::move(req));
    // The list goes on in the order received and with whatever length it has; nothing here checks
    // the number of joints, and an omitted request becomes an empty list.
    std::vector<orvik::kinematic::DhParam> dh(r.params().begin(), r.params().end());
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_dh(std::move(dh)));
  });
  common::add_method<Empty, DhParams>(m, "get_dh", [cfg](std::optional<Empty>) -> Reply<DhParams> {
    DhParams out;
    for (auto& p : cfg.rc_cmd().get_dh()) *out.add_params() = std::move(p);
    co_return out;
  });

  common::add_method<KinFactor, Empty>(m, "set_kin_factor", [cfg](std::optional<KinFactor> req) -> Reply<Empty> {
    // An omitted request means factor 0, and no range is applied here before the value goes to the
    // controller.
    const std::int32_t factor = req ? req->speed_factor() : 0;
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_velocity_factor(factor));
  });
  common::add_method<Empty, KinFactor>(m, "get_kin_factor", [cfg](std::optional<Empty>) -> Reply<KinFactor> {
    KinFactor out;
    out.set_speed_factor(cfg.rc_cmd().get_velocity_factor());
    co_return out;
  });

  // Reads the feed's cell and not the handle, so it gives the data last published. Before the
  // first snapshot that is the default KinData. The message is copied into the reply while the
  // borrowed item is still held.
  common::add_method<Empty, KinData>(m, "get_kin_data",
                                     [cell](std::optional<Empty>) -> Reply<KinData> { co_return cell.borrow()->msg(); });

  common::add_method<CalcFrameRequest, CartesianPose>(
      m, "calc_frame", [cfg](std::optional<CalcFrameRequest> req) -> Reply<CartesianPose> {
        const CalcFrameRequest r = or_default(std::move(req));
        // Computed from the request's three points within the call: no command is awaited, and
        // value_of turns a failed calculation into the error reply.
        co_return value_of(cfg.rc_cmd().calc_frame(r.o(), r.x(), r.xy()));
      });
  common::add_method<CalcTcpRequest, CartesianPose>(
      m, "calc_tcp", [cfg](std::optional<CalcTcpRequest> req) -> Reply<CartesianPose> {
        CalcTcpRequest r = or_default(std::move(req));
        // The poses are moved out of r, which is why r isn't const here. Their number isn't
        // checked before calc_tcp gets them.
        std::vector<CartesianPose> poses(std::make_move_iterator(r.mutable_poses()->begin()),
                                         std::make_move_iterator(r.mutable_poses()->end()));
        co_return value_of(cfg.rc_cmd().calc_tcp(std::move(poses)));
      });

  common::add_method<CartesianPose, Empty>(m, "set_tcp", [cfg](std::optional<CartesianPose> req) -> Reply<Empty> {
    // An omitted request isn't refused; it goes on to set_tcp as a default pose.
    CartesianPose tcp = or_default(std::move(req));
    const Robot robot = cfg.rc_cmd();
    co_return empty_of(co_await robot.set_tcp(std::move(tcp)));
  });
  common::add_method<Empty, CartesianPose>(m, "get_tcp", [cfg](std::optional<Empty>) -> Reply<CartesianPose> {
    co_return cfg.rc_cmd().get_tcp();
  });

  common::add_subscription<SubscribeRequest>(
      m, "sub_kin_data", [cell](rpc::PendingSubscription pending, std::optional<SubscribeRequest> req) {
        // The cell already holds items in the form to be sent, so the conversion hands back the
        // same item by reference and copies nothing. The client's request goes along unchanged for
        // paced::subscribe to interpret.
        return paced::subscribe(std::move(pending), std::move(req), cell,
                                [](const kin_feed::Item& k) -> const kin_feed::Item& { return k; });
      });
  return m;
}

}  // namespace jsonrpc_server
