#pragma once
// The motion command family: moves, point streams, speed moves, trajectory playback and recording, waits, stop
// and skip, motion settings and kinematic queries. Reply channels answer a motion id (the command's serial
// number) or a query result.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "controller/cmd/pose.hpp"
#include "controller/cmd/reply.hpp"
#include "vqz/types.h"
#include "vqz/vqz_tg.h"

namespace controller::cmd::motion {

using pose::CartesianPose;
using pose::JointPose;
using pose::Pose;
using IdChannel = reply::OneshotSender<std::uint32_t>;

/// Speed, acceleration, time and blend radius of a move (orvik.motion.MoveParam).
struct MoveParam {
  double velocity = 0;
  double acc = 0;
  double time = 0;
  double radius = 0;
};
/// Acceleration and hold time of a speed move (orvik.motion.SpeedParam).
struct SpeedParam {
  double acc = 0;
  double time = 0;
  bool constrained = false;
};
/// One joint at one point (orvik.motion.JointMove): an absent speed or acceleration differs from 0.
struct JointMove {
  double pose = 0;
  std::optional<double> velocity;
  std::optional<double> acc;
};
/// One point of a point stream or trajectory: one JointMove per joint in joint order.
struct TrajectoryPoint {
  std::vector<JointMove> joints;
  double duration = 0;  ///< s
};
/// A trajectory (orvik.motion.Trajectory).
struct Trajectory {
  std::int32_t kind = 0;  ///< orvik.motion.PvatKind: PT 0, PVT 1, PVAT 2
  std::vector<TrajectoryPoint> data;
};
/// What the collision detector does and how readily it trips (orvik.safety.CollisionDetector).
struct CollisionDetectorSettings {
  std::int32_t action = 0;  ///< orvik.safety.CollisionDetectorAction
  std::uint32_t pause_time = 0;
  std::uint32_t sensitivity = 0;
};

namespace move_kind {
struct MoveJ {
  Pose pose;
};
struct TowardJ {
  Pose pose;
};
struct MoveL {
  Pose pose;
};
struct MoveHybrid {
  Pose pose;
};
struct MoveC {
  Pose pose_via;
  Pose pose;
  double rad = 0;  ///< angle to travel on the circle, rad; 0 = up to the target
};
}  // namespace move_kind
using MoveKind = std::variant<move_kind::MoveJ, move_kind::TowardJ, move_kind::MoveL, move_kind::MoveHybrid,
                              move_kind::MoveC>;

/// What a block of a replay's samples comes to for one joint, as the generator would queue them (each segment from
/// the end of the one before, the first from its own position at rest): the lowest and highest sample position,
/// the lowest and highest position its segments pass, the speed of the widest step within a segment and that of
/// the widest step crossing into a segment from the one before, each with the index (from 0) of the sample whose
/// segment has it.
struct ReplayJoint {
  double low = 0, high = 0;
  double reach_low = 0, reach_high = 0;
  std::uint32_t reach_low_at = 0, reach_high_at = 0;
  double widest = 0, crossing = 0;
  std::uint32_t widest_at = 0, crossing_at = 0;
};
/// A replay's samples summed up where it was received (common/motion_checks.hpp, summarise_replay), so that the
/// controller judges it against the limits in force by its blocks, never sample by sample in its cycle: per
/// block of kBlock samples, one ReplayJoint per joint. It describes the samples of `samples` samples of `joints`
/// joints each, stepped on a cycle of `cycle_time` s; one made for other samples or another cycle is not used.
struct ReplaySummary {
  static constexpr std::size_t kBlock = 256;
  static constexpr std::size_t kMaxJoints = 8;
  using Block = std::array<ReplayJoint, kMaxJoints>;
  std::size_t samples = 0;
  std::size_t joints = 0;
  double cycle_time = 0;
  std::vector<Block> blocks;
};
namespace mc {
struct TeachMode {
  bool enter = false;
};
struct ForceMode {
  CartesianPose limit;
  vqz_wrench wrench{};
};
struct ForceModeEnd {};
struct ForceModeSet {
  std::optional<double> damping;
  std::optional<double> mass;
  std::optional<double> force_threshold;
  std::optional<double> torque_threshold;
};
struct ForceModeLimit {
  vqz_twist min{};
  vqz_twist max{};
};
struct SetVelScale {
  double scale = 1.0;
};
struct SetDH {
  std::vector<vqz_link_dh_config> dh;
};
struct Gravity {
  std::array<double, 3> gravity{0, 0, 0};
};
struct SetPayload {
  std::optional<double> mass;
  std::optional<std::array<double, 3>> cog;
};
struct Tcp {
  vqz_transform transform{};
};
struct SetTgGroup {
  vqz_tg_group_type group = COMMON;
};
struct Move {
  MoveKind kind;
  MoveParam param;
  IdChannel id_ch;
};
struct MoveP {
  double duration = 0;  ///< s
  std::vector<JointMove> data;
  IdChannel id_ch;
};
struct SpeedJoint {
  std::vector<double> jnt_speed;
  SpeedParam param;
  IdChannel id_ch;
};
struct SpeedLine {
  vqz_translation trans_speed{};
  vqz_translation rot_speed{};
  SpeedParam param;
  IdChannel id_ch;
};
struct StartRecordTrajectory {
  std::int32_t kind = 0;  ///< orvik.motion.PvatKind: PT 0, PVT 1, PVAT 2
  double duration = 0;    ///< s
  std::size_t cap = 0;    ///< most samples; 0 or above the executor's record_cap: record_cap
};
struct EndRecordTrajectory {
  reply::OneshotSender<Trajectory> tx;
};
struct MoveTrajectory {
  Trajectory trajectory;  ///< text form "TrajectoryData { ... }"
  IdChannel id_ch;
  ReplaySummary summary;  ///< of `trajectory`, made where it was received; none (empty) made when it is taken
  MoveTrajectory() = default;
  MoveTrajectory(Trajectory t, IdChannel ch, ReplaySummary s = {})
      : trajectory(std::move(t)), id_ch(std::move(ch)), summary(std::move(s)) {}
};
struct WaitMoveBufLen {
  std::uint32_t len = 0;
};
struct WaitMove {
  std::uint32_t motion_id = 0;
};
struct SkipMove {
  std::uint32_t motion_id = 0;
};
struct StopMove {};
struct EnableCollisionDetector {
  bool enable = false;
};
struct CollisionDetector {
  CollisionDetectorSettings detector;
};
struct CollisionTorqueDiff {
  std::vector<double> diff;  ///< N*m per joint
};
struct EnableMotionLimit {
  bool enable = false;
};
struct JointLimit {
  std::vector<orvik_rc_config::JointLimit> limits;
};
struct CartesianLimit {
  orvik_rc_config::CartesianLimit limit;
};
struct GetKdl {
  reply::OneshotSender<std::vector<vqz_link_dh_config>> tx;
};
struct PoseDelta {
  Pose pose;
  bool compose = false;
  reply::OneshotSender<CartesianPose> tx;
};
struct KinematicsForward {
  Pose pose;
  reply::OneshotSender<CartesianPose> tx;
};
struct KinematicsInverse {
  Pose pose;
  std::optional<JointPose> seed;
  reply::OneshotSender<JointPose> tx;
};
struct ManipulationMeasure {
  JointPose joints;
  reply::OneshotSender<double> tx;
};
}  // namespace mc

/// The 33 motion sub-commands in declaration order.
using MotionCmd =
    std::variant<mc::TeachMode, mc::ForceMode, mc::ForceModeEnd, mc::ForceModeSet, mc::ForceModeLimit, mc::SetVelScale,
                 mc::SetDH, mc::Gravity, mc::SetPayload, mc::Tcp, mc::SetTgGroup, mc::Move, mc::MoveP, mc::SpeedJoint,
                 mc::SpeedLine, mc::StartRecordTrajectory, mc::EndRecordTrajectory, mc::MoveTrajectory,
                 mc::WaitMoveBufLen, mc::WaitMove, mc::SkipMove, mc::StopMove, mc::EnableCollisionDetector,
                 mc::CollisionDetector, mc::CollisionTorqueDiff, mc::EnableMotionLimit, mc::JointLimit,
                 mc::CartesianLimit, mc::GetKdl, mc::PoseDelta, mc::KinematicsForward, mc::KinematicsInverse,
                 mc::ManipulationMeasure>;
static_assert(std::variant_size_v<MotionCmd> == 33);

/// The sub-command's name ("StopMove", "Move", ...).
std::string_view name(const MotionCmd& c) noexcept;
/// Appends the text form: the name, then the named fields in braces or the unnamed values in parentheses
/// ("StopMove", "SetVelScale(0.5)", "WaitMove { motion_id: 7 }").
void append_text(std::string& out, const MotionCmd& c);

}  // namespace controller::cmd::motion
