#pragma once
// The robot command handle operations the private and factory-test services call, beside the public service's
// RobotPort: same rules (each behaves as the handle's operation of the same name, rc/cmd/robot.hpp), a
// recording fake in tests (tests/recording_private.hpp).
//   auto port = side.port();                                  // the side's robot, task id 0
//   if (!port) co_return std::unexpected(map_err(port.error()));
//   auto r = co_await (*port)->off();
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/status/status.hpp"
#include "controller/status/watcher.hpp"
#include "handler.hpp"
#include "orvik/hardware.pb.h"
#include "orvik/io.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/led.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/motor.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/safety.pb.h"
#include "orvik/system.pb.h"
#include "rc/error.hpp"

namespace orvik::motor {
class ServoParam;
}

namespace orvik_grpc {

class PrivatePort {
 public:
  template <class T>
  using Async = boost::asio::awaitable<velmar::Result<T>>;
  using Md5 = std::array<std::uint8_t, 16>;

  virtual ~PrivatePort() = default;

  /// The newest status snapshot; never waits, never null.
  virtual std::shared_ptr<const controller::status::Status> status() = 0;
  /// A new reader of the status cell; its first wait answers the newest snapshot.
  virtual controller::status::StatusWatcher watcher() = 0;
  /// Robot events sent from now on; null when the robot has none.
  virtual std::optional<controller::event::EventReceiver> events() = 0;

  // Settings (stored by the handle as its operations say).
  virtual Async<void> set_gravity(orvik::posture::Position gravity) = 0;
  virtual Async<void> set_tcp(orvik::posture::CartesianPose tcp) = 0;
  virtual Async<void> set_payload(std::optional<double> mass, std::optional<orvik::posture::Position> cog) = 0;
  virtual Async<void> set_collision_detector(orvik::safety::CollisionDetector detector) = 0;
  virtual Async<void> set_collision_torque_diff(std::vector<double> diffs) = 0;
  virtual Async<void> set_joint_limit(std::vector<orvik::safety::JointLimit> limits) = 0;
  virtual Async<void> set_cart_limit(orvik::safety::CartesianLimit limit) = 0;
  virtual Async<void> enable_limit() = 0;
  virtual Async<void> disable_limit() = 0;
  virtual Async<void> set_ai_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) = 0;
  virtual Async<void> set_ao_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) = 0;
  virtual Async<void> set_led_styles(orvik::led::LedStyles styles) = 0;
  virtual Async<void> set_led_style(std::int32_t state, std::optional<orvik::led::LedStyle> style) = 0;
  virtual Async<orvik::led::LedStyles> get_led_styles() = 0;
  virtual Async<void> enable_button(orvik::io::ButtonIndex button) = 0;
  virtual Async<void> disable_button(orvik::io::ButtonIndex button) = 0;
  virtual Async<void> set_dh(std::vector<orvik::kinematic::DhParam> dh) = 0;
  virtual std::vector<orvik::kinematic::DhParam> get_dh() = 0;
  virtual Async<void> set_zero(std::vector<double> zeros) = 0;
  virtual Async<void> set_servo(std::vector<orvik::motor::ServoParam> params) = 0;

  // Power.
  virtual Async<void> on() = 0;
  virtual Async<void> off() = 0;
  virtual Async<void> stop_joint() = 0;

  // Firmware and voice files.
  virtual Async<void> start_ota(orvik::hardware::Address board, controller::status::ota::Partition target,
                                std::string file, std::optional<Md5> md5) = 0;
  virtual Async<void> switch_partition(orvik::hardware::Address board,
                                       orvik::hardware::FirmwarePartition partition) = 0;

  // Motions and kinematics of the factory tests.
  virtual Async<void> wait_move(std::uint32_t id) = 0;
  virtual Async<std::uint32_t> movej(orvik::posture::Pose pose, orvik::motion::MoveParam param) = 0;
  virtual Async<std::uint32_t> movel(orvik::posture::Pose pose, orvik::motion::MoveParam param) = 0;
  virtual Async<orvik::posture::CartesianPose> kinematics_forward(orvik::posture::Pose pose) = 0;
  virtual std::size_t joint_count() = 0;

  // Factory.
  /// The box test; its status of the newest snapshot afterwards.
  virtual Async<void> test_box() = 0;
  /// Saves and applies the identity record; its hash code.
  virtual Async<std::string> init_robot(orvik::system::RobotInfo info) = 0;
};

/// The port of robot instance `rc` (task id 0). `rc` lives until the process ends.
std::shared_ptr<PrivatePort> private_port(const velmar::Velmar& rc);

/// What the private, test and OS operations of a side share: the side's GRpcServer and where the private port
/// comes from (empty: the robot slots).
struct PrivateSide {
  using Source = std::function<velmar::Result<std::shared_ptr<PrivatePort>>(bool simu)>;
  GRpcServer srv;
  Source source;

  velmar::Result<std::shared_ptr<PrivatePort>> port() const;
};

/// An operation of a method table for a unary handler of the private side.
template <class Req, class Rep>
Operation private_unary(PrivateSide side, AsyncReply<Rep> (*handler)(PrivateSide, Req)) {
  return [side = std::move(side), handler](Call& call) -> boost::asio::awaitable<Outcome> {
    const auto* req = dynamic_cast<const Req*>(&call.message());
    if (!req) co_return Outcome::fail({kInternal, "unexpected request type"});
    Reply<Rep> r = co_await handler(side, *req);
    if (!r) co_return Outcome::fail(std::move(r.error()));
    co_return Outcome::of(std::make_unique<Rep>(std::move(*r)));
  };
}

/// A unary operation that answers `Rep`'s default at once, reading nothing (accepted stubs).
template <class Rep>
Operation default_reply() {
  return [](Call&) -> boost::asio::awaitable<Outcome> { co_return Outcome::of(std::make_unique<Rep>()); };
}

/// An operation that answers `code` and `message` at once (retired methods).
Operation fixed(int code, std::string_view message);

}  // namespace orvik_grpc
