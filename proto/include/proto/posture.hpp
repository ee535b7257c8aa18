#pragma once
// The posture package (orvik.posture) with short names for its two nested enumerations:
//   orvik_proto::orvik::posture::pose::Kind            (UNKNOWN, JOINT, CARTESIAN)
//   orvik_proto::orvik::posture::cartesian_frame::Kind (BASE, FLANGE, TCP, LAST_FLANGE, LAST_TCP, CUSTOM)
// Enumeration fields hold plain int32 numbers, so a stored number without a name is kept as read.
#include "orvik/posture.pb.h"
#include "proto/orvik.hpp"

namespace orvik::posture::pose {
using Kind = ::orvik::posture::Pose_Kind;
inline constexpr Kind UNKNOWN = Pose_Kind_UNKNOWN;
inline constexpr Kind JOINT = Pose_Kind_JOINT;
inline constexpr Kind CARTESIAN = Pose_Kind_CARTESIAN;
}  // namespace orvik::posture::pose

namespace orvik::posture::cartesian_frame {
using Kind = ::orvik::posture::CartesianFrame_Kind;
inline constexpr Kind BASE = CartesianFrame_Kind_BASE;
inline constexpr Kind FLANGE = CartesianFrame_Kind_FLANGE;
inline constexpr Kind TCP = CartesianFrame_Kind_TCP;
inline constexpr Kind LAST_FLANGE = CartesianFrame_Kind_LAST_FLANGE;
inline constexpr Kind LAST_TCP = CartesianFrame_Kind_LAST_TCP;
inline constexpr Kind CUSTOM = CartesianFrame_Kind_CUSTOM;
}  // namespace orvik::posture::cartesian_frame
