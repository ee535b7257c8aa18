// Method table of robotc.RobotTest (the factory test service): 14 methods in declaration order.
#include "orvik_grpc/services.hpp"
#include "test_service.hpp"

#include "robotc/common.pb.h"
#include "robotc/io.pb.h"
#include "robotc/test.pb.h"
#include "robotc/update.pb.h"

namespace orvik_grpc {

// Builds the whole table first and binds it afterwards: a row names the RPC, its call kind, a
// request and a reply prototype, a snake_case key and an operation slot that starts out empty.
// `simu` picks the robot side the operations will act on.
std::shared_ptr<Service> robot_test_service(bool simu) {
  // The prototypes fix the message types of a method. A handler that expects another type than the
  // row names would meet a message it cannot cast, so row and handler have to change together.
  std::vector<MethodRecord> m{
      {"InitReducerTest", Kind::Unary, prototype<robotc::Empty>(), prototype<robotc::Result>(), "init_reducer_test", {}},
      {"ReducerTest", Kind::Unary, prototype<robotc::ReducerRequest>(), prototype<robotc::ReducerResult>(), "reducer_test", {}},
      {"InitJointTest", Kind::Unary, prototype<robotc::Empty>(), prototype<robotc::Result>(), "init_joint_test", {}},
      {"JointStudy", Kind::Unary, prototype<robotc::Empty>(), prototype<robotc::JointStudyResult>(), "joint_study", {}},
      {"JointTest", Kind::Unary, prototype<robotc::JointRequest>(), prototype<robotc::JointResult>(), "joint_test", {}},
      {"TestCommand", Kind::Unary, prototype<robotc::CommandRequest>(), prototype<robotc::CommandResult>(), "test_command", {}},
      {"RunInTest", Kind::Unary, prototype<robotc::RunInRequest>(), prototype<robotc::RunInResult>(), "run_in_test", {}},
      {"MoveDetectTest", Kind::Unary, prototype<robotc::MoveDetectRequest>(), prototype<robotc::MoveDetectResult>(), "move_detect_test", {}},
      {"GetDialIndicator", Kind::Unary, prototype<robotc::DeviceIds>(), prototype<robotc::DeviceValues>(), "get_dial_indicator", {}},
      {"StartProductTest", Kind::Unary, prototype<robotc::ProductTestRequest>(), prototype<robotc::ProductTestResult>(), "start_product_test", {}},
      {"BoxTest", Kind::Unary, prototype<robotc::Empty>(), prototype<robotc::Result>(), "box_test", {}},
      {"InitRobot", Kind::Unary, prototype<robotc::RobotInfo>(), prototype<robotc::InitRobotResult>(), "init_robot", {}},
      {"WriteSn", Kind::Unary, prototype<robotc::DeviceInfo>(), prototype<robotc::WriteSnResult>(), "write_sn", {}},
      {"ReadSn", Kind::Unary, prototype<robotc::DeviceTypeRequest>(), prototype<robotc::DeviceInfo>(), "read_sn", {}},
  };
  // The table is moved into the service, so `m` must not be read after this line.
  auto service = std::make_shared<Service>("robotc.RobotTest", std::move(m));
  // Binding works on the finished service by reference. `of_side` hands over the process-wide
  // settings gate of the chosen side, so these operations queue behind the same permit as the
  // side's other services.
  tss::bind_test(*service, GRpcServer::of_side(simu));
  return service;
}

}  // namespace orvik_grpc
