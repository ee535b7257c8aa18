#pragma once
// Operations of robotc.RobotController for power, pauses, synchronisation, teach mode, the speed factor,
// gravity, payload, TCP, claw and tool force, and for every kind of motion. Each takes the side's GRpcServer and
// its request message (streams: its request stream) and answers its reply message or a status (handler.hpp).
//
// Settings, skips and stops answer once the controller has finished their command; motions (moves, speed and
// toward motions, points) once the controller has taken them. Getters read the newest status snapshot only.
#include <google/protobuf/empty.pb.h>

#include "handler.hpp"
#include "robotc/config.pb.h"
#include "robotc/motion.pb.h"

namespace orvik_grpc {

using google::protobuf::Empty;

// ---- Power, sleep, sync, teach mode ------------------------------------------------------------------------

/// Disables the joints, flushes, waits 3 s and powers off; ABORTED (10) with the power-off's state when that
/// command does not succeed (the joint disable's outcome is not looked at).
AsyncReply<robotc::CmdId> power_down(GRpcServer srv, Empty req);
/// A controller sleep of `time` ms (a negative time sleeps 0 ms); answers once it has passed.
AsyncReply<robotc::CmdId> sleep(GRpcServer srv, robotc::SleepRequest req);
/// Waits until the queued motions are done.
AsyncReply<robotc::CmdId> sync(GRpcServer srv, Empty req);
/// As sync; `type` is only logged ("sync for <type>", target grpc::rcs).
AsyncReply<robotc::CmdId> sync_for(GRpcServer srv, robotc::SyncRequest req);
AsyncReply<robotc::CmdId> teach_mode(GRpcServer srv, Empty req);
AsyncReply<robotc::CmdId> end_teach_mode(GRpcServer srv, Empty req);

// ---- Speed factor, gravity, payload, TCP ---------------------------------------------------------------------

/// Percent, truncated toward zero into 32 bits (saturating; NaN is 0); the robot raises it to at least 10.
AsyncReply<robotc::CmdId> set_velocity_factor(GRpcServer srv, robotc::Factor req);
/// The speed scale in force × 100, truncated to a whole percent.
AsyncReply<robotc::Factor> get_velocity_factor(GRpcServer srv, Empty req);
AsyncReply<robotc::CmdId> set_gravity(GRpcServer srv, robotc::Coordinate req);
AsyncReply<robotc::Coordinate> get_gravity(GRpcServer srv, Empty req);
/// `cog` is required (INVALID_ARGUMENT "cog").
AsyncReply<robotc::CmdId> set_payload(GRpcServer srv, robotc::Payload req);
AsyncReply<robotc::Payload> get_payload(GRpcServer srv, Empty req);
AsyncReply<robotc::CmdId> set_payload_mass(GRpcServer srv, robotc::PayloadMass req);
AsyncReply<robotc::PayloadMass> get_payload_mass(GRpcServer srv, Empty req);
/// `cog` is required (INVALID_ARGUMENT "cog").
AsyncReply<robotc::CmdId> set_payload_cog(GRpcServer srv, robotc::PayloadCog req);
AsyncReply<robotc::PayloadCog> get_payload_cog(GRpcServer srv, Empty req);
/// Position (absent: zeros) and rotation r, p, y about x, y, z (absent: zeros).
AsyncReply<robotc::CmdId> set_tcp(GRpcServer srv, robotc::Pr req);
/// Both sub-messages always present.
AsyncReply<robotc::Pr> get_tcp(GRpcServer srv, Empty req);

// ---- Claw and tool force ---------------------------------------------------------------------------------------

AsyncReply<robotc::CmdId> set_claw_amplitude(GRpcServer srv, robotc::Amplitude req);
AsyncReply<robotc::CmdId> set_claw_force(GRpcServer srv, robotc::Force req);
/// Sets force and amplitude, then answers as get_claw (a fresh reading, not an echo).
AsyncReply<robotc::ClawInfo> set_claw(GRpcServer srv, robotc::ClawInfo req);
AsyncReply<robotc::Amplitude> get_claw_amplitude(GRpcServer srv, Empty req);
AsyncReply<robotc::ClawHoldOn> get_claw_hold_on(GRpcServer srv, Empty req);
/// `weight` always 0.
AsyncReply<robotc::ClawInfo> get_claw(GRpcServer srv, Empty req);
/// The force part (x, y, z) of the estimated TCP wrench.
AsyncReply<robotc::ForceTorque> get_tcp_force(GRpcServer srv, Empty req);
/// Retired: UNAVAILABLE (14) "DEPRECATED".
AsyncReply<robotc::ClawWeight> get_claw_weight(GRpcServer srv, Empty req);

// ---- Speed, stop, toward ---------------------------------------------------------------------------------------

AsyncReply<robotc::CmdId> speed_j(GRpcServer srv, robotc::SpeedJRequest req);
AsyncReply<robotc::CmdId> speed_l(GRpcServer srv, robotc::SpeedLRequest req);
/// Both skip the move being executed.
AsyncReply<robotc::CmdId> stop_j(GRpcServer srv, robotc::StopJRequest req);
AsyncReply<robotc::CmdId> stop_l(GRpcServer srv, robotc::StopLRequest req);
AsyncReply<robotc::CmdId> stop_move(GRpcServer srv, Empty req);
AsyncReply<robotc::CmdId> toward_j(GRpcServer srv, robotc::MoveJRequest req);

// ---- Moves -----------------------------------------------------------------------------------------------------

/// The robot's target of a request pose list: a JOINT pose of the list when `is_joint`; otherwise the
/// CARTESIAN pose of the list [x, y, z, rz, ry, rx] in the base frame (no `base`) or in the CUSTOM frame of
/// `base` (its position, and its rotation r, p, y about x, y, z; absent parts zeros).
orvik::posture::Pose request_pose(const google::protobuf::RepeatedField<double>& list, bool is_joint,
                                  const robotc::Pr* base);

AsyncReply<robotc::CmdId> move_j(GRpcServer srv, robotc::MoveJRequest req);
AsyncReply<robotc::CmdId> move_l(GRpcServer srv, robotc::MoveLRequest req);
/// A linear move without time (0) and without frame.
AsyncReply<robotc::CmdId> move_p(GRpcServer srv, robotc::MovePRequest req);
/// `pose_to_is_joint` decides how both lists are read.
AsyncReply<robotc::CmdId> move_c(GRpcServer srv, robotc::MoveCRequest req);
/// Retired moves: fixed statuses, the robot untouched.
AsyncReply<robotc::CmdId> move_lj(GRpcServer srv, robotc::MoveLRequest req);
AsyncReply<robotc::CmdId> move_lrpy(GRpcServer srv, robotc::MoveLrpyRequest req);
AsyncReply<robotc::CmdId> servo_c(GRpcServer srv, robotc::ServoCRequest req);
AsyncReply<robotc::CmdId> servo_j(GRpcServer srv, robotc::ServoJRequest req);
AsyncReply<robotc::CmdId> set_pos(GRpcServer srv, robotc::JPose req);

// ---- Point streams ---------------------------------------------------------------------------------------------

/// One point of a piecewise joint path (trajectory group 1): a JointMove per entry of `q`, velocity and
/// acceleration 0 (PT), `v` or 0 (PVT), `v` and `acc` (PVAT: both at least as long as `q`, else
/// INVALID_ARGUMENT naming the short one, nothing queued).
AsyncReply<robotc::CmdId> move_pt(GRpcServer srv, robotc::PvatRequest req);
AsyncReply<robotc::CmdId> move_pvt(GRpcServer srv, robotc::PvatRequest req);
AsyncReply<robotc::CmdId> move_pvat(GRpcServer srv, robotc::PvatRequest req);
/// The points of the stream in order, one at a time; CmdId 0 at its end. The first point that fails ends the
/// call with its status (the rest is not read); an item that does not decode, or a broken stream, ends it with
/// that status. Points queued before stay queued.
AsyncReply<robotc::CmdId> move_pt_stream(GRpcServer srv, ItemStream<robotc::PvatRequest> items);
AsyncReply<robotc::CmdId> move_pvt_stream(GRpcServer srv, ItemStream<robotc::PvatRequest> items);
AsyncReply<robotc::CmdId> move_pvat_stream(GRpcServer srv, ItemStream<robotc::PvatRequest> items);

}  // namespace orvik_grpc
