// The kinematic area against the simulated arm: the velocity factor as stored, sent and read back, the two
// calibrations and their errors, the DH and TCP setters, and the kinematic data cell.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "area_helpers.hpp"
#include "controller/status/status.hpp"
#include "orvik/kinematic.pb.h"
#include "orvik/posture.pb.h"
#include "rc/error.hpp"
#include "util/paths.hpp"

namespace file_kinematic_methods_test {
namespace {

using namespace areas_test;
using orvik::posture::CartesianPose;

TEST(KinematicArea, VelocityFactorIsRaisedToTenStoredAndReadBackTruncated) {
  ready_arm();
  // `stored` is the request raised to at least 10, `scale` is that divided by 100 as the
  // controller reports it, and `read` is the scale times 100 with the fraction cut. A request of 5
  // is thus stored as 10, sent as 0.1 and read as 10.
  const struct {
    std::optional<std::string> params;
    std::int32_t stored;
    double scale;
    std::int32_t read;
  } cases[] = {
      {std::nullopt, 10, 0.1, 10},
      {args(R"({"speed_factor":5})"), 10, 0.1, 10},
      {args(R"({"speed_factor":29})"), 29, 0.29, 28},  // 0.29 * 100 is just below 29
      {args(R"({"speed_factor":150})"), 150, 1.5, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.value_or("no params"));
    EXPECT_EQ(ok("set_kin_factor", c.params), "{}");
    EXPECT_EQ(user_cfg()->get_velocity_factor(), c.stored);
    // The factor is read back only after the new scale has reached the status, or the previous
    // case's value could be returned.
    EXPECT_TRUE(eventually([&] { return robot().get_status()->vel_scale == c.scale; }));
    EXPECT_EQ(parse<orvik::kinematic::KinFactor>(ok("get_kin_factor")).speed_factor(), c.read);
  }
  // Back to full speed, since later tests move the same arm.
  EXPECT_EQ(ok("set_kin_factor", args(R"({"speed_factor":100})")), "{}");
}

TEST(KinematicArea, CalcFrameFromThreePointsAndItsErrors) {
  // The second case puts all three points on the x axis, so they span no plane and the result is
  // -2. In the third, x lies along +x from the origin point and xy along +y, so the frame keeps
  // the base axes and only its origin moves.
  const struct {
    std::optional<std::string> params;
    std::string error;  // "" when it succeeds
  } cases[] = {
      {std::nullopt, "error: calc_frame failed: -1"},
      {args(R"({"o":{"position":{"x":0,"y":0,"z":0}},"x":{"position":{"x":0.1,"y":0,"z":0}},)"
            R"("xy":{"position":{"x":0.2,"y":0,"z":0}}})"),
       "error: calc_frame failed: -2"},
      // The rotations of the three poses are ignored.
      {args(R"({"o":{"position":{"x":0.5,"y":0,"z":0.1}},"x":{"position":{"x":0.6,"y":0,"z":0.1}},)"
            R"("xy":{"position":{"x":0.5,"y":0.1,"z":0.1},"rotation":{"quaternion":{"w":0,"i":1,"j":0,"k":0}}}})"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.value_or("no params"));
    auto r = call("calc_frame", c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, -32001);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_FALSE(r.error().data_json);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    const auto pose = parse<CartesianPose>(*r);
    EXPECT_NEAR(pose.position().x(), 0.5, 1e-12);
    EXPECT_NEAR(pose.position().y(), 0, 1e-12);
    EXPECT_NEAR(pose.position().z(), 0.1, 1e-12);
    // The xy pose carries a half turn about x (i = 1); had it been used, w would not be 1.
    EXPECT_NEAR(pose.rotation().quaternion().w(), 1, 1e-12);
    EXPECT_NEAR(pose.rotation().matrix().m11(), 1, 1e-12);
    EXPECT_NEAR(pose.rotation().euler_zyx().x(), 0, 1e-12);
  }
}

/// A flange pose that puts the tool point (0, 0, 0.1) of the flange frame at (0.5, 0, 0.2), the flange turned
/// by `angle` about the x axis (`about_x`) or the y axis; `shift` moves the flange off that point along x.
std::string flange_pose(double angle, bool about_x, double shift = 0) {
  // The flange position is the tool point minus the rotated offset. For 0.3 rad about x the offset
  // becomes about (0, -0.02955, 0.09553), so the flange sits at y 0.02955 and z 0.10447.
  const double s = std::sin(angle), c = std::cos(angle);
  // R t for t = (0, 0, 0.1).
  const double rx = about_x ? 0 : 0.1 * s, ry = about_x ? -0.1 * s : 0, rz = 0.1 * c;
  // A quaternion holds the sine and cosine of half the angle, with the sine on the axis turned
  // about.
  const double qi = about_x ? std::sin(angle / 2) : 0, qj = about_x ? 0 : std::sin(angle / 2);
  return R"({"position":{"x":)" + std::to_string(0.5 - rx + shift) + R"(,"y":)" + std::to_string(-ry) +
         R"(,"z":)" + std::to_string(0.2 - rz) + R"(},"rotation":{"quaternion":{"w":)" +
         std::to_string(std::cos(angle / 2)) + R"(,"i":)" + std::to_string(qi) + R"(,"j":)" + std::to_string(qj) +
         R"(,"k":0}}})";
}

TEST(KinematicArea, CalcTcpFindsTheToolPointOrRefusesScatteredPoses) {
  // These three poses agree on the tool point, so the refusal comes from their number and not from
  // scatter. Leaving the params out gives the same code.
  const std::string three = args(R"({"poses":[)" + flange_pose(0, true) + "," + flange_pose(0.3, true) + "," +
                                  flange_pose(0.3, false) + "]}");
  const auto few = error_of("calc_tcp", three);
  EXPECT_EQ(few.code, -32001);
  EXPECT_EQ(few.message, "error: calc_tcp failed: -1");
  EXPECT_EQ(error_of("calc_tcp").message, "error: calc_tcp failed: -1");

  // The flange is tilted both ways about two different axes; turning about a single axis would
  // leave the offset along that axis undetermined.
  const std::string poses = flange_pose(0, true) + "," + flange_pose(0.3, true) + "," + flange_pose(-0.3, true) +
                            "," + flange_pose(0.3, false) + "," + flange_pose(-0.3, false);
  const auto tcp = parse<CartesianPose>(ok("calc_tcp", args(R"({"poses":[)" + poses + "]}")));
  // std::to_string writes six decimals, so the poses are rounded and the position is compared to
  // 1e-5 only.
  EXPECT_NEAR(tcp.position().x(), 0, 1e-5);
  EXPECT_NEAR(tcp.position().y(), 0, 1e-5);
  EXPECT_NEAR(tcp.position().z(), 0.1, 1e-5);
  EXPECT_NEAR(tcp.rotation().quaternion().w(), 1, 1e-12);

  // One pose 0.5 m off: the tool points scatter by more than the tolerance.
  const std::string scattered = flange_pose(0, true) + "," + flange_pose(0.3, true) + "," +
                                flange_pose(-0.3, true, 0.5) + "," + flange_pose(0.3, false) + "," +
                                flange_pose(-0.3, false);
  EXPECT_EQ(error_of("calc_tcp", args(R"({"poses":[)" + scattered + "]}")).message, "error: calc_tcp failed: -2");
}

TEST(KinematicArea, DhParametersAreAppliedStoredAndDeletedWithTheMarker) {
  ready_arm();
  // The model the controller already uses is sent back unchanged, so it can serve as the expected
  // value after the deletions as well.
  const std::string before = ok("get_dh");
  const auto dh = parse<orvik::kinematic::DhParams>(before);
  ASSERT_GT(dh.params_size(), 0) << before;

  EXPECT_EQ(ok("set_dh", args(before)), "{}");
  const auto stored = arm_cfg()->get_dh();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), static_cast<std::size_t>(dh.params_size()));

  const auto marker = util::paths::sys("/data/override/rc/config.yml.joint.disable");
  // Removed beforehand, so that finding the marker later proves that set_dh created it.
  std::filesystem::remove(marker);
  std::filesystem::create_directories(marker.parent_path());
  // An empty list and absent params both have to delete the stored parameters and leave an empty
  // marker file.
  for (const std::optional<std::string>& params : {std::optional<std::string>(args(R"({"params":[]})")),
                                                  std::optional<std::string>()}) {
    EXPECT_EQ(ok("set_dh", params), "{}");
    EXPECT_FALSE(arm_cfg()->get_dh());
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(std::filesystem::file_size(marker), 0u);
    EXPECT_EQ(ok("get_dh"), before);  // the controller keeps its model
    // Cleared for the second round, which must create the marker by itself, and so that none is
    // left behind.
    std::filesystem::remove(marker);
  }
}

TEST(KinematicArea, TcpIsAppliedStoredAsRequestedAndReadFromTheStatus) {
  ready_arm();
  EXPECT_EQ(ok("set_tcp", args(R"({"position":{"x":0,"y":0,"z":0.05}})")), "{}");
  const auto stored = user_cfg()->get_tcp();
  ASSERT_TRUE(stored);
  // The configuration keeps the request as it came, without a rotation, whereas the pose read from
  // the status further down has an identity rotation filled in.
  EXPECT_TRUE(stored->has_position());
  EXPECT_FALSE(stored->has_rotation());
  ASSERT_TRUE(eventually([] { return parse<CartesianPose>(ok("get_tcp")).position().z() == 0.05; }));
  const auto tcp = parse<CartesianPose>(ok("get_tcp"));
  EXPECT_TRUE(tcp.has_rotation());
  EXPECT_NEAR(tcp.rotation().quaternion().w(), 1, 1e-12);

  EXPECT_EQ(ok("set_tcp"), "{}");  // no parameters: neither position nor rotation
  // The call stores an empty pose and does not delete the entry, so get_tcp() still holds a value
  // to look into.
  EXPECT_FALSE(user_cfg()->get_tcp()->has_position());
  EXPECT_FALSE(user_cfg()->get_tcp()->has_rotation());
  // Waiting for zero also leaves the shared arm without a tool offset for the next test.
  EXPECT_TRUE(eventually([] { return parse<CartesianPose>(ok("get_tcp")).position().z() == 0; }));
}

TEST(KinematicArea, KinDataFollowsTheArm) {
  ready_arm();
  ok("move_joint", joint_move({0.1, 0, 0, 0, 0, 0}));
  ok("wait_move");
  // The data is polled even after wait_move, since the cell may take in the final pose a little
  // later; 1e-3 rad allows for a small remaining error.
  ASSERT_TRUE(eventually([] {
    const auto k = parse<orvik::kinematic::KinData>(ok("get_kin_data"));
    return k.actual_joint_pose_size() == 6 && std::abs(k.actual_joint_pose(0) - 0.1) < 1e-3;
  }));
  const auto k = parse<orvik::kinematic::KinData>(ok("get_kin_data"));
  EXPECT_EQ(k.target_joint_torque_size(), 6);
  EXPECT_TRUE(k.has_actual_tcp_pose());
  EXPECT_TRUE(k.has_target_tcp_pose());
  EXPECT_TRUE(k.has_actual_flange_pose());
  // Returns the arm to its zero pose for whichever test runs next.
  ok("move_joint", joint_move({0, 0, 0, 0, 0, 0}));
  ok("wait_move");
}

}  // namespace
}  // namespace file_kinematic_methods_test
