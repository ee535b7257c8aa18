// Points of a piecewise joint path, one at a time or as a client stream. Every joint of every point carries a
// velocity and an acceleration (0 where the request gives none).
#include "public_ops.hpp"

namespace orvik_grpc {

namespace {

enum class PointKind { Pt, Pvt, Pvat };

orvik::motion::JointMove joint(double pose, double velocity, double acc) {
  orvik::motion::JointMove m;
  m.set_pose(pose);
  m.set_velocity(velocity);
  m.set_acc(acc);
  return m;
}

AsyncReply<robotc::CmdId> point(GRpcServer srv, robotc::PvatRequest req, PointKind kind) {
  const int n = req.q_size();
  if (kind == PointKind::Pvat) {
    // Every joint needs its velocity and acceleration: a shorter list has no sound reading.
    if (req.v_size() < n) co_return std::unexpected(invalid_argument("v"));
    if (req.acc_size() < n) co_return std::unexpected(invalid_argument("acc"));
  }
  std::vector<orvik::motion::JointMove> joints;
  joints.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double v = kind != PointKind::Pt && i < req.v_size() ? req.v(i) : 0.0;
    const double a = kind == PointKind::Pvat ? req.acc(i) : 0.0;
    joints.push_back(joint(req.q(i), v, a));
  }
  const double duration = req.duration();
  req.Clear();
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->move_pvat(std::move(joints), duration));
}

AsyncReply<robotc::CmdId> points(GRpcServer srv, ItemStream<robotc::PvatRequest> items, PointKind kind) {
  for (;;) {
    // An item that does not decode, or a stream cut off, ends the call with its status; the points taken
    // before it stay queued.
    auto item = co_await items.next();
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item) break;
    auto r = co_await point(srv, std::move(**item), kind);
    if (!r) co_return r;
  }
  co_return cmd_id_zero();
}

}  // namespace

AsyncReply<robotc::CmdId> move_pt(GRpcServer srv, robotc::PvatRequest req) {
  co_return co_await point(std::move(srv), std::move(req), PointKind::Pt);
}

AsyncReply<robotc::CmdId> move_pvt(GRpcServer srv, robotc::PvatRequest req) {
  co_return co_await point(std::move(srv), std::move(req), PointKind::Pvt);
}

AsyncReply<robotc::CmdId> move_pvat(GRpcServer srv, robotc::PvatRequest req) {
  co_return co_await point(std::move(srv), std::move(req), PointKind::Pvat);
}

AsyncReply<robotc::CmdId> move_pt_stream(GRpcServer srv, ItemStream<robotc::PvatRequest> items) {
  co_return co_await points(std::move(srv), std::move(items), PointKind::Pt);
}

AsyncReply<robotc::CmdId> move_pvt_stream(GRpcServer srv, ItemStream<robotc::PvatRequest> items) {
  co_return co_await points(std::move(srv), std::move(items), PointKind::Pvt);
}

AsyncReply<robotc::CmdId> move_pvat_stream(GRpcServer srv, ItemStream<robotc::PvatRequest> items) {
  co_return co_await points(std::move(srv), std::move(items), PointKind::Pvat);
}

}  // namespace orvik_grpc
