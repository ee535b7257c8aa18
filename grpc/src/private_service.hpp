#pragma once
// Operations of robotc.RobotPrivateController: configuration and safety settings, DH parameters, identity and
// boards, zero and servo parameters, LED styles and buttons, firmware and voice-file upgrades with their
// progress streams, the simulation switch, and the accepted stubs.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvik/led.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/safety.pb.h"
#include "orvik_grpc/server.hpp"
#include "handler.hpp"
#include "robotc/config.pb.h"

namespace orvik_grpc::pcs {

/// The gravity of an install direction: 0 (0, 0, -9.8), 1 (0, 0, 9.8), 2 (0, 9.8, 0); none for any other.
std::optional<orvik::posture::Position> install_gravity(std::int32_t direction);
/// enable false: NONE (99) whatever `action`; enable true: 1 PAUSE, 2 STOP_MOVE, anything else ESTOP.
orvik::safety::CollisionDetector collision_detector(const robotc::CollisionDetector& d);
orvik::safety::JointLimit joint_limit(const robotc::JointConfig& c);
orvik::safety::CartesianLimit cart_limit(const robotc::CartesianConfig& c);
/// Position (0 when absent), rotation from r (about x), p (about y), y (about z), all three forms.
orvik::posture::CartesianPose tcp_pose(const robotc::Pr& pr);
/// Exactly four colours (missing ones 0), mode, speed, voice and volume.
orvik::led::LedStyle led_style(const robotc::LedStyle& s);
/// One entry per style, keyed by its robot_mode; a later entry replaces an earlier one.
orvik::led::LedStyles led_styles(const google::protobuf::RepeatedPtrField<robotc::LedStyle>& styles);
/// One gRPC style per table entry (every colour; empty colours and mode, speed 0 without a pattern).
robotc::LedStyles to_grpc(const orvik::led::LedStyles& table);
/// 32 hexadecimal digits as 16 bytes; none for anything else.
std::optional<std::array<std::uint8_t, 16>> parse_md5(std::string_view text);

/// Init: applies every part of the configuration present, each step whatever the one before it answered; only
/// a payload without centre of gravity stops it (3 "cog"), after the gravity and the TCP. A style whose
/// robot_mode is no robot state (0 to 12) refuses the configuration before any part is applied (3 "robot_mode").
AsyncReply<robotc::Response> init(GRpcServer srv, robotc::Configuration c);

/// Fills the private service's method table (operations by method name) for `side`.
void bind_private(Service& service, const GRpcServer& srv);

}  // namespace orvik_grpc::pcs
