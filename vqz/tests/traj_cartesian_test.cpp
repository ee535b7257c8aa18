// Cartesian paths, orientation interpolation, circle geometry, and line and circle moves.
#include <gtest/gtest.h>

#include <cmath>
#include <kdl/frames.hpp>
#include <numbers>

#include "traj/kdl_bridge.hpp"
#include "traj/rotational_interpoaltion_eulerzyz.hpp"
#include "traj_test_support.hpp"
#include "vqz/traj/path_cartesian_circle.hpp"
#include "vqz/traj/path_cartesian_line.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"

namespace orvik {
namespace file_traj_cartesian_test {
namespace {

// Exercises Cartesian motion from the bottom up: straight paths, interpolation between
// orientations, circles through three points, arc paths, and then timed line and circle moves
// built on such paths. A path maps a length s to a pose, where s runs in metres, or in radians
// when only the orientation changes. A move adds timing, so the tests pass it through the
// pre-processor before stepping it with updateState until it reports in_target. KDL supplies the
// reference rotations and angles, with toKdl and fromKdl converting between its types and the
// program's own.
constexpr double kPi = std::numbers::pi;
using detail::fromKdl;
using detail::toKdl;

// The rotation goes through the KDL bridge and the position is then written directly, so the
// coordinates keep the exact values given by the caller.
Frame pose(double x, double y, double z, const KDL::Rotation& r = KDL::Rotation::Identity()) {
  Frame f = fromKdl(KDL::Frame(r));
  f.p = {x, y, z};
  return f;
}

// Takes the angle of the relative rotation from a to b. It is a magnitude between 0 and pi, so a
// turn in the wrong direction would give the same number.
double rotationAngle(const Rotation3& a, const Rotation3& b) {
  KDL::Vector axis;
  return (toKdl(a).Inverse() * toKdl(b)).GetRotAngle(axis);
}

double dist(const Vector3& a, const Vector3& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

// With both kinds of motion present, s counts metres and the rotation is spread evenly over it:
// halfway along the 0.02 m, the 0.5 rad turn stands at 0.25 rad.
TEST(PathLine, TranslationMeasuresAndRotationFollows) {
  const KDL::Vector axis = KDL::Vector(1, 1, 0) / std::sqrt(2.0);
  PathCartesianLine line(pose(0.1, 0.2, 0.3), pose(0.1, 0.22, 0.3, KDL::Rotation::Rot2(axis, 0.5)), kRotInterpSingleAxis);
  EXPECT_EQ(line.getLengthMeasure(), kLengthTranslation);
  EXPECT_EQ(line.getType(), kPathLine);
  EXPECT_NEAR(line.getTotalS(), 0.02, 1e-15);
  EXPECT_NEAR(line.getTransLength(), 0.02, 1e-15);
  EXPECT_NEAR(line.getRotAngle(), 0.5, 1e-12);
  Frame mid;
  line.getFrameByS(0.01, mid, nullptr, nullptr);
  EXPECT_NEAR(dist(mid.p, {0.1, 0.21, 0.3}), 0.0, 1e-15);
  EXPECT_NEAR(rotationAngle(Rotation3{}, mid.M), 0.25, 1e-12);
  Twist vel, acc;
  line.getFrameByS(0.01, mid, &vel, &acc);
  EXPECT_NEAR(vel.vel.y, 1.0, 1e-12);  // per metre of path
  // The twists are derivatives by s, not by time: 0.5 rad over 0.02 m gives 25 rad per metre. Both
  // parts are linear in s, so the second derivative is zero.
  EXPECT_NEAR(std::hypot(vel.rot.x, vel.rot.y, vel.rot.z), 25.0, 1e-9);
  EXPECT_EQ(acc.rot.x, 0.0);
}

// Without translation there are no metres to count, so s becomes the rotation angle itself and s =
// 0.1 means 0.1 rad of the 0.3.
TEST(PathLine, PureReorientationMeasuresRadians) {
  PathCartesianLine line(pose(1, 1, 1), pose(1, 1, 1, KDL::Rotation::RotX(0.3)), kRotInterpSingleAxis);
  EXPECT_EQ(line.getLengthMeasure(), kLengthRotation);
  EXPECT_NEAR(line.getTotalS(), 0.3, 1e-12);
  Frame f;
  line.getFrameByS(0.1, f, nullptr, nullptr);
  EXPECT_EQ(f.p, (Vector3{1, 1, 1}));
  EXPECT_NEAR(rotationAngle(Rotation3{}, f.M), 0.1, 1e-12);
}

// Both the 5e-6 m and the 5e-5 rad count as no motion. The length is then exactly 0, not the small
// remainder.
TEST(PathLine, TinyMotionIsEmpty) {
  PathCartesianLine line(pose(0, 0, 0), pose(5e-6, 0, 0, KDL::Rotation::RotZ(5e-5)), kRotInterpSingleAxis);
  EXPECT_EQ(line.getLengthMeasure(), kLengthEmpty);
  EXPECT_EQ(line.getTotalS(), 0.0);
}

// An s outside the path is clamped. The frames are compared for exact equality, so the ends have
// to come back without rounding from the interpolation.
TEST(PathLine, BeyondTheEndsGivesTheEndsExactly) {
  const Frame a = pose(0.1, -0.2, 0.3, KDL::Rotation::RPY(0.1, 0.2, 0.3));
  const Frame b = pose(0.4, 0.1, 0.0, KDL::Rotation::RPY(-0.3, 0.4, 1.0));
  PathCartesianLine line(a, b, kRotInterpSingleAxis);
  Frame f;
  line.getFrameByS(-1.0, f, nullptr, nullptr);
  EXPECT_EQ(f, a);
  line.getFrameByS(line.getTotalS() + 1.0, f, nullptr, nullptr);
  EXPECT_EQ(f, b);
  line.getFrameByS(line.getTotalS(), f, nullptr, nullptr);
  EXPECT_EQ(f, b);
}

// With only an end given, the path stays empty although that end lies 0.5 m from the identity
// start. The length is measured once setPath supplies both ends.
TEST(PathLine, OpenStartIsIdentityUntilSet) {
  PathCartesianLine line(pose(0.5, 0, 0), kRotInterpSingleAxis);
  EXPECT_EQ(line.getLengthMeasure(), kLengthEmpty);
  EXPECT_EQ(line.getFrameStart(), Frame{});
  line.setPath(pose(0, 0, 0), pose(0.5, 0, 0));
  EXPECT_NEAR(line.getTotalS(), 0.5, 1e-15);
}

TEST(RotationalInterpolation, RegulateFoldsThirdAngle) {
  const KDL::Rotation r = KDL::Rotation::EulerZYZ(0.3, 2.0, 0.5);
  const Rotation3 unchanged = RotationHandler::Regulate(fromKdl(r), kRotInterpSingleAxis);
  EXPECT_EQ(unchanged, fromKdl(r));
  // For the two-angle mode the third angle is subtracted from the first and then set to zero: 0.3
  // - 0.5 = -0.2, with the middle angle kept at 2.0. The single-axis mode above leaves the
  // rotation as it is.
  const Rotation3 regulated = RotationHandler::Regulate(fromKdl(r), kRotInterpEulerZyz);
  double a, b, g;
  toKdl(regulated).GetEulerZYZ(a, b, g);
  EXPECT_NEAR(a, -0.2, 1e-12);
  EXPECT_NEAR(b, 2.0, 1e-12);
  EXPECT_NEAR(g, 0.0, 1e-12);
}

TEST(RotationalInterpolation, EulerZyzRoundTripsReachableOrientations) {
  for (double y : {-2.5, -1.0, 0.3, 1.2, 2.9}) {
    for (double z : {-3.0, -0.7, 0.4, 2.2}) {
      // The comparison is between rotations, not angle vectors, which leaves ToVector free to
      // return another pair of angles for the same orientation.
      const KDL::Vector v = RotationalInterpolation_EulerZyz::ToVector(RotationalInterpolation_EulerZyz::ToRotation({0, y, z}));
      const KDL::Rotation back = RotationalInterpolation_EulerZyz::ToRotation(v);
      EXPECT_TRUE(KDL::Equal(back, RotationalInterpolation_EulerZyz::ToRotation({0, y, z}), 1e-9)) << y << " " << z;
    }
  }
}

TEST(RotationalInterpolation, EulerZyzInterpolatesTheTwoAngles) {
  using EZ = RotationalInterpolation_EulerZyz;
  EZ interp;
  const KDL::Rotation r1 = EZ::ToRotation({0, 0.2, -0.4});
  const KDL::Rotation r2 = EZ::ToRotation({0, 0.5, 0.0});
  interp.SetStartEnd(r1, r2);
  // The angle is the length of the step in the plane of the two angles: sqrt(0.3^2 + 0.4^2) = 0.5.
  // Position 0.25 is therefore halfway, at y = 0.35 and z = -0.2.
  EXPECT_NEAR(interp.Angle(), 0.5, 1e-9);
  const KDL::Vector mid = EZ::ToVector(interp.Pos(0.25));
  EXPECT_NEAR(mid.y(), 0.35, 1e-9);
  EXPECT_NEAR(mid.z(), -0.2, 1e-9);
  EXPECT_TRUE(KDL::Equal(interp.Pos(0.5), r2, 1e-9));
  // Equal ends: no angle, the end rotation everywhere.
  interp.SetStartEnd(r1, r1);
  EXPECT_EQ(interp.Angle(), 0.0);
  EXPECT_TRUE(KDL::Equal(interp.Pos(0.3), r1, 1e-12));
  EXPECT_EQ(interp.Vel(0.1, 1.0), KDL::Vector::Zero());
  // KDL's Clone returns a new object that the caller owns, so the unique_ptr has to take it.
  std::unique_ptr<KDL::RotationalInterpolation> clone(interp.Clone());
  EXPECT_EQ(clone->Angle(), 0.0);
}

TEST(CircleHelper, ThreePointCases) {
  // A result of 0 means a circle was found, -1 that two points coincide and -2 that the points lie
  // on one line. The angle is the positive turn from p1 through p2 to p3, with the normal giving
  // its direction. In the three-quarter case p2 lies at 180 degrees and p3 at 270, so the arc
  // takes the long way round instead of the shorter 90 degrees. Points 0.0005 apart already count
  // as equal.
  struct Case {
    const char* name;
    Vector3 p1, p2, p3;
    int result;
    Vector3 centre, normal;
    double radius, angle;
  } cases[] = {
      {"half circle, counter-clockwise", {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, 0, {0, 0, 0}, {0, 0, 1}, 1.0, kPi},
      {"half circle, clockwise", {1, 0, 0}, {0, -1, 0}, {-1, 0, 0}, 0, {0, 0, 0}, {0, 0, -1}, 1.0, kPi},
      {"three quarters", {1, 0, 0}, {-1, 0, 0}, {0, -1, 0}, 0, {0, 0, 0}, {0, 0, 1}, 1.0, 1.5 * kPi},
      {"offset quarter", {2.5, 1, 1}, {2 + 0.5 / std::sqrt(2.0), 1 + 0.5 / std::sqrt(2.0), 1}, {2, 1.5, 1}, 0, {2, 1, 1},
       {0, 0, 1}, 0.5, kPi / 2},
      {"collinear", {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, -2, {}, {}, 0, 0},
      {"first equals third", {1, 0, 0}, {0, 1, 0}, {1, 0.0005, 0}, -1, {}, {}, 0, 0},
      {"first equals second", {1, 0, 0}, {1, 0, 0}, {0, 1, 0}, -1, {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    // The outputs start at values that fit none of the expected circles, so a result left
    // unwritten would fail the checks below.
    Vector3 centre{9, 9, 9}, normal{9, 9, 9};
    double radius = -1, angle = -1;
    const int r = CircleHelper::createCircleByThreePoints(c.p1, c.p2, c.p3, centre, normal, radius, angle);
    EXPECT_EQ(r, c.result) << c.name;
    // A refused case has no circle to compare, so only its result code is checked.
    if (r != 0 || c.result != 0) continue;
    EXPECT_NEAR(dist(centre, c.centre), 0.0, 1e-12) << c.name;
    EXPECT_NEAR(dist(normal, c.normal), 0.0, 1e-12) << c.name;
    EXPECT_NEAR(radius, c.radius, 1e-12) << c.name;
    EXPECT_NEAR(angle, c.angle, 1e-9) << c.name;
    // Turning p1 about the normal by the angle lands on p3.
    Vector3 end;
    CircleHelper::computeAnglePoint(c.p1, centre, normal, angle, end);
    EXPECT_NEAR(dist(end, c.p3), 0.0, 1e-9) << c.name;
  }
}

TEST(PathCircle, ArcGeometryAndLength) {
  // Quarter circle of radius 0.2 about (0.5, 0, 0.3) in the xy plane, turning 0.4 rad about z.
  const Frame start = pose(0.7, 0, 0.3);
  const Frame end = pose(0, 0, 0, KDL::Rotation::RotZ(0.4));  // only the orientation counts
  // The radius comes from the distance between start and centre, 0.7 - 0.5 = 0.2, and the end
  // position from turning the start about the normal. The arc length is 0.2 * pi / 2, about 0.314
  // m.
  PathCartesianCircle circle(start, end, {0.5, 0, 0.3}, {0, 0, 1}, kPi / 2, kRotInterpSingleAxis);
  EXPECT_EQ(circle.getType(), kPathCircle);
  EXPECT_NEAR(circle.radius(), 0.2, 1e-15);
  EXPECT_NEAR(circle.getTotalS(), 0.2 * kPi / 2, 1e-15);
  EXPECT_NEAR(circle.getRotAngle(), 0.4, 1e-12);
  Frame f;
  circle.getFrameByS(circle.getTotalS() / 2, f, nullptr, nullptr);
  EXPECT_NEAR(dist(f.p, {0.5 + 0.2 * std::cos(kPi / 4), 0.2 * std::sin(kPi / 4), 0.3}), 0.0, 1e-12);
  EXPECT_NEAR(rotationAngle(Rotation3{}, f.M), 0.2, 1e-12);
  // Past the end the orientation is exactly the one given, while the position is computed from the
  // arc and so gets a tolerance. Before the start, the whole frame is exact.
  circle.getFrameByS(10.0, f, nullptr, nullptr);
  EXPECT_NEAR(dist(f.p, {0.5, 0.2, 0.3}), 0.0, 1e-12);
  EXPECT_EQ(f.M, end.M);
  circle.getFrameByS(-1.0, f, nullptr, nullptr);
  EXPECT_EQ(f, start);
}

// The arc is only 1e-6 m long, too short to measure the path by, so s falls back to the 0.7 rad of
// rotation.
TEST(PathCircle, TinyRadiusMeasuresRotation) {
  PathCartesianCircle circle(pose(1e-6, 0, 0), pose(0, 0, 0, KDL::Rotation::RotX(0.7)), {0, 0, 0}, {0, 0, 1}, 1.0,
                             kRotInterpSingleAxis);
  EXPECT_EQ(circle.getLengthMeasure(), kLengthRotation);
  EXPECT_NEAR(circle.getTotalS(), 0.7, 1e-12);
}

// Line and circle moves.

TEST(CartesianMove, LineNullWithinTenMicrometresAndTenthMilliradian) {
  TPTrajectoryCartesianLine small(pose(0, 0, 0), pose(9e-6, 0, 0, KDL::Rotation::RotY(9e-5)), {}, kRotInterpSingleAxis);
  EXPECT_TRUE(small.isNullTrajectory());
  // Translation alone is enough to make a move real: 2e-5 m is above the threshold, even with no
  // rotation.
  TPTrajectoryCartesianLine moved(pose(0, 0, 0), pose(2e-5, 0, 0), {}, kRotInterpSingleAxis);
  EXPECT_FALSE(moved.isNullTrajectory());
  EXPECT_EQ(moved.getSpaceType(), kSpaceCartesian);
  EXPECT_EQ(moved.getObjectType(), kObjectDestination);
  EXPECT_EQ(moved.getGroupType(), Trajectory::GroupType::Common);
  const TPTrajectoryCartesian::Param p;
  EXPECT_EQ(p.trans_vel, 0.1);
  EXPECT_EQ(p.trans_acc, 1.0);
  EXPECT_EQ(p.rot_vel, 0.1);
  EXPECT_EQ(p.rot_acc, 1.0);
  EXPECT_EQ(p.time, 0.0);
}

TEST(CartesianMove, LineFromEndIsIncompleteUntilSetPath) {
  const Frame end = pose(0.3, 0.1, 0.2);
  TPTrajectoryCartesianLine line(end, {}, kRotInterpSingleAxis);
  EXPECT_FALSE(line.isPathComplete());
  // Until a start is known, the current state shows the end frame. setPath then moves it to the
  // start.
  EXPECT_EQ(line.currentState().frame, end);
  line.setPath(pose(0.1, 0.1, 0.2), end);
  EXPECT_TRUE(line.isPathComplete());
  EXPECT_EQ(line.currentState().frame, pose(0.1, 0.1, 0.2));
  EXPECT_NEAR(line.getTotalS(), 0.2, 1e-15);
}

TEST(CartesianMove, LineRunsToItsEndAndStandsStillAtZeroScale) {
  TPTrajectoryPreProcessor pre;
  const Frame a = pose(0.1, 0.0, 0.4, KDL::Rotation::RPY(0, 0.1, 0));
  const Frame b = pose(0.3, 0.1, 0.2, KDL::Rotation::RPY(0.2, 0.1, -0.5));
  TPTrajectoryCartesianLine line(a, b, {}, kRotInterpSingleAxis);
  // The pre-processor has to run before updateState, because it gives the move its velocity
  // profile.
  ASSERT_TRUE(pre.processTPTrajectory(0.01, test::limits(6), nullptr, line, nullptr));
  line.updateState(0.01, 1.0);
  const Frame f = line.currentState().frame;
  // A scale of 0 stops progress along the profile, so the cycle repeats the previous pose exactly
  // and reports zero velocity.
  const auto& still = line.updateState(0.01, 0.0);
  EXPECT_EQ(still.frame, f);
  EXPECT_TRUE(still.zero_vel);
  int cycles = 0;
  while (!line.updateState(0.01, 1.0).in_target && cycles < 100000) ++cycles;
  EXPECT_EQ(line.currentState().frame, b);
  Frame byTime;
  // The profile speeds up and slows down symmetrically, so half the time falls on half the
  // distance.
  line.computeFrameByTime(line.getTotalTime() / 2.0, byTime);
  Frame byS;
  line.computeFrameByS(line.getTotalS() / 2.0, byS);
  EXPECT_NEAR(dist(byTime.p, byS.p), 0.0, 1e-9);
}

TEST(CartesianMove, CircleIsAlwaysCompleteAndMeasuresArcLength) {
  Vector3 centre, normal;
  double radius = 0, angle = 0;
  // These points give the centre (0.3, 0, 0.3), radius 0.1 and a half turn, hence the expected
  // length of 0.1 * pi.
  ASSERT_EQ(CircleHelper::createCircleByThreePoints({0.4, 0, 0.3}, {0.3, 0.1, 0.3}, {0.2, 0, 0.3}, centre, normal, radius, angle), 0);
  TPTrajectoryCartesianCircle circle(pose(0.4, 0, 0.3), pose(0.2, 0, 0.3), centre, normal, angle, {}, kRotInterpSingleAxis);
  EXPECT_TRUE(circle.isPathComplete());
  EXPECT_NEAR(circle.getTotalS(), 0.1 * kPi, 1e-12);
  TPTrajectoryPreProcessor pre;
  ASSERT_TRUE(pre.processTPTrajectory(0.01, test::limits(6), nullptr, circle, nullptr));
  int cycles = 0;
  while (!circle.updateState(0.01, 1.0).in_target && cycles < 100000) ++cycles;
  EXPECT_NEAR(dist(circle.currentState().frame.p, {0.2, 0, 0.3}), 0.0, 1e-12);
  // The arc passes through the via point.
  Frame via;
  circle.computeFrameByS(circle.getTotalS() / 2.0, via);
  EXPECT_NEAR(dist(via.p, {0.3, 0.1, 0.3}), 0.0, 1e-12);
}

}  // namespace
}  // namespace file_traj_cartesian_test
}  // namespace orvik

namespace orvik {
namespace file_traj_cartesian_test {
namespace {

// The angles go from (0.3, -1.0) to (0.9, -0.2), so the midpoint is (0.6, -0.6). The test reads it
// back as angles to show that these are what is interpolated, not a turn about a single axis.
TEST(CartesianMove, FiveAxisLineInterpolatesTheTwoAngles) {
  using EZ = RotationalInterpolation_EulerZyz;
  const Frame a = detail::fromKdl(KDL::Frame(EZ::ToRotation({0, 0.3, -1.0}), KDL::Vector(0.3, 0, 0.2)));
  const Frame b = detail::fromKdl(KDL::Frame(EZ::ToRotation({0, 0.9, -0.2}), KDL::Vector(0.3, 0.2, 0.2)));
  TPTrajectoryCartesianLine line(a, b, {}, kRotInterpEulerZyz);
  EXPECT_NEAR(line.getRotAngle(), 1.0, 1e-9);  // sqrt(0.6^2 + 0.8^2)
  TPTrajectoryPreProcessor pre;
  ASSERT_TRUE(pre.processTPTrajectory(0.01, test::limits(5), nullptr, line, nullptr));
  Frame mid;
  line.computeFrameByS(line.getTotalS() / 2.0, mid);
  const KDL::Vector v = EZ::ToVector(detail::toKdl(mid.M));
  EXPECT_NEAR(v.y(), 0.6, 1e-9);
  EXPECT_NEAR(v.z(), -0.6, 1e-9);
  int cycles = 0;
  while (!line.updateState(0.01, 1.0).in_target && cycles < 100000) ++cycles;
  // The position must match exactly, while the orientation is allowed the rounding of the
  // conversion to two angles and back.
  EXPECT_EQ(line.currentState().frame.p, b.p);
  EXPECT_TRUE(KDL::Equal(detail::toKdl(line.currentState().frame.M), detail::toKdl(b.M), 1e-9));
}

}  // namespace
}  // namespace file_traj_cartesian_test
}  // namespace orvik
