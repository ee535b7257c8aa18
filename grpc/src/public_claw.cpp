// The claw's amplitude and force, its readings, and the force estimated at the TCP.
#include "public_ops.hpp"

namespace orvik_grpc {

namespace {

// Shared body of the two single-value setters: `address` picks which claw output receives `value`,
// and a missing robot is answered with its mapped error before anything is sent. The value goes on
// as received, with no range check here.
AsyncReply<robotc::CmdId> claw_value(GRpcServer srv, orvik::claw::Address address, double value) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->set_claw_aio(address, value));
}

}  // namespace

AsyncReply<robotc::CmdId> set_claw_amplitude(GRpcServer srv, robotc::Amplitude req) {
  co_return co_await claw_value(std::move(srv), orvik::claw::AMPLITUDE, req.amplitude());
}

AsyncReply<robotc::CmdId> set_claw_force(GRpcServer srv, robotc::Force req) {
  co_return co_await claw_value(std::move(srv), orvik::claw::FORCE, req.force());
}

// Sends force and amplitude together in one robot call, then answers with get_claw's reading, not
// with an echo of the request. A failed set returns its error and skips the reading.
AsyncReply<robotc::ClawInfo> set_claw(GRpcServer srv, robotc::ClawInfo req) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  const std::optional<double> force = req.force();
  const std::optional<double> amplitude = req.amplitude();
  if (auto r = co_await robot->set_claw(force, amplitude); !r) co_return std::unexpected(map_err(r.error()));
  Empty none;
  co_return co_await get_claw(std::move(srv), std::move(none));
}

AsyncReply<robotc::Amplitude> get_claw_amplitude(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  robotc::Amplitude a;
  a.set_amplitude(robot->get_status()->claw_amplitude);
  co_return a;
}

AsyncReply<robotc::ClawHoldOn> get_claw_hold_on(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  robotc::ClawHoldOn h;
  h.set_hold_on(robot->get_status()->claw_settled ? 1 : 0);
  co_return h;
}

AsyncReply<robotc::ClawInfo> get_claw(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  // One status result feeds the whole answer, so amplitude, force and hold_on are not gathered
  // from separate get_status calls.
  const auto s = robot->get_status();
  robotc::ClawInfo c;
  c.set_amplitude(s->claw_amplitude);
  c.set_force(s->claw_force_sent);
  // No weight is read from the status; the field is a constant 0, and get_claw_weight answers with
  // an error.
  c.set_weight(0);
  c.set_hold_on(s->claw_settled ? 1 : 0);
  co_return c;
}

AsyncReply<robotc::ForceTorque> get_tcp_force(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  // Copied by value, so the vector stays usable after the temporary status result is gone. The
  // answer holds three forces in x, y, z order and no torques.
  const vqz_translation f = robot->get_status()->tcp_force.force;
  robotc::ForceTorque t;
  t.add_values(f.x);
  t.add_values(f.y);
  t.add_values(f.z);
  co_return t;
}

AsyncReply<robotc::ClawWeight> get_claw_weight(GRpcServer, Empty) {
  co_return std::unexpected(fixed_status(kUnavailable, "DEPRECATED"));
}

}  // namespace orvik_grpc
