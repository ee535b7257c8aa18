// Method table of robotc.RobotController (the public robot service): 124 methods in declaration order.
#include "orvik_grpc/services.hpp"

#include "handler.hpp"
#include "public_ops.hpp"
#include "public_state_ops.hpp"

#include <google/protobuf/empty.pb.h>
#include "robotc/common.pb.h"
#include "robotc/config.pb.h"
#include "robotc/extio.pb.h"
#include "robotc/io.pb.h"
#include "robotc/motion.pb.h"
#include "robotc/status.pb.h"

namespace orvik_grpc {

namespace {

template <class T>
const google::protobuf::Message* type() {
  return &T::default_instance();
}

}  // namespace

std::shared_ptr<Service> robot_controller_service(bool simu) {
  return robot_controller_service(GRpcServer::of_side(simu));
}

std::shared_ptr<Service> robot_controller_service(GRpcServer srv) {
  std::vector<MethodRecord> m{
      {"PowerDown", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "power_down", unary(srv, &power_down)},
      {"Sleep", Kind::Unary, type<robotc::SleepRequest>(), type<robotc::CmdId>(), "sleep", unary(srv, &sleep)},
      {"Sync", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "sync", unary(srv, &sync)},
      {"SyncFor", Kind::Unary, type<robotc::SyncRequest>(), type<robotc::CmdId>(), "sync_for", unary(srv, &sync_for)},
      {"TeachMode", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "teach_mode", unary(srv, &teach_mode)},
      {"EndTeachMode", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "end_teach_mode", unary(srv, &end_teach_mode)},
      {"SetVelocityFactor", Kind::Unary, type<robotc::Factor>(), type<robotc::CmdId>(), "set_velocity_factor", unary(srv, &set_velocity_factor)},
      {"GetVelocityFactor", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Factor>(), "get_velocity_factor", unary(srv, &get_velocity_factor)},
      {"SetGravity", Kind::Unary, type<robotc::Coordinate>(), type<robotc::CmdId>(), "set_gravity", unary(srv, &set_gravity)},
      {"GetGravity", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Coordinate>(), "get_gravity", unary(srv, &get_gravity)},
      {"SetPayload", Kind::Unary, type<robotc::Payload>(), type<robotc::CmdId>(), "set_payload", unary(srv, &set_payload)},
      {"GetPayload", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Payload>(), "get_payload", unary(srv, &get_payload)},
      {"SetPayloadMass", Kind::Unary, type<robotc::PayloadMass>(), type<robotc::CmdId>(), "set_payload_mass", unary(srv, &set_payload_mass)},
      {"GetPayloadMass", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::PayloadMass>(), "get_payload_mass", unary(srv, &get_payload_mass)},
      {"SetPayloadCog", Kind::Unary, type<robotc::PayloadCog>(), type<robotc::CmdId>(), "set_payload_cog", unary(srv, &set_payload_cog)},
      {"GetPayloadCog", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::PayloadCog>(), "get_payload_cog", unary(srv, &get_payload_cog)},
      {"SetTcp", Kind::Unary, type<robotc::Pr>(), type<robotc::CmdId>(), "set_tcp", unary(srv, &set_tcp)},
      {"GetTcp", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Pr>(), "get_tcp", unary(srv, &get_tcp)},
      {"SetClawAmplitude", Kind::Unary, type<robotc::Amplitude>(), type<robotc::CmdId>(), "set_claw_amplitude", unary(srv, &set_claw_amplitude)},
      {"GetClawAmplitude", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Amplitude>(), "get_claw_amplitude", unary(srv, &get_claw_amplitude)},
      {"GetClawHoldOn", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ClawHoldOn>(), "get_claw_hold_on", unary(srv, &get_claw_hold_on)},
      {"SetClawForce", Kind::Unary, type<robotc::Force>(), type<robotc::CmdId>(), "set_claw_force", unary(srv, &set_claw_force)},
      {"GetClawWeight", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ClawWeight>(), "get_claw_weight", unary(srv, &get_claw_weight)},
      {"GetTcpForce", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ForceTorque>(), "get_tcp_force", unary(srv, &get_tcp_force)},
      {"SetClaw", Kind::Unary, type<robotc::ClawInfo>(), type<robotc::ClawInfo>(), "set_claw", unary(srv, &set_claw)},
      {"GetClaw", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ClawInfo>(), "get_claw", unary(srv, &get_claw)},
      {"SetPos", Kind::Unary, type<robotc::JPose>(), type<robotc::CmdId>(), "set_pos", unary(srv, &set_pos)},
      {"SpeedJ", Kind::Unary, type<robotc::SpeedJRequest>(), type<robotc::CmdId>(), "speed_j", unary(srv, &speed_j)},
      {"SpeedL", Kind::Unary, type<robotc::SpeedLRequest>(), type<robotc::CmdId>(), "speed_l", unary(srv, &speed_l)},
      {"StopJ", Kind::Unary, type<robotc::StopJRequest>(), type<robotc::CmdId>(), "stop_j", unary(srv, &stop_j)},
      {"StopL", Kind::Unary, type<robotc::StopLRequest>(), type<robotc::CmdId>(), "stop_l", unary(srv, &stop_l)},
      {"StopMove", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "stop_move", unary(srv, &stop_move)},
      {"TowardJ", Kind::Unary, type<robotc::MoveJRequest>(), type<robotc::CmdId>(), "toward_j", unary(srv, &toward_j)},
      {"MoveC", Kind::Unary, type<robotc::MoveCRequest>(), type<robotc::CmdId>(), "move_c", unary(srv, &move_c)},
      {"MoveJ", Kind::Unary, type<robotc::MoveJRequest>(), type<robotc::CmdId>(), "move_j", unary(srv, &move_j)},
      {"MoveL", Kind::Unary, type<robotc::MoveLRequest>(), type<robotc::CmdId>(), "move_l", unary(srv, &move_l)},
      {"MoveLJ", Kind::Unary, type<robotc::MoveLRequest>(), type<robotc::CmdId>(), "move_lj", unary(srv, &move_lj)},
      {"MoveP", Kind::Unary, type<robotc::MovePRequest>(), type<robotc::CmdId>(), "move_p", unary(srv, &move_p)},
      {"MovePT", Kind::Unary, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pt", unary(srv, &move_pt)},
      {"MovePTStream", Kind::ClientStreaming, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pt_stream", client_streaming(srv, &move_pt_stream)},
      {"MovePVT", Kind::Unary, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pvt", unary(srv, &move_pvt)},
      {"MovePVTStream", Kind::ClientStreaming, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pvt_stream", client_streaming(srv, &move_pvt_stream)},
      {"MovePVAT", Kind::Unary, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pvat", unary(srv, &move_pvat)},
      {"MovePVATStream", Kind::ClientStreaming, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pvat_stream", client_streaming(srv, &move_pvat_stream)},
      {"ServoC", Kind::Unary, type<robotc::ServoCRequest>(), type<robotc::CmdId>(), "servo_c", unary(srv, &servo_c)},
      {"ServoJ", Kind::Unary, type<robotc::ServoJRequest>(), type<robotc::CmdId>(), "servo_j", unary(srv, &servo_j)},
      {"GetRobotData", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::RobotData>(), "get_robot_data", unary(srv, &get_robot_data)},
      {"GetRobotBriefData", Kind::Bidi, type<robotc::RobotDataCmd>(), type<robotc::RobotBriefData>(), "get_robot_brief_data", get_robot_brief_data(srv)},
      {"GetRobotIOData", Kind::Bidi, type<robotc::RobotDataCmd>(), type<robotc::Io>(), "get_robot_io_data", get_robot_io_data(srv)},
      {"GetRobotMode", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::RobotMode>(), "get_robot_mode", unary(srv, &get_robot_mode)},
      {"GetActualJointPositions", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Joint>(), "get_actual_joint_positions", unary(srv, &get_actual_joint_positions)},
      {"GetTargetJointPositions", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Joint>(), "get_target_joint_positions", unary(srv, &get_target_joint_positions)},
      {"GetActualJointSpeeds", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Joint>(), "get_actual_joint_speeds", unary(srv, &get_actual_joint_speeds)},
      {"GetTargetJointSpeeds", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Joint>(), "get_target_joint_speeds", unary(srv, &get_target_joint_speeds)},
      {"GetActualTcpPose", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Vector>(), "get_actual_tcp_pose", unary(srv, &get_actual_tcp_pose)},
      {"GetTargetTcpPose", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Vector>(), "get_target_tcp_pose", unary(srv, &get_target_tcp_pose)},
      {"GetActualTcpSpeed", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Vector>(), "get_actual_tcp_speed", unary(srv, &get_actual_tcp_speed)},
      {"GetTargetTcpSpeed", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Vector>(), "get_target_tcp_speed", unary(srv, &get_target_tcp_speed)},
      {"GetActualFlangePose", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Vector>(), "get_actual_flange_pose", unary(srv, &get_actual_flange_pose)},
      {"GetJointTorques", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Joint>(), "get_joint_torques", unary(srv, &get_joint_torques)},
      {"GetControllerTemp", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Temperature>(), "get_controller_temp", unary(srv, &get_controller_temp)},
      {"GetJointTemp", Kind::Unary, type<robotc::IntRequest>(), type<robotc::Temperature>(), "get_joint_temp", unary(srv, &get_joint_temp)},
      {"GetToolCurrent", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ToolCurrent>(), "get_tool_current", unary(srv, &get_tool_current)},
      {"SetDIO", Kind::Unary, type<robotc::Dio>(), type<robotc::CmdId>(), "set_dio", unary(srv, &set_dio)},
      {"SetExtraDIO", Kind::Unary, type<robotc::Dio>(), type<robotc::CmdId>(), "set_extra_dio", unary(srv, &set_extra_dio)},
      {"GetDIO", Kind::Unary, type<robotc::IoPin>(), type<robotc::Dio>(), "get_dio", unary(srv, &get_dio)},
      {"GetExtraDIO", Kind::Unary, type<robotc::IoPin>(), type<robotc::Dio>(), "get_extra_dio", unary(srv, &get_extra_dio)},
      {"SetTcpDIO", Kind::Unary, type<robotc::Dio>(), type<robotc::CmdId>(), "set_tcp_dio", unary(srv, &set_tcp_dio)},
      {"GetTcpDIO", Kind::Unary, type<robotc::IoPin>(), type<robotc::Dio>(), "get_tcp_dio", unary(srv, &get_tcp_dio)},
      {"GetDioMode", Kind::Unary, type<robotc::IoPin>(), type<robotc::Dio>(), "get_dio_mode", unary(srv, &get_dio_mode)},
      {"SetDioMode", Kind::Unary, type<robotc::Dio>(), type<robotc::CmdId>(), "set_dio_mode", unary(srv, &set_dio_mode)},
      {"SetAIO", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_aio", unary(srv, &set_aio)},
      {"SetExtraAIO", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_extra_aio", unary(srv, &set_extra_aio)},
      {"GetAIO", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_aio", unary(srv, &get_aio)},
      {"GetExtraAIO", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_extra_aio", unary(srv, &get_extra_aio)},
      {"SetAInMode", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_a_in_mode", unary(srv, &set_a_in_mode)},
      {"SetExtraAInMode", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_extra_a_in_mode", unary(srv, &set_extra_a_in_mode)},
      {"GetAInMode", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_a_in_mode", unary(srv, &get_aio)},
      {"GetExtraAInMode", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_extra_a_in_mode", unary(srv, &get_extra_aio)},
      {"SetAOutMode", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_a_out_mode", unary(srv, &set_a_out_mode)},
      {"SetExtraAOutMode", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_extra_a_out_mode", unary(srv, &set_extra_a_out_mode)},
      {"GetAOutMode", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_a_out_mode", unary(srv, &get_a_out_mode)},
      {"GetExtraAOutMode", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_extra_a_out_mode", unary(srv, &get_extra_a_out_mode)},
      {"StartSys", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "start_sys", unary(srv, &start_sys)},
      {"StopSys", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "stop_sys", unary(srv, &stop_sys)},
      {"Stop", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "stop", unary(srv, &stop)},
      {"EStop", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "e_stop", unary(srv, &e_stop)},
      {"GetKDL", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::KdParam>(), "get_kdl", unary(srv, &get_kdl)},
      {"GetLogs", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Logs>(), "get_logs", unary(srv, &get_logs)},
      {"GetCurrentCmd", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "get_current_cmd", unary(srv, &get_current_cmd)},
      {"GetCmdExecStatus", Kind::Unary, type<robotc::CmdId>(), type<robotc::CmdStatus>(), "get_cmd_exec_status", unary(srv, &get_cmd_exec_status)},
      {"StartFineTuning", Kind::Unary, type<robotc::FineTuning>(), type<robotc::CmdId>(), "start_fine_tuning", unary(srv, &start_fine_tuning)},
      {"StopFineTuning", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "stop_fine_tuning", unary(srv, &stop_fine_tuning)},
      {"Pause", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "pause", unary(srv, &pause)},
      {"Resume", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "resume", unary(srv, &resume)},
      {"KinematicsForward", Kind::Unary, type<robotc::Joint>(), type<robotc::Vector>(), "kinematics_forward", unary(srv, &kinematics_forward)},
      {"KinematicsInverse", Kind::Unary, type<robotc::Vector>(), type<robotc::Joint>(), "kinematics_inverse", unary(srv, &kinematics_inverse)},
      {"CalcTcpTranslation", Kind::Unary, type<robotc::CalcTcpParam>(), type<robotc::Vector>(), "calc_tcp_translation", unary(srv, &calc_tcp_translation)},
      {"MoveLRPY", Kind::Unary, type<robotc::MoveLrpyRequest>(), type<robotc::CmdId>(), "move_lrpy", unary(srv, &move_lrpy)},
      {"SetLED", Kind::Unary, type<robotc::LedStatus>(), type<robotc::CmdId>(), "set_led", unary(srv, &set_led)},
      {"SetVoice", Kind::Unary, type<robotc::VoiceStatus>(), type<robotc::CmdId>(), "set_voice", unary(srv, &set_voice)},
      {"SetFan", Kind::Unary, type<robotc::FanStatus>(), type<robotc::CmdId>(), "set_fan", unary(srv, &set_fan)},
      {"GetLampStatus", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::LampStatus>(), "get_lamp_status", unary(srv, &get_lamp_status)},
      {"GetLuaState", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::LuaStatus>(), "get_lua_state", unary(srv, &get_lua_state)},
      {"SetExternalDO", Kind::Unary, type<robotc::ExternalDigital>(), type<robotc::Response>(), "set_external_do", defaulted<robotc::ExternalDigital, robotc::Response>()},
      {"GetExternalDO", Kind::Unary, type<robotc::ExternalPin>(), type<robotc::ExternalDigital>(), "get_external_do", defaulted<robotc::ExternalPin, robotc::ExternalDigital>()},
      {"GetExternalDI", Kind::Unary, type<robotc::ExternalPin>(), type<robotc::ExternalDigital>(), "get_external_di", defaulted<robotc::ExternalPin, robotc::ExternalDigital>()},
      {"SetExternalAO", Kind::Unary, type<robotc::ExternalAnalog>(), type<robotc::Response>(), "set_external_ao", defaulted<robotc::ExternalAnalog, robotc::Response>()},
      {"GetExternalAO", Kind::Unary, type<robotc::ExternalPin>(), type<robotc::ExternalAnalog>(), "get_external_ao", defaulted<robotc::ExternalPin, robotc::ExternalAnalog>()},
      {"GetExternalAI", Kind::Unary, type<robotc::ExternalPin>(), type<robotc::ExternalAnalog>(), "get_external_ai", defaulted<robotc::ExternalPin, robotc::ExternalAnalog>()},
      {"GetExternalIOs", Kind::Unary, type<robotc::ExternalDevice>(), type<robotc::ExternalIOs>(), "get_external_i_os", defaulted<robotc::ExternalDevice, robotc::ExternalIOs>()},
      {"SetExternalDOs", Kind::Unary, type<robotc::ExternalDigitals>(), type<robotc::Response>(), "set_external_d_os", defaulted<robotc::ExternalDigitals, robotc::Response>()},
      {"GetExternalDOs", Kind::Unary, type<robotc::ExternalPins>(), type<robotc::ExternalDigitals>(), "get_external_d_os", defaulted<robotc::ExternalPins, robotc::ExternalDigitals>()},
      {"GetExternalDIs", Kind::Unary, type<robotc::ExternalPins>(), type<robotc::ExternalDigitals>(), "get_external_d_is", defaulted<robotc::ExternalPins, robotc::ExternalDigitals>()},
      {"SetExternalAOs", Kind::Unary, type<robotc::ExternalAnalogs>(), type<robotc::Response>(), "set_external_a_os", defaulted<robotc::ExternalAnalogs, robotc::Response>()},
      {"GetExternalAOs", Kind::Unary, type<robotc::ExternalPins>(), type<robotc::ExternalAnalogs>(), "get_external_a_os", defaulted<robotc::ExternalPins, robotc::ExternalAnalogs>()},
      {"GetExternalAIs", Kind::Unary, type<robotc::ExternalPins>(), type<robotc::ExternalAnalogs>(), "get_external_a_is", defaulted<robotc::ExternalPins, robotc::ExternalAnalogs>()},
      {"SetSignal", Kind::Unary, type<robotc::SignalValue>(), type<robotc::SignalResult>(), "set_signal", unary(srv, &set_signal)},
      {"GetSignal", Kind::Unary, type<robotc::SignalValue>(), type<robotc::SignalResult>(), "get_signal", unary(srv, &get_signal)},
      {"AddSignal", Kind::Unary, type<robotc::SignalValue>(), type<robotc::SignalResult>(), "add_signal", unary(srv, &add_signal)},
      {"RegisterSignals", Kind::Bidi, type<robotc::SignalList>(), type<robotc::SignalValue>(), "register_signals", register_signals(srv)},
      {"SetStorageItem", Kind::Unary, type<robotc::StorageItem>(), type<robotc::CmdId>(), "set_storage_item", unary(srv, &set_storage_item)},
      {"GetStorageItem", Kind::Unary, type<robotc::StorageItemIndex>(), type<robotc::StorageItem>(), "get_storage_item", unary(srv, &get_storage_item)},
      {"GetStorageItems", Kind::Unary, type<robotc::GetStorageItemsRequest>(), type<robotc::StorageItems>(), "get_storage_items", unary(srv, &get_storage_items)},
  };
  return std::make_shared<Service>("robotc.RobotController", std::move(m));
}

}  // namespace orvik_grpc
