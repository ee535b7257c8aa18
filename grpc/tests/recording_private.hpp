#pragma once
// A private port that records every call (its name and the text of its arguments) and answers from a script:
// a call succeeds (motions with ids 1, 2, ...) unless an error was queued for its name. Its status cell is a
// real one: tests publish snapshots through `producer`.
//   auto robot = std::make_shared<RecordingPrivate>();
//   robot->fail("movel", velmar::Error::cmd(CmdState::ignored()));
//   auto r = test_support::run(orvik_grpc::tss::run_in_test(robot->side(), req));
#include <atomic>
#include <deque>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/status/watcher.hpp"
#include "orvik/motor.pb.h"
#include "private_port.hpp"

namespace orvik_grpc::testing {

class RecordingPrivate final : public PrivatePort, public std::enable_shared_from_this<RecordingPrivate> {
 public:
  struct Call {
    std::string name;
    std::string args;
  };

  RecordingPrivate();

  std::vector<Call> calls;
  /// What status() answers and what publish() sends.
  controller::status::Status snapshot;
  /// Called after each call is recorded.
  std::function<void(const Call&)> on_call;
  std::size_t joints = 6;

  void fail(const std::string& name, velmar::Error e) { failures_[name].push_back(std::move(e)); }
  /// Publishes a snapshot every 2 ms from a thread of its own: the n-th (from 0) is a copy of `snapshot`
  /// changed by `script(status, n)`. Ends with the fake.
  void publish_every_2ms(std::function<void(controller::status::Status&, int)> script);
  ~RecordingPrivate() override;
  std::vector<std::string> names() const;
  /// A side whose port is this fake.
  PrivateSide side();

  std::shared_ptr<const controller::status::Status> status() override;
  controller::status::StatusWatcher watcher() override;
  std::optional<controller::event::EventReceiver> events() override { return std::nullopt; }

  Async<void> set_gravity(orvik::posture::Position g) override;
  Async<void> set_tcp(orvik::posture::CartesianPose tcp) override;
  Async<void> set_payload(std::optional<double> mass, std::optional<orvik::posture::Position> cog) override;
  Async<void> set_collision_detector(orvik::safety::CollisionDetector d) override;
  Async<void> set_collision_torque_diff(std::vector<double> diffs) override;
  Async<void> set_joint_limit(std::vector<orvik::safety::JointLimit> limits) override;
  Async<void> set_cart_limit(orvik::safety::CartesianLimit limit) override;
  Async<void> enable_limit() override;
  Async<void> disable_limit() override;
  Async<void> set_ai_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) override;
  Async<void> set_ao_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) override;
  Async<void> set_led_styles(orvik::led::LedStyles styles) override;
  Async<void> set_led_style(std::int32_t state, std::optional<orvik::led::LedStyle> style) override;
  Async<orvik::led::LedStyles> get_led_styles() override;
  Async<void> enable_button(orvik::io::ButtonIndex b) override;
  Async<void> disable_button(orvik::io::ButtonIndex b) override;
  Async<void> set_dh(std::vector<orvik::kinematic::DhParam> dh) override;
  std::vector<orvik::kinematic::DhParam> get_dh() override { return {}; }
  Async<void> set_zero(std::vector<double> zeros) override;
  Async<void> set_servo(std::vector<orvik::motor::ServoParam> params) override;
  Async<void> on() override;
  Async<void> off() override;
  Async<void> stop_joint() override;
  Async<void> start_ota(orvik::hardware::Address board, controller::status::ota::Partition target, std::string file,
                        std::optional<Md5> md5) override;
  Async<void> switch_partition(orvik::hardware::Address board, orvik::hardware::FirmwarePartition p) override;
  Async<void> wait_move(std::uint32_t id) override;
  Async<std::uint32_t> movej(orvik::posture::Pose pose, orvik::motion::MoveParam param) override;
  Async<std::uint32_t> movel(orvik::posture::Pose pose, orvik::motion::MoveParam param) override;
  Async<orvik::posture::CartesianPose> kinematics_forward(orvik::posture::Pose pose) override;
  std::size_t joint_count() override { return joints; }
  Async<void> test_box() override;
  Async<std::string> init_robot(orvik::system::RobotInfo info) override;

 private:
  /// Records the call; the queued error for `name`, if any.
  std::optional<velmar::Error> record(std::string name, std::string args);
  Async<void> done(std::string name, std::string args);
  std::map<std::string, std::deque<velmar::Error>> failures_;
  std::uint32_t next_id_ = 1;
  std::optional<controller::status::StatusProducer> producer_;
  std::optional<controller::status::StatusWatcher> watcher_;
  std::atomic<bool> stop_{false};
  std::thread publisher_;
};

}  // namespace orvik_grpc::testing
