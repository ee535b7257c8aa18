// The motion area: moves to a target, point streams and speed moves (each answers its motion id as soon as the
// controller has taken it), the motion control commands, and the motion status read-outs.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include "controller/status/status.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/db.pb.h"
#include "orvik/motion.pb.h"
#include "rc/cmd/robot.hpp"
#include "reply.hpp"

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
using orvik::db::LoadListRequest;
using orvik::db::LoadListResponse;
using orvik::db::LoadRequest;
using orvik::motion::EndRecordTrajectoryRequest;
using orvik::motion::SaveTrajectoryRequest;
using orvik::motion::SetForceModeParamRequest;
using orvik::motion::SetForceSensorRequest;
using orvik::motion::SpeedLRequest;
using orvik::motion::StartForceModeRequest;
using orvik::motion::StartRecordTrajectoryRequest;
using orvik::motion::Trajectory;
using orvik::motion::Wrench;

using area::empty_reply;
using area::or_default;
using area::Reply;

// Wraps a bare id in its message; used both for newly started moves and for get_running_motion.
MotionIndex index_of(std::uint32_t id) {
  MotionIndex m;
  m.set_id(id);
  return m;
}

/// The reply of a move: its motion id, or the mapped core error.
Reply<MotionIndex> motion_index(velmar::cmd::Async<std::uint32_t> move) {
  // The awaitable is taken by value and moved into the co_await, so this frame owns it. What it
  // refers to, such as the caller's Robot, has to stay alive in the caller, which is why the
  // handlers await this coroutine from a frame that holds the Robot.
  auto id = co_await std::move(move);
  if (!id) co_return std::unexpected(common::map_err(std::move(id.error())));
  co_return index_of(*id);
}

/// Registers a control command: the request is not read; F gives the robot operation's awaitable.
template <class F>
void add_control(rpc::Methods& m, common::Cfg cfg, std::string name, F op) {
  // The closure is kept in the method table after add_control has returned, so cfg and op are
  // captured by copy. The operations passed in here are lambdas without captures, so copying them
  // costs nothing.
  common::add_method<Empty, Empty>(m, std::move(name), [cfg, op](std::optional<Empty>) -> Reply<Empty> {
    // op receives the Robot by reference. Keeping it in a local and awaiting inside this coroutine
    // means it still exists when the operation finishes.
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
        // mutable_pose() and mutable_param() create a missing part, so both can be dereferenced
        // without a test; a request without a pose hands on an empty one. They are separate parts
        // of the message, so moving both in one call is fine in whatever order the arguments are
        // evaluated.
        co_return co_await motion_index(op(robot, std::move(*r.mutable_pose()), std::move(*r.mutable_param())));
      });
}

// A new Position has x, y and z at 0, the protobuf default, so nothing has to be set.
orvik::posture::Position zero_position() {
  orvik::posture::Position p;
  return p;
}

// Copies the three numbers, so the result does not depend on p, which may be a temporary as in
// wrench_of.
vqz_translation translation_of(const orvik::posture::Position& p) { return vqz_translation{p.x(), p.y(), p.z()}; }

/// Six doubles; an absent force or torque is 0, 0, 0.
vqz_wrench wrench_of(const Wrench& w) {
  // The two halves are filled independently: a request with force 0, 0, 10 and no torque gives the
  // force 0, 0, 10 and the torque 0, 0, 0.
  return vqz_wrench{translation_of(w.has_force() ? w.force() : zero_position()),
                    translation_of(w.has_torque() ? w.torque() : zero_position())};
}

// The reverse of translation_of, used to answer get_tcp_force.
orvik::posture::Position position_of(const vqz_translation& t) {
  orvik::posture::Position p;
  p.set_x(t.x);
  p.set_y(t.y);
  p.set_z(t.z);
  return p;
}

/// Stored trajectories, recording and replay.
void add_record_methods(rpc::Methods& m, common::Cfg cfg) {
  using velmar::cmd::Robot;

  common::add_method<SaveTrajectoryRequest, Empty>(
      m, "save_trajectory", [cfg](std::optional<SaveTrajectoryRequest> req) -> Reply<Empty> {
        SaveTrajectoryRequest r = or_default(std::move(req));
        std::optional<Trajectory> data;
        // Tested first because mutable_data() would create an empty trajectory. Absent data
        // reaches the save as nullopt instead.
        if (r.has_data()) data = std::move(*r.mutable_data());
        co_return area::empty_of(
            co_await cfg.rc_cmd().save_trajectory(std::move(*r.mutable_name()), std::move(data), std::move(*r.mutable_dir())));
      });
  common::add_method<LoadRequest, Trajectory>(
      m, "load_trajectory", [cfg](std::optional<LoadRequest> req) -> Reply<Trajectory> {
        const LoadRequest r = or_default(std::move(req));
        // The directory comes first here, while save_trajectory and move_trajectory take the name
        // first. Both are strings, so the compiler would not notice a swap.
        auto t = cfg.rc_cmd().load_trajectory(r.dir(), r.name());
        if (!t) co_return std::unexpected(common::map_err(std::move(t.error())));
        // A load that succeeds without finding data is answered with an empty Trajectory; only a
        // failed load gives an error.
        co_return t->value_or(Trajectory{});
      });
  common::add_method<LoadListRequest, LoadListResponse>(
      m, "load_trajectory_list", [cfg](std::optional<LoadListRequest> req) -> Reply<LoadListResponse> {
        const LoadListRequest r = or_default(std::move(req));
        auto names = cfg.rc_cmd().load_trajectory_list(r.dir());
        if (!names) co_return std::unexpected(common::map_err(std::move(names.error())));
        LoadListResponse out;
        // The names belong to this handler, so they are moved into the reply rather than copied.
        for (auto& n : *names) out.add_names(std::move(n));
        co_return out;
      });

  // Only the kind and the duration are given at the start. The name and directory of the recording
  // come with end_record_trajectory.
  common::add_method<StartRecordTrajectoryRequest, Empty>(
      m, "start_record_trajectory", [cfg](std::optional<StartRecordTrajectoryRequest> req) -> Reply<Empty> {
        const StartRecordTrajectoryRequest r = or_default(std::move(req));
        const Robot robot = cfg.rc_cmd();
        co_return co_await empty_reply(robot.start_record_trajectory(r.kind(), r.duration()));
      });
  common::add_method<EndRecordTrajectoryRequest, Empty>(
      m, "end_record_trajectory", [cfg](std::optional<EndRecordTrajectoryRequest> req) -> Reply<Empty> {
        EndRecordTrajectoryRequest r = or_default(std::move(req));
        const Robot robot = cfg.rc_cmd();
        // The awaitable is created and awaited in this one expression, while robot and r are both
        // still in the frame, so the operation can use them until it ends.
        co_return co_await empty_reply(
            robot.end_record_trajectory(std::move(*r.mutable_name()), std::move(*r.mutable_dir())));
      });
  // Reuses LoadRequest for the name and directory, but answers with a motion id instead of the
  // trajectory. A client that wants to know when the replay is over passes that id to wait_move.
  common::add_method<LoadRequest, MotionIndex>(
      m, "move_trajectory", [cfg](std::optional<LoadRequest> req) -> Reply<MotionIndex> {
        LoadRequest r = or_default(std::move(req));
        const Robot robot = cfg.rc_cmd();
        co_return co_await motion_index(
            robot.move_trajectory(std::move(*r.mutable_name()), std::move(*r.mutable_dir())));
      });
}

/// Teach mode, the TCP force and its source, force mode.
void add_force_methods(rpc::Methods& m, common::Cfg cfg) {
  using velmar::cmd::Robot;

  // The published names differ from the operations: start_teach_mode calls teach_mode, and
  // start_force_mode below calls force_mode.
  add_control(m, cfg, "start_teach_mode", [](const Robot& r) { return r.teach_mode(); });
  add_control(m, cfg, "end_teach_mode", [](const Robot& r) { return r.end_teach_mode(); });

  common::add_method<Wrench, Empty>(m, "set_tcp_force", [cfg](std::optional<Wrench> req) -> Reply<Empty> {
    // A call without parameters becomes a default Wrench, and so sets force and torque to 0, 0, 0.
    // The temporary message is gone after this line, but w holds plain copies of its numbers.
    const vqz_wrench w = wrench_of(or_default(std::move(req)));
    const Robot robot = cfg.rc_cmd();
    co_return co_await empty_reply(robot.set_tcp_force(w));
  });
  common::add_method<Empty, Wrench>(m, "get_tcp_force", [cfg](std::optional<Empty>) -> Reply<Wrench> {
    // The wrench is copied out while the returned status is still held by this expression. Force
    // and torque thus come from the same status, which two separate reads would not ensure.
    const vqz_wrench w = cfg.rc_cmd().get_status()->tcp_force;
    Wrench out;
    *out.mutable_force() = position_of(w.force);
    *out.mutable_torque() = position_of(w.torque);
    co_return out;
  });

  common::add_method<SetForceSensorRequest, Empty>(
      m, "set_force_mode_sensor", [cfg](std::optional<SetForceSensorRequest> req) -> Reply<Empty> {
        const SetForceSensorRequest r = or_default(std::move(req));
        // A Modbus unit address is one byte: a larger one would silently reach another device.
        if (r.address() > 255) {
          // Refused as invalid parameters before the robot is asked. Address 255 still passes,
          // while 257 would become 1 in the cast to one byte below.
          co_return std::unexpected(
              rpc::ErrorObject::invalid_params("address " + std::to_string(r.address()) + " is above 255"));
        }
        const Robot robot = cfg.rc_cmd();
        // The narrowing to one byte loses nothing, as larger addresses have already been refused.
        // The sensor goes on as its enum number.
        co_return co_await empty_reply(
            robot.set_force_kind(static_cast<std::uint32_t>(r.sensor()), static_cast<std::uint8_t>(r.address())));
      });

  common::add_method<SetForceModeParamRequest, Empty>(
      m, "set_force_mode_param", [cfg](std::optional<SetForceModeParamRequest> req) -> Reply<Empty> {
        const SetForceModeParamRequest r = or_default(std::move(req));
        // The four fields are tested for presence and not for their value, so a threshold sent as
        // 0 is passed on, while one left out keeps what the controller has.
        const Robot robot = cfg.rc_cmd();
        // In this order; the first failure ends the call, the values after it are not sent.
        if (r.has_forcethreshold())
          if (auto x = co_await robot.force_mode_set_force_threshold(r.forcethreshold()); !x)
            co_return std::unexpected(common::map_err(std::move(x.error())));
        if (r.has_torquethreshold())
          if (auto x = co_await robot.force_mode_set_torque_threshold(r.torquethreshold()); !x)
            co_return std::unexpected(common::map_err(std::move(x.error())));
        // Each value is a command of its own and nothing is rolled back: if the damping fails,
        // thresholds sent before it stay set and the mass is not sent.
        if (r.has_damping())
          if (auto x = co_await robot.force_mode_set_damping(r.damping()); !x)
            co_return std::unexpected(common::map_err(std::move(x.error())));
        if (r.has_mass())
          if (auto x = co_await robot.force_mode_set_mass(r.mass()); !x)
            co_return std::unexpected(common::map_err(std::move(x.error())));
        // Also reached when none of the four fields is present; the call then succeeds without
        // having sent anything.
        co_return Empty{};
      });

  common::add_method<StartForceModeRequest, Empty>(
      m, "start_force_mode", [cfg](std::optional<StartForceModeRequest> req) -> Reply<Empty> {
        StartForceModeRequest r = or_default(std::move(req));
        velmar::cmd::CartesianPose limit;
        // Without a limit in the request the operation gets a default CartesianPose. Unlike the
        // optional frame of speed_linear, it cannot tell this from a limit sent with default
        // fields.
        if (r.has_limit()) limit = std::move(*r.mutable_limit());
        // An absent wrench reads as the default message, so it ends up as zero force and zero
        // torque. Moving the limit out above leaves this part of the request untouched.
        const vqz_wrench w = wrench_of(r.wrench());
        const Robot robot = cfg.rc_cmd();
        co_return co_await empty_reply(robot.force_mode(std::move(limit), w));
      });
  add_control(m, cfg, "end_force_mode", [](const Robot& r) { return r.end_force_mode(); });
}

}  // namespace

// Fills one table through several helpers, which add to m by reference. Control commands go
// through add_control and answer Empty; the moves to one target go through add_move. Moves with
// other inputs are registered by hand but share motion_index, so a started move is answered in one
// form.
rpc::Methods motion_methods(common::Cfg cfg) {
  rpc::Methods m;
  using velmar::cmd::Pose;
  using velmar::cmd::Robot;

  add_control(m, cfg, "pause_move", [](const Robot& r) { return r.pause_move(); });
  add_control(m, cfg, "resume_move", [](const Robot& r) { return r.resume_move(); });
  add_control(m, cfg, "stop_move", [](const Robot& r) { return r.stop_move(); });
  add_control(m, cfg, "skip_move", [](const Robot& r) { return r.skip_move(); });

  common::add_method<MotionIndex, Empty>(m, "wait_move", [cfg](std::optional<MotionIndex> req) -> Reply<Empty> {
    // A call without parameters waits on id 0, the same id that a MotionIndex with nothing set
    // would give.
    const std::uint32_t id = req ? req->id() : 0;
    const Robot robot = cfg.rc_cmd();
    // The reply is held back until the awaited operation ends, so this is the call that tells a
    // client how a move it started has finished.
    co_return co_await empty_reply(robot.wait_move(id));
  });

  common::add_method<Empty, MotionIndex>(m, "get_running_motion",
                                         [cfg](std::optional<Empty>) -> Reply<MotionIndex> {
                                           // Read directly from the robot without waiting, and
                                           // wrapped so that the answer can be sent back as the
                                           // request of wait_move or get_motion_state.
                                           co_return index_of(cfg.rc_cmd().get_running_motion());
                                         });

  common::add_method<MotionIndex, GetMotionStateResponse>(
      m, "get_motion_state", [cfg](std::optional<MotionIndex> req) -> Reply<GetMotionStateResponse> {
        GetMotionStateResponse out;
        // As in wait_move, a missing request asks about id 0. The state is passed on as the robot
        // gives it, without an error path.
        out.set_state(cfg.rc_cmd().get_motion_state(req ? req->id() : 0));
        co_return out;
      });

  // These three take the same request and differ only in the operation called. The lambda takes
  // pose and param by value, so add_move can move them in and the lambda can move them on without
  // a copy.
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
        // The via pose goes before the target pose. Both have the same type, so an exchange would
        // compile and describe another arc. Reading rad beside the moves is fine, as they empty
        // only the two poses and the param.
        co_return co_await motion_index(robot.movec(std::move(*r.mutable_pose_via()), std::move(*r.mutable_pose()),
                                                    r.rad(), std::move(*r.mutable_param())));
      });

  common::add_method<MovePvatRequest, MotionIndex>(
      m, "move_pvat", [cfg](std::optional<MovePvatRequest> req) -> Reply<MotionIndex> {
        MovePvatRequest r = or_default(std::move(req));
        // The points are moved out of the repeated field in their order, which avoids copying a
        // long stream. r keeps only emptied elements afterwards, but its duration is untouched and
        // is read below.
        std::vector<orvik::motion::JointMove> joints(std::make_move_iterator(r.mutable_joints()->begin()),
                                                     std::make_move_iterator(r.mutable_joints()->end()));
        const Robot robot = cfg.rc_cmd();
        co_return co_await motion_index(robot.move_pvat(std::move(joints), r.duration()));
      });

  common::add_method<SpeedJRequest, MotionIndex>(
      m, "speed_joint", [cfg](std::optional<SpeedJRequest> req) -> Reply<MotionIndex> {
        SpeedJRequest r = or_default(std::move(req));
        const Robot robot = cfg.rc_cmd();
        // Speed and param are created with defaults if the request leaves them out, so both can be
        // dereferenced here.
        co_return co_await motion_index(robot.speedj(std::move(*r.mutable_speed()), std::move(*r.mutable_param())));
      });

  common::add_method<SpeedLRequest, MotionIndex>(
      m, "speed_linear", [cfg](std::optional<SpeedLRequest> req) -> Reply<MotionIndex> {
        SpeedLRequest r = or_default(std::move(req));
        std::optional<velmar::cmd::CartesianFrame> frame;
        // A missing frame is passed on as nullopt rather than as a default frame, so the choice of
        // frame is left to speedl.
        if (r.has_frame()) frame = std::move(*r.mutable_frame());
        const Robot robot = cfg.rc_cmd();
        co_return co_await motion_index(
            robot.speedl(std::move(*r.mutable_speed()), std::move(frame), std::move(*r.mutable_param())));
      });

  add_record_methods(m, cfg);
  add_force_methods(m, cfg);
  return m;
}

}  // namespace jsonrpc_server
