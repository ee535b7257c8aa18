/*
 * Stands in for the robot port in tests: operations describe their arguments as text, and record()
 * logs them and gives back a queued error, if there is one. done() and motion() wrap that for
 * operations answering nothing or a motion id, while the others call record() directly. Successful
 * kinematics calls answer from public fields that the test fills in beforehand.
 */
#include "recording_robot.hpp"

#include <fmt/format.h>

namespace orvik_grpc::testing {

// The snapshot is allocated here so that status() has an object to return and tests can edit it in
// place. status() hands out this same pointer, so such edits also show in statuses already
// obtained.
RecordingRobot::RecordingRobot() : snapshot(std::make_shared<controller::status::Status>()) {}

void RecordingRobot::fail(const std::string& name, velmar::Error e) { failures_[name].push_back(std::move(e)); }

// The source holds only a weak pointer, so the server does not keep the fake alive: the test must
// hold its shared_ptr, or the source answers "robot not found".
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

// `name` is copied into the log, not moved, because the lookup below still needs it. on_call gets
// a reference into `calls`, valid only until the vector next grows.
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

// Every successful motion gets id 1, so ids do not tell motions apart here.
RobotPort::Async<std::uint32_t> RecordingRobot::motion(std::string name, std::vector<std::string> args) {
  if (auto e = record(std::move(name), std::move(args))) co_return std::unexpected(std::move(*e));
  co_return std::uint32_t{1};
}

RobotPort::Async<std::uint32_t> RecordingRobot::speedj(JointPose speed, orvik::motion::SpeedParam param) {
  return motion("speedj", {describe(speed), describe(param)});
}
// The frame always takes the second place, as None when absent, so the param stays at index 2.
RobotPort::Async<std::uint32_t> RecordingRobot::speedl(CartesianPose speed, std::optional<CartesianFrame> frame,
                                                       orvik::motion::SpeedParam param) {
  return motion("speedl", {describe(speed), frame ? "Some(" + describe(*frame) + ")" : "None", describe(param)});
}
RobotPort::Async<void> RecordingRobot::stop_move() { return done("stop_move", {}); }

RobotPort::Async<void> RecordingRobot::start_sys() { return done("start_sys", {}); }
RobotPort::Async<void> RecordingRobot::stop_joint() { return done("stop_joint", {}); }
RobotPort::Async<void> RecordingRobot::off() { return done("off", {}); }
// Returns a plain result, not an Async, so the call is already logged when this returns.
velmar::Result<void> RecordingRobot::cancel_task() {
  if (auto e = record("cancel_task", {})) return std::unexpected(std::move(*e));
  return {};
}
velmar::Result<void> RecordingRobot::pause_task() {
  if (auto e = record("pause_task", {})) return std::unexpected(std::move(*e));
  return {};
}
velmar::Result<void> RecordingRobot::resume_task() {
  if (auto e = record("resume_task", {})) return std::unexpected(std::move(*e));
  return {};
}
// `kdl` is read after record(), so on_call can still change what this call answers.
RobotPort::Async<std::vector<vqz_link_dh_config>> RecordingRobot::get_kdl() {
  if (auto e = record("get_kdl", {})) co_return std::unexpected(std::move(*e));
  co_return kdl;
}
RobotPort::Async<RobotPort::CartesianPose> RecordingRobot::kinematics_forward(Pose pose) {
  if (auto e = record("kinematics_forward", {describe(pose)})) co_return std::unexpected(std::move(*e));
  co_return forward;
}
RobotPort::Async<RobotPort::JointPose> RecordingRobot::kinematics_inverse(Pose pose) {
  if (auto e = record("kinematics_inverse", {describe(pose)})) co_return std::unexpected(std::move(*e));
  co_return inverse;
}

std::string describe(const google::protobuf::Message& m) { return m.ShortDebugString(); }
std::string describe(double v) { return fmt::format("{}", v); }
std::string describe(std::int64_t v) { return fmt::format("{}", v); }
// The wrapper keeps an absent value apart from any number: 0.5 gives "Some(0.5)", no value gives
// "None".
std::string describe(const std::optional<double>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
// Two moves give "[{a}, {b}]", and an empty list gives "[]".
std::string describe(const std::vector<orvik::motion::JointMove>& point) {
  std::string out = "[";
  for (std::size_t i = 0; i < point.size(); ++i) {
    if (i) out += ", ";
    out += "{" + describe(point[i]) + "}";
  }
  return out + "]";
}

}  // namespace orvik_grpc::testing
