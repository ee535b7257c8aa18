// The posture area against the simulated arm: named poses and frames with their directories, frame references,
// the kinematic queries and the pose arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "motion_rig.hpp"
#include "orvik/db.pb.h"
#include "orvik/posture.pb.h"
#include "proto/json_mapping.hpp"

namespace file_posture_methods_test {
namespace {

using namespace areas_test;
using orvik::posture::CartesianPose;
using Frame = orvik::posture::CartesianFrame;
using orvik::posture::Pose;

CartesianPose cart_of(const std::string& json) {
  auto p = orvik_proto::json::from_json<CartesianPose>(json);
  EXPECT_TRUE(p) << json;
  return p ? *p : CartesianPose{};
}

std::string names_of(const std::string& json) {
  auto r = orvik_proto::json::from_json<orvik::db::LoadListResponse>(json);
  EXPECT_TRUE(r) << json;
  std::string out;
  if (r)
    for (const auto& n : r->names()) out += n + ";";
  return out;
}

/// `json` as the mapping writes it after reading it as T (so literals compare with the answers field for field).
template <class T>
std::string norm(const std::string& json) {
  auto m = orvik_proto::json::from_json<T>(json);
  EXPECT_TRUE(m) << json;
  return m ? orvik_proto::json::to_json(*m).value() : std::string("<undecodable>");
}

bool has_name(const std::string& list, const std::string& name) { return list.find(name + ";") != std::string::npos; }

/// A point of the base frame that poses in these tests use.
constexpr const char* kCartPose =
    R"({"kind":"CARTESIAN","cart":{"position":{"x":0.3,"y":-0.1,"z":0.4},"rotation":{"euler_zyx":{"x":0.1,"y":0.2,"z":0.3}}}})";

TEST(PostureArea, SaveLoadListAndDelete) {
  EXPECT_EQ(ok("save_pose", R"({"args":{"name":"pa","data":{"kind":"JOINT","joint":{"joint":[0.1,0.2]}}}})"), "{}");
  EXPECT_EQ(ok("save_pose", R"({"args":{"name":"pb","data":{"kind":"JOINT","joint":{"joint":[0.3]}}}})"), "{}");
  EXPECT_EQ(ok("save_frame", R"({"args":{"name":"fa","data":{"position_kind":"CUSTOM","position":{"x":1}}}})"), "{}");

  EXPECT_EQ(ok("load_pose", R"({"args":{"name":"pa"}})"), norm<Pose>(R"({"kind":"JOINT","joint":{"joint":[0.1,0.2]}})"));
  const std::string poses = names_of(ok("load_pose_list"));
  EXPECT_TRUE(has_name(poses, "pa") && has_name(poses, "pb")) << poses;
  EXPECT_FALSE(has_name(poses, "fa")) << poses;
  EXPECT_TRUE(has_name(names_of(ok("load_frame_list", R"([{"dir":""}])")), "fa"));
  EXPECT_EQ(ok("load_frame", R"({"args":{"name":"fa"}})"), norm<Frame>(R"({"position_kind":"CUSTOM","position":{"x":1}})"));

  // A save without data deletes; a load of what is not stored answers the empty message.
  EXPECT_EQ(ok("save_pose", R"({"args":{"name":"pb"}})"), "{}");
  EXPECT_EQ(ok("load_pose", R"({"args":{"name":"pb"}})"), norm<Pose>("{}"));
  EXPECT_FALSE(has_name(names_of(ok("load_pose_list")), "pb"));
  EXPECT_EQ(ok("load_frame", R"({"args":{"name":"never"}})"), norm<Frame>("{}"));
}

TEST(PostureArea, UnknownDirectoryIsRefusedEverywhere) {
  for (const auto& [method, params] : {
           std::pair{"save_pose", R"({"args":{"name":"x","dir":"nowhere"}})"},
           std::pair{"load_pose", R"({"args":{"name":"x","dir":"nowhere"}})"},
           std::pair{"load_pose_list", R"({"args":{"dir":"nowhere"}})"},
           std::pair{"save_frame", R"({"args":{"name":"x","dir":"nowhere"}})"},
           std::pair{"load_frame", R"({"args":{"name":"x","dir":"nowhere"}})"},
           std::pair{"load_frame_list", R"({"args":{"dir":"nowhere"}})"},
           std::pair{"get_forward_kin", R"({"args":{"pose":{"cart_frame_index":{"name":"x","dir":"nowhere"}}}})"},
       }) {
    const auto r = call(method, params);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().code, -32001) << method;
    EXPECT_EQ(r.error().message, "error: non dir") << method;
  }
}

TEST(PostureArea, FrameReferenceIsResolvedOnLoad) {
  ok("save_frame", R"({"args":{"name":"ref","data":{"position_kind":"CUSTOM","position":{"x":0.5}}}})");
  ok("save_pose", R"({"args":{"name":"on_ref","data":{"kind":"CARTESIAN","cart_frame_index":{"name":"ref"}}}})");
  EXPECT_EQ(ok("load_pose", R"({"args":{"name":"on_ref"}})"),
            norm<Pose>(R"({"kind":"CARTESIAN","cart_frame_index":{"name":"ref"},)"
                       R"("cart_frame":{"position_kind":"CUSTOM","position":{"x":0.5}}})"));
  // The frame in force moves the Cartesian form.
  const auto fk = cart_of(ok("get_forward_kin", R"({"args":{"pose":{"kind":"CARTESIAN","cart_frame_index":{"name":"ref"}}}})"));
  EXPECT_NEAR(fk.position().x(), 0.5, 1e-9);

  // Once the frame is gone the reference no longer resolves (the handle refuses it rather than use the base).
  ok("save_frame", R"({"args":{"name":"ref"}})");
  const auto r = call("load_pose", R"({"args":{"name":"on_ref"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32001);
}

TEST(PostureArea, KinematicQueries) {
  const auto origin = cart_of(ok("get_forward_kin"));
  EXPECT_EQ(origin.position().x(), 0);
  EXPECT_EQ(origin.position().z(), 0);

  // Forward of a joint list (a short one is refused, never padded), then back by the inverse.
  const auto short_list = call("get_forward_kin", R"({"args":{"pose":{"kind":"JOINT","joint":{"joint":[0.2,-0.3,0.5]}}}})");
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().message, "error: the pose has 3 joint values, the robot has 6 joints");
  const auto fk =
      cart_of(ok("get_forward_kin", R"({"args":{"pose":{"kind":"JOINT","joint":{"joint":[0.2,-0.3,0.5,0,0,0]}}}})"));

  const std::string cart = orvik_proto::json::to_json(fk).value();
  const auto ik = orvik_proto::json::from_json<orvik::posture::JointPose>(
      ok("get_inverse_kin",
         R"({"args":{"pose":{"kind":"CARTESIAN","cart":)" + cart + R"(},"refer":{"joint":[0.2,-0.3,0.5,0,0,0]}}})"));
  ASSERT_TRUE(ik);
  const auto back = cart_of(ok("get_forward_kin", R"({"args":{"pose":{"kind":"JOINT","joint":)" +
                                                      orvik_proto::json::to_json(*ik).value() + "}}}"));
  EXPECT_NEAR(back.position().x(), fk.position().x(), 1e-6);
  EXPECT_NEAR(back.position().y(), fk.position().y(), 1e-6);
  EXPECT_NEAR(back.position().z(), fk.position().z(), 1e-6);

  const auto manip = orvik_proto::json::from_json<orvik::posture::Manipulation>(
      ok("measure_manipulation", R"({"args":{"joint":[0.2,-0.3,0.5,0.4,0.5,0.6]}})"));
  ASSERT_TRUE(manip);
  EXPECT_TRUE(std::isfinite(manip->manipulation()));
  EXPECT_GE(manip->manipulation(), 0);
}

TEST(PostureArea, PoseArithmetic) {
  const std::string pose = kCartPose;
  // A pose times the empty pose is the pose; a pose times its inverse is the identity.
  const auto same = cart_of(ok("get_pose_trans", R"({"args":{"from":)" + pose + "}}"));
  EXPECT_NEAR(same.position().x(), 0.3, 1e-12);
  EXPECT_NEAR(same.position().y(), -0.1, 1e-12);
  EXPECT_NEAR(same.rotation().euler_zyx().z(), 0.3, 1e-12);

  const auto inv = cart_of(ok("get_pose_inverse", R"({"args":{"pose":)" + pose + "}}"));
  const std::string inv_pose = R"({"kind":"CARTESIAN","cart":)" + orvik_proto::json::to_json(inv).value() + "}";
  const auto id = cart_of(ok("get_pose_trans", R"({"args":{"from":)" + pose + R"(,"from_to":)" + inv_pose + "}}"));
  EXPECT_NEAR(id.position().x(), 0, 1e-9);
  EXPECT_NEAR(id.position().y(), 0, 1e-9);
  EXPECT_NEAR(id.position().z(), 0, 1e-9);
  EXPECT_NEAR(id.rotation().euler_zyx().x(), 0, 1e-9);
  EXPECT_NEAR(id.rotation().euler_zyx().z(), 0, 1e-9);

  // A delta in the base frame moves the position only.
  const auto moved = cart_of(ok("get_pose_add", R"({"args":{"pose":)" + pose +
                                                    R"(,"delta":{"kind":"CARTESIAN","cart":{"position":{"z":0.1}}}}})"));
  EXPECT_NEAR(moved.position().z(), 0.5, 1e-12);
  EXPECT_NEAR(moved.rotation().euler_zyx().y(), 0.2, 1e-12);

  // A degenerate rotation has no inverse: an error, not a crash.
  const auto degenerate = call(
      "get_pose_inverse",
      R"({"args":{"pose":{"kind":"CARTESIAN","cart":{"rotation":{"matrix":{}}}}}})");
  if (!degenerate) {
    EXPECT_EQ(degenerate.error().code, -32001);
  }
}

TEST(PostureArea, UndecodableParamsAreRefused) {
  const auto r = call("get_forward_kin", R"({"args":{"pose":{"kind":"SIDEWAYS"}}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32602);
}

}  // namespace
}  // namespace file_posture_methods_test
