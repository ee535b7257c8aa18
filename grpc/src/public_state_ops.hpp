#pragma once
// Operations of robotc.RobotController for status queries and polling streams, system start and stop, task
// pause and resume, signals, chain parameters, fine tuning, kinematics, stored items, the LED ring, voice and
// fan, the Lua state and the IO. Each takes the side's GRpcServer and its request message (streams: the call)
// and answers its reply message or a status (handler.hpp).
//
// Getters read one status snapshot and answer at once; commands answer once the controller has finished them
// (fine tuning: once it has taken the speed motion). Where an operation answers success whatever its robot
// call gave (IO setters, kinematics, GetKDL), the dropped error is logged at Warn on "grpc::rcs".
#include <google/protobuf/empty.pb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "handler.hpp"
#include "rc/cmd/robot.hpp"
#include "robotc/common.pb.h"
#include "robotc/extio.pb.h"
#include "robotc/io.pb.h"
#include "robotc/motion.pb.h"
#include "robotc/status.pb.h"

namespace orvik_grpc {

// ---- Status snapshot queries --------------------------------------------------------------------------------

/// The robot state of `s`, with IDLE read as MOVING while the side has a main task (a failed lookup: IDLE).
std::int32_t effective_mode(const velmar::cmd::Robot& robot, const controller::status::Status& s);
/// Six values: x, y, z (0 without a position), then the Euler ZYX angles about z, y, x (0 without a rotation).
robotc::Vector vector_of(const controller::status::CartesianPose& p);
/// Everything of one snapshot; `robot` answers the main-task lookup.
robotc::RobotData robot_data_of(const velmar::cmd::Robot& robot, const controller::status::Status& s);
robotc::RobotBriefData brief_data_of(const velmar::cmd::Robot& robot, const controller::status::Status& s);

AsyncReply<robotc::RobotData> get_robot_data(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::RobotMode> get_robot_mode(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::Joint> get_actual_joint_positions(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::Joint> get_target_joint_positions(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::Joint> get_actual_joint_speeds(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::Joint> get_target_joint_speeds(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::Joint> get_joint_torques(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::Vector> get_actual_tcp_pose(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::Vector> get_target_tcp_pose(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::Vector> get_actual_flange_pose(GRpcServer srv, google::protobuf::Empty req);
/// Always an empty list.
AsyncReply<robotc::Vector> get_actual_tcp_speed(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::Vector> get_target_tcp_speed(GRpcServer srv, google::protobuf::Empty req);
/// Always 0 (the empty message).
AsyncReply<robotc::Temperature> get_controller_temp(GRpcServer srv, google::protobuf::Empty req);
/// The temperature of joint `index` (from 0). INVALID_ARGUMENT (3) "index" outside the snapshot's list.
AsyncReply<robotc::Temperature> get_joint_temp(GRpcServer srv, robotc::IntRequest req);
/// UNIMPLEMENTED (12) "TODO".
AsyncReply<robotc::ToolCurrent> get_tool_current(GRpcServer srv, google::protobuf::Empty req);

// ---- Polling streams (bidirectional: one reply item per request item) ----------------------------------------

/// Each request item: one RobotBriefData from a publication the call has not seen yet.
Operation get_robot_brief_data(GRpcServer srv);
/// Each request item: the Io of the newest snapshot, at once.
Operation get_robot_io_data(GRpcServer srv);

// ---- System start, stop, emergency stop; task pause and resume ------------------------------------------------

AsyncReply<robotc::CmdId> start_sys(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::CmdId> stop_sys(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::CmdId> e_stop(GRpcServer srv, google::protobuf::Empty req);
/// Interrupts the main task (the store's verdict not looked at), then stops the motion.
AsyncReply<robotc::CmdId> stop(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::CmdId> pause(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::CmdId> resume(GRpcServer srv, google::protobuf::Empty req);

// ---- Signals (the process-wide table; an index selects signal index & 0xFF) -----------------------------------

AsyncReply<robotc::SignalResult> set_signal(GRpcServer srv, robotc::SignalValue req);
AsyncReply<robotc::SignalResult> get_signal(GRpcServer srv, robotc::SignalValue req);
/// One atomic addition of the table (32-bit wrap-around).
AsyncReply<robotc::SignalResult> add_signal(GRpcServer srv, robotc::SignalValue req);
/// Subscribes to every index of the request stream; once the client half-closes it, streams each later value
/// (lowest signal first when several wait). The subscriptions end with the call.
Operation register_signals(GRpcServer srv);

// ---- Chain parameters, logs, command status ---------------------------------------------------------------------

/// The robot model's DH records; an empty list when the controller does not answer them.
AsyncReply<robotc::KdParam> get_kdl(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::Logs> get_logs(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::CmdId> get_current_cmd(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::CmdStatus> get_cmd_exec_status(GRpcServer srv, robotc::CmdId req);

// ---- Fine tuning -------------------------------------------------------------------------------------------------

/// The speed list or Cartesian speed of a jog request (speed `direction` x 0.1; `tcp`: the frame rotation,
/// identity when absent). Mode 2: one speed per joint of an arm of `joints` joints, 0 but at index `target`;
/// mode 1: the six Cartesian components.
std::vector<double> jog_joint_speeds(const robotc::FineTuning& req, std::size_t joints);
std::array<double, 6> jog_cartesian_speed(const robotc::FineTuning& req, const controller::status::CartesianPose* tcp);
/// Mode 2 with a target outside the arm's joints: INVALID_ARGUMENT (3) "target".
AsyncReply<robotc::CmdId> start_fine_tuning(GRpcServer srv, robotc::FineTuning req);
AsyncReply<robotc::CmdId> stop_fine_tuning(GRpcServer srv, google::protobuf::Empty req);

// ---- Kinematics (failures answer an empty list) --------------------------------------------------------------------

AsyncReply<robotc::Vector> kinematics_forward(GRpcServer srv, robotc::Joint req);
AsyncReply<robotc::Joint> kinematics_inverse(GRpcServer srv, robotc::Vector req);
/// Poses up to which `calc_tcp_translation` computes on the caller's thread; a larger batch runs on
/// `srv.compute`.
inline constexpr int kInlineTcpPoses = 256;
AsyncReply<robotc::Vector> calc_tcp_translation(GRpcServer srv, robotc::CalcTcpParam req);

// ---- Stored items ------------------------------------------------------------------------------------------------

using velmar::cmd::kMaxItemKey;
/// INVALID_ARGUMENT (3) "key" for a key the handle refuses (longer than kMaxItemKey bytes).
AsyncReply<robotc::CmdId> set_storage_item(GRpcServer srv, robotc::StorageItem req);
AsyncReply<robotc::StorageItem> get_storage_item(GRpcServer srv, robotc::StorageItemIndex req);
AsyncReply<robotc::StorageItems> get_storage_items(GRpcServer srv, robotc::GetStorageItemsRequest req);

// ---- LED ring, voice, fan, lamp status, Lua state -----------------------------------------------------------------

AsyncReply<robotc::CmdId> set_led(GRpcServer srv, robotc::LedStatus req);
/// Voice outside 0..15 and volume outside 0..3 become 0.
AsyncReply<robotc::CmdId> set_voice(GRpcServer srv, robotc::VoiceStatus req);
/// Fan modes other than 1 and 2 become 0.
AsyncReply<robotc::CmdId> set_fan(GRpcServer srv, robotc::FanStatus req);
AsyncReply<robotc::LampStatus> get_lamp_status(GRpcServer srv, google::protobuf::Empty req);
AsyncReply<robotc::LuaStatus> get_lua_state(GRpcServer srv, google::protobuf::Empty req);

// ---- Tool, control-box and extra IO (never an error status) -------------------------------------------------------

AsyncReply<robotc::CmdId> set_dio(GRpcServer srv, robotc::Dio req);
AsyncReply<robotc::CmdId> set_tcp_dio(GRpcServer srv, robotc::Dio req);
AsyncReply<robotc::CmdId> set_extra_dio(GRpcServer srv, robotc::Dio req);
AsyncReply<robotc::Dio> get_dio(GRpcServer srv, robotc::IoPin req);
AsyncReply<robotc::Dio> get_tcp_dio(GRpcServer srv, robotc::IoPin req);
AsyncReply<robotc::Dio> get_extra_dio(GRpcServer srv, robotc::IoPin req);
AsyncReply<robotc::CmdId> set_dio_mode(GRpcServer srv, robotc::Dio req);
AsyncReply<robotc::Dio> get_dio_mode(GRpcServer srv, robotc::IoPin req);
AsyncReply<robotc::CmdId> set_aio(GRpcServer srv, robotc::Aio req);
AsyncReply<robotc::CmdId> set_extra_aio(GRpcServer srv, robotc::Aio req);
AsyncReply<robotc::Aio> get_aio(GRpcServer srv, robotc::IoPin req);
AsyncReply<robotc::Aio> get_extra_aio(GRpcServer srv, robotc::IoPin req);
AsyncReply<robotc::CmdId> set_a_in_mode(GRpcServer srv, robotc::Aio req);
AsyncReply<robotc::CmdId> set_extra_a_in_mode(GRpcServer srv, robotc::Aio req);
AsyncReply<robotc::CmdId> set_a_out_mode(GRpcServer srv, robotc::Aio req);
AsyncReply<robotc::CmdId> set_extra_a_out_mode(GRpcServer srv, robotc::Aio req);
AsyncReply<robotc::Aio> get_a_out_mode(GRpcServer srv, robotc::IoPin req);
AsyncReply<robotc::Aio> get_extra_a_out_mode(GRpcServer srv, robotc::IoPin req);

// ---- External IO: the request is dropped, the reply's default answered ----------------------------------------------

/// A unary operation answering `Rep`'s default without reading its request or reaching the robot.
template <class Req, class Rep>
Operation defaulted() {
  return [](Call&) -> boost::asio::awaitable<Outcome> { co_return Outcome::of(std::make_unique<Rep>()); };
}

}  // namespace orvik_grpc
