// The speed factor, gravity, payload and TCP: setters through the robot handle (which stores a setting once the
// controller has accepted it), getters from the newest status snapshot.
#include <cmath>
#include <cstdint>

#include "proto/motion_conv.hpp"
#include "proto/pose_math.hpp"
#include "public_ops.hpp"

namespace orvik_grpc {

namespace {

/// Truncation toward zero into 32 bits, saturating; NaN is 0.
std::int32_t to_i32(double v) {
  // NaN has to be caught first: both comparisons below are false for it, so it would reach the
  // cast, which is undefined for NaN.
  if (std::isnan(v)) return 0;
  // The bounds are tested before the cast because converting a double outside the 32-bit range is
  // undefined. A value of 3e9 gives 2147483647.
  if (v >= 2147483647.0) return 2147483647;
  // The lowest value is written as a subtraction because 2147483648 alone does not fit a 32-bit
  // int.
  if (v <= -2147483648.0) return -2147483647 - 1;
  // The cast drops the fraction on both sides of zero: 29.9 gives 29 and -29.9 gives -29.
  return static_cast<std::int32_t>(v);
}

orvik::posture::Position position_of(const robotc::Coordinate& c) {
  orvik::posture::Position p;
  p.set_x(c.x());
  p.set_y(c.y());
  p.set_z(c.z());
  return p;
}

robotc::Coordinate coordinate_of(double x, double y, double z) {
  robotc::Coordinate c;
  c.set_x(x);
  c.set_y(y);
  c.set_z(z);
  return c;
}

robotc::Coordinate coordinate_of(const std::array<double, 3>& v) { return coordinate_of(v[0], v[1], v[2]); }

// Common path of the three payload setters. An empty optional marks the part that the request does
// not name: set_payload fills both, set_payload_mass leaves out the centre of gravity and
// set_payload_cog leaves out the mass.
AsyncReply<robotc::CmdId> payload(GRpcServer srv, std::optional<double> mass,
                                  std::optional<orvik::posture::Position> cog) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->set_payload(mass, std::move(cog)));
}

}  // namespace

AsyncReply<robotc::CmdId> set_velocity_factor(GRpcServer srv, robotc::Factor req) {
  // The request already counts in percent, so it is only cut to a whole number: 50.7 is sent as
  // 50.
  const std::int32_t percent = to_i32(req.value());
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->set_velocity_factor(percent));
}

AsyncReply<robotc::Factor> get_velocity_factor(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  robotc::Factor f;
  // The snapshot holds the factor as a fraction and the reply is in whole percent: 0.5 answers 50,
  // and 0.755 answers 75.
  f.set_value(static_cast<double>(to_i32(robot->get_status()->vel_scale * 100.0)));
  co_return f;
}

AsyncReply<robotc::CmdId> set_gravity(GRpcServer srv, robotc::Coordinate req) {
  orvik::posture::Position gravity = position_of(req);
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->set_gravity(std::move(gravity)));
}

AsyncReply<robotc::Coordinate> get_gravity(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return coordinate_of(robot->get_status()->gravity);
}

AsyncReply<robotc::CmdId> set_payload(GRpcServer srv, robotc::Payload req) {
  // Protobuf reads an absent message as its default, so without this test a missing cog would be
  // sent on as a real position. The test runs before the robot lookup, so such a request gets this
  // error even when there is no robot.
  if (!req.has_cog()) co_return std::unexpected(invalid_argument("cog"));
  std::optional<orvik::posture::Position> cog = position_of(req.cog());
  co_return co_await payload(std::move(srv), req.mass(), std::move(cog));
}

AsyncReply<robotc::Payload> get_payload(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  // One snapshot is held for both fields, so the mass and the centre of gravity belong together. A
  // second get_status call could return a newer one.
  const auto s = robot->get_status();
  robotc::Payload p;
  p.set_mass(s->payload.mass);
  *p.mutable_cog() = coordinate_of(s->payload.cog);
  co_return p;
}

AsyncReply<robotc::CmdId> set_payload_mass(GRpcServer srv, robotc::PayloadMass req) {
  co_return co_await payload(std::move(srv), req.mass(), std::nullopt);
}

AsyncReply<robotc::PayloadMass> get_payload_mass(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  robotc::PayloadMass p;
  p.set_mass(robot->get_status()->payload.mass);
  co_return p;
}

AsyncReply<robotc::CmdId> set_payload_cog(GRpcServer srv, robotc::PayloadCog req) {
  if (!req.has_cog()) co_return std::unexpected(invalid_argument("cog"));
  std::optional<orvik::posture::Position> cog = position_of(req.cog());
  co_return co_await payload(std::move(srv), std::nullopt, std::move(cog));
}

AsyncReply<robotc::PayloadCog> get_payload_cog(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  robotc::PayloadCog p;
  *p.mutable_cog() = coordinate_of(robot->get_status()->payload.cog);
  co_return p;
}

AsyncReply<robotc::CmdId> set_tcp(GRpcServer srv, robotc::Pr req) {
  // Absent parts are zeros: an empty Pr puts the TCP on the flange.
  orvik::posture::CartesianPose tcp;
  *tcp.mutable_position() = position_of(req.position());
  // The angles r, p and y go into x, y and z in that order. get_tcp maps them back the same way,
  // so the two have to change together.
  orvik::posture::EulerZyx angles;
  angles.set_x(req.rotation().r());
  angles.set_y(req.rotation().p());
  angles.set_z(req.rotation().y());
  *tcp.mutable_rotation() = proto::pose::to_rotation(angles);
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->set_tcp(std::move(tcp)));
}

AsyncReply<robotc::Pr> get_tcp(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  const orvik::posture::CartesianPose tcp = proto::motion::from_vqz_transform(robot->get_status()->tcp_transform);
  // The angles are worked out anew from the stored rotation, so they may differ from the three
  // numbers given to set_tcp while describing the same orientation, for example by a full turn.
  const orvik::posture::EulerZyx angles = proto::pose::into_euler(tcp.rotation());
  robotc::Pr pr;
  *pr.mutable_position() = coordinate_of(tcp.position().x(), tcp.position().y(), tcp.position().z());
  pr.mutable_rotation()->set_r(angles.x());
  pr.mutable_rotation()->set_p(angles.y());
  pr.mutable_rotation()->set_y(angles.z());
  co_return pr;
}

}  // namespace orvik_grpc
