/*
 * Stands in for the private port in tests: an operation turns its arguments into text and passes
 * them with its name to record(), which logs the call and hands back a queued error or nothing.
 * Operations without a result go through done(), while those with one call record() themselves and
 * then answer with a canned value. Status takes two separate paths: status() reads `snapshot`,
 * while watcher() belongs to the channel that the publishing thread feeds. The object must be
 * owned by a shared_ptr before side() is called.
 */
#include "recording_private.hpp"

#include <google/protobuf/text_format.h>

#include <chrono>

#include <fmt/format.h>

#include "orvik/motor.pb.h"

namespace orvik_grpc::testing {

namespace {
std::string text(const google::protobuf::Message& m) { return m.ShortDebugString(); }
}  // namespace

// One call yields both ends of the channel, so the members are optionals filled here in the body.
// What producer_ sends is therefore seen through watcher_.
RecordingPrivate::RecordingPrivate() {
  auto [producer, watcher] = controller::status::new_status_channel();
  producer_.emplace(std::move(producer));
  watcher_.emplace(std::move(watcher));
}

// The flag must be set before the join, or the publishing loop would never end. The join must
// finish before the members go, since the thread uses producer_ and stop_ through a raw `this`.
RecordingPrivate::~RecordingPrivate() {
  stop_ = true;
  if (publisher_.joinable()) publisher_.join();
}

// `snapshot` is copied before the thread starts, so later edits to it do not reach the published
// values. Each round starts again from that copy, so the script's changes do not add up: whatever
// it sets at n = 0 is gone at n = 1 unless set again. The script runs on the publishing thread.
// Call this once per object, because assigning over a running std::thread terminates the program.
void RecordingPrivate::publish_every_2ms(std::function<void(controller::status::Status&, int)> script) {
  const controller::status::Status base = snapshot;
  publisher_ = std::thread([this, base, script = std::move(script)] {
    for (int n = 0; !stop_; ++n) {
      controller::status::Status s = base;
      script(s, n);
      producer_->send(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

std::vector<std::string> RecordingPrivate::names() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

// The source ignores its flag and captures a strong pointer, so the fake lives at least as long as
// the returned side. The gate is new on each call and starts with one permit.
PrivateSide RecordingPrivate::side() {
  PrivateSide s;
  s.srv.simu = true;
  s.srv.settings_gate = std::make_shared<velmar::Semaphore>();
  s.srv.settings_gate->add_permits(1);
  auto self = shared_from_this();
  s.source = [self](bool) -> velmar::Result<std::shared_ptr<PrivatePort>> { return self; };
  return s;
}

// The call is logged even when it is going to fail. on_call runs before the lookup, so it can
// still queue an error for this very call. Errors leave in the order queued: with two for "movel",
// the first two movel calls fail and the third succeeds. A drained queue stays in the map, hence
// the empty() check before front().
std::optional<velmar::Error> RecordingPrivate::record(std::string name, std::string args) {
  calls.push_back({name, std::move(args)});
  if (on_call) on_call(calls.back());
  auto it = failures_.find(name);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  velmar::Error e = std::move(it->second.front());
  it->second.pop_front();
  return e;
}

// Takes its strings by value because a coroutine keeps its own copies of value parameters, whereas
// references could dangle once the caller's temporaries are gone.
PrivatePort::Async<void> RecordingPrivate::done(std::string name, std::string args) {
  if (auto e = record(std::move(name), std::move(args))) co_return std::unexpected(std::move(*e));
  co_return velmar::Result<void>{};
}

// Each call returns a fresh copy, so a status already handed out does not change when the test
// edits `snapshot`.
std::shared_ptr<const controller::status::Status> RecordingPrivate::status() {
  return std::make_shared<const controller::status::Status>(snapshot);
}
controller::status::StatusWatcher RecordingPrivate::watcher() { return *watcher_; }

PrivatePort::Async<void> RecordingPrivate::set_gravity(orvik::posture::Position g) { return done("set_gravity", text(g)); }
PrivatePort::Async<void> RecordingPrivate::set_tcp(orvik::posture::CartesianPose tcp) { return done("set_tcp", text(tcp)); }
// A missing mass is recorded as -1 and a missing cog as None, so a test cannot tell an absent mass
// from an explicit -1.
PrivatePort::Async<void> RecordingPrivate::set_payload(std::optional<double> mass,
                                                       std::optional<orvik::posture::Position> cog) {
  return done("set_payload", fmt::format("{} {}", mass.value_or(-1), cog ? text(*cog) : "None"));
}
PrivatePort::Async<void> RecordingPrivate::set_collision_detector(orvik::safety::CollisionDetector d) {
  return done("set_collision_detector", text(d));
}
PrivatePort::Async<void> RecordingPrivate::set_collision_torque_diff(std::vector<double> diffs) {
  return done("set_collision_torque_diff", fmt::format("{}", fmt::join(diffs, ",")));
}
// Limits are joined in order without a separator: two give "{a}{b}", and an empty list gives an
// empty string.
PrivatePort::Async<void> RecordingPrivate::set_joint_limit(std::vector<orvik::safety::JointLimit> limits) {
  std::string t;
  for (const auto& l : limits) t += "{" + text(l) + "}";
  return done("set_joint_limit", t);
}
PrivatePort::Async<void> RecordingPrivate::set_cart_limit(orvik::safety::CartesianLimit limit) {
  return done("set_cart_limit", text(limit));
}
PrivatePort::Async<void> RecordingPrivate::enable_limit() { return done("enable_limit", ""); }
PrivatePort::Async<void> RecordingPrivate::disable_limit() { return done("disable_limit", ""); }
PrivatePort::Async<void> RecordingPrivate::set_ai_mode(orvik::io::IoDevice d, std::uint16_t pin, std::uint32_t mode) {
  return done("set_ai_mode", fmt::format("{} {} {}", static_cast<int>(d), pin, mode));
}
PrivatePort::Async<void> RecordingPrivate::set_ao_mode(orvik::io::IoDevice d, std::uint16_t pin, std::uint32_t mode) {
  return done("set_ao_mode", fmt::format("{} {} {}", static_cast<int>(d), pin, mode));
}
PrivatePort::Async<void> RecordingPrivate::set_led_styles(orvik::led::LedStyles styles) {
  return done("set_led_styles", text(styles));
}
PrivatePort::Async<void> RecordingPrivate::set_led_style(std::int32_t state, std::optional<orvik::led::LedStyle> style) {
  return done("set_led_style", fmt::format("{} {}", state, style ? text(*style) : "None"));
}
// A coroutine of its own, since done() can only answer void. Success gives a default message,
// whatever styles were set earlier.
PrivatePort::Async<orvik::led::LedStyles> RecordingPrivate::get_led_styles() {
  if (auto e = record("get_led_styles", "")) co_return std::unexpected(std::move(*e));
  co_return orvik::led::LedStyles();
}
PrivatePort::Async<void> RecordingPrivate::enable_button(orvik::io::ButtonIndex b) { return done("enable_button", text(b)); }
PrivatePort::Async<void> RecordingPrivate::disable_button(orvik::io::ButtonIndex b) {
  return done("disable_button", text(b));
}
// Only the number of entries is recorded: three parameters give "3".
PrivatePort::Async<void> RecordingPrivate::set_dh(std::vector<orvik::kinematic::DhParam> dh) {
  return done("set_dh", std::to_string(dh.size()));
}
PrivatePort::Async<void> RecordingPrivate::set_zero(std::vector<double> zeros) {
  return done("set_zero", fmt::format("{}", fmt::join(zeros, ",")));
}
PrivatePort::Async<void> RecordingPrivate::set_servo(std::vector<orvik::motor::ServoParam> params) {
  std::string t;
  for (const auto& p : params) t += "{" + text(p) + "}";
  return done("set_servo", t);
}
PrivatePort::Async<void> RecordingPrivate::on() { return done("on", ""); }
PrivatePort::Async<void> RecordingPrivate::off() { return done("off", ""); }
PrivatePort::Async<void> RecordingPrivate::stop_joint() { return done("stop_joint", ""); }
// The digest itself is not recorded, only whether one was given, as true or false at the end of
// the text.
PrivatePort::Async<void> RecordingPrivate::start_ota(orvik::hardware::Address board,
                                                     controller::status::ota::Partition target, std::string file,
                                                     std::optional<Md5> md5) {
  return done("start_ota", fmt::format("{} {} {} {}", static_cast<int>(board), target.value, file, md5.has_value()));
}
PrivatePort::Async<void> RecordingPrivate::switch_partition(orvik::hardware::Address board,
                                                            orvik::hardware::FirmwarePartition p) {
  return done("switch_partition", fmt::format("{} {}", static_cast<int>(board), static_cast<int>(p)));
}
// Completes without checking that the id was ever handed out by movej or movel.
PrivatePort::Async<void> RecordingPrivate::wait_move(std::uint32_t id) { return done("wait_move", std::to_string(id)); }
// Shares its id counter with movel, and a failed call uses up no id: if the first movej fails, the
// movel after it gets 1 and the next motion 2.
PrivatePort::Async<std::uint32_t> RecordingPrivate::movej(orvik::posture::Pose pose, orvik::motion::MoveParam param) {
  if (auto e = record("movej", text(pose) + " " + text(param))) co_return std::unexpected(std::move(*e));
  co_return next_id_++;
}
PrivatePort::Async<std::uint32_t> RecordingPrivate::movel(orvik::posture::Pose pose, orvik::motion::MoveParam param) {
  if (auto e = record("movel", text(pose) + " " + text(param))) co_return std::unexpected(std::move(*e));
  co_return next_id_++;
}
// The answer does not depend on the pose: x is 0.5 and nothing else is set.
PrivatePort::Async<orvik::posture::CartesianPose> RecordingPrivate::kinematics_forward(orvik::posture::Pose pose) {
  if (auto e = record("kinematics_forward", text(pose))) co_return std::unexpected(std::move(*e));
  orvik::posture::CartesianPose c;
  c.mutable_position()->set_x(0.5);
  co_return c;
}
PrivatePort::Async<void> RecordingPrivate::test_box() { return done("test_box", ""); }
PrivatePort::Async<std::string> RecordingPrivate::init_robot(orvik::system::RobotInfo info) {
  if (auto e = record("init_robot", text(info))) co_return std::unexpected(std::move(*e));
  co_return std::string("cup");
}

}  // namespace orvik_grpc::testing
