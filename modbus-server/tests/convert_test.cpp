// The register encodings of joint poses, Cartesian poses and LED colours.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "orvik_modbus_server/op/convert.hpp"
#include "proto/pose_math.hpp"

namespace orvik_modbus_server::op::convert {
namespace file_convert_test {
namespace {

using std::numbers::pi;

// Expected words are raw unsigned values, so a signed count of -1 turn is written as 0xFFFF.
struct JointCase {
  const char* name;
  double angle;
  std::uint16_t turns;
  std::uint16_t fraction;
};

TEST(JointEncoding, EncodesTurnsAndFraction) {
  // The two words saturate separately. At 40000.5 turns the count stops at 32767 while the
  // fraction keeps its half, 0x8000; -40000 turns stops at -32768, which is 0x8000 in the first
  // word.
  const JointCase cases[] = {
      {"zero", 0.0, 0, 0},
      {"half turn", pi, 0, 0x8000},
      {"whole turn", 2 * pi, 1, 0},
      {"minus a quarter", -pi / 2, 0xFFFF, 0xC000},
      // Whole negative turns: floor and no borrowed fraction (not (-2, 65535)).
      {"minus a whole turn", -2 * pi, 0xFFFF, 0},
      {"minus two turns", -4 * pi, 0xFFFE, 0},
      {"minus one and a half", -3 * pi, 0xFFFE, 0x8000},
      // Just below zero, the fraction rounds to a whole turn and carries into the turns.
      {"tiny negative", -1e-18, 0, 0},
      {"above the range", 2 * pi * 40000.5, 32767, 0x8000},
      {"below the range", -2 * pi * 40000.0, 0x8000, 0},
      {"not a number", std::nan(""), 0, 0},
  };
  for (const auto& c : cases) {
    const double a[] = {c.angle};
    const auto regs = motion::jpose2reg(a);
    // A fatal check, because the lines below index both words.
    ASSERT_EQ(regs.size(), 2u) << c.name;
    EXPECT_EQ(regs[0], c.turns) << c.name;
    EXPECT_EQ(regs[1], c.fraction) << c.name;
  }
}

TEST(JointEncoding, DecodesPairs) {
  // Four pairs in one span, covering a negative count with a fraction, a fraction alone, and whole
  // turns of both signs.
  const std::uint16_t regs[] = {0xFFFF, 0xC000, 0, 0x8000, 1, 0, 0xFFFF, 0};
  const auto a = motion::reg2jpose(regs);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_DOUBLE_EQ(a[0], -pi / 2);
  EXPECT_DOUBLE_EQ(a[1], pi);
  EXPECT_DOUBLE_EQ(a[2], 2 * pi);
  EXPECT_DOUBLE_EQ(a[3], -2 * pi);
}

// Sweeps about 3.2 turns to each side of zero, so both the floor of negative angles and several
// whole-turn crossings are exercised.
TEST(JointEncoding, RoundTripStaysWithinOneFractionUnit) {
  const double unit = 2 * pi / 65536;
  for (double a = -20.0; a <= 20.0; a += 0.0137) {
    const double in[] = {a};
    const auto back = motion::reg2jpose(motion::jpose2reg(in));
    ASSERT_EQ(back.size(), 1u);
    // Truncating the fraction loses less than one unit, about 9.6e-5 rad; the small negative
    // tolerance below only absorbs floating-point rounding.
    EXPECT_LE(a - back[0], unit) << a;
    EXPECT_GE(a - back[0], -1e-12) << a;  // the fraction is truncated: never above the angle
  }
}

// Fills only the Euler form of the rotation, with angles in radians, so cpose2reg has to obtain
// its angles through into_euler.
orvik::posture::CartesianPose pose(double x, double y, double z, double rx, double ry, double rz) {
  orvik::posture::CartesianPose p;
  p.mutable_position()->set_x(x);
  p.mutable_position()->set_y(y);
  p.mutable_position()->set_z(z);
  orvik::posture::EulerZyx e;
  e.set_x(rx);
  e.set_y(ry);
  e.set_z(rz);
  *p.mutable_rotation()->mutable_euler_zyx() = e;
  return p;
}

TEST(CartesianEncoding, EncodesMillimetresAndAngleUnits) {
  struct Case {
    const char* name;
    orvik::posture::CartesianPose pose;
    std::vector<std::uint16_t> regs;
  };
  orvik::posture::CartesianPose position_only;
  // -0.5 scales to -500, which is 0xFE0C. The rotation is never touched, so has_rotation() is
  // false and words 3 to 5 stay 0.
  position_only.mutable_position()->set_z(-0.5);
  // In the saturated case 40 scales to 40000 and stops at 32767, NaN becomes 0, and pi ends one
  // unit short of 32768 while -pi fits exactly. In the plain case -pi/4 gives -8192, or 0xE000.
  const Case cases[] = {
      {"plain", pose(0.1, -0.2, 0.3, pi / 2, -pi / 4, 0), {100, 0xFF38, 300, 16384, 0xE000, 0}},
      {"saturated", pose(40, -40, std::nan(""), pi, -pi, 0), {32767, 0x8000, 0, 32767, 0x8000, 0}},
      {"no rotation", position_only, {0, 0, 0xFE0C, 0, 0, 0}},
      {"nothing", orvik::posture::CartesianPose{}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(motion::cpose2reg(c.pose), c.regs) << c.name;
}

TEST(CartesianEncoding, DecodesSignedRegistersIntoAllRotationForms) {
  // The last word decodes to -pi, the end of the range that survives the round trip; +pi would
  // come back as 32767.
  const std::uint16_t regs[] = {100, 0xFF38, 300, 16384, 0xE000, 0x8000};
  const auto p = motion::reg2cpose(regs);
  ASSERT_TRUE(p.has_position());
  ASSERT_TRUE(p.has_rotation());
  EXPECT_DOUBLE_EQ(p.position().x(), 0.1);
  EXPECT_DOUBLE_EQ(p.position().y(), -0.2);
  EXPECT_DOUBLE_EQ(p.rotation().euler_zyx().x(), pi / 2);
  EXPECT_DOUBLE_EQ(p.rotation().euler_zyx().y(), -pi / 4);
  EXPECT_DOUBLE_EQ(p.rotation().euler_zyx().z(), -pi);
  // Only Euler angles are in the registers, so these two checks show that decoding also fills in
  // the quaternion and the matrix.
  EXPECT_TRUE(p.rotation().has_quaternion());
  EXPECT_TRUE(p.rotation().has_matrix());
  // Back through the encoding: the same registers.
  EXPECT_EQ(motion::cpose2reg(p), std::vector<std::uint16_t>(std::begin(regs), std::end(regs)));
}

TEST(LedEncoding, PacksFourNibbles) {
  EXPECT_EQ(led::reg2colors(0x1234), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  const std::uint32_t four[] = {1, 2, 3, 4};
  EXPECT_EQ(led::colors2reg(four), 0x1234);
  // An empty list packs to 0, and a short one leaves its unused low nibbles at 0.
  EXPECT_EQ(led::colors2reg({}), 0);
  const std::uint32_t short_list[] = {15};
  EXPECT_EQ(led::colors2reg(short_list), 0xF000);
  const std::uint32_t long_list[] = {0x11, 2, 3, 4, 5};  // low nibble only, fifth ignored
  EXPECT_EQ(led::colors2reg(long_list), 0x1234);
}

TEST(Saturation, ClampsAndTruncates) {
  EXPECT_EQ(saturate16(-9810.0), 0xD9AE);
  // Truncation goes towards zero, so -1.9 becomes -1; rounding down would give 0xFFFE.
  EXPECT_EQ(saturate16(-1.9), 0xFFFF);
  EXPECT_EQ(saturate16(1e9), 32767);
  EXPECT_EQ(clamp_u16(-5.0), 0);
  EXPECT_EQ(clamp_u16(70000.0), 65535);
  EXPECT_EQ(clamp_u16(std::nan("")), 0);
}

}  // namespace
}  // namespace file_convert_test
}  // namespace orvik_modbus_server::op::convert
