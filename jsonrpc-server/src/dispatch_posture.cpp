// The posture area: named poses and frames of the user data store, the kinematic queries of the controller
// (forward, inverse, manipulability) and the pose arithmetic (product, addition of a delta, inverse).
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "jsonrpc_server/areas.hpp"
#include "reply.hpp"
#include "orvik/db.pb.h"
#include "orvik/posture.pb.h"
#include "rc/cmd/robot.hpp"

namespace jsonrpc_server {

namespace {

namespace asio = boost::asio;
using google::protobuf::Empty;
using orvik::db::LoadListRequest;
using orvik::db::LoadListResponse;
using orvik::db::LoadRequest;
using orvik::posture::GetInverseKinRequest;
using orvik::posture::GetPoseAddRequest;
using orvik::posture::GetPoseTransRequest;
using orvik::posture::Manipulation;
using orvik::posture::PoseRequest;
using orvik::posture::SaveFrameRequest;
using orvik::posture::SavePoseRequest;
using velmar::cmd::CartesianFrame;
using velmar::cmd::CartesianPose;
using velmar::cmd::JointPose;
using velmar::cmd::Pose;
using velmar::cmd::Robot;

using area::names_reply;
using area::or_default;
using area::Reply;


// Turns the outcome of a save into a reply: a core error is mapped to an RPC error, success
// carries no data.
std::expected<Empty, rpc::ErrorObject> mapped_empty(velmar::Result<void> r) {
  if (!r) return std::unexpected(common::map_err(std::move(r.error())));
  return Empty{};
}

/// A found record, or the empty message.
template <class T>
std::expected<T, rpc::ErrorObject> record_or_empty(velmar::Result<std::optional<T>> r) {
  // There are two layers to open: the outer result tells whether the load worked, the inner
  // optional whether a record was found. Only a failure of the outer one becomes an error.
  if (!r) return std::unexpected(common::map_err(std::move(r.error())));
  // Here *r is the optional and **r the record. A name that is not in the store therefore yields a
  // default-built T, and the client sees a success with no fields set.
  return *r ? std::move(**r) : T{};
}

/// The reply of a Cartesian query: its pose, or the mapped core error.
Reply<CartesianPose> cart_reply(velmar::cmd::Async<CartesianPose> op) {
  // The operation is taken by value, so this coroutine's frame owns it while it runs. The robot it
  // was started from belongs to the handler, which awaits this reply and so keeps that robot alive
  // until the end.
  auto r = co_await std::move(op);
  co_return area::value_of(std::move(r));
}

}  // namespace

// Handlers that save or compute await the robot's operation, while the loads and name lists are
// answered directly without suspending. Requests are taken as local copies, so their fields can be
// moved out instead of copied.
rpc::Methods posture_methods(common::Cfg cfg) {
  rpc::Methods m;

  common::add_method<SavePoseRequest, Empty>(m, "save_pose", [cfg](std::optional<SavePoseRequest> req) -> Reply<Empty> {
    SavePoseRequest r = or_default(std::move(req));
    std::optional<Pose> data;
    // Presence is kept: a request without data passes nullopt on, which is not the same as an
    // empty pose. Calling mutable_data() without the test would create an empty pose and lose that
    // difference.
    if (r.has_data()) data = std::move(*r.mutable_data());
    // The temporary robot lives until the end of the full expression, which includes the co_await,
    // so no named local is needed. The three moves take different fields of r, so the order in
    // which the arguments are evaluated does not matter.
    co_return mapped_empty(co_await cfg.rc_cmd().save_pose(std::move(*r.mutable_name()), std::move(data),
                                                  std::move(*r.mutable_dir())));
  });
  common::add_method<LoadRequest, Pose>(m, "load_pose", [cfg](std::optional<LoadRequest> req) -> Reply<Pose> {
    const LoadRequest r = or_default(std::move(req));
    // A load does not suspend. A failed load becomes an error, a missing pose an empty one.
    co_return record_or_empty(cfg.rc_cmd().load_pose(r.name(), r.dir()));
  });
  common::add_method<LoadListRequest, LoadListResponse>(
      m, "load_pose_list", [cfg](std::optional<LoadListRequest> req) -> Reply<LoadListResponse> {
        const LoadListRequest r = or_default(std::move(req));
        co_return names_reply(cfg.rc_cmd().load_pose_list(r.dir()));
      });

  common::add_method<SaveFrameRequest, Empty>(
      m, "save_frame", [cfg](std::optional<SaveFrameRequest> req) -> Reply<Empty> {
        SaveFrameRequest r = or_default(std::move(req));
        std::optional<CartesianFrame> data;
        // As in save_pose, a frame that was not sent stays nullopt instead of turning into an
        // empty frame.
        if (r.has_data()) data = std::move(*r.mutable_data());
        co_return mapped_empty(co_await cfg.rc_cmd().save_frame(std::move(*r.mutable_name()), std::move(data),
                                                       std::move(*r.mutable_dir())));
      });
  common::add_method<LoadRequest, CartesianFrame>(
      m, "load_frame", [cfg](std::optional<LoadRequest> req) -> Reply<CartesianFrame> {
        const LoadRequest r = or_default(std::move(req));
        // The same rule as for poses: a missing frame is answered with an empty CartesianFrame.
        co_return record_or_empty(cfg.rc_cmd().load_frame(r.name(), r.dir()));
      });
  common::add_method<LoadListRequest, LoadListResponse>(
      m, "load_frame_list", [cfg](std::optional<LoadListRequest> req) -> Reply<LoadListResponse> {
        const LoadListRequest r = or_default(std::move(req));
        co_return names_reply(cfg.rc_cmd().load_frame_list(r.dir()));
      });

  common::add_method<JointPose, Manipulation>(
      m, "measure_manipulation", [cfg](std::optional<JointPose> req) -> Reply<Manipulation> {
        const Robot robot = cfg.rc_cmd();
        // The optional goes on untouched, without or_default, so the operation can tell a call
        // without joints from one with an empty joint pose.
        auto value = co_await robot.measure_manipulation(std::move(req));
        if (!value) co_return std::unexpected(common::map_err(std::move(value.error())));
        Manipulation out;
        // The operation gives a bare number, which is wrapped because the reply has to be a
        // message.
        out.set_manipulation(*value);
        co_return out;
      });

  common::add_method<PoseRequest, CartesianPose>(
      m, "get_forward_kin", [cfg](std::optional<PoseRequest> req) -> Reply<CartesianPose> {
        PoseRequest r = or_default(std::move(req));
        const Robot robot = cfg.rc_cmd();
        // For a field that was not sent, mutable_pose() creates an empty Pose, so the dereference
        // is valid in every case and the operation receives that empty pose.
        Pose pose = std::move(*r.mutable_pose());
        co_return co_await cart_reply(robot.kinematics_forward(std::move(pose)));
      });
  common::add_method<GetInverseKinRequest, JointPose>(
      m, "get_inverse_kin", [cfg](std::optional<GetInverseKinRequest> req) -> Reply<JointPose> {
        GetInverseKinRequest r = or_default(std::move(req));
        std::optional<JointPose> refer;
        // The reference joints are optional and keep their presence, so nullopt means that none
        // were sent. The pose below has no such test and arrives as an empty message when absent.
        if (r.has_refer()) refer = std::move(*r.mutable_refer());
        Pose pose = std::move(*r.mutable_pose());
        const Robot robot = cfg.rc_cmd();
        auto joints = co_await robot.kinematics_inverse(std::move(pose), std::move(refer));
        // The result is a joint pose, so cart_reply does not fit; value_of is used directly on the
        // awaited result.
        co_return area::value_of(std::move(joints));
      });
  common::add_method<GetPoseTransRequest, CartesianPose>(
      m, "get_pose_trans", [cfg](std::optional<GetPoseTransRequest> req) -> Reply<CartesianPose> {
        GetPoseTransRequest r = or_default(std::move(req));
        Pose from = std::move(*r.mutable_from());
        Pose from_to = std::move(*r.mutable_from_to());
        const Robot robot = cfg.rc_cmd();
        // The order of the arguments matters, because a product of poses does not commute: from is
        // the left factor and from_to the right one.
        co_return co_await cart_reply(robot.pose_times(std::move(from), std::move(from_to)));
      });
  common::add_method<GetPoseAddRequest, CartesianPose>(
      m, "get_pose_add", [cfg](std::optional<GetPoseAddRequest> req) -> Reply<CartesianPose> {
        GetPoseAddRequest r = or_default(std::move(req));
        Pose pose = std::move(*r.mutable_pose());
        // The delta is a full Pose message like the base pose, and either one is empty when it was
        // not sent.
        Pose delta = std::move(*r.mutable_delta());
        const Robot robot = cfg.rc_cmd();
        co_return co_await cart_reply(robot.pose_add(std::move(pose), std::move(delta)));
      });
  common::add_method<PoseRequest, CartesianPose>(
      m, "get_pose_inverse", [cfg](std::optional<PoseRequest> req) -> Reply<CartesianPose> {
        PoseRequest r = or_default(std::move(req));
        Pose pose = std::move(*r.mutable_pose());
        const Robot robot = cfg.rc_cmd();
        // Takes the same request type as get_forward_kin and, like it, answers with a Cartesian
        // pose or the mapped error.
        co_return co_await cart_reply(robot.pose_inverse(std::move(pose)));
      });
  return m;
}

}  // namespace jsonrpc_server
