// Method table of robotc.RobotPrivateController (the private robot service: configuration, firmware, service tools): 55 methods in declaration order.
#include "orvik_grpc/services.hpp"
#include "private_service.hpp"

#include <google/protobuf/empty.pb.h>
#include "robotc/arm.pb.h"
#include "robotc/common.pb.h"
#include "robotc/config.pb.h"
#include "robotc/extio.pb.h"
#include "robotc/io.pb.h"
#include "robotc/status.pb.h"
#include "robotc/test.pb.h"
#include "robotc/update.pb.h"

#include "public_state_ops.hpp"

namespace orvik_grpc {

namespace {

template <class T>
const google::protobuf::Message* type() {
  return &T::default_instance();
}

}  // namespace

std::shared_ptr<Service> robot_private_controller_service(bool simu) {
  std::vector<MethodRecord> m{
      {"Init", Kind::Unary, type<robotc::Configuration>(), type<robotc::Response>(), "init", {}},
      {"GetRobotInfo", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::RobotInfo>(), "get_robot_info", {}},
      {"SetInstallDirection", Kind::Unary, type<robotc::InstallDirection>(), type<robotc::Response>(), "set_install_direction", {}},
      {"SetCollisionDetector", Kind::Unary, type<robotc::CollisionDetector>(), type<robotc::Response>(), "set_collision_detector", {}},
      {"SetJointConfig", Kind::Unary, type<robotc::JointConfigs>(), type<robotc::Response>(), "set_joint_config", {}},
      {"SetCartesianConfig", Kind::Unary, type<robotc::CartesianConfig>(), type<robotc::Response>(), "set_cartesian_config", {}},
      {"EnableDDS", Kind::Unary, type<robotc::TrueOrFalse>(), type<robotc::Response>(), "enable_dds", {}},
      {"SetCollisionTorqueDiff", Kind::Unary, type<robotc::CollisionTorqueDiff>(), type<robotc::Response>(), "set_collision_torque_diff", {}},
      {"RegisterNotification", Kind::ServerStreaming, type<google::protobuf::Empty>(), type<robotc::Notification>(), "register_notification", {}},
      {"RobotDriverInfo", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::DriverInfo>(), "robot_driver_info", {}},
      {"RobotOTA", Kind::ServerStreaming, type<robotc::OtaData>(), type<robotc::OtaResult>(), "robot_ota", {}},
      {"SwitchOtaPartition", Kind::Unary, type<robotc::OtaCmd>(), type<robotc::Response>(), "switch_ota_partition", {}},
      {"RobotOTABatch", Kind::ServerStreaming, type<robotc::OtaDatas>(), type<robotc::OtaResults>(), "robot_ota_batch", {}},
      {"Reset", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Response>(), "reset", {}},
      {"InitZero", Kind::Unary, type<robotc::Zero>(), type<robotc::Response>(), "init_zero", {}},
      {"SetZero", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Response>(), "set_zero", {}},
      {"GetVoltage", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CurrentVoltage>(), "get_voltage", {}},
      {"SetServoParam", Kind::Unary, type<robotc::JointServoParam>(), type<robotc::JointServoParams>(), "set_servo_param", {}},
      {"GetServoParams", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::JointServoParams>(), "get_servo_params", {}},
      {"SetDebugParams", Kind::Unary, type<robotc::DebugParams>(), type<robotc::DebugParams>(), "set_debug_params", {}},
      {"FixDHParams", Kind::Unary, type<robotc::FixDhRequest>(), type<robotc::FixDhResult>(), "fix_dh_params", {}},
      {"SetLEDStyle", Kind::Unary, type<robotc::LedStyle>(), type<robotc::LedStyles>(), "set_led_style", {}},
      {"GetLEDStyles", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::LedStyles>(), "get_led_styles", {}},
      {"RegisterLuaEvent", Kind::ServerStreaming, type<google::protobuf::Empty>(), type<robotc::LuaEvent>(), "register_lua_event", {}},
      {"ConfirmCallback", Kind::Unary, type<robotc::ConfirmInput>(), type<robotc::Response>(), "confirm_callback", {}},
      {"GetLastPose", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::PoseRes>(), "get_last_pose", {}},
      {"SetModbusExternalIO", Kind::Unary, type<robotc::ModbusExternalIOs>(), type<robotc::Response>(), "set_modbus_external_io", defaulted<robotc::ModbusExternalIOs, robotc::Response>()},
      {"SetButtonConfig", Kind::Unary, type<robotc::ButtonConfig>(), type<robotc::Response>(), "set_button_config", {}},
      {"SetBreakACup", Kind::Unary, type<robotc::TrueOrFalse>(), type<robotc::Response>(), "set_break_a_cup", {}},
      {"RecordPVAT", Kind::ServerStreaming, type<robotc::RecordPvatRequest>(), type<robotc::RecordPvatResponse>(), "record_pvat", {}},
      {"StopRecordPVAT", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Response>(), "stop_record_pvat", {}},
      {"UpgradeVoiceFile", Kind::ServerStreaming, type<robotc::VoiceFile>(), type<robotc::VoiceResult>(), "upgrade_voice_file", {}},
      {"GetDHParams", Kind::Unary, type<robotc::DhRequest>(), type<robotc::DhParams>(), "get_dh_params", {}},
      {"SetDHParams", Kind::Unary, type<robotc::DhParams>(), type<robotc::DhParams>(), "set_dh_params", {}},
      {"WriteExtraServoParam", Kind::Unary, type<robotc::ExtraServoParam>(), type<robotc::ExtraServoParam>(), "write_extra_servo_param", {}},
      {"ReadExtraServoParam", Kind::Unary, type<robotc::ExtraServoParam>(), type<robotc::ExtraServoParam>(), "read_extra_servo_param", {}},
      {"WriteExtraServoParams", Kind::Unary, type<robotc::ExtraServoParam>(), type<robotc::ExtraServoParams>(), "write_extra_servo_params", {}},
      {"ReadExtraServoParams", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ExtraServoParams>(), "read_extra_servo_params", {}},
      {"ResetExtraServoParams", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ExtraServoParams>(), "reset_extra_servo_params", {}},
      {"WriteJointBacklash", Kind::Unary, type<robotc::JointBacklash>(), type<robotc::JointBacklash>(), "write_joint_backlash", {}},
      {"ReadJointBacklash", Kind::Unary, type<robotc::JointBacklash>(), type<robotc::JointBacklash>(), "read_joint_backlash", {}},
      {"WriteJointBacklashes", Kind::Unary, type<robotc::JointBacklash>(), type<robotc::JointBacklashes>(), "write_joint_backlashes", {}},
      {"ReadJointBacklashes", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::JointBacklashes>(), "read_joint_backlashes", {}},
      {"ResetJointBacklashes", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::JointBacklashes>(), "reset_joint_backlashes", {}},
      {"WriteEnableJointBacklashes", Kind::Unary, type<robotc::EnableJointBacklash>(), type<robotc::EnableJointBacklashes>(), "write_enable_joint_backlashes", {}},
      {"ReadEnableJointBacklashes", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::EnableJointBacklashes>(), "read_enable_joint_backlashes", {}},
      {"ResetEnableJointBacklashes", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::EnableJointBacklashes>(), "reset_enable_joint_backlashes", {}},
      {"WriteJointBacklashParam", Kind::Unary, type<robotc::JointBacklashParam>(), type<robotc::JointBacklashParam>(), "write_joint_backlash_param", {}},
      {"ReadJointBacklashParam", Kind::Unary, type<robotc::JointBacklashParam>(), type<robotc::JointBacklashParam>(), "read_joint_backlash_param", {}},
      {"WriteJointBacklashParams", Kind::Unary, type<robotc::JointBacklashParam>(), type<robotc::JointBacklashParams>(), "write_joint_backlash_params", {}},
      {"ReadJointBacklashParams", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::JointBacklashParams>(), "read_joint_backlash_params", {}},
      {"ResetJointBacklashParams", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::JointBacklashParams>(), "reset_joint_backlash_params", {}},
      {"EnableJointLimit", Kind::Unary, type<robotc::TrueOrFalse>(), type<robotc::Response>(), "enable_joint_limit", {}},
      {"SwitchSimulate", Kind::Unary, type<robotc::TrueOrFalse>(), type<robotc::Response>(), "switch_simulate", {}},
      {"ConnectExternalIO", Kind::Unary, type<robotc::ExternalIoState>(), type<robotc::Response>(), "connect_external_io", defaulted<robotc::ExternalIoState, robotc::Response>()},
  };
  auto service = std::make_shared<Service>("robotc.RobotPrivateController", std::move(m));
  pcs::bind_private(*service, PrivateSide{GRpcServer::of_side(simu), {}});
  return service;
}

}  // namespace orvik_grpc
