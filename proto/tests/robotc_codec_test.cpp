// The messages of the robot services go through the same descriptor-driven codec as the API records:
// proto3 implicit presence, packed and unpacked repeated numbers, present empty sub-messages, and decode
// errors that name the message and field path innermost first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "osserver/ring.pb.h"
#include "proto/debug.hpp"
#include "proto/pb.hpp"
#include "robotc/common.pb.h"
#include "robotc/config.pb.h"
#include "robotc/io.pb.h"
#include "robotc/motion.pb.h"
#include "robotc/status.pb.h"

namespace file_robotc_codec_test {
namespace {

namespace pb = orvik_proto::pb;
using namespace std::string_literals;

// Copies the eight bytes of the double as they lie in memory. Protobuf's 64-bit wire type is
// little-endian, so the expected strings built from this match only on a little-endian host.
std::string f64(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// Calling mutable_rotation() is enough to make the sub-message present, although nothing in it is
// set. It is then written as tag 0x12 (field 2, length-delimited) and length 0, and decoding those
// two bytes restores the presence.
TEST(RobotcCodec, DefaultRepliesEncodeToNothing) {
  EXPECT_EQ(pb::encode(robotc::CmdId{}), "");
  EXPECT_EQ(pb::encode(robotc::Response{}), "");
  robotc::Pr pr;
  pr.mutable_rotation();
  EXPECT_EQ(pb::encode(pr), "\x12\x00"s);
  auto back = pb::decode_as<robotc::Pr>("\x12\x00"s);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->has_rotation());
  EXPECT_FALSE(back->has_position());
}

// Tag 0x11 is field 2 with a 64-bit value, so x has left no bytes at all: -0.0 counts as the
// default and its sign is lost on the way. NaN differs from 0 and is written.
TEST(RobotcCodec, SignedZeroLeftOutNanWritten) {
  robotc::Coordinate c;
  c.set_x(-0.0);
  c.set_y(std::numeric_limits<double>::quiet_NaN());
  const std::string bytes = pb::encode(c);
  EXPECT_EQ(bytes, "\x11"s + f64(std::numeric_limits<double>::quiet_NaN()));
  auto back = pb::decode_as<robotc::Coordinate>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->x(), 0.0);
  EXPECT_TRUE(std::isnan(back->y()));
}

// Tag 0x09 is field 1 as a single 64-bit value; 0x0a is the same field length-delimited, here with
// 0x10 = 16 bytes, two doubles. The decoder takes both forms mixed, while the encoder writes the
// packed one.
TEST(RobotcCodec, PackedAndUnpackedListsAppendInArrivalOrder) {
  // Unpacked 1.0, then a packed record of 2.0 and 3.0, then unpacked 4.0.
  const std::string bytes = "\x09"s + f64(1.0) + "\x0a\x10"s + f64(2.0) + f64(3.0) + "\x09"s + f64(4.0);
  auto v = pb::decode_as<robotc::Vector>(bytes);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->vector_size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v->vector(i), i + 1.0);
  robotc::Joint j;
  j.add_joints(1.0);
  j.add_joints(2.0);
  EXPECT_EQ(pb::encode(j), "\x0a\x10"s + f64(1.0) + f64(2.0));
}

// A negative int32 is sign-extended to 64 bits before it becomes a varint; at 7 bits per byte that
// takes 10 bytes, plus one for the tag.
TEST(RobotcCodec, NegativeInt32TakesTenBytesAndReadsBack) {
  robotc::IntRequest r;
  r.set_index(-1);
  const std::string bytes = pb::encode(r);
  EXPECT_EQ(bytes.size(), 11u);
  auto back = pb::decode_as<robotc::IntRequest>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index(), -1);
}

struct BadBody {
  const char* name;
  std::string bytes;
  const char* display;
};

class RobotcDecodeErrors : public ::testing::TestWithParam<BadBody> {};

// The whole text is compared, so a change to the wording or the path order of the codec's errors
// fails here.
TEST_P(RobotcDecodeErrors, NameThePath) {
  auto r = pb::decode_as<robotc::MoveJRequest>(GetParam().bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), GetParam().display);
}

// NestedField traced: 0x3a is field 7 with 4 bytes, 0x0a field 1 with 2 bytes, and 0x08 field 1 as
// a varint where a double belongs. TagZero and BadWireType fail on the tag itself, before a field
// is known, so their texts carry no path.
INSTANTIATE_TEST_SUITE_P(
    Cases, RobotcDecodeErrors,
    ::testing::Values(
        BadBody{"DoubleAsVarint", "\x18\x01"s,
                "failed to decode Protobuf message: MoveJRequest.acceleration: invalid wire type: Varint (expected "
                "SixtyFourBit)"},
        BadBody{"NestedField", "\x3a\x04\x0a\x02\x08\x01"s,
                "failed to decode Protobuf message: Coordinate.x: Pr.position: MoveJRequest.pose_base: invalid wire "
                "type: Varint (expected SixtyFourBit)"},
        BadBody{"CutDouble", "\x21\x01\x02"s, "failed to decode Protobuf message: MoveJRequest.velocity: buffer underflow"},
        BadBody{"TagZero", "\x00\x01"s, "failed to decode Protobuf message: invalid tag value: 0"},
        BadBody{"BadWireType", "\x0f"s, "failed to decode Protobuf message: invalid wire type value: 7"},
        BadBody{"SubPastEnd", "\x3a\x05\x0a\x00"s, "failed to decode Protobuf message: MoveJRequest.pose_base: buffer underflow"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RobotcCodec, StringsMustBeUtf8) {
  auto r = pb::decode_as<robotc::Option>("\x0a\x01\xff"s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "failed to decode Protobuf message: Option.key: invalid string value: data is not UTF-8 encoded");
}

TEST(RobotcCodec, OsServerPoseHasItsOwnPackage) {
  osserver::RingData d;
  d.mutable_actual_tcp_pose()->set_x(1.0);
  EXPECT_EQ(orvik_proto::debug::to_string(d.actual_tcp_pose()),
            "Pr { x: 1.0, y: 0.0, z: 0.0, euler_1: 0.0, euler_2: 0.0, euler_3: 0.0 }");
  EXPECT_EQ(d.GetDescriptor()->full_name(), "osserver.RingData");
}

}  // namespace
}  // namespace file_robotc_codec_test
