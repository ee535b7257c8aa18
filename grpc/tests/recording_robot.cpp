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

RobotPort::Async<std::uint32_t> RecordingRobot::speedj(JointPose speed, orvik::motion::SpeedParam param) {
  return motion("speedj", {describe(speed), describe(param)});
}
RobotPort::Async<std::uint32_t> RecordingRobot::speedl(CartesianPose speed, std::optional<CartesianFrame> frame,
                                                       orvik::motion::SpeedParam param) {
  return motion("speedl", {describe(speed), frame ? "Some(" + describe(*frame) + ")" : "None", describe(param)});
}
RobotPort::Async<void> RecordingRobot::stop_move() { return done("stop_move", {}); }

void RecordingRobot::make_cell() {
  if (!cell_) cell_.emplace(controller::status::new_status_channel());
}
void RecordingRobot::publish(const controller::status::Status& s) {
  make_cell();
  snapshot = std::make_shared<controller::status::Status>(s);
  cell_->first.send(s);
}
controller::status::StatusWatcher RecordingRobot::watch_status() {
  make_cell();
  return cell_->second;
}
RobotPort::Async<void> RecordingRobot::start_sys() { return done("start_sys", {}); }
RobotPort::Async<void> RecordingRobot::stop_joint() { return done("stop_joint", {}); }
RobotPort::Async<void> RecordingRobot::off() { return done("off", {}); }
velmar::Result<bool> RecordingRobot::has_main_task() {
  if (auto e = record("has_main_task", {})) return std::unexpected(std::move(*e));
  return main_task;
}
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
RobotPort::Async<void> RecordingRobot::set_led(orvik::led::LedData led) { return done("set_led", {describe(led)}); }
RobotPort::Async<void> RecordingRobot::set_voice(orvik::led::VoiceKind voice, orvik::led::Volume volume) {
  return done("set_voice", {describe(std::int64_t{voice}), describe(std::int64_t{volume})});
}
RobotPort::Async<void> RecordingRobot::set_fan(orvik::led::FanMode mode) {
  return done("set_fan", {describe(std::int64_t{mode})});
}
RobotPort::Async<void> RecordingRobot::set_do(orvik::io::IoDevice device, std::uint16_t pin, bool value) {
  return done("set_do", {describe(std::int64_t{device}), describe(std::int64_t{pin}), value ? "true" : "false"});
}
RobotPort::Async<void> RecordingRobot::set_ao(orvik::io::IoDevice device, std::uint16_t pin, std::int16_t raw) {
  return done("set_ao", {describe(std::int64_t{device}), describe(std::int64_t{pin}), describe(std::int64_t{raw})});
}
RobotPort::Async<void> RecordingRobot::set_ai_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) {
  return done("set_ai_mode",
              {describe(std::int64_t{device}), describe(std::int64_t{pin}), describe(std::int64_t{mode})});
}
RobotPort::Async<void> RecordingRobot::set_ao_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) {
  return done("set_ao_mode",
              {describe(std::int64_t{device}), describe(std::int64_t{pin}), describe(std::int64_t{mode})});
}
RobotPort::Async<void> RecordingRobot::set_dio_mode(orvik::io::IoDevice device, std::uint16_t pin,
                                                    std::uint32_t mode) {
  return done("set_dio_mode",
              {describe(std::int64_t{device}), describe(std::int64_t{pin}), describe(std::int64_t{mode})});
}
velmar::Result<void> RecordingRobot::set_item(std::string key, std::string value) {
  if (auto e = record("set_item", {key, value})) return std::unexpected(std::move(*e));
  items[key] = value;
  return {};
}
velmar::Result<std::string> RecordingRobot::get_item(std::string key) {
  if (auto e = record("get_item", {key})) return std::unexpected(std::move(*e));
  auto it = items.find(key);
  return it == items.end() ? std::string() : it->second;
}
velmar::Result<std::vector<std::pair<std::string, std::string>>> RecordingRobot::get_items(std::string prefix) {
  if (auto e = record("get_items", {prefix})) return std::unexpected(std::move(*e));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : items) {
    if (k.starts_with(prefix)) out.emplace_back(k, v);
  }
  return out;
}
velmar::Result<velmar::tool::signal::Signal*> RecordingRobot::signals() {
  if (auto e = record("signals", {})) return std::unexpected(std::move(*e));
  return &signal_table;
}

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
