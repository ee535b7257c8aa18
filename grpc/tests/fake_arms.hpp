#pragma once
// The robots of the gRPC tests: the robot handle's fake controller on both sides, in the robot slots for the rest
// of the process (slots are set once), and a publisher of status snapshots. Tests assert the commands the fake
// controller received.
//   auto& arm = grpc_test::arm(true);
//   arm.controller.set_handler(...);            // answer a command kind itself (refuse it, keep its id)
//   auto r = test_support::run(orvik_grpc::tss::run_in_test(grpc_test::server(true), req));
//   EXPECT_EQ(arm.controller.names(), (std::vector<std::string>{"WaitMoveBufLen", ...}));
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "controller/cmd/state.hpp"
#include "controller/status/status.hpp"
#include "handler.hpp"
#include "orvik/posture.pb.h"
#include "robotc/common.pb.h"
#include "rc/instance.hpp"
#include "rc/testing/fake_robot.hpp"

namespace grpc_test {

/// The fake robot of a side (six joints), its log cleared and its handler unset. The first call for a side fills
/// its slot; the other side stays empty until asked for.
rc_test::FakeRobot& arm(bool simu);

/// Refuses every command named `name` ("Move", "CollisionDetector") with `state`; the others are answered as usual.
void refuse(rc_test::FakeRobot& robot, std::string name, controller::cmd::state::CmdState state);

/// The commands (their texts, zero sleeps included) `robot`'s controller receives while `call` runs.
std::vector<std::string> sent_by(rc_test::FakeRobot& robot, const std::function<void()>& call);

/// Publishes `s` (with a clock of its own) on the side's status channel and waits until the slot's instance holds it.
void publish(bool simu, controller::status::Status s);

/// The services' view of a side whose robot is the slot's, with a settings gate of its own.
orvik_grpc::GRpcServer server(bool simu);

/// Messages of the requests and of the handle's arguments, built in one line.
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

/// A message in protobuf's short debug form (comparisons that print both sides when they differ).
inline std::string describe(const google::protobuf::Message& m) { return m.ShortDebugString(); }

/// Publishes a snapshot on `robot`'s status channel every 2 ms from a thread of its own until the object ends:
/// the n-th (from 0) is a copy of `base` changed by `script`.
class Publisher {
 public:
  Publisher(rc_test::FakeRobot& robot, controller::status::Status base,
            std::function<void(controller::status::Status&, int)> script);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace grpc_test
