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

// Works in three steps whose order is fixed: the table, the Service that takes it over, then
// pcs::bind_private, which needs that Service and the GRpcServer of the side. The public factory
// picks its GRpcServer before the table is made; here simu is first read after the rows are in
// place, so the rows, with the two handlers written into them, are the same for both values. Each
// call returns a separate Service, so binding one side leaves the table of the other alone.
std::shared_ptr<Service> robot_private_controller_service(bool simu) {
  // Six rows are ServerStreaming, with one request and any number of replies:
  // RegisterNotification, RobotOTA, RobotOTABatch, RegisterLuaEvent, RecordPVAT and
  // UpgradeVoiceFile. The rest are Unary. Watch singular and plural types when editing:
  // SetServoParam takes one JointServoParam but answers with JointServoParams, while
  // WriteExtraServoParam uses the singular type both ways. SetModbusExternalIO and
  // ConnectExternalIO carry a handler in the row itself; its two template arguments repeat the
  // request and response types of that row, so a change to one must be made to the other.
  std::vector<MethodRecord> m{
      {"Init", Kind::Unary, prototype<robotc::Configuration>(), prototype<robotc::Response>(), "init", {}},
      {"GetRobotInfo", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::RobotInfo>(), "get_robot_info", {}},
      {"SetInstallDirection", Kind::Unary, prototype<robotc::InstallDirection>(), prototype<robotc::Response>(), "set_install_direction", {}},
      {"SetCollisionDetector", Kind::Unary, prototype<robotc::CollisionDetector>(), prototype<robotc::Response>(), "set_collision_detector", {}},
      {"SetJointConfig", Kind::Unary, prototype<robotc::JointConfigs>(), prototype<robotc::Response>(), "set_joint_config", {}},
      {"SetCartesianConfig", Kind::Unary, prototype<robotc::CartesianConfig>(), prototype<robotc::Response>(), "set_cartesian_config", {}},
      {"EnableDDS", Kind::Unary, prototype<robotc::TrueOrFalse>(), prototype<robotc::Response>(), "enable_dds", {}},
      {"SetCollisionTorqueDiff", Kind::Unary, prototype<robotc::CollisionTorqueDiff>(), prototype<robotc::Response>(), "set_collision_torque_diff", {}},
      {"RegisterNotification", Kind::ServerStreaming, prototype<google::protobuf::Empty>(), prototype<robotc::Notification>(), "register_notification", {}},
      {"RobotDriverInfo", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::DriverInfo>(), "robot_driver_info", {}},
      {"RobotOTA", Kind::ServerStreaming, prototype<robotc::OtaData>(), prototype<robotc::OtaResult>(), "robot_ota", {}},
      {"SwitchOtaPartition", Kind::Unary, prototype<robotc::OtaCmd>(), prototype<robotc::Response>(), "switch_ota_partition", {}},
      {"RobotOTABatch", Kind::ServerStreaming, prototype<robotc::OtaDatas>(), prototype<robotc::OtaResults>(), "robot_ota_batch", {}},
      {"Reset", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::Response>(), "reset", {}},
      {"InitZero", Kind::Unary, prototype<robotc::Zero>(), prototype<robotc::Response>(), "init_zero", {}},
      {"SetZero", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::Response>(), "set_zero", {}},
      {"GetVoltage", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::CurrentVoltage>(), "get_voltage", {}},
      {"SetServoParam", Kind::Unary, prototype<robotc::JointServoParam>(), prototype<robotc::JointServoParams>(), "set_servo_param", {}},
      {"GetServoParams", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::JointServoParams>(), "get_servo_params", {}},
      {"SetDebugParams", Kind::Unary, prototype<robotc::DebugParams>(), prototype<robotc::DebugParams>(), "set_debug_params", {}},
      {"FixDHParams", Kind::Unary, prototype<robotc::FixDhRequest>(), prototype<robotc::FixDhResult>(), "fix_dh_params", {}},
      {"SetLEDStyle", Kind::Unary, prototype<robotc::LedStyle>(), prototype<robotc::LedStyles>(), "set_led_style", {}},
      {"GetLEDStyles", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::LedStyles>(), "get_led_styles", {}},
      {"RegisterLuaEvent", Kind::ServerStreaming, prototype<google::protobuf::Empty>(), prototype<robotc::LuaEvent>(), "register_lua_event", {}},
      {"ConfirmCallback", Kind::Unary, prototype<robotc::ConfirmInput>(), prototype<robotc::Response>(), "confirm_callback", {}},
      {"GetLastPose", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::PoseRes>(), "get_last_pose", {}},
      {"SetModbusExternalIO", Kind::Unary, prototype<robotc::ModbusExternalIOs>(), prototype<robotc::Response>(), "set_modbus_external_io", defaulted<robotc::ModbusExternalIOs, robotc::Response>()},
      {"SetButtonConfig", Kind::Unary, prototype<robotc::ButtonConfig>(), prototype<robotc::Response>(), "set_button_config", {}},
      {"SetBreakACup", Kind::Unary, prototype<robotc::TrueOrFalse>(), prototype<robotc::Response>(), "set_break_a_cup", {}},
      {"RecordPVAT", Kind::ServerStreaming, prototype<robotc::RecordPvatRequest>(), prototype<robotc::RecordPvatResponse>(), "record_pvat", {}},
      {"StopRecordPVAT", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::Response>(), "stop_record_pvat", {}},
      {"UpgradeVoiceFile", Kind::ServerStreaming, prototype<robotc::VoiceFile>(), prototype<robotc::VoiceResult>(), "upgrade_voice_file", {}},
      {"GetDHParams", Kind::Unary, prototype<robotc::DhRequest>(), prototype<robotc::DhParams>(), "get_dh_params", {}},
      {"SetDHParams", Kind::Unary, prototype<robotc::DhParams>(), prototype<robotc::DhParams>(), "set_dh_params", {}},
      {"WriteExtraServoParam", Kind::Unary, prototype<robotc::ExtraServoParam>(), prototype<robotc::ExtraServoParam>(), "write_extra_servo_param", {}},
      {"ReadExtraServoParam", Kind::Unary, prototype<robotc::ExtraServoParam>(), prototype<robotc::ExtraServoParam>(), "read_extra_servo_param", {}},
      {"WriteExtraServoParams", Kind::Unary, prototype<robotc::ExtraServoParam>(), prototype<robotc::ExtraServoParams>(), "write_extra_servo_params", {}},
      {"ReadExtraServoParams", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::ExtraServoParams>(), "read_extra_servo_params", {}},
      {"ResetExtraServoParams", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::ExtraServoParams>(), "reset_extra_servo_params", {}},
      {"WriteJointBacklash", Kind::Unary, prototype<robotc::JointBacklash>(), prototype<robotc::JointBacklash>(), "write_joint_backlash", {}},
      {"ReadJointBacklash", Kind::Unary, prototype<robotc::JointBacklash>(), prototype<robotc::JointBacklash>(), "read_joint_backlash", {}},
      {"WriteJointBacklashes", Kind::Unary, prototype<robotc::JointBacklash>(), prototype<robotc::JointBacklashes>(), "write_joint_backlashes", {}},
      {"ReadJointBacklashes", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::JointBacklashes>(), "read_joint_backlashes", {}},
      {"ResetJointBacklashes", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::JointBacklashes>(), "reset_joint_backlashes", {}},
      {"WriteEnableJointBacklashes", Kind::Unary, prototype<robotc::EnableJointBacklash>(), prototype<robotc::EnableJointBacklashes>(), "write_enable_joint_backlashes", {}},
      {"ReadEnableJointBacklashes", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::EnableJointBacklashes>(), "read_enable_joint_backlashes", {}},
      {"ResetEnableJointBacklashes", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::EnableJointBacklashes>(), "reset_enable_joint_backlashes", {}},
      {"WriteJointBacklashParam", Kind::Unary, prototype<robotc::JointBacklashParam>(), prototype<robotc::JointBacklashParam>(), "write_joint_backlash_param", {}},
      {"ReadJointBacklashParam", Kind::Unary, prototype<robotc::JointBacklashParam>(), prototype<robotc::JointBacklashParam>(), "read_joint_backlash_param", {}},
      {"WriteJointBacklashParams", Kind::Unary, prototype<robotc::JointBacklashParam>(), prototype<robotc::JointBacklashParams>(), "write_joint_backlash_params", {}},
      {"ReadJointBacklashParams", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::JointBacklashParams>(), "read_joint_backlash_params", {}},
      {"ResetJointBacklashParams", Kind::Unary, prototype<google::protobuf::Empty>(), prototype<robotc::JointBacklashParams>(), "reset_joint_backlash_params", {}},
      {"EnableJointLimit", Kind::Unary, prototype<robotc::TrueOrFalse>(), prototype<robotc::Response>(), "enable_joint_limit", {}},
      {"SwitchSimulate", Kind::Unary, prototype<robotc::TrueOrFalse>(), prototype<robotc::Response>(), "switch_simulate", {}},
      {"ConnectExternalIO", Kind::Unary, prototype<robotc::ExternalIoState>(), prototype<robotc::Response>(), "connect_external_io", defaulted<robotc::ExternalIoState, robotc::Response>()},
  };
  // Kept in a variable, where the public factory returns at once, because the Service still has to
  // be bound. From here on the rows belong to it: m has been moved from and must not be read or
  // extended. The package robotc is the same as for the public service, so only the service part
  // keeps the paths apart: "/robotc.RobotPrivateController/Reset" and
  // "/robotc.RobotController/Stop" differ there as well as in the method.
  auto service = std::make_shared<Service>("robotc.RobotPrivateController", std::move(m));
  // Has to run before the return, since start_grpc serves what this factory hands out, and a later
  // binding could overlap with calls that are already arriving. It is given the Service by
  // dereferencing the pointer, so no ownership is passed along. The side comes from the same
  // of_side lookup as in the public factory, so with one value of simu both services ask for the
  // same side. If binding throws, the local pointer frees the Service and the caller receives
  // nothing half bound.
  pcs::bind_private(*service, GRpcServer::of_side(simu));
  // Never null, because make_shared reports a lack of memory by throwing. Returning the local
  // variable moves it out or elides it, so the reference count is not raised, and the Service
  // lives as long as some copy of this pointer does.
  return service;
}

}  // namespace orvik_grpc
