// The paths of common-group moves judged by the joint positions the cycles command along them before a move is
// taken: a line, the corner where a line blends into the next and an arc, each keeping a joint within its limit at
// both ends while bending it further on the way. The cycles themselves, run with the limits far away, are the
// measure of how far a joint goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "tg_fixture.hpp"

namespace tg_test {
namespace file_tg_path_test {
namespace {

const std::vector<double> kStart{0.0, 0.6, -1.2, 0.4, 0.7, 0.2};

/// The lowest and highest position each joint was commanded to, over the cycles until the generator idles.
struct Extremes {
  std::vector<double> low, high;
  bool error = false;
};

Extremes run_through(Tg& tg) {
  Extremes r{tg.pos(), tg.pos()};
  for (int i = 0; i < 100000; ++i) {
    const Step s = tg.step();
    if (s.low() == 2) {
      r.error = true;
      break;
    }
    for (std::size_t j = 0; j < r.low.size(); ++j) {
      r.low[j] = std::min(r.low[j], tg.pos()[j]);
      r.high[j] = std::max(r.high[j], tg.pos()[j]);
    }
    if (s.low() != 0) break;
  }
  return r;
}

/// kStart with joint 1 at `q1`.
std::vector<double> turned(double q1) {
  std::vector<double> q = kStart;
  q[0] = q1;
  return q;
}

/// One bound of joint `joint`: the maximum when `upper`, else the minimum.
void set_bound(Tg& tg, std::size_t joint, bool upper, double value) {
  vqz_tg_limit l = default_limit(tg.n);
  (upper ? l.max_pos : l.min_pos)[joint] = value;
  ASSERT_EQ(vqz_tg_set_limit(tg.h, &l), 0);
}

/// What the last queueing call decided about the path of its move.
std::optional<vqz_tg_verdict> verdict_of(Tg& tg) {
  vqz_tg_verdict v{};
  if (vqz_tg_get_verdict(tg.h, &v) != 0) return std::nullopt;
  return v;
}

/// Where the last queueing call says its path leaves the limits.
std::optional<vqz_tg_segment_fault> fault_of(Tg& tg) {
  const auto v = verdict_of(tg);
  if (!v) return std::nullopt;
  return v->where;
}

/// What a queued line or arc was refused for: nothing queued, the arm still, where the path leaves the limit.
void expect_refused(Tg& tg, int32_t code, std::size_t joint, double value, double limit) {
  EXPECT_EQ(code, BUFFER_RET_POS_EXCEED);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
  const auto f = fault_of(tg);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->joint, joint);
  EXPECT_NEAR(f->value, value, 1e-4);
  EXPECT_EQ(f->limit, limit);
}

// A line from kStart to the tool pose with joint 1 turned by 1.2 rad: a chord across the arm, on which the elbow
// (joint 3) bends further down and the shoulder (joint 2) rises between the ends, which hold them at -1.2 and 0.6.
// A bound between the ends and the bend refuses the line before anything is queued, naming the farthest the bend
// takes the joint; a bound just past the bend, or on both ends with the way heading away, lets it run within it. A
// joint that starts beyond a bound may head back, not further out.
TEST(TgPath, ALineBendingAJointPastItsLimitBetweenItsEndsIsRefused) {
  Extremes bend;
  vqz_transform to{};
  {
    Tg tg(0, 32, kStart);
    to = tg.fk(turned(1.2));
    const vqz_tg_move_param p = move(0.05, 0.5);
    ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 1, &to, &p), BUFFER_RET_SUCCESS);
    bend = run_through(tg);
    ASSERT_FALSE(bend.error);
    ASSERT_LT(bend.low[2], -1.6);   // the elbow bends by 0.4 rad and more on the way
    ASSERT_GT(bend.high[1], 0.75);  // the shoulder rises by 0.15 rad and more
  }
  const double low3 = bend.low[2];
  const double high2 = bend.high[1];
  const struct {
    const char* name;
    std::size_t joint;
    bool upper;
    double bound;
    bool refused;
    double reaches;  // where the refusal says the joint goes
  } cases[] = {
      {"the elbow's minimum between the ends and the bend", 2, false, (low3 - 1.2) / 2, true, low3},
      {"the elbow's minimum just past the bend", 2, false, low3 - 1e-4, false, 0},
      {"the shoulder's maximum on both ends", 1, true, 0.6, true, high2},
      {"the elbow's maximum on both ends, the way heading away", 2, true, -1.2, false, 0},
      {"the elbow starting beyond its minimum, going further out", 2, false, -1.1, true, low3},
      {"the base starting beyond its minimum, heading back", 0, false, 0.1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tg tg(0, 32, kStart);
    set_bound(tg, c.joint, c.upper, c.bound);
    const vqz_tg_move_param p = move(0.05, 0.5);
    const int32_t r = vqz_tg_buffer_move_line(tg.h, 1, &to, &p);
    if (c.refused) {
      expect_refused(tg, r, c.joint, c.reaches, c.bound);
      EXPECT_EQ(tg.run_to_idle(), 1);
      EXPECT_EQ(tg.pos(), kStart);
      continue;
    }
    ASSERT_EQ(r, BUFFER_RET_SUCCESS);
    // What the walk found the path to reach, beside what the cycles then command: where no limit is near, its
    // samples and the turns of the parabolas through them.
    const auto v = verdict_of(tg);
    ASSERT_TRUE(v);
    const Extremes run = run_through(tg);
    ASSERT_FALSE(run.error);
    for (std::size_t j = 0; j < 6; ++j) {
      EXPECT_NEAR(v->low[j], run.low[j], 1e-5) << j;
      EXPECT_NEAR(v->high[j], run.high[j], 1e-5) << j;
    }
    if (c.upper) {
      EXPECT_LE(run.high[c.joint], std::max(c.bound, kStart[c.joint]) + 1e-12);
    } else {
      EXPECT_GE(run.low[c.joint], std::min(c.bound, kStart[c.joint]) - 1e-12);
    }
  }
}

// Two lines from kStart to the tool pose of joint 1 at 1.2, through a corner just outside the chord between them
// (2 cm further from the base than the chord's middle): each line alone keeps the elbow above -1.559, but a wide
// blend rounds the corner toward the chord and bends it to about -1.566. The second line, whose corner it is, is
// refused and the first keeps no blend: it ends at the corner at rest. Sent again without a blend, the second runs.
TEST(TgPath, ARoundedCornerIsJudgedThoughEachLineKeepsWithin) {
  Tg probe(0, 32, kStart);
  const vqz_transform a = probe.fk(kStart);
  const vqz_transform c = probe.fk(turned(1.2));
  vqz_transform b = probe.fk(turned(0.6));
  const double mx = (a.pose.x + c.pose.x) / 2, my = (a.pose.y + c.pose.y) / 2;
  const double out = 0.02 / std::hypot(mx, my);
  b.pose = {mx * (1 + out), my * (1 + out), (a.pose.z + c.pose.z) / 2};
  vqz_tg_move_param plain = move(0.3, 0.15);
  vqz_tg_move_param rounded = plain;
  rounded.blend = 1;
  rounded.radius = 0.3;

  const auto lines = [&](Tg& tg, const vqz_tg_move_param& first) {
    const int32_t r1 = vqz_tg_buffer_move_line(tg.h, 1, &b, &first);
    return r1 != BUFFER_RET_SUCCESS ? r1 : vqz_tg_buffer_move_line(tg.h, 2, &c, &plain);
  };
  Extremes apart, blended;
  {
    Tg tg(0, 32, kStart);
    ASSERT_EQ(lines(tg, plain), BUFFER_RET_SUCCESS);
    apart = run_through(tg);
  }
  {
    Tg tg(0, 32, kStart);
    ASSERT_EQ(lines(tg, rounded), BUFFER_RET_SUCCESS);
    blended = run_through(tg);
  }
  ASSERT_FALSE(apart.error || blended.error);
  ASSERT_LT(blended.low[2], apart.low[2] - 0.01);  // the corner bends the elbow further than either line
  const double bound = (apart.low[2] + blended.low[2]) / 2;

  Tg tg(0, 32, kStart);
  set_bound(tg, 2, false, bound);
  ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 1, &b, &rounded), BUFFER_RET_SUCCESS);
  const int32_t r = vqz_tg_buffer_move_line(tg.h, 2, &c, &plain);
  EXPECT_EQ(r, BUFFER_RET_POS_EXCEED);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 1);
  const auto f = fault_of(tg);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->joint, 2u);
  EXPECT_EQ(f->limit, bound);
  // The corner from up to a cycle after the blend starts: at least as far as the cycles went, about as far.
  EXPECT_LE(f->value, blended.low[2] + 1e-9);
  EXPECT_NEAR(f->value, blended.low[2], 2e-3);

  const Extremes first = run_through(tg);
  ASSERT_FALSE(first.error);
  EXPECT_GE(first.low[2], bound);
  std::vector<double> corner = tg.pos();
  const vqz_transform at = tg.fk(corner);
  EXPECT_NEAR(at.pose.x, b.pose.x, 1e-6);
  EXPECT_NEAR(at.pose.y, b.pose.y, 1e-6);
  EXPECT_NEAR(at.pose.z, b.pose.z, 1e-6);
  ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 2, &c, &plain), BUFFER_RET_SUCCESS);
  const Extremes second = run_through(tg);
  ASSERT_FALSE(second.error);
  EXPECT_GE(second.low[2], bound);
  EXPECT_NEAR(tg.pos()[0], 1.2, 1e-6);
}

// An arc from kStart through a point a quarter of the way along the chord to the tool pose of joint 1 at 1.2 (the
// via point 1 cm off the chord): the arc follows the chord, and the elbow bends furthest halfway, beyond where it
// passes the via point. A bound between the via point's and the bend is refused for the way, not the via point.
TEST(TgPath, AnArcIsJudgedBeyondItsViaPoint) {
  Tg probe(0, 32, kStart);
  const vqz_transform a = probe.fk(kStart);
  const vqz_transform c = probe.fk(turned(1.2));
  const vqz_translation via{a.pose.x + 0.25 * (c.pose.x - a.pose.x), a.pose.y + 0.25 * (c.pose.y - a.pose.y),
                            a.pose.z + 0.25 * (c.pose.z - a.pose.z) + 0.01};
  const vqz_tg_move_param p = move(0.05, 0.5);
  Extremes arc;
  std::vector<double> at_via(6);
  {
    Tg tg(0, 32, kStart);
    ASSERT_EQ(vqz_tg_buffer_move_circle(tg.h, 1, &via, &c, &p), BUFFER_RET_SUCCESS);
    const auto v = verdict_of(tg);
    ASSERT_TRUE(v && v->via_found);
    at_via.assign(v->via, v->via + 6);
    arc = run_through(tg);
    ASSERT_FALSE(arc.error);
  }
  ASSERT_LT(arc.low[2], at_via[2] - 0.05);
  for (const bool beyond : {true, false}) {
    SCOPED_TRACE(beyond ? "between the via point and the bend" : "just past the bend");
    Tg tg(0, 32, kStart);
    const double bound = beyond ? (at_via[2] + arc.low[2]) / 2 : arc.low[2] - 1e-4;
    set_bound(tg, 2, false, bound);
    const int32_t r = vqz_tg_buffer_move_circle(tg.h, 1, &via, &c, &p);
    // The via point itself is within.
    const auto v = verdict_of(tg);
    ASSERT_TRUE(v && v->via_found);
    EXPECT_GT(v->via[2], bound);
    if (beyond) {
      expect_refused(tg, r, 2, arc.low[2], bound);
    } else {
      ASSERT_EQ(r, BUFFER_RET_SUCCESS);
      const Extremes run = run_through(tg);
      ASSERT_FALSE(run.error);
      EXPECT_GE(run.low[2], bound);
    }
  }
}

// A joint move walks no path (it stays between its ends), and a line queued behind a speed move, whose start is not
// known yet, is left to the cycle: neither reports a reach.
TEST(TgPath, OnlyPathsWhoseWayIsKnownAreWalked) {
  Tg tg(0, 32, kStart);
  const vqz_tg_move_param p = move(0.5, 1.0);
  const std::vector<double> target = turned(0.3);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, target.data(), &p), BUFFER_RET_SUCCESS);
  EXPECT_FALSE(verdict_of(tg));
  const double speeds[6] = {0.1, 0, 0, 0, 0, 0};
  const vqz_tg_speed_param sp{1.0, 0.0, 0};
  ASSERT_EQ(vqz_tg_buffer_speed_joint(tg.h, 2, speeds, &sp), BUFFER_RET_SUCCESS);
  const vqz_transform to = tg.fk(turned(0.6));
  ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 3, &to, &p), BUFFER_RET_SUCCESS);
  EXPECT_FALSE(verdict_of(tg));
}


/// The x6p1 arm, as the controller runs it.
const vqz_test::ArmFile& x6p1() {
  static const vqz_test::ArmFile arm = vqz_test::read_arm_file(vqz_test::arm_file("x6p1"));
  return arm;
}

/// What the cycles commanded until the generator idled: where they ended, whether the generator erred, and the
/// widest step of any joint in one cycle beyond the speed its limit allows (rad/s; 0 when none was).
struct Ran {
  std::vector<double> end;
  bool error = false;
  double too_fast = 0.0;
};

Ran run_all(Tg& tg) {
  Ran r;
  std::vector<double> before = tg.pos();
  for (int i = 0; i < 200000; ++i) {
    const Step s = tg.step();
    if (s.low() == 2) {
      r.error = true;
      break;
    }
    const std::vector<double> now = tg.pos();
    for (std::size_t j = 0; j < now.size(); ++j) {
      const double speed = std::abs(now[j] - before[j]) / kDt;
      if (speed > tg.limit.max_vel[j] + VQZ_TG_SPEED_ALLOWANCE) r.too_fast = std::max(r.too_fast, speed);
    }
    before = now;
    if (s.low() != 0) break;
  }
  r.end = tg.pos();
  return r;
}

/// `q` with joint `j` moved by `by`.
std::vector<double> moved(std::vector<double> q, std::size_t j, double by) {
  q[j] += by;
  return q;
}

// Where a Cartesian move ends is where its path takes the arm, each pose solved from the one before, not the
// solution of its target solved from where it starts: on x6p1 a line passing 2 cm beside the wrist singularity turns
// the wrist over (j4 by about pi), and an arc about the base axis by 2 pi - 0.05 turns j1 and j6 through a full
// turn. The walk's last sample is where the cycles end (the cycles alone are the measure), and what is queued behind
// is planned from there: a joint move runs without a step beyond a joint's speed limit (from the start-seeded end it
// jumped by tens of rad/s at its first cycle), and a move that turns the tool further is judged from there, so one
// that would take j6 past its limit is refused before anything moves.
TEST(TgPath, WhatFollowsACartesianMoveStartsWhereItsPathEnds) {
  const std::vector<double> wrist{0.5, -0.3, 1.8, 0.3, 0.3, 0.0};
  const std::vector<double> base{-3.0, 0.3, 1.2, 0.0, 1.57, 0.0};
  const auto wrist_line = [&](Tg& tg, double radius) {
    vqz_transform to = tg.fk({0.5, -0.3, 1.8, 0.3, -0.3, 0.0});
    to.pose.y += 0.02;
    vqz_tg_move_param p = move(0.1, 1.0);
    p.blend = radius > 0 ? 1 : 0;
    p.radius = radius;
    return vqz_tg_buffer_move_line(tg.h, 1, &to, &p);
  };
  const auto base_turn = [&](Tg& tg) {
    // Through the start position turned by 0.5 and 1 rad about the base axis, the tool keeping its orientation.
    const vqz_transform from = tg.fk(base);
    const auto turned = [&](double a) {
      return vqz_translation{from.pose.x * std::cos(a) - from.pose.y * std::sin(a),
                             from.pose.x * std::sin(a) + from.pose.y * std::cos(a), from.pose.z};
    };
    const vqz_translation p1 = turned(0.5), p2 = turned(1.0);
    const vqz_tg_move_param p = move(0.2, 1.0);
    return vqz_tg_buffer_move_circle_by_angle(tg.h, 1, &p1, &p2, &from.rotation, &p, 2 * std::numbers::pi - 0.05);
  };
  const vqz_tg_move_param joint_move = move(1.0, 2.0);
  const auto joint_to = [&](const std::vector<double>& q) {
    return [&, q](Tg& tg, const std::vector<double>&) {
      return vqz_tg_buffer_move_joint(tg.h, 2, q.data(), &joint_move);
    };
  };
  const auto tool_turn = [&](double by) {
    return [by](Tg& tg, const std::vector<double>& end) {
      const vqz_transform to = tg.fk(moved(end, 5, by));
      const vqz_tg_move_param p = move(0.1, 1.0);
      return vqz_tg_buffer_move_line(tg.h, 2, &to, &p);
    };
  };
  constexpr double kAny = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<double> start;
    std::function<int32_t(Tg&)> first;
    std::vector<double> ends;  // where the daemon ended it (NaN: not given)
    double j6_min;             // 0: the configured limit
    std::function<int32_t(Tg&, const std::vector<double>&)> behind;
    int32_t answer;  // for the move behind
  } cases[] = {
      {"the wrist line, then a joint move", wrist, [&](Tg& tg) { return wrist_line(tg, 0); },
       {0.3841, -0.8476, 1.9997, 3.4094, 0.2954, -2.7445}, 0, joint_to({0.5, -0.3, 1.8, 0.3, 0.0, 0.0}),
       BUFFER_RET_SUCCESS},
      {"the wrist line blending into a joint move", wrist, [&](Tg& tg) { return wrist_line(tg, 0.05); },
       {0.3841, -0.8476, 1.9997, 3.4094, 0.2954, -2.7445}, 0, joint_to({0.5, -0.3, 1.8, 0.3, 0.0, 0.0}),
       BUFFER_RET_SUCCESS},
      {"the wrist line under j6 min -2.80, then a line turning the tool by -0.1", wrist,
       [&](Tg& tg) { return wrist_line(tg, 0); }, {0.3841, -0.8476, 1.9997, 3.4094, 0.2954, -2.7445}, -2.80,
       tool_turn(-0.1), BUFFER_RET_POS_EXCEED},
      {"the arc about the base, then a joint move back", base, base_turn, {3.2324, kAny, kAny, kAny, kAny, 6.2325}, 0,
       joint_to(base), BUFFER_RET_SUCCESS},
      {"the arc about the base, then a line turning the tool by +0.1", base, base_turn,
       {3.2324, kAny, kAny, kAny, kAny, 6.2325}, 0, tool_turn(0.1), BUFFER_RET_POS_EXCEED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The oracle: the first move's own cycles.
    std::vector<double> cycled;
    {
      Tg tg(x6p1(), c.start);
      ASSERT_EQ(c.first(tg), BUFFER_RET_SUCCESS);
      const Ran alone = run_all(tg);
      ASSERT_FALSE(alone.error);
      EXPECT_EQ(alone.too_fast, 0.0);
      cycled = alone.end;
    }
    for (std::size_t j = 0; j < c.ends.size(); ++j) {
      if (!std::isnan(c.ends[j])) {
        EXPECT_NEAR(cycled[j], c.ends[j], 1e-3) << j;
      }
    }
    Tg tg(x6p1(), c.start);
    if (c.j6_min != 0) {
      tg.limit.min_pos[5] = c.j6_min;
      ASSERT_EQ(vqz_tg_set_limit(tg.h, &tg.limit), 0);
    }
    ASSERT_EQ(c.first(tg), BUFFER_RET_SUCCESS);
    const auto v = verdict_of(tg);
    ASSERT_TRUE(v && v->ended);
    for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(v->end[j], cycled[j], 1e-6) << j;
    const int32_t r = c.behind(tg, cycled);
    ASSERT_EQ(r, c.answer);
    if (r != BUFFER_RET_SUCCESS) {
      const auto f = fault_of(tg);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->joint, 5u);
      EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 1);
    }
    const Ran both = run_all(tg);
    EXPECT_FALSE(both.error);
    EXPECT_EQ(both.too_fast, 0.0);
  }
}

}  // namespace
}  // namespace file_tg_path_test
}  // namespace tg_test
