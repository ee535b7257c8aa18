// Text forms of the motion commands.
#include "controller/cmd/messages.hpp"
#include "controller/cmd/motion.hpp"
#include "debug_form.hpp"
#include "orvik/motion.pb.h"
#include "orvik/safety.pb.h"

namespace controller::cmd::motion {
namespace {

using namespace debug_form;

// Joins the call operators of the given lambdas into one overload set, so std::visit picks the
// branch by the type of the alternative. An alternative that none of the lambdas accepts stops the
// build, so a new command needs its own branch.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Indexed by the position of the alternative in MotionCmd, so the order here must be the order of
// the variant. A command inserted there in the middle needs its name in the same place here, or
// the names after it shift.
constexpr std::string_view kNames[] = {
    "TeachMode",         "ForceMode",
    "ForceModeEnd",      "ForceModeSet",
    "ForceModeLimit",    "SetVelScale",
    "SetDH",             "Gravity",
    "SetPayload",        "Tcp",
    "SetTgGroup",        "Move",
    "MoveP",             "SpeedJoint",
    "SpeedLine",         "StartRecordTrajectory",
    "EndRecordTrajectory", "MoveTrajectory",
    "WaitMoveBufLen",    "WaitMove",
    "SkipMove",          "StopMove",
    "EnableCollisionDetector", "CollisionDetector",
    "CollisionTorqueDiff", "EnableMotionLimit",
    "JointLimit",        "CartesianLimit",
    "GetKdl",            "PoseDelta",
    "KinematicsForward", "KinematicsInverse",
    "ManipulationMeasure"};
// Catches a command added without its name or a name too many. Two swapped entries still pass,
// since just the counts are compared.
static_assert(std::size(kNames) == std::variant_size_v<MotionCmd>);

// The switch has no default, so a value outside the four groups falls through to "Unknown". The
// views point at string literals and stay valid for the life of the program.
std::string_view group_name(vqz_tg_group_type g) {
  switch (g) {
    case COMMON: return "COMMON";
    case PIECEWISE: return "PIECEWISE";
    case TOWARD: return "TOWARD";
    case SINGROBUST: return "SINGROBUST";
  }
  return "Unknown";
}

// Writes the kind of a Move straight into the text. The arguments after the name are pairs of
// label and value, and their order is the order in the output; MoveC has two poses and puts
// pose_via before pose.
void put_kind(std::string& out, const MoveKind& k) {
  std::visit(Overload{[&](const move_kind::MoveJ& m) { record(out, "MoveJ", "pose", m.pose); },
                      [&](const move_kind::TowardJ& m) { record(out, "TowardJ", "pose", m.pose); },
                      [&](const move_kind::MoveL& m) { record(out, "MoveL", "pose", m.pose); },
                      [&](const move_kind::MoveHybrid& m) { record(out, "MoveHybrid", "pose", m.pose); },
                      [&](const move_kind::MoveC& m) {
                        record(out, "MoveC", "pose_via", m.pose_via, "pose", m.pose, "rad", m.rad);
                      }},
             k);
}

// Writes one element of the JointLimit list. The acceleration-like field max_a comes before max_v,
// as in the Cartesian form below.
void put_limit(std::string& out, const orvik_rc_config::JointLimit& l) {
  record(out, "JointLimit", "min_position", l.min_position, "max_position", l.max_position, "max_a", l.max_a, "max_v",
         l.max_v);
}

}  // namespace

// Looks the name up by index without a bounds check, so the variant must hold a value.
std::string_view name(const MotionCmd& c) noexcept { return kNames[c.index()]; }

// Appends to what is already in out and never clears it, so a caller can put a prefix first.
// Commands with labelled fields go through record(), those with bare values through tuple(). The
// names are spelled out again here and do not come from kNames, so a renamed command has to change
// in both.
void append_text(std::string& out, const MotionCmd& c) {
  std::visit(
      Overload{
          [&](const mc::TeachMode& m) { tuple(out, "TeachMode", m.enter); },
          [&](const mc::ForceMode& m) {
            record(out, "ForceMode", "limit", m.limit, "wrench", m.wrench);
          },
          [&](const mc::ForceModeEnd&) { out += "ForceModeEnd"; },
          [&](const mc::ForceModeSet& m) {
            record(out, "ForceModeSet", "damping", m.damping, "mass", m.mass, "force_threshold", m.force_threshold,
                   "torque_threshold", m.torque_threshold);
          },
          [&](const mc::ForceModeLimit& m) { record(out, "ForceModeLimit", "min", m.min, "max", m.max); },
          [&](const mc::SetVelScale& m) { tuple(out, "SetVelScale", m.scale); },
          [&](const mc::SetDH& m) { tuple(out, "SetDH", m.dh); },
          [&](const mc::Gravity& m) { tuple(out, "Gravity", m.gravity); },
          [&](const mc::SetPayload& m) { record(out, "SetPayload", "mass", m.mass, "cog", m.cog); },
          [&](const mc::Tcp& m) { tuple(out, "Tcp", m.transform); },
          [&](const mc::SetTgGroup& m) { tuple(out, "SetTgGroup", group_name(m.group)); },
          [&](const mc::Move& m) {
            // Pieced together by hand because put_kind appends to out and returns nothing that
            // record() could take as a value.
            out += "Move { kind: ";
            put_kind(out, m.kind);
            out += ", param: ";
            // The parameters are turned into their message first, so the text is that of the
            // message.
            put(out, to_message(m.param));
            // A fixed text: the sender is not looked at.
            out += ", id_ch: Sender { .. } }";
          },
          [&](const mc::MoveP& m) {
            out += "MoveP { duration: ";
            put(out, m.duration);
            out += ", data: [";
            // The separator goes in front of each point but the first, so one point has no comma
            // and empty data gives "data: []". Each point is converted to a message just for
            // printing, which makes the cost grow with the length of the path.
            for (std::size_t i = 0; i < m.data.size(); ++i) {
              if (i) out += ", ";
              put(out, to_message(m.data[i]));
            }
            out += "], id_ch: Sender { .. } }";
          },
          [&](const mc::SpeedJoint& m) {
            // Here id_ch is handed to record(), so its text comes from the formatter for its type,
            // not from a literal as in Move.
            record(out, "SpeedJoint", "jnt_speed", m.jnt_speed, "param", to_message(m.param), "id_ch", m.id_ch);
          },
          [&](const mc::SpeedLine& m) {
            record(out, "SpeedLine", "trans_speed", m.trans_speed, "rot_speed", m.rot_speed, "param", to_message(m.param), "id_ch",
                   m.id_ch);
          },
          [&](const mc::StartRecordTrajectory& m) {
            record(out, "StartRecordTrajectory", "kind", m.kind, "duration", m.duration);
          },
          [&](const mc::EndRecordTrajectory& m) { tuple(out, "EndRecordTrajectory", m.tx); },
          [&](const mc::MoveTrajectory&) {
            // The whole text is fixed, so two different trajectories read the same.
            out += "MoveTrajectory { trajectory: TrajectoryData { ... }, id_ch: Sender { .. } }";
          },
          [&](const mc::WaitMoveBufLen& m) { tuple(out, "WaitMoveBufLen", m.len); },
          [&](const mc::WaitMove& m) { record(out, "WaitMove", "motion_id", m.motion_id); },
          [&](const mc::SkipMove& m) { record(out, "SkipMove", "motion_id", m.motion_id); },
          [&](const mc::StopMove&) { out += "StopMove"; },
          [&](const mc::EnableCollisionDetector& m) { tuple(out, "EnableCollisionDetector", m.enable); },
          [&](const mc::CollisionDetector& m) { tuple(out, "CollisionDetector", to_message(m.detector)); },
          [&](const mc::CollisionTorqueDiff& m) { tuple(out, "CollisionTorqueDiff", m.diff); },
          [&](const mc::EnableMotionLimit& m) { tuple(out, "EnableMotionLimit", m.enable); },
          [&](const mc::JointLimit& m) {
            // The command and its elements share a name, so it shows up at both levels:
            // "JointLimit([" opens the command and put_limit then writes a JointLimit for each
            // entry. An empty list gives "JointLimit([])".
            out += "JointLimit([";
            for (std::size_t i = 0; i < m.limits.size(); ++i) {
              if (i) out += ", ";
              put_limit(out, m.limits[i]);
            }
            out += "])";
          },
          [&](const mc::CartesianLimit& m) {
            // The name is written twice on purpose of form: the outer one is the command, the
            // inner one the limit it wraps.
            out += "CartesianLimit(";
            record(out, "CartesianLimit", "max_a", m.limit.max_a, "max_v", m.limit.max_v, "eq_radius",
                   m.limit.eq_radius);
            out += ")";
          },
          [&](const mc::GetKdl& m) { tuple(out, "GetKdl", m.tx); },
          [&](const mc::PoseDelta& m) { tuple(out, "PoseDelta", m.pose, m.compose, m.tx); },
          [&](const mc::KinematicsForward& m) { tuple(out, "KinematicsForward", m.pose, m.tx); },
          [&](const mc::KinematicsInverse& m) {
            tuple(out, "KinematicsInverse", m.pose, m.seed, m.tx);
          },
          [&](const mc::ManipulationMeasure& m) { tuple(out, "ManipulationMeasure", m.joints, m.tx); }},
      c);
}

}  // namespace controller::cmd::motion
