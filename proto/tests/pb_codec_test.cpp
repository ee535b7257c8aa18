// Protobuf form of stored records: byte-exact encodings, decoding errors with their paths,
// skipping, nesting budget, merging; cross-checked against libprotobuf.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "pkg_support.hpp"
#include "orvik/db.pb.h"
#include "orvik/led.pb.h"
#include "orvik/motion.pb.h"
#include "orvik_test/kinds.pb.h"
#include "proto/debug.hpp"
#include "proto/json_mapping.hpp"
#include "proto/pb.hpp"
#include "proto/posture.hpp"
#include "pb_internal.hpp"

namespace file_pb_codec_test {
namespace {

namespace pb = orvik_proto::pb;
namespace posture = orvik_proto::orvik::posture;
namespace motion = orvik_proto::orvik::motion;
namespace db = orvik_proto::orvik::db;
using google::protobuf::util::MessageDifferencer;

using pkg::hex;

// Turns spaced hex text into raw bytes; hex goes the other way, so expected encodings can be
// written and compared as readable text.
std::string bytes(std::string_view hex_text) { return pkg::unhex(hex_text); }

// Each key is the field number times 8 plus the wire type, where 0 is a varint, 1 is 64-bit and 2
// is length-delimited. The first record reads: 0a is field 1 with a length, 09 is nine bytes, the
// next 09 is field 1 as 64-bit, and then comes 0.5 in little-endian order.
TEST(PbEncode, PostureWorkedEncodings) {
  posture::CartesianPose tcp;
  tcp.mutable_position()->set_x(0.5);
  EXPECT_EQ(hex(pb::encode(tcp)), "0a 09 09 00 00 00 00 00 00 e0 3f");

  posture::Pose joint;
  joint.set_kind(posture::pose::JOINT);
  joint.mutable_joint()->add_joint(1.0);
  // Field 21 needs a two-byte key: 21 * 8 + 2 = 170, written as aa 01. Inside it, 0a 08 starts a
  // packed run of eight bytes, even for a single value.
  EXPECT_EQ(hex(pb::encode(joint)), "08 01 aa 01 0a 0a 08 00 00 00 00 00 00 f0 3f");

  posture::CartesianFrame frame;
  frame.set_position_kind(posture::cartesian_frame::TCP);
  frame.mutable_position()->set_z(0.1);
  frame.set_rotation_kind(posture::cartesian_frame::CUSTOM);
  // The final 18 63 is field 3 as a varint with the value 99, the number behind CUSTOM.
  EXPECT_EQ(hex(pb::encode(frame)), "08 02 12 09 19 9a 99 99 99 99 99 b9 3f 18 63");

  posture::Rotation identity;
  identity.mutable_matrix()->set_m11(1.0);
  identity.mutable_matrix()->set_m22(1.0);
  identity.mutable_matrix()->set_m33(1.0);
  // The fields are numbered 11, 22 and 33, so the first key takes one byte and the others two: 9 +
  // 10 + 10 = 29 bytes, the 1d after the outer key.
  EXPECT_EQ(hex(pb::encode(identity)),
            "1a 1d 59 00 00 00 00 00 00 f0 3f b1 01 00 00 00 00 00 00 f0 3f 89 02 00 00 00 00 00 00 f0 3f");

  posture::Pose framed;
  framed.set_kind(posture::pose::CARTESIAN);
  framed.mutable_cart_frame_index()->set_name("a");
  EXPECT_EQ(hex(pb::encode(framed)), "08 02 62 03 0a 01 61");

  posture::Pose empty_joint;
  // Calling mutable_joint without setting anything is enough to make the sub-message present, so
  // it is written with length 0 while an untouched Pose encodes to nothing.
  empty_joint.mutable_joint();
  EXPECT_EQ(hex(pb::encode(empty_joint)), "aa 01 00");
  EXPECT_EQ(pb::encode(posture::Pose{}), "");
  EXPECT_EQ(pb::encoded_size(framed), 7u);
}

TEST(PbEncode, DefaultsSignsAndNaN) {
  posture::Position p;
  p.set_x(-0.0);
  EXPECT_EQ(pb::encode(p), "");  // -0.0 is a default
  p.set_y(std::numeric_limits<double>::quiet_NaN());
  // One key byte and eight value bytes: NaN differs from the default and is written, and x still
  // adds nothing.
  EXPECT_EQ(pb::encode(p).size(), 9u);
  auto back = pb::decode_as<posture::Position>(pb::encode(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::isnan(back->y()));
  // Since -0.0 was left out, x comes back as plain zero; the sign does not survive a round trip.
  EXPECT_FALSE(std::signbit(back->x()));

  posture::RotationMatrix m;
  m.set_m32(2.0);
  // 32 * 8 + 1 = 257, which as a varint is 81 02.
  EXPECT_EQ(hex(pb::encode(m)).substr(0, 5), "81 02");

  posture::Pose negative;
  negative.set_kind(static_cast<posture::pose::Kind>(-1));
  // Negative enumeration numbers are sign-extended to 64 bits, so -1 takes the full ten varint
  // bytes.
  EXPECT_EQ(hex(pb::encode(negative)), "08 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(pb::decode_as<posture::Pose>(pb::encode(negative))->kind(), -1);
}

TEST(PbEncode, TrajectoryExample) {
  motion::Trajectory t;
  t.set_kind(motion::PVT);
  auto* point = t.add_data();
  point->set_duration(0.5);
  auto* joint = point->add_joints();
  joint->set_pose(1.0);
  // A zero velocity set explicitly must still be written, because the field tracks presence; acc
  // is not set and stays absent.
  joint->set_velocity(0.0);
  const std::string expected =
      "08 01 5a 1d 52 12 09 00 00 00 00 00 00 f0 3f 11 00 00 00 00 00 00 00 00 59 00 00 00 00 00 00 e0 3f";
  // Fields go out in number order, not in the order they were set: joints (field 10, key 52) come
  // before duration (field 11, key 59). The point is 20 + 9 = 29 bytes long, hence 5a 1d.
  EXPECT_EQ(hex(pb::encode(t)), expected);
  auto back = pb::decode_as<motion::Trajectory>(bytes(expected));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*back, t));
  EXPECT_TRUE(back->data(0).joints(0).has_velocity());
  EXPECT_FALSE(back->data(0).joints(0).has_acc());
}

// One row of damaged input. prototype only supplies the message type through New() and is not
// owned, so it must outlive the row; bytes holds hex text that is converted when the row runs.
struct DecodeCase {
  const char* name;
  const google::protobuf::Message* prototype;
  std::string bytes;
  std::string error;  // display form
};

TEST(PbDecode, ErrorTextsAndPaths) {
  const motion::Trajectory trajectory;
  const posture::Pose pose;
  const posture::Position position;
  const db::Dirs dirs;
  const std::string p = "failed to decode Protobuf message: ";
  // Paths list the innermost field first and then each enclosing one. Faults in a key, or inside a
  // skipped undeclared field, have no path because no declared field is involved. A length fault
  // depends on where it lies: 5a 03 0a 01 promises three bytes when two are left, so the buffer
  // underflows, while 5a 02 0a 09 has input enough but its inner value crosses the two-byte limit.
  // The oversized key is 16 * 2^28 = 4294967296, one more than 32 bits hold.
  const DecodeCase cases[] = {
      {"key above 32 bits", &trajectory, "80 80 80 80 10", p + "invalid key value: 4294967296"},
      {"wire type 7", &trajectory, "07", p + "invalid wire type value: 7"},
      {"wire type 6", &trajectory, "0e", p + "invalid wire type value: 6"},
      {"key runs past the end", &trajectory, "80", p + "invalid varint"},
      {"eleven-byte varint", &trajectory, "08 80 80 80 80 80 80 80 80 80 80 01", p + "Trajectory.kind: invalid varint"},
      {"tenth byte above 1", &trajectory, "08 ff ff ff ff ff ff ff ff ff 02", p + "Trajectory.kind: invalid varint"},
      {"tag 0", &trajectory, "00", p + "invalid tag value: 0"},
      {"tag 0 wire type 5", &trajectory, "05", p + "invalid tag value: 0"},
      {"value missing", &trajectory, "08", p + "Trajectory.kind: invalid varint"},
      {"lone end group", &trajectory, "2c", p + "unexpected end group tag"},
      {"group closed by another field", &trajectory, "2b 34", p + "unexpected end group tag"},
      {"group never closed", &trajectory, "2b 28 01", p + "invalid varint"},
      {"skipped length past the end", &trajectory, "2a 05 00", p + "buffer underflow"},
      {"skipped fixed64 past the end", &trajectory, "29 00 00", p + "buffer underflow"},
      {"wrong wire type deep inside", &trajectory, "5a 04 52 02 08 01",
       p + "JointMove.pose: MovePvatRequest.joints: Trajectory.data: invalid wire type: Varint (expected SixtyFourBit)"},
      {"sub-message longer than the input", &pose, "5a 03 0a 01", p + "Pose.cart: buffer underflow"},
      {"value crosses the sub-message end", &pose, "5a 02 0a 09 09 00 00 00 00 00 00 f0 3f",
       p + "Pose.cart: delimited length exceeded"},
      {"packed run crosses its length", &pose, "aa 01 04 0a 04 00 00 00 00 00 00 00 00",
       p + "JointPose.joint: Pose.joint: delimited length exceeded"},
      {"packed value past the input", &pose, "aa 01 06 0a 04 00 00 00 00", p + "JointPose.joint: Pose.joint: buffer underflow"},
      {"short double", &position, "09 00 00", p + "Position.x: buffer underflow"},
      {"double sent as varint", &position, "08 01", p + "Position.x: invalid wire type: Varint (expected SixtyFourBit)"},
      {"kind sent as fixed64", &pose, "09 00 00 00 00 00 00 00 00",
       p + "Pose.kind: invalid wire type: SixtyFourBit (expected Varint)"},
      {"message sent as varint", &pose, "58 01", p + "Pose.cart: invalid wire type: Varint (expected LengthDelimited)"},
      {"end group on a declared field", &pose, "0c", p + "Pose.kind: invalid wire type: EndGroup (expected Varint)"},
      {"string not UTF-8", &dirs, "0a 03 0a 01 ff",
       p + "Dir.name: Dirs.dirs: invalid string value: data is not UTF-8 encoded"},
      {"string longer than the input", &dirs, "0a 03 0a 05 61", p + "Dir.name: Dirs.dirs: buffer underflow"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<google::protobuf::Message> m(c.prototype->New());
    auto r = pb::decode(bytes(c.bytes), *m);
    // Must stop here on success, since error() is read next.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_EQ(pb::encode(*m), "") << c.name << ": a failed decode leaves no partial record";
    // The reflection decoder reuses m, which the check above has just shown to be empty, and must
    // report an equal error, path included.
    auto slow = pb::internal::decode_with_reflection(bytes(c.bytes), *m);
    ASSERT_FALSE(slow.has_value()) << c.name;
    EXPECT_EQ(slow.error(), r.error()) << c.name;
  }
}

TEST(PbDecode, UndeclaredFieldsAreSkipped) {
  const std::string around = "08 01 %s 5a 00";  // kind PVT, the field, one empty point
  // These all carry field 5, which Trajectory does not declare, once per wire type; the last row
  // nests a group inside a group, so skipping has to pair up the end tags.
  const char* skipped[] = {
      "28 96 01",                    // varint
      "29 01 02 03 04 05 06 07 08",  // 64-bit
      "2a 03 61 62 63",              // length-delimited
      "2d 01 02 03 04",              // 32-bit
      "2b 28 01 2b 2a 00 2c 2c",     // group holding fields and a nested group
  };
  for (const char* field : skipped) {
    std::string text = around;
    text.replace(text.find("%s"), 2, field);
    auto t = pb::decode_as<motion::Trajectory>(bytes(text));
    ASSERT_TRUE(t.has_value()) << field << ": " << t.error().display();
    EXPECT_EQ(t->kind(), motion::PVT);
    // The empty point that follows is found only if exactly the bytes of the skipped field were
    // passed over.
    EXPECT_EQ(t->data_size(), 1);
    EXPECT_EQ(hex(pb::encode(*t)), "08 01 5a 00");  // skipped fields are not kept
  }
  // A double under number 4 inside a matrix is not a field of it.
  auto m = pb::decode_as<posture::RotationMatrix>(bytes("21 00 00 00 00 00 00 f0 3f 59 00 00 00 00 00 00 f0 3f"));
  ASSERT_TRUE(m.has_value());
  // Field 11 after the skipped one is still read.
  EXPECT_EQ(m->m11(), 1.0);
}

TEST(PbDecode, NestingBudget) {
  // Opens n groups of undeclared field 5, puts one varint in the innermost and closes them again.
  // The input is well formed, so depth is the only thing that can make it fail.
  auto groups = [](int n) {
    return std::string(static_cast<std::size_t>(n), '\x2b') + "\x28\x01" + std::string(static_cast<std::size_t>(n), '\x2c');
  };
  EXPECT_TRUE(pb::decode_as<motion::Trajectory>(groups(99)).has_value());
  auto r = pb::decode_as<motion::Trajectory>(groups(100));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "failed to decode Protobuf message: recursion limit reached");

  // Sub-messages: the record plus 100 nested levels decode, one more does not.
  auto nested = [](int n) {
    std::string body;
    // Works from the inside out: each pass puts key 0a and the current length in front of what is
    // there. One pass gives 0a 00, two give 0a 02 0a 00.
    for (int i = 0; i < n; ++i) {
      std::string outer = "\x0a";
      std::size_t len = body.size();
      // Lengths from 128 up need more than one varint byte. For 130 this pushes 82, shifts to 1,
      // and the line after the loop pushes 01. After 64 levels the body reaches 128 bytes, so the
      // limit cannot be tested without this.
      while (len >= 0x80) {
        outer.push_back(static_cast<char>(len | 0x80));
        len >>= 7;
      }
      outer.push_back(static_cast<char>(len));
      body = outer + body;
    }
    return body;
  };
  EXPECT_TRUE(pb::decode_as<orvik_test::Nested>(nested(100)).has_value());
  auto deep = pb::decode_as<orvik_test::Nested>(nested(101));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().description, "recursion limit reached");
  // One path entry for each level entered, even though the cause is the same limit.
  EXPECT_EQ(deep.error().path.size(), 101u);
  // Far deeper input fails the same way and never exhausts the stack.
  EXPECT_FALSE(pb::decode_as<orvik_test::Nested>(nested(5000)).has_value());
  // These groups are not closed either, so the decoder must stop at the depth limit and not
  // recurse once per byte.
  EXPECT_FALSE(pb::decode_as<motion::Trajectory>(std::string(100000, '\x2b')).has_value());
}

TEST(PbDecode, RepeatedAndMergedFields) {
  // Single 8-byte values and one packed run give the same list; writing it again packs it.
  const std::string singles = "09 00 00 00 00 00 00 f0 3f 09 00 00 00 00 00 00 00 40 09 00 00 00 00 00 00 08 40";
  const std::string packed = "0a 18 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 40 00 00 00 00 00 00 08 40";
  auto a = pb::decode_as<posture::JointPose>(bytes(singles));
  auto b = pb::decode_as<posture::JointPose>(bytes(packed));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*a, *b));
  EXPECT_EQ(a->joint_size(), 3);
  // Key 0a with length 18 hex, that is 24 bytes or three doubles: the list is written packed
  // whichever way it arrived.
  EXPECT_EQ(hex(pb::encode(*a)), packed);
  // A mix of both appends in order.
  auto mixed = pb::decode_as<posture::JointPose>(bytes("0a 08 00 00 00 00 00 00 f0 3f 09 00 00 00 00 00 00 00 40"));
  ASSERT_TRUE(mixed.has_value());
  // A packed run does not replace what was read, and neither does a single value after it.
  EXPECT_EQ(mixed->joint_size(), 2);

  // A second rotation record fills in its forms and keeps the others.
  posture::CartesianPose first, second;
  first.mutable_rotation()->mutable_euler_zyx()->set_z(1.0);
  second.mutable_rotation()->mutable_quaternion()->set_w(1.0);
  // Joining two encodings amounts to merging the records: rotation appears twice in the input and
  // its sub-messages are combined field by field.
  auto merged = pb::decode_as<posture::CartesianPose>(pb::encode(first) + pb::encode(second));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->rotation().euler_zyx().z(), 1.0);
  EXPECT_EQ(merged->rotation().quaternion().w(), 1.0);
  // A later scalar replaces the earlier one.
  EXPECT_EQ(pb::decode_as<posture::Pose>(bytes("08 01 08 02"))->kind(), posture::pose::CARTESIAN);
}

TEST(PbDecode, UndefinedEnumerationNumbersAreKept) {
  auto frame = pb::decode_as<posture::CartesianFrame>(bytes("18 05"));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->rotation_kind(), 5);
  // The number is kept as read, so the record survives re-encoding even though 5 has no name.
  EXPECT_EQ(hex(pb::encode(*frame)), "18 05");
  // JSON is stricter than the binary form and refuses a number without a name; the debug text
  // below prints the bare number.
  EXPECT_EQ(orvik_proto::json::to_json(*frame).error().text, "Invalid variant 5");
  EXPECT_EQ(orvik_proto::debug::to_string(*frame),
            "CartesianFrame { position_kind: Base, position: None, rotation_kind: 5, rotation: None }");
}

TEST(PbDecode, EmptyInputIsADefaultRecord) {
  auto p = pb::decode_as<posture::Pose>("");
  ASSERT_TRUE(p.has_value());
  // Zero bytes are a valid encoding of a record with nothing set, so this is no error and the
  // sub-messages stay absent.
  EXPECT_EQ(p->kind(), posture::pose::UNKNOWN);
  EXPECT_FALSE(p->has_joint());
}

// Random records: our encoder equals libprotobuf's wherever no -0.0 is involved, and both
// decoders agree on the bytes.
TEST(PbCodec, AgreesWithLibprotobufOnRandomRecords) {
  // The fixed seed makes a failing iteration, whose number is in the message, repeatable.
  std::mt19937 rng{42};
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  // Draws 0 to 3. A plain test of coin(rng) holds three times in four and a comparison with 0 once
  // in four, which sets how often a field is present.
  std::uniform_int_distribution<int> coin(0, 3);
  for (int iter = 0; iter < 2000; ++iter) {
    motion::Trajectory t;
    // About one record in four gets -7, a negative number that takes ten varint bytes; the rest
    // use 0 to 2.
    t.set_kind(static_cast<motion::PvatKind>(coin(rng) == 0 ? -7 : coin(rng) % 3));
    const int points = coin(rng);
    for (int i = 0; i < points; ++i) {
      auto* p = t.add_data();
      if (coin(rng)) p->set_duration(value(rng));
      const int joints = coin(rng) * 2;
      for (int j = 0; j < joints; ++j) {
        auto* jm = p->add_joints();
        if (coin(rng)) jm->set_pose(value(rng));
        // Sometimes sets the velocity to exactly 0.0, so that presence without a value is compared
        // with libprotobuf as well.
        if (coin(rng) == 0) jm->set_velocity(coin(rng) ? value(rng) : 0.0);
        if (coin(rng) == 0) jm->set_acc(value(rng));
      }
    }
    std::string ours = pb::encode(t), theirs;
    ASSERT_TRUE(t.SerializeToString(&theirs));
    // Comparing hex text keeps a mismatch readable. Equal bytes mean that field order, packing and
    // presence rules agree.
    ASSERT_EQ(hex(ours), hex(theirs)) << iter;
    auto back = pb::decode_as<motion::Trajectory>(ours);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    ASSERT_TRUE(MessageDifferencer::Equals(*back, t)) << iter;
    motion::Trajectory slow;
    ASSERT_TRUE(pb::internal::decode_with_reflection(ours, slow).has_value());
    ASSERT_TRUE(MessageDifferencer::Equals(slow, t)) << iter;

    posture::Pose pose;
    pose.set_kind(static_cast<posture::pose::Kind>(coin(rng)));
    if (coin(rng)) pose.mutable_cart()->mutable_position()->set_y(value(rng));
    if (coin(rng)) pose.mutable_cart()->mutable_rotation()->mutable_matrix()->set_m23(value(rng));
    if (coin(rng) == 0) pose.mutable_cart_frame_index()->set_dir(coin(rng) ? "d\xc3\xa9" : "");
    if (coin(rng)) {
      const int n = coin(rng) * 3;
      // n may be 0 after nothing has been added, and then the joint sub-message stays absent
      // because the loop never calls mutable_joint.
      for (int j = 0; j < n; ++j) pose.mutable_joint()->add_joint(value(rng));
    }
    ours = pb::encode(pose);
    ASSERT_TRUE(pose.SerializeToString(&theirs));
    ASSERT_EQ(hex(ours), hex(theirs)) << iter;
    auto pose_back = pb::decode_as<posture::Pose>(ours);
    ASSERT_TRUE(pose_back.has_value());
    ASSERT_TRUE(MessageDifferencer::Equals(*pose_back, pose)) << iter;
  }
}

// Damaged records: the fast path (check, then libprotobuf builds) and the reflection path give
// the same record or the same error.
TEST(PbDecode, BothPathsAgreeOnDamagedRecords) {
  motion::Trajectory t;
  t.set_kind(motion::PVAT);
  for (int i = 0; i < 3; ++i) {
    auto* p = t.add_data();
    p->set_duration(0.25 * i);
    for (int j = 0; j < 2; ++j) {
      auto* jm = p->add_joints();
      jm->set_pose(i - j);
      jm->set_velocity(0.5);
    }
  }
  // The second sample covers kinds of fields that the trajectory lacks: a map, strings, a
  // timestamp, a list of enumeration values and an unsigned number.
  orvik_test::Kinds k;
  (*k.mutable_styles())[3].set_id(7);
  k.add_names("ab");
  k.mutable_time()->set_seconds(9);
  k.add_ds(1.5);
  k.add_kinds(orvik_test::PVT);
  k.set_ou32(3);
  const google::protobuf::Message* samples[] = {&t, &k};
  std::mt19937 rng{1234};
  for (const auto* sample : samples) {
    const std::string good = pb::encode(*sample);
    for (int iter = 0; iter < 3000; ++iter) {
      std::string damaged = good;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % damaged.size();
        // Overwrites, removes or inserts one byte. Overwriting may pick the byte already there, so
        // some inputs stay valid; both outcomes are handled below.
        switch (rng() % 3) {
          case 0: damaged[at] = static_cast<char>(rng()); break;
          case 1: damaged.erase(at, 1); break;
          default: damaged.insert(at, 1, static_cast<char>(rng())); break;
        }
        // Restores the good bytes if the last one was removed, since the next edit takes a
        // remainder by the size, which must not be zero.
        if (damaged.empty()) damaged = good;
      }
      // Separate messages, so that neither decoder can build on what the other has filled in.
      std::unique_ptr<google::protobuf::Message> fast(sample->New()), slow(sample->New());
      auto a = pb::decode(damaged, *fast);
      auto b = pb::internal::decode_with_reflection(damaged, *slow);
      ASSERT_EQ(a.has_value(), b.has_value()) << hex(damaged);
      if (a) {
        // Compared through their encodings because a damaged double may be NaN, which
        // MessageDifferencer by default does not treat as equal to itself.
        ASSERT_EQ(hex(pb::encode(*fast)), hex(pb::encode(*slow))) << hex(damaged);
        // libprotobuf normally keeps fields it does not know, so the fast path has to get rid of
        // them to match the reflection path.
        ASSERT_EQ(fast->GetReflection()->GetUnknownFields(*fast).field_count(), 0) << hex(damaged);
      } else {
        ASSERT_EQ(a.error(), b.error()) << hex(damaged);
      }
    }
  }
}

TEST(PbCodec, MapsStringsAndTimestampsRoundTrip) {
  orvik_test::Kinds k;
  (*k.mutable_styles())[3].set_id(0);
  (*k.mutable_styles())[-1].set_id(5);
  k.add_names("");
  k.add_names("x");
  k.mutable_time()->set_seconds(-5);
  k.set_u64(~0ull);
  k.set_ou32(0);
  k.add_kinds(orvik_test::PVAT);
  k.add_kinds(static_cast<orvik_test::PvatKind>(-3));
  const std::string ours = pb::encode(k);
  orvik_test::Kinds theirs;
  // libprotobuf must be able to read our bytes, not just our own decoder. The record holds edge
  // values: a negative map key, an empty string, the largest 64-bit number and an undefined
  // enumeration number.
  ASSERT_TRUE(theirs.ParseFromString(ours));
  EXPECT_TRUE(MessageDifferencer::Equals(theirs, k));
  auto back = pb::decode_as<orvik_test::Kinds>(ours);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*back, k));
  // The field was set to 0, so only its presence shows that it was written at all.
  EXPECT_TRUE(back->has_ou32());

  // Map entries are written in key order, whatever order they were inserted in.
  orvik_test::Kinds forward, backward;
  for (int key = 0; key < 20; ++key) (*forward.mutable_styles())[key].set_id(key);
  for (int key = 19; key >= 0; --key) (*backward.mutable_styles())[key].set_id(key);
  // Iteration over a protobuf map has no defined order, so the encoder has to sort the keys for
  // equal maps to give equal bytes. The JSON form below must keep the same rule.
  EXPECT_EQ(pb::encode(forward), pb::encode(backward));
  EXPECT_EQ(*orvik_proto::json::to_json(forward), *orvik_proto::json::to_json(backward));
}

}  // namespace
}  // namespace file_pb_codec_test

namespace file_pb_codec_test {
namespace {
// A map entry holding only an undeclared field: decode, encode, decode, encode must be stable.
TEST(PbDecode, MapEntryWithOnlyUndeclaredFieldRoundTrips) {
  const unsigned char raw[] = {0xa0, 0xff, 0xed, 0xfd, 0x89, 0x00, 0x61, 0x10, 0x02, 0x0a, 0x89, 0x00, 0x61, 0x10, 0x02,
                               0x00, 0x78, 0x78, 0x78, 0x6d, 0x00, 0x78, 0x78, 0x78, 0x6d};
  // The length is passed explicitly because the data contains zero bytes, at which a plain C
  // string would end.
  const std::string bytes(reinterpret_cast<const char*>(raw), sizeof raw);
  orvik_proto::orvik::led::LedStyles first;
  ASSERT_TRUE(pb::decode(bytes, first));
  const std::string once = pb::encode(first);
  orvik_proto::orvik::led::LedStyles second;
  ASSERT_TRUE(pb::decode(once, second));
  // The first encoding is the reference, not the raw input: undeclared fields are dropped on
  // decoding, so the input itself need not be reproduced, but from then on the bytes must not
  // change.
  EXPECT_EQ(pb::encode(second), once);
  // The size is computed separately from the writing, so the two must agree on how a map entry is
  // laid out.
  EXPECT_EQ(pb::encoded_size(second), once.size());
}
}  // namespace
}  // namespace file_pb_codec_test

namespace file_pb_codec_test {
namespace {
TEST(PbDecode, MapEntriesWithRepeatedKeysRoundTrip) {
  const unsigned char raw[] = {0xa0, 0xff, 0xed, 0xfd, 0x89, 0x00, 0x89, 0x00, 0x61, 0x0a, 0x0a, 0x0a, 0x00, 0x0a, 0x00, 0xf0, 0xff, 0xf5, 0x61, 0x0a, 0x0a, 0x0a, 0x00, 0x0a, 0x00, 0xf0, 0xff, 0xf5, 0xff, 0x0a, 0x00, 0x0a, 0x00, 0x10, 0x10};
  const std::string bytes(reinterpret_cast<const char*>(raw), sizeof raw);
  orvik_proto::orvik::led::LedStyles first;
  ASSERT_TRUE(pb::decode(bytes, first));
  const std::string once = pb::encode(first);
  // A map holds one value per key, so the size must count the entries that remain after decoding
  // and not those that were in the input.
  EXPECT_EQ(once.size(), pb::encoded_size(first));
  orvik_proto::orvik::led::LedStyles second;
  ASSERT_TRUE(pb::decode(once, second));
  // Once the repeated keys have been merged, another round trip must change nothing.
  EXPECT_EQ(pb::encode(second), once);
}
}  // namespace
}  // namespace file_pb_codec_test
