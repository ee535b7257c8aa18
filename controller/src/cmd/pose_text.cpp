// Text forms of the plain poses, letter for letter those of their posture messages: the message name and every
// field in declaration order, absent parts as None, enumerations by their names (or the bare number).
#include <initializer_list>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "debug_form.hpp"

namespace controller::cmd::debug_form {
namespace {

// Searches the list from the front and stops at the first match. A number that is not listed is
// written as digits: if 99 has no entry, the text is "99".
void put_kind(std::string& out, std::int32_t kind,
              std::initializer_list<std::pair<std::int32_t, std::string_view>> names) {
  for (const auto& [number, name] : names) {
    if (number == kind) {
      out += name;
      return;
    }
  }
  fmt::format_to(std::back_inserter(out), "{}", kind);
}

// Shared by the position and the rotation kind of a CartesianFrame, so both know the same names.
void put_frame_kind(std::string& out, std::int32_t kind) {
  namespace k = pose::frame_kind;
  put_kind(out, kind,
           {{k::BASE, "Base"}, {k::FLANGE, "Flange"}, {k::TCP, "Tcp"}, {k::LAST_FLANGE, "LastFlange"},
            {k::LAST_TCP, "LastTcp"}, {k::CUSTOM, "Custom"}});
}

}  // namespace

void put(std::string& out, const pose::Position& v) {
  record(out, "Position", "x", v.x, "y", v.y, "z", v.z);
}
void put(std::string& out, const pose::EulerZyx& v) {
  record(out, "EulerZyx", "x", v.x, "y", v.y, "z", v.z);
}
void put(std::string& out, const pose::Quaternion& v) {
  record(out, "Quaternion", "w", v.w, "i", v.i, "j", v.j, "k", v.k);
}
void put(std::string& out, const pose::RotationMatrix& v) {
  record(out, "RotationMatrix", "m11", v.m11, "m12", v.m12, "m13", v.m13, "m21", v.m21, "m22", v.m22, "m23", v.m23,
         "m31", v.m31, "m32", v.m32, "m33", v.m33);
}
// Writes all three labels whichever forms are set.
void put(std::string& out, const pose::Rotation& v) {
  record(out, "Rotation", "euler_zyx", v.euler_zyx, "quaternion", v.quaternion, "matrix", v.matrix);
}
// The text opens with LoadRequest, not with the name of the type, so anyone searching output for a
// frame index has to look for that. Both strings go through append_quoted.
void put(std::string& out, const pose::FrameIndex& v) {
  out += "LoadRequest { name: ";
  orvik_proto::debug::append_quoted(out, v.name);
  out += ", dir: ";
  orvik_proto::debug::append_quoted(out, v.dir);
  out += " }";
}
// Written piece by piece because the kinds are held as integers, and put_frame_kind is what turns
// them into names.
void put(std::string& out, const pose::CartesianFrame& v) {
  out += "CartesianFrame { position_kind: ";
  put_frame_kind(out, v.position_kind);
  out += ", position: ";
  put(out, v.position);
  out += ", rotation_kind: ";
  put_frame_kind(out, v.rotation_kind);
  out += ", rotation: ";
  put(out, v.rotation);
  out += " }";
}

void put(std::string& out, const pose::CartesianPose& v) {
  record(out, "CartesianPose", "position", v.position, "rotation", v.rotation);
}

// Takes a span, so callers without a JointPose, such as the SetZero motor command, get the same
// text. No joints give "JointPose { joint: [] }".
void put_joint_pose(std::string& out, std::span<const double> joints) {
  out += "JointPose { joint: [";
  for (std::size_t i = 0; i < joints.size(); ++i) {
    if (i) out += ", ";
    put(out, joints[i]);
  }
  out += "] }";
}

void put(std::string& out, const pose::JointPose& v) { put_joint_pose(out, v.joint); }

// Every part is written whatever the kind says, so a pose whose kind and parts disagree shows it
// in the text.
void put(std::string& out, const pose::Pose& v) {
  namespace k = pose::pose_kind;
  out += "Pose { kind: ";
  put_kind(out, v.kind, {{k::UNKNOWN, "Unknown"}, {k::JOINT, "Joint"}, {k::CARTESIAN, "Cartesian"}});
  out += ", cart: ";
  put(out, v.cart);
  out += ", cart_frame_index: ";
  put(out, v.cart_frame_index);
  out += ", cart_frame: ";
  put(out, v.cart_frame);
  out += ", joint: ";
  put(out, v.joint);
  out += " }";
}

}  // namespace controller::cmd::debug_form
