// Byte-exact protobuf forms of the posture records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/posture.hpp"

namespace {

namespace posture = orvik_proto::orvik::posture;

// Writes each byte as two lower-case digits, high half first, with single spaces between bytes.
// The loop variable is unsigned because a negative char would index outside kDigits.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string encode(const google::protobuf::Message& m) {
  std::string s;
  m.SerializeToString(&s);
  return s;
}

// Exact bytes pin the field numbers and wire types, so renumbering a field or changing its type
// breaks these checks even if a round trip would still work. Fields left unset add no bytes.
TEST(PostureWire, WorkedEncodings) {
  posture::CartesianPose tcp;
  tcp.mutable_position()->set_x(0.5);
  EXPECT_EQ(hex(encode(tcp)), "0a 09 09 00 00 00 00 00 00 e0 3f");

  posture::Pose joint;
  joint.set_kind(posture::pose::JOINT);
  joint.mutable_joint()->add_joint(1.0);
  EXPECT_EQ(hex(encode(joint)), "08 01 aa 01 0a 0a 08 00 00 00 00 00 00 f0 3f");

  posture::CartesianFrame frame;
  frame.set_position_kind(posture::cartesian_frame::TCP);
  frame.mutable_position()->set_z(0.1);
  frame.set_rotation_kind(posture::cartesian_frame::CUSTOM);
  EXPECT_EQ(hex(encode(frame)), "08 02 12 09 19 9a 99 99 99 99 99 b9 3f 18 63");

  posture::Rotation identity;
  auto* m = identity.mutable_matrix();
  m->set_m11(1.0);
  m->set_m22(1.0);
  m->set_m33(1.0);
  EXPECT_EQ(hex(encode(identity)),
            "1a 1d 59 00 00 00 00 00 00 f0 3f b1 01 00 00 00 00 00 00 f0 3f 89 02 00 00 00 00 00 00 f0 3f");

  posture::Pose framed;
  framed.set_kind(posture::pose::CARTESIAN);
  framed.mutable_cart_frame_index()->set_name("a");
  EXPECT_EQ(hex(encode(framed)), "08 02 62 03 0a 01 61");
}

TEST(PostureWire, DefaultsAndPresence) {
  EXPECT_EQ(encode(posture::Pose{}), "");

  posture::Pose empty_joint;
  // Touching the submessage makes it present, so it is written with length 0, unlike the empty
  // Pose above, which yields no bytes.
  empty_joint.mutable_joint();
  EXPECT_EQ(hex(encode(empty_joint)), "aa 01 00");

  posture::Position p;
  // NaN is not the default value zero, so the field is written: one tag byte plus eight for the
  // double.
  p.set_x(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(encode(p).size(), 9u);

  posture::RotationMatrix m;
  m.set_m32(2.0);
  // Five characters are the first two bytes, the tag alone. Field numbers above 15 no longer fit a
  // one-byte tag.
  EXPECT_EQ(hex(encode(m)).substr(0, 5), "81 02");

  posture::CartesianFrame frame;
  frame.set_rotation_kind(static_cast<posture::cartesian_frame::Kind>(5));
  EXPECT_EQ(hex(encode(frame)), "18 05");
  posture::Pose negative;
  negative.set_kind(static_cast<posture::pose::Kind>(-1));
  EXPECT_EQ(encode(negative).size(), 11u);  // sign-extended to ten bytes
}

}  // namespace
