/*
 * Checks the conversions between the script-side structs and the API's protobuf messages, for
 * poses, kinematic data and LED styles, and the reading of IO device names. Poses are tested in
 * each direction separately, LED styles also as a round trip. A common thread is what absent parts
 * become: a missing sub-message reads as zeros or an empty list, and an unknown device name as
 * ROBOT. The tests share no state and may run in any order.
 */
#include "proto/script.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "proto/pose_math.hpp"
#include "proto/posture.hpp"

namespace file_script_test {
namespace {

namespace sp = orvik_proto::script::posture;
using orvik_proto::script::io::device_from_text;

// The kind and the populated sub-message must agree: a joint pose leaves every Cartesian member
// absent, and a Cartesian pose leaves the joints absent. The rotation goes out as Euler angles
// alone, with no quaternion or matrix derived from them.
TEST(ScriptPose, JointAndCartesianToApi) {
  auto joint = sp::to_api(sp::Pose{sp::JointPose{{1.0, 2.0, 3.0}}});
  EXPECT_EQ(joint.kind(), orvik::posture::pose::JOINT);
  ASSERT_TRUE(joint.has_joint());
  EXPECT_EQ(joint.joint().joint_size(), 3);  // never padded
  EXPECT_FALSE(joint.has_cart());
  EXPECT_FALSE(joint.has_cart_frame());
  EXPECT_FALSE(joint.has_cart_frame_index());

  auto cart = sp::to_api(sp::Pose{sp::CartesianPose{0.3, 0, 0.4, 0.1, 0.2, 0.3}});
  EXPECT_EQ(cart.kind(), orvik::posture::pose::CARTESIAN);
  EXPECT_FALSE(cart.has_joint());
  ASSERT_TRUE(cart.has_cart());
  EXPECT_EQ(cart.cart().position().x(), 0.3);
  EXPECT_EQ(cart.cart().position().z(), 0.4);
  const auto& r = cart.cart().rotation();
  EXPECT_TRUE(r.has_euler_zyx());
  EXPECT_FALSE(r.has_quaternion());
  EXPECT_FALSE(r.has_matrix());
  EXPECT_EQ(r.euler_zyx().x(), 0.1);
  EXPECT_EQ(r.euler_zyx().z(), 0.3);
  EXPECT_FALSE(cart.has_cart_frame());
}

TEST(ScriptPose, FromApiTakesRotationInAnyForm) {
  const proto::pose::EulerZyx e = [] {
    proto::pose::EulerZyx v;
    v.set_x(0.1);
    v.set_y(-0.2);
    v.set_z(0.3);
    return v;
  }();
  // One rotation supplies the quaternion and the matrix used below, so both must lead back to the
  // same three angles. The middle angle, -0.2, is far from a quarter turn, where Euler angles stop
  // being unique.
  const auto full = proto::pose::to_rotation(e);

  orvik::posture::CartesianPose only_quat;
  *only_quat.mutable_rotation()->mutable_quaternion() = full.quaternion();
  orvik::posture::CartesianPose only_matrix;
  *only_matrix.mutable_rotation()->mutable_matrix() = full.matrix();
  for (const auto* p : {&only_quat, &only_matrix}) {
    auto s = sp::from_api(*p);
    // The angles are recomputed through trigonometric functions, so they are compared within a
    // tolerance and not exactly.
    EXPECT_NEAR(s.rx, 0.1, 1e-12);
    EXPECT_NEAR(s.ry, -0.2, 1e-12);
    EXPECT_NEAR(s.rz, 0.3, 1e-12);
    EXPECT_EQ(s.x, 0.0);  // no position
  }
  // Euler angles take precedence over the other forms.
  orvik::posture::CartesianPose both;
  *both.mutable_rotation() = full;
  // Only the Euler form is changed, so it now contradicts the quaternion and matrix beside it; the
  // result of 1.5 shows which one was read.
  both.mutable_rotation()->mutable_euler_zyx()->set_x(1.5);
  EXPECT_EQ(sp::from_api(both).rx, 1.5);
  EXPECT_EQ(sp::from_api(orvik::posture::CartesianPose{}), sp::CartesianPose{});
}

// The message sets one joint value and one coordinate of the target pose. Everything else must
// come back as an empty list or a zero pose, not as an error.
TEST(ScriptKinData, AbsentPosesAreZeros) {
  orvik::kinematic::KinData m;
  m.add_actual_joint_pose(0.5);
  m.mutable_target_tcp_pose()->mutable_position()->set_y(2.0);
  auto k = orvik_proto::script::kinematic::from_api(m);
  EXPECT_EQ(k.actual_joint_pose, std::vector<double>{0.5});
  EXPECT_TRUE(k.target_joint_torque.empty());
  EXPECT_EQ(k.actual_tcp_pose, sp::CartesianPose{});
  EXPECT_EQ(k.target_tcp_pose.y, 2.0);
}

TEST(ScriptLedStyle, FromAndToApi) {
  orvik::led::LedStyle m;
  // The enum fields are set by number because the script struct holds them as plain numbers, which
  // the checks below compare.
  m.set_voice(static_cast<orvik::led::VoiceKind>(3));
  m.set_volume(static_cast<orvik::led::Volume>(2));
  auto s = orvik_proto::script::led::from_api(m);  // no led
  EXPECT_EQ(s.mode, 0);
  EXPECT_EQ(s.speed, 0);
  EXPECT_TRUE(s.colors.empty());
  EXPECT_EQ(s.voice, 3);
  EXPECT_EQ(s.volume, 2);
  orvik_proto::script::led::LedStyle back{1, 2, {3, 4}, 5, 1};
  EXPECT_EQ(orvik_proto::script::led::from_api(orvik_proto::script::led::to_api(back)), back);
}

// Matching is exact: a different case or a trailing space already makes a name unknown. Unknown
// names give ROBOT without an error, so a misspelt device addresses the robot's own IO.
TEST(ScriptIoDevice, NamesByteForByte) {
  struct Case {
    const char* text;
    orvik::io::IoDevice device;
  };
  const Case cases[] = {
      {"ROBOT", orvik::io::ROBOT},           {"FLANGE", orvik::io::FLANGE},   {"EXTRA", orvik::io::EXTRA},
      {"SHOULDER", orvik::io::SHOULDER},     {"FLANGE_BTN", orvik::io::FLANGE_BTN},
      {"flange", orvik::io::ROBOT},          {"ROBOT_BTN", orvik::io::ROBOT}, {"", orvik::io::ROBOT},
      {"Robot", orvik::io::ROBOT},           {"FLANGE ", orvik::io::ROBOT},
  };
  for (const auto& c : cases) EXPECT_EQ(device_from_text(c.text), c.device) << c.text;
}

}  // namespace
}  // namespace file_script_test
