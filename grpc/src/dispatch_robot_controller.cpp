// Method table of robotc.RobotController (the public robot service): 124 methods in declaration order.
#include "orvik_grpc/services.hpp"

#include "handler.hpp"

#include <google/protobuf/empty.pb.h>
#include "robotc/common.pb.h"
#include "robotc/config.pb.h"
#include "robotc/extio.pb.h"
#include "robotc/io.pb.h"
#include "robotc/motion.pb.h"
#include "robotc/status.pb.h"

namespace orvik_grpc {

namespace {

// Gives a table row the prototype of message type T: a pointer to T's constant, empty instance,
// seen through the protobuf base class. T has to be generated for the full protobuf runtime, since
// a lite message does not derive from google::protobuf::Message and the return would not compile.
// The result is never null, and one T gives one address however often it is asked for, so the
// PowerDown and Sync rows hold the same Empty pointer. The unnamed namespace keeps this short name
// local, so it cannot clash with a function called type in another source file.
template <class T>
const google::protobuf::Message* type() {
  // Nothing is allocated here and nobody may delete the result: the generated code owns the
  // instance and it has static lifetime, so a row can keep the bare pointer while the service
  // runs. It is const and shared by all users of T, so a request cannot be decoded into it.
  // Protobuf's way from a prototype to a writable message is its New(), which returns a fresh
  // object of the same concrete type. From type<robotc::MoveJRequest>() that gives an empty
  // MoveJRequest, although the pointer's static type says only Message.
  return &T::default_instance();
}

}  // namespace

// Turns the side flag into a GRpcServer and leaves the table to the overload below. The methods on
// offer are the same for both values of simu, because the rows are written out there as fixed
// entries, so a client finds the same names and message types on either side. Each call builds a
// new table and a new Service, so two sides started in one process share no routing table; what
// they do share are the message prototypes, which are constant.
std::shared_ptr<Service> robot_controller_service(bool simu) {
  // This is no recursion: the argument picks the overload that takes a GRpcServer, not the bool
  // one it stands in. An ordinary function sees only the declarations above it, so that overload
  // must already be declared by an included header although its body comes later. Without such a
  // declaration the call would be checked against the bool form alone, and would either fail to
  // compile or, if the argument converted to bool, call itself without end. Keep the declaration
  // when functions are moved around.
  return robot_controller_service(GRpcServer::of_side(simu));
}

// Builds the complete table first and the Service last, so no caller can meet a half-filled one. A
// new method needs one row, whose first entry must be spelled as in the proto file, since gRPC
// paths are case-sensitive: "/robotc.RobotController/MoveJ" fits the row MoveJ, while movej fits
// none. The fifth entry is the same name in snake case, where a run of capitals splits before its
// last letter if a small one follows: GetRobotIOData gives get_robot_io_data, and by the same rule
// GetExternalIOs gives get_external_i_os, not get_external_ios.
std::shared_ptr<Service> robot_controller_service(GRpcServer srv) {
  (void)srv;
  // Neither the kind nor the message types travel with a gRPC call, so each row must match the
  // proto file. Protobuf matches fields by number, so a wrong request type may decode without an
  // error into wrong values. Names are no guide: TowardJ takes MoveJRequest, MoveLJ takes
  // MoveLRequest, and MovePT, MovePVT and MovePVAT share PvatRequest, so only the row tells these
  // three apart. The three Stream methods are ClientStreaming; GetRobotBriefData, GetRobotIOData
  // and RegisterSignals are Bidi; the other rows are Unary.
  std::vector<MethodRecord> m{
      {"PowerDown", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "power_down", {}},
      {"Sleep", Kind::Unary, type<robotc::SleepRequest>(), type<robotc::CmdId>(), "sleep", {}},
      {"Sync", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "sync", {}},
      {"SyncFor", Kind::Unary, type<robotc::SyncRequest>(), type<robotc::CmdId>(), "sync_for", {}},
      {"TeachMode", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "teach_mode", {}},
      {"EndTeachMode", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "end_teach_mode", {}},
      {"SetVelocityFactor", Kind::Unary, type<robotc::Factor>(), type<robotc::CmdId>(), "set_velocity_factor", {}},
      {"GetVelocityFactor", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Factor>(), "get_velocity_factor", {}},
      {"SetGravity", Kind::Unary, type<robotc::Coordinate>(), type<robotc::CmdId>(), "set_gravity", {}},
      {"GetGravity", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Coordinate>(), "get_gravity", {}},
      {"SetPayload", Kind::Unary, type<robotc::Payload>(), type<robotc::CmdId>(), "set_payload", {}},
      {"GetPayload", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Payload>(), "get_payload", {}},
      {"SetPayloadMass", Kind::Unary, type<robotc::PayloadMass>(), type<robotc::CmdId>(), "set_payload_mass", {}},
      {"GetPayloadMass", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::PayloadMass>(), "get_payload_mass", {}},
      {"SetPayloadCog", Kind::Unary, type<robotc::PayloadCog>(), type<robotc::CmdId>(), "set_payload_cog", {}},
      {"GetPayloadCog", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::PayloadCog>(), "get_payload_cog", {}},
      {"SetTcp", Kind::Unary, type<robotc::Pr>(), type<robotc::CmdId>(), "set_tcp", {}},
      {"GetTcp", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Pr>(), "get_tcp", {}},
      {"SetClawAmplitude", Kind::Unary, type<robotc::Amplitude>(), type<robotc::CmdId>(), "set_claw_amplitude", {}},
      {"GetClawAmplitude", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Amplitude>(), "get_claw_amplitude", {}},
      {"GetClawHoldOn", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ClawHoldOn>(), "get_claw_hold_on", {}},
      {"SetClawForce", Kind::Unary, type<robotc::Force>(), type<robotc::CmdId>(), "set_claw_force", {}},
      {"GetClawWeight", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ClawWeight>(), "get_claw_weight", {}},
      {"GetTcpForce", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ForceTorque>(), "get_tcp_force", {}},
      {"SetClaw", Kind::Unary, type<robotc::ClawInfo>(), type<robotc::ClawInfo>(), "set_claw", {}},
      {"GetClaw", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ClawInfo>(), "get_claw", {}},
      {"SetPos", Kind::Unary, type<robotc::JPose>(), type<robotc::CmdId>(), "set_pos", {}},
      {"SpeedJ", Kind::Unary, type<robotc::SpeedJRequest>(), type<robotc::CmdId>(), "speed_j", {}},
      {"SpeedL", Kind::Unary, type<robotc::SpeedLRequest>(), type<robotc::CmdId>(), "speed_l", {}},
      {"StopJ", Kind::Unary, type<robotc::StopJRequest>(), type<robotc::CmdId>(), "stop_j", {}},
      {"StopL", Kind::Unary, type<robotc::StopLRequest>(), type<robotc::CmdId>(), "stop_l", {}},
      {"StopMove", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "stop_move", {}},
      {"TowardJ", Kind::Unary, type<robotc::MoveJRequest>(), type<robotc::CmdId>(), "toward_j", {}},
      {"MoveC", Kind::Unary, type<robotc::MoveCRequest>(), type<robotc::CmdId>(), "move_c", {}},
      {"MoveJ", Kind::Unary, type<robotc::MoveJRequest>(), type<robotc::CmdId>(), "move_j", {}},
      {"MoveL", Kind::Unary, type<robotc::MoveLRequest>(), type<robotc::CmdId>(), "move_l", {}},
      {"MoveLJ", Kind::Unary, type<robotc::MoveLRequest>(), type<robotc::CmdId>(), "move_lj", {}},
      {"MoveP", Kind::Unary, type<robotc::MovePRequest>(), type<robotc::CmdId>(), "move_p", {}},
      {"MovePT", Kind::Unary, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pt", {}},
      {"MovePTStream", Kind::ClientStreaming, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pt_stream", {}},
      {"MovePVT", Kind::Unary, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pvt", {}},
      {"MovePVTStream", Kind::ClientStreaming, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pvt_stream", {}},
      {"MovePVAT", Kind::Unary, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pvat", {}},
      {"MovePVATStream", Kind::ClientStreaming, type<robotc::PvatRequest>(), type<robotc::CmdId>(), "move_pvat_stream", {}},
      {"ServoC", Kind::Unary, type<robotc::ServoCRequest>(), type<robotc::CmdId>(), "servo_c", {}},
      {"ServoJ", Kind::Unary, type<robotc::ServoJRequest>(), type<robotc::CmdId>(), "servo_j", {}},
      {"GetRobotData", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::RobotData>(), "get_robot_data", {}},
      {"GetRobotBriefData", Kind::Bidi, type<robotc::RobotDataCmd>(), type<robotc::RobotBriefData>(), "get_robot_brief_data", {}},
      {"GetRobotIOData", Kind::Bidi, type<robotc::RobotDataCmd>(), type<robotc::Io>(), "get_robot_io_data", {}},
      {"GetRobotMode", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::RobotMode>(), "get_robot_mode", {}},
      {"GetActualJointPositions", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Joint>(), "get_actual_joint_positions", {}},
      {"GetTargetJointPositions", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Joint>(), "get_target_joint_positions", {}},
      {"GetActualJointSpeeds", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Joint>(), "get_actual_joint_speeds", {}},
      {"GetTargetJointSpeeds", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Joint>(), "get_target_joint_speeds", {}},
      {"GetActualTcpPose", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Vector>(), "get_actual_tcp_pose", {}},
      {"GetTargetTcpPose", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Vector>(), "get_target_tcp_pose", {}},
      {"GetActualTcpSpeed", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Vector>(), "get_actual_tcp_speed", {}},
      {"GetTargetTcpSpeed", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Vector>(), "get_target_tcp_speed", {}},
      {"GetActualFlangePose", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Vector>(), "get_actual_flange_pose", {}},
      {"GetJointTorques", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Joint>(), "get_joint_torques", {}},
      {"GetControllerTemp", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Temperature>(), "get_controller_temp", {}},
      {"GetJointTemp", Kind::Unary, type<robotc::IntRequest>(), type<robotc::Temperature>(), "get_joint_temp", {}},
      {"GetToolCurrent", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::ToolCurrent>(), "get_tool_current", {}},
      {"SetDIO", Kind::Unary, type<robotc::Dio>(), type<robotc::CmdId>(), "set_dio", {}},
      {"SetExtraDIO", Kind::Unary, type<robotc::Dio>(), type<robotc::CmdId>(), "set_extra_dio", {}},
      {"GetDIO", Kind::Unary, type<robotc::IoPin>(), type<robotc::Dio>(), "get_dio", {}},
      {"GetExtraDIO", Kind::Unary, type<robotc::IoPin>(), type<robotc::Dio>(), "get_extra_dio", {}},
      {"SetTcpDIO", Kind::Unary, type<robotc::Dio>(), type<robotc::CmdId>(), "set_tcp_dio", {}},
      {"GetTcpDIO", Kind::Unary, type<robotc::IoPin>(), type<robotc::Dio>(), "get_tcp_dio", {}},
      {"GetDioMode", Kind::Unary, type<robotc::IoPin>(), type<robotc::Dio>(), "get_dio_mode", {}},
      {"SetDioMode", Kind::Unary, type<robotc::Dio>(), type<robotc::CmdId>(), "set_dio_mode", {}},
      {"SetAIO", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_aio", {}},
      {"SetExtraAIO", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_extra_aio", {}},
      {"GetAIO", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_aio", {}},
      {"GetExtraAIO", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_extra_aio", {}},
      {"SetAInMode", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_a_in_mode", {}},
      {"SetExtraAInMode", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_extra_a_in_mode", {}},
      {"GetAInMode", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_a_in_mode", {}},
      {"GetExtraAInMode", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_extra_a_in_mode", {}},
      {"SetAOutMode", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_a_out_mode", {}},
      {"SetExtraAOutMode", Kind::Unary, type<robotc::Aio>(), type<robotc::CmdId>(), "set_extra_a_out_mode", {}},
      {"GetAOutMode", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_a_out_mode", {}},
      {"GetExtraAOutMode", Kind::Unary, type<robotc::IoPin>(), type<robotc::Aio>(), "get_extra_a_out_mode", {}},
      {"StartSys", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "start_sys", {}},
      {"StopSys", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "stop_sys", {}},
      {"Stop", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "stop", {}},
      {"EStop", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "e_stop", {}},
      {"GetKDL", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::KdParam>(), "get_kdl", {}},
      {"GetLogs", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::Logs>(), "get_logs", {}},
      {"GetCurrentCmd", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "get_current_cmd", {}},
      {"GetCmdExecStatus", Kind::Unary, type<robotc::CmdId>(), type<robotc::CmdStatus>(), "get_cmd_exec_status", {}},
      {"StartFineTuning", Kind::Unary, type<robotc::FineTuning>(), type<robotc::CmdId>(), "start_fine_tuning", {}},
      {"StopFineTuning", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "stop_fine_tuning", {}},
      {"Pause", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "pause", {}},
      {"Resume", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::CmdId>(), "resume", {}},
      {"KinematicsForward", Kind::Unary, type<robotc::Joint>(), type<robotc::Vector>(), "kinematics_forward", {}},
      {"KinematicsInverse", Kind::Unary, type<robotc::Vector>(), type<robotc::Joint>(), "kinematics_inverse", {}},
      {"CalcTcpTranslation", Kind::Unary, type<robotc::CalcTcpParam>(), type<robotc::Vector>(), "calc_tcp_translation", {}},
      {"MoveLRPY", Kind::Unary, type<robotc::MoveLrpyRequest>(), type<robotc::CmdId>(), "move_lrpy", {}},
      {"SetLED", Kind::Unary, type<robotc::LedStatus>(), type<robotc::CmdId>(), "set_led", {}},
      {"SetVoice", Kind::Unary, type<robotc::VoiceStatus>(), type<robotc::CmdId>(), "set_voice", {}},
      {"SetFan", Kind::Unary, type<robotc::FanStatus>(), type<robotc::CmdId>(), "set_fan", {}},
      {"GetLampStatus", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::LampStatus>(), "get_lamp_status", {}},
      {"GetLuaState", Kind::Unary, type<google::protobuf::Empty>(), type<robotc::LuaStatus>(), "get_lua_state", {}},
      {"SetExternalDO", Kind::Unary, type<robotc::ExternalDigital>(), type<robotc::Response>(), "set_external_do", {}},
      {"GetExternalDO", Kind::Unary, type<robotc::ExternalPin>(), type<robotc::ExternalDigital>(), "get_external_do", {}},
      {"GetExternalDI", Kind::Unary, type<robotc::ExternalPin>(), type<robotc::ExternalDigital>(), "get_external_di", {}},
      {"SetExternalAO", Kind::Unary, type<robotc::ExternalAnalog>(), type<robotc::Response>(), "set_external_ao", {}},
      {"GetExternalAO", Kind::Unary, type<robotc::ExternalPin>(), type<robotc::ExternalAnalog>(), "get_external_ao", {}},
      {"GetExternalAI", Kind::Unary, type<robotc::ExternalPin>(), type<robotc::ExternalAnalog>(), "get_external_ai", {}},
      {"GetExternalIOs", Kind::Unary, type<robotc::ExternalDevice>(), type<robotc::ExternalIOs>(), "get_external_i_os", {}},
      {"SetExternalDOs", Kind::Unary, type<robotc::ExternalDigitals>(), type<robotc::Response>(), "set_external_d_os", {}},
      {"GetExternalDOs", Kind::Unary, type<robotc::ExternalPins>(), type<robotc::ExternalDigitals>(), "get_external_d_os", {}},
      {"GetExternalDIs", Kind::Unary, type<robotc::ExternalPins>(), type<robotc::ExternalDigitals>(), "get_external_d_is", {}},
      {"SetExternalAOs", Kind::Unary, type<robotc::ExternalAnalogs>(), type<robotc::Response>(), "set_external_a_os", {}},
      {"GetExternalAOs", Kind::Unary, type<robotc::ExternalPins>(), type<robotc::ExternalAnalogs>(), "get_external_a_os", {}},
      {"GetExternalAIs", Kind::Unary, type<robotc::ExternalPins>(), type<robotc::ExternalAnalogs>(), "get_external_a_is", {}},
      {"SetSignal", Kind::Unary, type<robotc::SignalValue>(), type<robotc::SignalResult>(), "set_signal", {}},
      {"GetSignal", Kind::Unary, type<robotc::SignalValue>(), type<robotc::SignalResult>(), "get_signal", {}},
      {"AddSignal", Kind::Unary, type<robotc::SignalValue>(), type<robotc::SignalResult>(), "add_signal", {}},
      {"RegisterSignals", Kind::Bidi, type<robotc::SignalList>(), type<robotc::SignalValue>(), "register_signals", {}},
      {"SetStorageItem", Kind::Unary, type<robotc::StorageItem>(), type<robotc::CmdId>(), "set_storage_item", {}},
      {"GetStorageItem", Kind::Unary, type<robotc::StorageItemIndex>(), type<robotc::StorageItem>(), "get_storage_item", {}},
      {"GetStorageItems", Kind::Unary, type<robotc::GetStorageItemsRequest>(), type<robotc::StorageItems>(), "get_storage_items", {}},
  };
  // The name is the proto package, a dot and the service. gRPC forms a path as slash, service,
  // slash, method, so neither this string nor a row's name may contain a slash: with GetRobotMode
  // it gives "/robotc.RobotController/GetRobotMode". The vector is handed over with std::move and
  // must not be read after this line. Filling it did copy each row once, because a braced list
  // offers its elements as const, so MethodRecord has to stay copyable; a move-only member would
  // stop the table from compiling. make_shared throws when memory runs out, so the result is never
  // null.
  return std::make_shared<Service>("robotc.RobotController", std::move(m));
}

}  // namespace orvik_grpc
