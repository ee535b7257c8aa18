// The motion area: moves to a target, point streams and speed moves (each answers its motion id as soon as the
// controller has taken it), the motion control commands, and the motion status read-outs.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include "jsonrpc_server/areas.hpp"
#include "orvik/motion.pb.h"
#include "rc/cmd/robot.hpp"

namespace jsonrpc_server {

namespace {

namespace asio = boost::asio;
using google::protobuf::Empty;
using orvik::motion::GetMotionStateResponse;
using orvik::motion::MotionIndex;
using orvik::motion::MoveParam;
using orvik::motion::MovecRequest;
using orvik::motion::MovePvatRequest;
using orvik::motion::MoveRequest;
using orvik::motion::SpeedJRequest;
using orvik::motion::SpeedLRequest;

template <class T>
using Reply = asio::awaitable<std::expected<T, rpc::ErrorObject>>;

/// A request of the call: the one given, or the default message.
template <class Req>
Req or_default(std::optional<Req> req) {
  return req ? std::move(*req) : Req{};
}

MotionIndex index_of(std::uint32_t id) {
  MotionIndex m;
  m.set_id(id);
  return m;
}

/// The reply of a move: its motion id, or the mapped core error.
Reply<MotionIndex> motion_index(velmar::cmd::Async<std::uint32_t> move) {
  auto id = co_await std::move(move);
  if (!id) co_return std::unexpected(common::map_err(std::move(id.error())));
  co_return index_of(*id);
}

/// The reply of a control command: {} or the mapped core error.
Reply<Empty> empty_reply(velmar::cmd::Async<void> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(common::map_err(std::move(r.error())));
  co_return Empty{};
}

/// Registers a control command: the request is not read; F gives the robot operation's awaitable.
template <class F>
void add_control(rpc::Methods& m, common::Cfg cfg, std::string name, F op) {
  common::add_method<Empty, Empty>(m, std::move(name), [cfg, op](std::optional<Empty>) -> Reply<Empty> {
    const velmar::cmd::Robot robot = cfg.rc_cmd();
    co_return co_await empty_reply(op(robot));
  });
}

/// Registers a move to a target: F gives the robot operation's awaitable for (robot, pose, param).
template <class F>
void add_move(rpc::Methods& m, common::Cfg cfg, std::string name, F op) {
  common::add_method<MoveRequest, MotionIndex>(
      m, std::move(name), [cfg, op](std::optional<MoveRequest> req) -> Reply<MotionIndex> {
        MoveRequest r = or_default(std::move(req));
        const velmar::cmd::Robot robot = cfg.rc_cmd();
        co_return co_await motion_index(op(robot, std::move(*r.mutable_pose()), std::move(*r.mutable_param())));
      });
}

}  // namespace

rpc::Methods motion_methods(common::Cfg cfg) {
  rpc::Methods m;
  using velmar::cmd::Pose;
  using velmar::cmd::Robot;

  add_control(m, cfg, "pause_move", [](const Robot& r) { return r.pause_move(); });
  add_control(m, cfg, "resume_move", [](const Robot& r) { return r.resume_move(); });
  add_control(m, cfg, "stop_move", [](const Robot& r) { return r.stop_move(); });
  add_control(m, cfg, "skip_move", [](const Robot& r) { return r.skip_move(); });

  common::add_method<MotionIndex, Empty>(m, "wait_move", [cfg](std::optional<MotionIndex> req) -> Reply<Empty> {
    const std::uint32_t id = req ? req->id() : 0;
    const Robot robot = cfg.rc_cmd();
    co_return co_await empty_reply(robot.wait_move(id));
  });

  common::add_method<Empty, MotionIndex>(m, "get_running_motion",
                                         [cfg](std::optional<Empty>) -> Reply<MotionIndex> {
                                           co_return index_of(cfg.rc_cmd().get_running_motion());
                                         });

  common::add_method<MotionIndex, GetMotionStateResponse>(
      m, "get_motion_state", [cfg](std::optional<MotionIndex> req) -> Reply<GetMotionStateResponse> {
        GetMotionStateResponse out;
        out.set_state(cfg.rc_cmd().get_motion_state(req ? req->id() : 0));
        co_return out;
      });

  add_move(m, cfg, "toward_joint",
           [](const Robot& r, Pose pose, MoveParam param) { return r.towardj(std::move(pose), std::move(param)); });
  add_move(m, cfg, "move_joint",
           [](const Robot& r, Pose pose, MoveParam param) { return r.movej(std::move(pose), std::move(param)); });
  add_move(m, cfg, "move_linear",
           [](const Robot& r, Pose pose, MoveParam param) { return r.movel(std::move(pose), std::move(param)); });

  common::add_method<MovecRequest, MotionIndex>(
      m, "move_circular", [cfg](std::optional<MovecRequest> req) -> Reply<MotionIndex> {
        MovecRequest r = or_default(std::move(req));
        const Robot robot = cfg.rc_cmd();
        co_return co_await motion_index(robot.movec(std::move(*r.mutable_pose_via()), std::move(*r.mutable_pose()),
                                                    r.rad(), std::move(*r.mutable_param())));
      });

  common::add_method<MovePvatRequest, MotionIndex>(
      m, "move_pvat", [cfg](std::optional<MovePvatRequest> req) -> Reply<MotionIndex> {
        MovePvatRequest r = or_default(std::move(req));
        std::vector<orvik::motion::JointMove> joints(std::make_move_iterator(r.mutable_joints()->begin()),
                                                     std::make_move_iterator(r.mutable_joints()->end()));
        const Robot robot = cfg.rc_cmd();
        co_return co_await motion_index(robot.move_pvat(std::move(joints), r.duration()));
      });

  common::add_method<SpeedJRequest, MotionIndex>(
      m, "speed_joint", [cfg](std::optional<SpeedJRequest> req) -> Reply<MotionIndex> {
        SpeedJRequest r = or_default(std::move(req));
        const Robot robot = cfg.rc_cmd();
        co_return co_await motion_index(robot.speedj(std::move(*r.mutable_speed()), std::move(*r.mutable_param())));
      });

  common::add_method<SpeedLRequest, MotionIndex>(
      m, "speed_linear", [cfg](std::optional<SpeedLRequest> req) -> Reply<MotionIndex> {
        SpeedLRequest r = or_default(std::move(req));
        std::optional<velmar::cmd::CartesianFrame> frame;
        if (r.has_frame()) frame = std::move(*r.mutable_frame());
        const Robot robot = cfg.rc_cmd();
        co_return co_await motion_index(
            robot.speedl(std::move(*r.mutable_speed()), std::move(frame), std::move(*r.mutable_param())));
      });

  return m;
}

}  // namespace jsonrpc_server
