#include "private_port.hpp"

#include "orvik/motor.pb.h"
#include "rc/cmd/factory.hpp"
#include "rc/cmd/peripherals.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"

namespace orvik_grpc {

namespace {

namespace asio = boost::asio;
using velmar::cmd::Robot;

// The commands run on robot_, so a caller keeps the shared_ptr to the port until the awaitable it
// got has finished.
class HandlePrivatePort final : public PrivatePort {
 public:
  explicit HandlePrivatePort(const velmar::Velmar& rc) : robot_{rc, 0} {}

  std::shared_ptr<const controller::status::Status> status() override { return robot_.get_status(); }
  controller::status::StatusWatcher watcher() override { return robot_.get_status_watcher(); }
  // The event receiver comes from the instance behind the handle, as joint_count does, and an
  // empty optional is passed on as it is.
  std::optional<controller::event::EventReceiver> events() override { return robot_.rc.listen_event(); }

  Async<void> set_gravity(orvik::posture::Position g) override { return robot_.set_gravity(std::move(g)); }
  Async<void> set_tcp(orvik::posture::CartesianPose tcp) override { return robot_.set_tcp(std::move(tcp)); }
  // The two optionals are independent and go on unset, so the handle can tell a missing mass or
  // centre from a zero one.
  Async<void> set_payload(std::optional<double> mass, std::optional<orvik::posture::Position> cog) override {
    return robot_.set_payload(mass, std::move(cog));
  }
  Async<void> set_collision_detector(orvik::safety::CollisionDetector d) override {
    return robot_.set_collision_detector(std::move(d));
  }
  Async<void> set_collision_torque_diff(std::vector<double> diffs) override {
    return robot_.set_collision_torque_diff(std::move(diffs));
  }
  Async<void> set_joint_limit(std::vector<orvik::safety::JointLimit> limits) override {
    return robot_.set_joint_limit(std::move(limits));
  }
  Async<void> set_cart_limit(orvik::safety::CartesianLimit limit) override {
    return robot_.set_cart_limit(std::move(limit));
  }
  Async<void> enable_limit() override { return robot_.enable_limit(); }
  Async<void> disable_limit() override { return robot_.disable_limit(); }
  Async<void> set_ai_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) override {
    return robot_.set_ai_mode(device, pin, mode);
  }
  Async<void> set_ao_mode(orvik::io::IoDevice device, std::uint16_t pin, std::uint32_t mode) override {
    return robot_.set_ao_mode(device, pin, mode);
  }
  Async<void> set_led_styles(orvik::led::LedStyles styles) override { return robot_.set_led_styles(std::move(styles)); }
  // A free function working on the handle, as are test_box and init_robot; set_led_styles is a
  // member of the handle.
  Async<void> set_led_style(std::int32_t state, std::optional<orvik::led::LedStyle> style) override {
    return velmar::cmd::set_led_style(robot_, state, std::move(style));
  }
  Async<orvik::led::LedStyles> get_led_styles() override { return robot_.get_led_styles(); }
  Async<void> enable_button(orvik::io::ButtonIndex b) override { return robot_.enable_button(std::move(b)); }
  Async<void> disable_button(orvik::io::ButtonIndex b) override { return robot_.disable_button(std::move(b)); }
  Async<void> set_dh(std::vector<orvik::kinematic::DhParam> dh) override { return robot_.set_dh(std::move(dh)); }
  std::vector<orvik::kinematic::DhParam> get_dh() override { return robot_.get_dh(); }
  // The handle takes a second, optional argument that this interface does not offer; it is left
  // unset here.
  Async<void> set_zero(std::vector<double> zeros) override { return robot_.set_zero(std::move(zeros), std::nullopt); }
  Async<void> set_servo(std::vector<orvik::motor::ServoParam> params) override {
    return robot_.set_servo(std::move(params));
  }

  Async<void> on() override { return robot_.on(); }
  Async<void> off() override { return robot_.off(); }
  Async<void> stop_joint() override { return robot_.stop_joint(); }

  // md5 is the 16 raw bytes, not hex text; nullopt means no digest was given. The string is moved
  // because it can be long, the small values are copied.
  Async<void> start_ota(orvik::hardware::Address board, controller::status::ota::Partition target, std::string file,
                        std::optional<Md5> md5) override {
    return robot_.start_ota(board, target, std::move(file), md5);
  }
  Async<void> switch_partition(orvik::hardware::Address board, orvik::hardware::FirmwarePartition p) override {
    return robot_.switch_partition(board, p);
  }

  Async<void> wait_move(std::uint32_t id) override { return robot_.wait_move(id); }
  Async<std::uint32_t> movej(orvik::posture::Pose pose, orvik::motion::MoveParam param) override {
    return robot_.movej(std::move(pose), std::move(param));
  }
  Async<std::uint32_t> movel(orvik::posture::Pose pose, orvik::motion::MoveParam param) override {
    return robot_.movel(std::move(pose), std::move(param));
  }
  Async<orvik::posture::CartesianPose> kinematics_forward(orvik::posture::Pose pose) override {
    return robot_.kinematics_forward(std::move(pose));
  }
  // Read from the configuration, so the answer does not depend on a status snapshot.
  std::size_t joint_count() override { return robot_.rc.config.cfg.joint_num; }

  Async<void> test_box() override { return velmar::cmd::test_box(robot_); }
  Async<std::string> init_robot(orvik::system::RobotInfo info) override {
    return velmar::cmd::init_robot(robot_, std::move(info));
  }

 private:
  Robot robot_;
};

}  // namespace

std::shared_ptr<PrivatePort> private_port(const velmar::Velmar& rc) { return std::make_shared<HandlePrivatePort>(rc); }

// A set source wins and the slots are not consulted. A failed lookup passes its error on
// unchanged, for the caller to map with map_err. Of the two stars below, the first unwraps the
// Result and the second the pointer in it.
velmar::Result<std::shared_ptr<PrivatePort>> PrivateSide::port() const {
  if (source) return source(srv.simu);
  auto rc = velmar::get(srv.simu);
  if (!rc) return std::unexpected(std::move(rc.error()));
  return private_port(**rc);
}

// The message is copied into the closure, because the view may be gone when a call comes in. The
// coroutine reads code and text from that closure, so the Operation must outlive the awaitable it
// returns.
Operation fixed(int code, std::string_view message) {
  return [code, text = std::string(message)](Call&) -> asio::awaitable<Outcome> {
    co_return Outcome::fail(Status{code, text});
  };
}

}  // namespace orvik_grpc
