// Debug forms of messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvik/db.pb.h"
#include "orvik_test/kinds.pb.h"
#include "proto/debug.hpp"
#include "proto/posture.hpp"

namespace file_debug_print_test {
namespace {

namespace debug = orvik_proto::debug;
namespace posture = orvik_proto::orvik::posture;

// Fields without presence print even when unset, so y shows as 0.0, and whole doubles keep a
// trailing ".0". Fields with presence print as None or Some(...).
TEST(DebugPrint, PostureForms) {
  posture::Position p;
  p.set_x(0.1);
  p.set_z(0.5);
  EXPECT_EQ(debug::to_string(p), "Position { x: 0.1, y: 0.0, z: 0.5 }");

  posture::Pose pose;
  pose.set_kind(posture::pose::JOINT);
  pose.mutable_joint()->add_joint(0.0);
  pose.mutable_joint()->add_joint(1.25);
  EXPECT_EQ(debug::to_string(pose.joint()), "JointPose { joint: [0.0, 1.25] }");
  EXPECT_EQ(debug::to_string(pose),
            "Pose { kind: Joint, cart: None, cart_frame_index: None, cart_frame: None, joint: Some(JointPose { joint: "
            "[0.0, 1.25] }) }");

  posture::CartesianFrame frame;
  frame.set_rotation_kind(posture::cartesian_frame::CUSTOM);
  // Calling the mutable accessor is enough to mark rotation as present, so it prints as Some(...)
  // with three None members instead of None.
  frame.mutable_rotation();
  EXPECT_EQ(debug::to_string(frame),
            "CartesianFrame { position_kind: Base, position: None, rotation_kind: Custom, rotation: Some(Rotation { "
            "euler_zyx: None, quaternion: None, matrix: None }) }");
  frame.set_position_kind(posture::cartesian_frame::LAST_FLANGE);
  // The expected prefix is 44 characters long, counting the space after the comma; a change to
  // that text needs a new count here.
  EXPECT_EQ(debug::to_string(frame).substr(0, 44), "CartesianFrame { position_kind: LastFlange, ");

  orvik_proto::orvik::db::LoadRequest req;
  req.set_name("a\"b\n");
  EXPECT_EQ(debug::to_string(req), "LoadRequest { name: \"a\\\"b\\n\", dir: \"\" }");
}

TEST(DebugPrint, NumberForms) {
  // The fixed form holds at 0.0001 and at 1e15, while 1e-5 and 1e16 switch to an exponent.
  // Negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},     {1.0, "1.0"},   {0.0001, "0.0001"}, {1e-5, "1e-5"},
      {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"},       {1e16, "1e16"},     {-2.5e20, "-2.5e20"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) {
    std::string s;
    debug::append_double(s, v);
    EXPECT_EQ(s, text);
  }
}

TEST(DebugPrint, EveryFieldKind) {
  orvik_test::Kinds k;
  k.set_i32(-3);
  k.set_u64(7);
  // A float prints at its own precision. Widened to double, 0.1f would show as
  // 0.10000000149011612.
  k.set_f(0.1f);
  k.set_s("x\ty");
  k.set_od(2.0);
  k.add_ds(1.0);
  k.add_kinds(orvik_test::PVAT);
  k.add_items()->set_id(1);
  (*k.mutable_styles())[4].set_id(2);
  k.set_pair(orvik_test::SECOND);
  // 255 has no name in the enumeration, so the number itself is printed.
  k.set_sensor(static_cast<orvik_test::ForceSensor>(255));
  k.mutable_time()->set_seconds(1);
  k.mutable_empty();
  const std::string text = debug::to_string(k);
  EXPECT_EQ(text,
            "Kinds { d: 0.0, f: 0.1, i32: -3, u32: 0, u64: 7, b: false, s: \"x\\ty\", kind: Pt, od: Some(2.0), ds: [1.0], "
            "kinds: [Pvat], item: None, items: [Item { id: 1 }], styles: {4: Item { id: 2 }}, time: Some(Timestamp { "
            "seconds: 1, nanos: 0 }), empty: Some(Empty), autoRestart: false, sensor: 255, parity: None, single: Only, "
            "pair: Second2, ou32: None, names: [] }");
  // The hex option turns the unnamed 255 into ff.
  EXPECT_NE(debug::to_string(k, {.hex = true}).find("sensor: ff,"), std::string::npos);
  EXPECT_EQ(debug::enum_name(*orvik_test::ForceSensor_descriptor(), 21), "Torque6");
  // A number without a name comes back as its decimal digits, not as an empty string.
  EXPECT_EQ(debug::enum_name(*orvik_test::ForceSensor_descriptor(), 3), "3");
}

}  // namespace
}  // namespace file_debug_print_test
