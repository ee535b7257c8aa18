#pragma once
// A robot port that records every call (its name and the text of each argument) and answers from a script:
// a call succeeds (motions with id 1) unless an error was queued for its name.
//   auto robot = std::make_shared<RecordingRobot>();
//   robot->fail("start_sys", velmar::Error::cmd(CmdState::ignored()));
//   auto r = test_support::run(orvik_grpc::start_sys(robot->server(), {}));
//   EXPECT_EQ(robot->calls[0].name, "start_sys");
// Arguments are recorded as text: messages in protobuf's short debug form, doubles in their shortest form,
// optionals as None or Some(<value>), lists as [a, b].
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handler.hpp"

namespace orvik_grpc::testing {

class RecordingRobot final : public RobotPort, public std::enable_shared_from_this<RecordingRobot> {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };

  RecordingRobot();

  /// Calls in the order they were made.
  std::vector<Call> calls;
  /// What status() answers; tests change it freely.
  std::shared_ptr<controller::status::Status> snapshot;
  /// Called with each call's name after it is recorded (to change the snapshot, for example).
  std::function<void(const Call&)> on_call;

  /// The next call of `name` fails with `e` (queued: one error per call).
  void fail(const std::string& name, velmar::Error e);
  /// A GRpcServer whose `cmd` gives this robot (on either side) and whose settings gate is its own.
  GRpcServer server(bool simu = false);
  /// The names of the calls, in order.
  std::vector<std::string> names() const;

  std::shared_ptr<const controller::status::Status> status() override { return snapshot; }

  Async<std::uint32_t> speedj(JointPose speed, orvik::motion::SpeedParam param) override;
  Async<std::uint32_t> speedl(CartesianPose speed, std::optional<CartesianFrame> frame,
                              orvik::motion::SpeedParam param) override;
  Async<void> stop_move() override;

  // System, tasks, kinematics.
  /// What get_kdl, kinematics_forward and kinematics_inverse answer when they succeed.
  std::vector<vqz_link_dh_config> kdl;
  CartesianPose forward;
  JointPose inverse;

  Async<void> start_sys() override;
  Async<void> stop_joint() override;
  Async<void> off() override;
  velmar::Result<void> cancel_task() override;
  velmar::Result<void> pause_task() override;
  velmar::Result<void> resume_task() override;
  Async<std::vector<vqz_link_dh_config>> get_kdl() override;
  Async<CartesianPose> kinematics_forward(Pose pose) override;
  Async<JointPose> kinematics_inverse(Pose pose) override;
  /// Records a call and gives its scripted error, if any (for operations added by other tests' fakes).
  std::optional<velmar::Error> record(std::string name, std::vector<std::string> args);

 private:
  Async<void> done(std::string name, std::vector<std::string> args);
  Async<std::uint32_t> motion(std::string name, std::vector<std::string> args);
  std::map<std::string, std::deque<velmar::Error>> failures_;
};

/// Argument texts as the fake records them.
/// A controller refusal of kind `k`, as the port answers it.
inline velmar::Error refused(controller::cmd::state::CmdError::Kind k) {
  return velmar::Error::cmd(controller::cmd::state::CmdState::faild(k));
}

inline orvik::posture::Position position(double x, double y, double z) {
  orvik::posture::Position p;
  p.set_x(x);
  p.set_y(y);
  p.set_z(z);
  return p;
}

inline robotc::Coordinate coordinate(double x, double y, double z) {
  robotc::Coordinate c;
  c.set_x(x);
  c.set_y(y);
  c.set_z(z);
  return c;
}

std::string describe(const google::protobuf::Message& m);
std::string describe(double v);
std::string describe(std::int64_t v);
std::string describe(const std::optional<double>& v);
std::string describe(const std::vector<orvik::motion::JointMove>& point);

}  // namespace orvik_grpc::testing
