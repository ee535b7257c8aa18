#pragma once
// Poses as the motion and kinematics commands carry them and their replies answer: plain mirrors of the posture
// messages (orvik.posture.Pose, CartesianPose, CartesianFrame, JointPose), field for field, presence kept for
// every part that has it. A rotation keeps each of its three forms as given (angles, quaternion, matrix; any of
// them may be present, all or none), because the pose mathematics pick the form by a precedence of their own
// and a client's matrix need not be a proper rotation: converting to one form here would change results.
// Enumerations are kept as their API numbers (a number without a name is kept as sent).
//
// controller/cmd/messages.hpp converts between these and the messages.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace controller::cmd::pose {

/// orvik.posture.Position, metres.
struct Position {
  double x = 0;
  double y = 0;
  double z = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

/// orvik.posture.EulerZyx: the rotation Rz(z)·Ry(y)·Rx(x), radians.
struct EulerZyx {
  double x = 0;
  double y = 0;
  double z = 0;
  friend bool operator==(const EulerZyx&, const EulerZyx&) = default;
};

/// orvik.posture.Quaternion.
struct Quaternion {
  double w = 0;
  double i = 0;
  double j = 0;
  double k = 0;
  friend bool operator==(const Quaternion&, const Quaternion&) = default;
};

/// orvik.posture.RotationMatrix, row-major.
struct RotationMatrix {
  double m11 = 0, m12 = 0, m13 = 0;
  double m21 = 0, m22 = 0, m23 = 0;
  double m31 = 0, m32 = 0, m33 = 0;
  friend bool operator==(const RotationMatrix&, const RotationMatrix&) = default;
};

/// orvik.posture.Rotation: one rotation in up to three forms; none present is the identity.
struct Rotation {
  std::optional<EulerZyx> euler_zyx;
  std::optional<Quaternion> quaternion;
  std::optional<RotationMatrix> matrix;
  friend bool operator==(const Rotation&, const Rotation&) = default;
};

/// orvik.posture.CartesianPose: a missing position is the origin, a missing rotation the identity.
struct CartesianPose {
  std::optional<Position> position;
  std::optional<Rotation> rotation;
  friend bool operator==(const CartesianPose&, const CartesianPose&) = default;
};

/// orvik.posture.CartesianFrame::Kind numbers.
namespace frame_kind {
inline constexpr std::int32_t BASE = 0;
inline constexpr std::int32_t FLANGE = 1;
inline constexpr std::int32_t TCP = 2;
inline constexpr std::int32_t LAST_FLANGE = 11;
inline constexpr std::int32_t LAST_TCP = 12;
inline constexpr std::int32_t CUSTOM = 99;
}  // namespace frame_kind

/// orvik.posture.CartesianFrame: where the frame's position and rotation come from, each on its own, and the
/// CUSTOM parts.
struct CartesianFrame {
  std::int32_t position_kind = frame_kind::BASE;
  std::optional<Position> position;
  std::int32_t rotation_kind = frame_kind::BASE;
  std::optional<Rotation> rotation;
  friend bool operator==(const CartesianFrame&, const CartesianFrame&) = default;
};

/// orvik.posture.JointPose: one value per joint, as many as sent (a list longer than the arm's joints is kept).
struct JointPose {
  std::vector<double> joint;
  friend bool operator==(const JointPose&, const JointPose&) = default;
};

/// orvik.db.LoadRequest as a pose's reference to a stored frame. The robot handle resolves it into `cart_frame`
/// before sending; the controller only shows it in a command's text.
struct FrameIndex {
  std::string name;
  std::string dir;
  friend bool operator==(const FrameIndex&, const FrameIndex&) = default;
};

/// orvik.posture.Pose::Kind numbers.
namespace pose_kind {
inline constexpr std::int32_t UNKNOWN = 0;
inline constexpr std::int32_t JOINT = 1;
inline constexpr std::int32_t CARTESIAN = 2;
}  // namespace pose_kind

/// orvik.posture.Pose: JOINT uses `joint`; any other kind (UNKNOWN counts as Cartesian) `cart` in `cart_frame`.
struct Pose {
  std::int32_t kind = pose_kind::UNKNOWN;
  std::optional<CartesianPose> cart;
  std::optional<FrameIndex> cart_frame_index;
  std::optional<CartesianFrame> cart_frame;
  std::optional<JointPose> joint;
  friend bool operator==(const Pose&, const Pose&) = default;
};

}  // namespace controller::cmd::pose
