// Method table of robotc.RobotTest (the factory test service): 14 methods in declaration order.
#include "orvik_grpc/services.hpp"
#include "test_service.hpp"

#include "robotc/common.pb.h"
#include "robotc/io.pb.h"
#include "robotc/test.pb.h"
#include "robotc/update.pb.h"

namespace orvik_grpc {

namespace {

template <class T>
const google::protobuf::Message* type() {
  return &T::default_instance();
}

}  // namespace

std::shared_ptr<Service> robot_test_service(bool simu) {
  std::vector<MethodRecord> m{
      {"InitReducerTest", Kind::Unary, type<robotc::Empty>(), type<robotc::Result>(), "init_reducer_test", {}},
      {"ReducerTest", Kind::Unary, type<robotc::ReducerRequest>(), type<robotc::ReducerResult>(), "reducer_test", {}},
      {"InitJointTest", Kind::Unary, type<robotc::Empty>(), type<robotc::Result>(), "init_joint_test", {}},
      {"JointStudy", Kind::Unary, type<robotc::Empty>(), type<robotc::JointStudyResult>(), "joint_study", {}},
      {"JointTest", Kind::Unary, type<robotc::JointRequest>(), type<robotc::JointResult>(), "joint_test", {}},
      {"TestCommand", Kind::Unary, type<robotc::CommandRequest>(), type<robotc::CommandResult>(), "test_command", {}},
      {"RunInTest", Kind::Unary, type<robotc::RunInRequest>(), type<robotc::RunInResult>(), "run_in_test", {}},
      {"MoveDetectTest", Kind::Unary, type<robotc::MoveDetectRequest>(), type<robotc::MoveDetectResult>(), "move_detect_test", {}},
      {"GetDialIndicator", Kind::Unary, type<robotc::DeviceIds>(), type<robotc::DeviceValues>(), "get_dial_indicator", {}},
      {"StartProductTest", Kind::Unary, type<robotc::ProductTestRequest>(), type<robotc::ProductTestResult>(), "start_product_test", {}},
      {"BoxTest", Kind::Unary, type<robotc::Empty>(), type<robotc::Result>(), "box_test", {}},
      {"InitRobot", Kind::Unary, type<robotc::RobotInfo>(), type<robotc::InitRobotResult>(), "init_robot", {}},
      {"WriteSn", Kind::Unary, type<robotc::DeviceInfo>(), type<robotc::WriteSnResult>(), "write_sn", {}},
      {"ReadSn", Kind::Unary, type<robotc::DeviceTypeRequest>(), type<robotc::DeviceInfo>(), "read_sn", {}},
  };
  auto service = std::make_shared<Service>("robotc.RobotTest", std::move(m));
  tss::bind_test(*service, PrivateSide{GRpcServer::of_side(simu), {}});
  return service;
}

}  // namespace orvik_grpc
