// Seeded random moves: sampled set-points are continuous up to the jerk, respect the limits and end
// exactly on the target; sampling a planned move allocates nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <kdl/frames.hpp>
#include <random>
#include <vector>

#include "test_support/no_alloc.hpp"
#include "traj/kdl_bridge.hpp"
#include "traj_test_support.hpp"
#include "vqz/traj/path_cartesian_circle.hpp"
#include "vqz/traj/tp_dir_trajectory.hpp"
#include "vqz/traj/tp_trajectory_cartesian.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"
#include "vqz/traj/tp_trajectory_pre_processor.hpp"

namespace orvik {
namespace file_traj_property_test {
namespace {

constexpr double kCycle = 0.01;  // control period used for the jerk ramp
// DiffChecker divides by this step, so each sample pushed must lie exactly kH after the one
// before. It is a fifth of the control period, fine enough to put several samples into one jerk
// ramp.
constexpr double kH = 0.002;     // sampling step of the checks
constexpr double kTol = 1e-6;

struct Bounds {
  double v, a, j;
};

// Finite differences of a piecewise polynomial are weighted means of its derivatives, so the first,
// second and third differences of sampled positions are bounded by the velocity, acceleration and
// jerk limits (plus rounding).
class DiffChecker {
 public:
  explicit DiffChecker(Bounds b) : b_(b) {}
  // Returns false on the first violation (message in `why`).
  bool push(double x, std::string& why) {
    // This test has to come first: with a NaN every comparison below is false, so a broken
    // position would pass as being within the bounds. The sample is not counted yet, so the
    // message carries the number of samples accepted before it.
    if (!std::isfinite(x)) return fail("non-finite position", why);
    hist_[0] = hist_[1];
    hist_[1] = hist_[2];
    hist_[2] = hist_[3];
    hist_[3] = x;
    ++n_;
    const double h = kH;
    // A difference of order k needs k + 1 real samples. The history starts as zeros, and using it
    // earlier would show a false jump from 0 to the first position.
    if (n_ >= 2) {
      const double v = (hist_[3] - hist_[2]) / h;
      if (std::fabs(v) > b_.v * (1 + kTol) + 1e-9) return fail("velocity " + std::to_string(v), why);
    }
    if (n_ >= 3) {
      const double a = (hist_[3] - 2 * hist_[2] + hist_[1]) / (h * h);
      if (std::fabs(a) > b_.a * (1 + kTol) + 1e-6) return fail("acceleration " + std::to_string(a), why);
    }
    if (n_ >= 4) {
      // Dividing by h^3 multiplies rounding in the positions by 1.25e8, against 500 for the
      // velocity. An error of 1e-15 in each sample can thus show up as a jerk of 1e-6, which is
      // why the absolute slack grows from 1e-9 through 1e-6 to 1e-3.
      const double j = (hist_[3] - 3 * hist_[2] + 3 * hist_[1] - hist_[0]) / (h * h * h);
      if (std::fabs(j) > b_.j * (1 + kTol) + 1e-3) return fail("jerk " + std::to_string(j), why);
    }
    return true;
  }

 private:
  // Always returns false, so push can record the message and report the violation in one
  // statement.
  bool fail(std::string what, std::string& why) {
    why = what + " at sample " + std::to_string(n_);
    return false;
  }
  Bounds b_;
  double hist_[4]{};
  int n_ = 0;
};

TEST(TrajectoryProperties, RandomJointMoves) {
  // The fixed seed makes a failing trial number repeatable. The engine's sequence is set by the
  // C++ standard, but the distributions may turn it into other values with another standard
  // library.
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> pos(-2.5, 2.5), vlim(0.3, 3.0), alim(0.5, 8.0), scale(0.0, 1.2), coin(0, 1);
  TPTrajectoryPreProcessor pre;
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 6;
    LimitParam lim = test::limits(n);
    JointArray a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      lim.jnt[LimitParam::kMaxVel][i] = vlim(rng);
      lim.jnt[LimitParam::kMaxAcc][i] = alim(rng);
      a[i] = pos(rng);
      // Some moves are short or leave joints standing.
      b[i] = coin(rng) < 0.2 ? a[i] : (coin(rng) < 0.2 ? a[i] + 1e-3 * (coin(rng) - 0.5) : pos(rng));
    }
    TPTrajectoryJoint::Param p;
    // The scales run from 0 to 1.2, so they also fall below the least accepted value and above 1.
    // The expected clamping is worked out again further down as vs and as.
    p.vel_scale = scale(rng);
    p.acc_scale = scale(rng);
    p.time = coin(rng) < 0.3 ? 6.0 * coin(rng) : 0.0;
    TPTrajectoryJoint m(a, b, p);
    if (m.isNullTrajectory()) continue;
    ASSERT_TRUE(pre.processTPTrajectory(kCycle, lim, nullptr, m, nullptr)) << trial;
    // The reference move has full velocity and the same acceleration scale, because a move with a
    // requested time ignores its velocity scale. Its duration is therefore the shortest the timed
    // move can have.
    TPTrajectoryJoint::Param untimed = p;
    untimed.time = 0.0;
    untimed.vel_scale = 1.0;
    TPTrajectoryJoint fastest(a, b, untimed);
    ASSERT_TRUE(pre.processTPTrajectory(kCycle, lim, nullptr, fastest, nullptr));
    const double vs = p.time > 0.001 ? 1.0 : std::clamp(p.vel_scale, 0.01, 1.0);
    // Written as a negated comparison so that zero and NaN both select the whole limit, as does a
    // scale above 1. Small positive scales are raised instead: 0.0004 becomes 0.001, while 0.5
    // stays.
    const double as = !(p.acc_scale > 0) || p.acc_scale > 1.0 ? 1.0 : std::max(p.acc_scale, 0.001);
    std::vector<DiffChecker> checks;
    for (std::size_t i = 0; i < n; ++i) {
      const double amax = lim.maxAcc()[i] * as;
      // The jerk limit lets the acceleration build up to its maximum over smooth_cycles control
      // periods. An acceleration of 4 with 10 cycles of 0.01 s would give a jerk of 40.
      checks.emplace_back(Bounds{lim.maxVel()[i] * vs, amax, amax / (lim.smooth_cycles * kCycle)});
    }
    // The five extra samples lie behind the end of the move, so the checks also cover the change
    // from braking to standstill and would catch a jump onto the target.
    const int steps = static_cast<int>(std::ceil(m.getTotalTime() / kH)) + 5;
    std::string why;
    for (int k = 0; k <= steps; ++k) {
      // The first call advances by zero and so samples the start itself; without it the first
      // difference would already lie one step into the move.
      const auto& s = m.updateState(k == 0 ? 0.0 : kH, 1.0);
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(checks[i].push(s.q[i], why)) << "trial " << trial << " joint " << i << ": " << why;
    }
    EXPECT_TRUE(m.getState().in_target) << trial;
    EXPECT_EQ(m.currentState().q, b) << trial;
    // A requested duration stretches the move but never makes it longer than asked (the stretch
    // assumes the acceleration limit is reached, so a strongly stretched move may end a little early).
    if (p.time > 0.001) {
      // If 2 s are asked for a move that needs 3 s, the bound is 3 s; if 5 s are asked, it is 5 s.
      EXPECT_LE(m.getTotalTime(), std::max(p.time, fastest.getTotalTime()) + 1e-9) << trial;
    }
  }
}

Frame randomFrame(std::mt19937& rng, double reach) {
  std::uniform_real_distribution<double> x(-reach, reach), ang(-3.0, 3.0);
  // The middle angle is halved to stay within 1.5 rad, short of pi/2, where roll and yaw become
  // ambiguous. The order in which the arguments draw from rng is up to the compiler, so the same
  // seed may give other frames elsewhere.
  return detail::fromKdl(KDL::Frame(KDL::Rotation::RPY(ang(rng), ang(rng) / 2, ang(rng)), KDL::Vector(x(rng), x(rng), x(rng))));
}

// Well conditioned near zero, unlike the trace formula.
double angleBetween(const Rotation3& a, const Rotation3& b) {
  double x, y, z, w;
  (detail::toKdl(a).Inverse() * detail::toKdl(b)).GetQuaternion(x, y, z, w);
  // A quaternion and its negative are the same rotation, so the sign of w is dropped and the
  // result lies between 0 and pi. With w = -1 and no vector part the angle is 0 rather than 2 pi.
  return 2.0 * std::atan2(std::sqrt(x * x + y * y + z * z), std::fabs(w));
}

TEST(TrajectoryProperties, RandomLines) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  TPTrajectoryPreProcessor pre;
  const LimitParam lim = test::limits(6);
  for (int trial = 0; trial < 150; ++trial) {
    const Frame a = randomFrame(rng, 0.6);
    Frame b = randomFrame(rng, 0.6);
    if (u(rng) < 0.2) b.p = a.p;  // pure reorientation
    if (u(rng) < 0.1) b.M = a.M;  // pure translation
    TPTrajectoryCartesian::Param p;
    p.trans_vel = 0.02 + u(rng);
    p.rot_vel = 0.05 + 2 * u(rng);
    p.trans_acc = 0.05 + 2 * u(rng);
    p.rot_acc = 0.05 + 3 * u(rng);
    p.time = u(rng) < 0.2 ? 10 * u(rng) : 0.0;
    TPTrajectoryCartesianLine line(a, b, p, kRotInterpSingleAxis);
    if (line.isNullTrajectory()) continue;
    ASSERT_TRUE(pre.processTPTrajectory(kCycle, lim, nullptr, line, nullptr)) << trial;
    const bool timed = p.time > 0.001;
    // A timed move is held only to the limits, since its requested speeds are ignored. Otherwise
    // the lower of limit and request counts, but at least 0.001: a request of 0.9 against a limit
    // of 0.5 gives 0.5.
    const double vT = timed ? lim.max_trans_vel : std::max(std::min(lim.max_trans_vel, p.trans_vel), 0.001);
    const double vR = timed ? lim.max_rot_vel : std::max(std::min(lim.max_rot_vel, p.rot_vel), 0.001);
    const double aT = std::min(lim.max_trans_acc, p.trans_acc), aR = std::min(lim.max_rot_acc, p.rot_acc);
    const double jT = aT / (lim.smooth_cycles * kCycle), jR = aR / (lim.smooth_cycles * kCycle);
    // Position along the line and angle from the start are linear in s.
    DiffChecker along({vT, aT, jT}), turn({vR, aR, jR});
    const int steps = static_cast<int>(std::ceil(line.getTotalTime() / kH)) + 5;
    std::string why;
    for (int k = 0; k <= steps; ++k) {
      const auto& s = line.updateState(k == 0 ? 0.0 : kH, 1.0);
      const double d = std::hypot(s.frame.p.x - a.p.x, s.frame.p.y - a.p.y, s.frame.p.z - a.p.z);
      ASSERT_TRUE(along.push(d, why)) << "trial " << trial << " translation: " << why;
      ASSERT_TRUE(turn.push(angleBetween(a.M, s.frame.M), why)) << "trial " << trial << " rotation: " << why;
    }
    EXPECT_EQ(line.currentState().frame, b) << trial;
  }
}

TEST(TrajectoryProperties, RandomCircles) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  TPTrajectoryPreProcessor pre;
  const LimitParam lim = test::limits(6);
  int planned = 0;
  for (int trial = 0; trial < 150; ++trial) {
    const Frame a = randomFrame(rng, 0.5), via = randomFrame(rng, 0.5), b = randomFrame(rng, 0.5);
    Vector3 centre, normal;
    double radius = 0, angle = 0;
    // A non-zero result means the three points give no usable circle, and the outputs must not be
    // used. Such trials are not counted, and the check on planned after the loop keeps the test
    // from passing with nearly all of them skipped.
    if (CircleHelper::createCircleByThreePoints(a.p, via.p, b.p, centre, normal, radius, angle) != 0) continue;
    TPTrajectoryCartesian::Param p;
    p.trans_vel = 0.02 + u(rng);
    p.rot_vel = 0.05 + 2 * u(rng);
    TPTrajectoryCartesianCircle circle(a, b, centre, normal, angle, p, kRotInterpSingleAxis);
    ASSERT_TRUE(pre.processTPTrajectory(kCycle, lim, nullptr, circle, nullptr)) << trial;
    ++planned;
    const double vT = std::min(lim.max_trans_vel, p.trans_vel);
    const int steps = static_cast<int>(std::ceil(circle.getTotalTime() / kH)) + 5;
    Frame prev = a;
    double arc = 0.0;
    for (int k = 1; k <= steps; ++k) {
      const auto& s = circle.updateState(kH, 1.0);
      // This is the chord between two samples, which cannot be longer than the arc, so a path
      // speed within vT keeps the quotient within it too.
      const double step = std::hypot(s.frame.p.x - prev.p.x, s.frame.p.y - prev.p.y, s.frame.p.z - prev.p.z);
      ASSERT_LE(step / kH, vT * (1 + kTol) + 1e-9) << trial;
      ASSERT_NEAR(std::hypot(s.frame.p.x - centre.x, s.frame.p.y - centre.y, s.frame.p.z - centre.z), radius, 1e-9) << trial;
      arc += step;
      prev = s.frame;
    }
    EXPECT_NEAR(std::hypot(prev.p.x - b.p.x, prev.p.y - b.p.y, prev.p.z - b.p.z), 0.0, 1e-9) << trial;
    EXPECT_EQ(prev.M, b.M) << trial;
    // Adding chords gives slightly less than the arc, short by a share of step^2 / (24 *
    // radius^2). Steps of 0.001 on a radius of 0.3 lose less than 5e-7 of the length.
    EXPECT_NEAR(arc, radius * angle, 1e-6 * (1 + radius * angle)) << trial;
  }
  EXPECT_GT(planned, 100);
}

TEST(TrajectoryProperties, RandomJointSpeedMovesRampAndStop) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  TPTrajectoryPreProcessor pre;
  for (int trial = 0; trial < 100; ++trial) {
    const std::size_t n = 6;
    LimitParam lim = test::limits(n);
    TPDirTrajectoryJoint::Param p;
    p.velocities.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      lim.jnt[LimitParam::kMaxVel][i] = 0.3 + 2 * u(rng);
      lim.jnt[LimitParam::kMaxAcc][i] = 0.5 + 6 * u(rng);
      p.velocities[i] = 4 * (u(rng) - 0.5);
    }
    p.acc_scale = u(rng);
    TPDirTrajectoryJoint m(JointArray(n), p);
    ASSERT_TRUE(pre.processTPTrajectory(kCycle, lim, nullptr, m, nullptr)) << trial;
    const double as = p.acc_scale > 0 ? std::clamp(p.acc_scale, 0.01, 1.0) : 1.0;
    // The trapezoidal integration of the path speed adds at most a small jerk-free error.
    std::vector<DiffChecker> checks;
    for (std::size_t i = 0; i < n; ++i) {
      const double amax = lim.maxAcc()[i] * as;
      // The jerk bound is so large that it switches that check off; velocity and acceleration are
      // still checked.
      checks.emplace_back(Bounds{lim.maxVel()[i], amax * 1.01, 1e12});
    }
    const double stop_at = 3.0 * u(rng);
    bool stopped = false;
    std::string why;
    for (int k = 0; k < 4000 && !m.inTargetState(nullptr); ++k) {
      // The stop is planned once, at the profile time already reached, so nothing that has been
      // sampled changes. Without the flag each later cycle would move the stop time on and restart
      // the braking.
      if (!stopped && m.getState().profile_time >= stop_at) {
        m.getVelocityProfile().setStopTimePoint(m.getState().profile_time);
        stopped = true;
      }
      const auto& s = m.updateState(k == 0 ? 0.0 : kH, 1.0);
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(checks[i].push(s.q[i], why)) << "trial " << trial << " joint " << i << ": " << why;
    }
    EXPECT_TRUE(m.inTargetState(nullptr)) << trial;
    EXPECT_NEAR(m.getVelocityProfile().getState(m.getState().profile_time).velocity, 0.0, 1e-12) << trial;
  }
}

TEST(TrajectoryProperties, RandomCartesianSpeedMovesStayWithinCartesianLimits) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  TPTrajectoryPreProcessor pre;
  const LimitParam lim = test::limits(6);  // 0.5 m/s, 1 rad/s
  auto vec = [&](double mag) {
    // Drawing the cosine of the polar angle evenly, and not the angle itself, spreads the
    // directions evenly over the sphere instead of crowding them at the poles.
    const double a = 2 * M_PI * u(rng), b = std::acos(2 * u(rng) - 1);
    return Vector3{mag * std::sin(b) * std::cos(a), mag * std::sin(b) * std::sin(a), mag * std::cos(b)};
  };
  int run = 0;
  for (int trial = 0; trial < 200; ++trial) {
    // Magnitudes over several decades, including tiny translations with rotation.
    TPDirTrajectoryCartesian::Param p;
    // Translation spans about 3e-6 to 3 and rotation 0.001 to 10, so commands fall far below and
    // well above the limits, and either part may dominate. About one twist in five has no
    // rotation.
    p.twist = {vec(std::pow(10.0, -5.5 + 6 * u(rng))), vec(u(rng) < 0.2 ? 0.0 : std::pow(10.0, -3 + 4 * u(rng)))};
    p.trans_acc = 3 * u(rng);
    p.rot_acc = 3 * u(rng);
    TPDirTrajectoryCartesian c(randomFrame(rng, 0.5), p, kRotInterpSingleAxis);
    if (c.isNullTrajectory()) continue;
    ASSERT_TRUE(pre.processTPTrajectory(kCycle, lim, nullptr, c, nullptr)) << trial;
    ++run;
    Frame prev = c.currentState().frame;
    for (int k = 0; k < 400; ++k) {
      const Frame f = c.updateState(kH, 1.0).frame;
      const double dv = std::hypot(f.p.x - prev.p.x, f.p.y - prev.p.y, f.p.z - prev.p.z) / kH;
      const double dw = angleBetween(prev.M, f.M) / kH;
      ASSERT_LE(dv, lim.max_trans_vel * (1 + kTol) + 1e-9) << "trial " << trial << " step " << k;
      ASSERT_LE(dw, lim.max_rot_vel * (1 + 1e-4) + 1e-6) << "trial " << trial << " step " << k;
      prev = f;
    }
  }
  EXPECT_GT(run, 150);
}

// Sampling and completing planned moves is allocation-free (the control cycle does both).
TEST(TrajectoryRealtime, SamplingDoesNotAllocate) {
  const LimitParam lim = test::limits(6);
  test::GantryKinematics kin;
  TPTrajectoryPreProcessor pre;
  const JointArray a = test::joints({0, 0.1, 0.2, 0.3, 0.4, 0.5}), b = test::joints({0.5, 0.4, 0.3, 0.2, 0.1, 0});
  TPTrajectoryJoint::Param jp;
  jp.blend = {true, 0.05};
  TPTrajectoryJoint joint(a, b, jp);
  TPTrajectoryJoint open(b, {});
  const Frame f0 = detail::fromKdl(KDL::Frame(KDL::Rotation::RPY(0.1, 0.2, 0.3), KDL::Vector(0.3, 0.1, 0.4)));
  const Frame f1 = detail::fromKdl(KDL::Frame(KDL::Rotation::RPY(0.4, -0.2, 0.1), KDL::Vector(0.4, 0.2, 0.3)));
  TPTrajectoryCartesianLine line(f0, f1, {}, kRotInterpSingleAxis);
  TPTrajectoryCartesianLine open_line(f1, {}, kRotInterpEulerZyz);
  Vector3 centre, normal;
  double radius = 0, angle = 0;
  ASSERT_EQ(CircleHelper::createCircleByThreePoints(f0.p, {0.35, 0.2, 0.35}, f1.p, centre, normal, radius, angle), 0);
  TPTrajectoryCartesianCircle circle(f0, f1, centre, normal, angle, {}, kRotInterpEulerZyz);
  TPDirTrajectoryJoint::Param sp;
  sp.velocities = test::joints({0.1, 0.2, 0, 0, 0, -0.1});
  TPDirTrajectoryJoint speed(sp);
  TPDirTrajectoryCartesian::Param cp;
  cp.twist = {{0.01, 0, 0}, {0, 0.1, 0}};
  TPDirTrajectoryCartesian cspeed(cp, kRotInterpSingleAxis);
  TPDirTrajectoryCartesian cspeed5(cp, kRotInterpEulerZyz);

  JointArray q;
  Frame f;
  // Counting starts here, so the moves, the helpers and the outputs q and f are built above.
  // Anything added below must not touch the heap.
  test_support::NoAllocScope guard;
  // Completing moves queued without a start and planning them happens in the cycle at activation.
  open.setPath(a, b);
  open_line.setPath(f0, f1);
  speed.setPath(a);
  cspeed.setPath(f0);
  cspeed5.setPath(f0);
  for (Trajectory* t : std::initializer_list<Trajectory*>{&joint, &open, &line, &open_line, &circle, &speed, &cspeed, &cspeed5})
    ASSERT_TRUE(pre.processTPTrajectory(kCycle, lim, &kin, *t, nullptr));
  // Planning line again with joint as its predecessor is what fills in the blend data of joint,
  // checked at the end.
  ASSERT_TRUE(pre.processTPTrajectory(kCycle, lim, &kin, line, &joint));
  for (int k = 0; k < 300; ++k) {
    joint.updateState(kCycle, 1.0);
    line.updateState(kCycle, 0.7);
    circle.updateState(kCycle, 1.0);
    speed.updateState(kCycle, 1.0);
    cspeed.updateState(kCycle, 1.0);
    cspeed5.updateState(kCycle, 1.0);
    joint.computeJntPoseByTime(k * kCycle, q);
    line.computeFrameByTime(k * kCycle, f);
    (void)speed.getVelocityProfile().computeStopDistance(k * kCycle);
  }
  speed.getVelocityProfile().setStopTimePoint(speed.getState().profile_time);
  speed.updateState(kCycle, 1.0);
  // Read before the first EXPECT, because the test macros may use the heap themselves and change
  // the count.
  const std::size_t frees = guard.frees();
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(frees, 0u);
  EXPECT_TRUE(joint.getBlendData().flag);
}

}  // namespace
}  // namespace file_traj_property_test
}  // namespace orvik
