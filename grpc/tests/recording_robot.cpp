#include "recording_robot.hpp"

#include <fmt/format.h>

namespace orvik_grpc::testing {

RecordingRobot::RecordingRobot() : snapshot(std::make_shared<controller::status::Status>()) {}

void RecordingRobot::fail(const std::string& name, velmar::Error e) { failures_[name].push_back(std::move(e)); }

GRpcServer RecordingRobot::server(bool simu) {
  auto gate = std::make_shared<velmar::Semaphore>();
  gate->add_permits(1);
  std::weak_ptr<RecordingRobot> self = weak_from_this();
  GRpcServer::Source source = [self](bool) -> velmar::Result<std::shared_ptr<RobotPort>> {
    auto p = self.lock();
    if (!p) return std::unexpected(velmar::Error::custom("robot not found"));
    return std::shared_ptr<RobotPort>(std::move(p));
  };
  return GRpcServer{simu, std::move(source), std::move(gate)};
}

std::vector<std::string> RecordingRobot::names() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

std::optional<velmar::Error> RecordingRobot::record(std::string name, std::vector<std::string> args) {
  calls.push_back(Call{name, std::move(args)});
  if (on_call) on_call(calls.back());
  auto it = failures_.find(name);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  velmar::Error e = std::move(it->second.front());
  it->second.pop_front();
  return e;
}

RobotPort::Async<void> RecordingRobot::done(std::string name, std::vector<std::string> args) {
  if (auto e = record(std::move(name), std::move(args))) co_return std::unexpected(std::move(*e));
  co_return velmar::Result<void>{};
}

RobotPort::Async<std::uint32_t> RecordingRobot::motion(std::string name, std::vector<std::string> args) {
  if (auto e = record(std::move(name), std::move(args))) co_return std::unexpected(std::move(*e));
  co_return std::uint32_t{1};
}

RobotPort::Async<void> RecordingRobot::powerdown() { return done("powerdown", {}); }
RobotPort::Async<void> RecordingRobot::sleep(std::chrono::milliseconds span) {
  return done("sleep", {describe(static_cast<std::int64_t>(span.count()))});
}
RobotPort::Async<void> RecordingRobot::sync() { return done("sync", {}); }
RobotPort::Async<void> RecordingRobot::teach_mode() { return done("teach_mode", {}); }
RobotPort::Async<void> RecordingRobot::end_teach_mode() { return done("end_teach_mode", {}); }
RobotPort::Async<void> RecordingRobot::set_velocity_factor(std::int32_t percent) {
  return done("set_velocity_factor", {describe(std::int64_t{percent})});
}
RobotPort::Async<void> RecordingRobot::set_gravity(Position gravity) {
  return done("set_gravity", {describe(gravity)});
}
RobotPort::Async<void> RecordingRobot::set_payload(std::optional<double> mass, std::optional<Position> cog) {
  return done("set_payload", {describe(mass), cog ? "Some(" + describe(*cog) + ")" : "None"});
}
RobotPort::Async<void> RecordingRobot::set_tcp(CartesianPose tcp) { return done("set_tcp", {describe(tcp)}); }
RobotPort::Async<void> RecordingRobot::set_claw_aio(orvik::claw::Address address, double value) {
  return done("set_claw_aio", {orvik::claw::Address_Name(address), describe(value)});
}
RobotPort::Async<void> RecordingRobot::set_claw(std::optional<double> force, std::optional<double> amplitude) {
  return done("set_claw", {describe(force), describe(amplitude)});
}
RobotPort::Async<std::uint32_t> RecordingRobot::movej(Pose pose, orvik::motion::MoveParam param) {
  return motion("movej", {describe(pose), describe(param)});
}
RobotPort::Async<std::uint32_t> RecordingRobot::movel(Pose pose, orvik::motion::MoveParam param) {
  return motion("movel", {describe(pose), describe(param)});
}
RobotPort::Async<std::uint32_t> RecordingRobot::movec(Pose via, Pose pose, double rad, orvik::motion::MoveParam param) {
  return motion("movec", {describe(via), describe(pose), describe(rad), describe(param)});
}
RobotPort::Async<std::uint32_t> RecordingRobot::towardj(Pose pose, orvik::motion::MoveParam param) {
  return motion("towardj", {describe(pose), describe(param)});
}
RobotPort::Async<std::uint32_t> RecordingRobot::speedj(JointPose speed, orvik::motion::SpeedParam param) {
  return motion("speedj", {describe(speed), describe(param)});
}
RobotPort::Async<std::uint32_t> RecordingRobot::speedl(CartesianPose speed, std::optional<CartesianFrame> frame,
                                                       orvik::motion::SpeedParam param) {
  return motion("speedl", {describe(speed), frame ? "Some(" + describe(*frame) + ")" : "None", describe(param)});
}
RobotPort::Async<std::uint32_t> RecordingRobot::move_pvat(std::vector<orvik::motion::JointMove> point,
                                                          double duration) {
  return motion("move_pvat", {describe(point), describe(duration)});
}
RobotPort::Async<void> RecordingRobot::skip_move() { return done("skip_move", {}); }
RobotPort::Async<void> RecordingRobot::stop_move() { return done("stop_move", {}); }

std::string describe(const google::protobuf::Message& m) { return m.ShortDebugString(); }
std::string describe(double v) { return fmt::format("{}", v); }
std::string describe(std::int64_t v) { return fmt::format("{}", v); }
std::string describe(const std::optional<double>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string describe(const std::vector<orvik::motion::JointMove>& point) {
  std::string out = "[";
  for (std::size_t i = 0; i < point.size(); ++i) {
    if (i) out += ", ";
    out += "{" + describe(point[i]) + "}";
  }
  return out + "]";
}

}  // namespace orvik_grpc::testing
