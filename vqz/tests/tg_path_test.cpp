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

/// A joint's lowest and highest position.
struct JointArrayLimits {
  double low = 0.0, high = 0.0;
};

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

/// What the last queueing or judging call given `tg`'s verdict decided about the path of its move; none when it
/// walked none.
std::optional<vqz_tg_verdict> verdict_of(Tg& tg) {
  if (!tg.verdict.walked) return std::nullopt;
  return tg.verdict;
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
    ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 1, &to, &p, &tg.verdict), BUFFER_RET_SUCCESS);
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
    const int32_t r = vqz_tg_buffer_move_line(tg.h, 1, &to, &p, &tg.verdict);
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

// Each queueing call answers with its own verdict, its code the call's: the line across the arm refused for the way
// it bends the elbow names the joint, a joint move walks nothing, a call answered before any walk (one while a move is
// judged in slices, one with an argument missing) carries its code and nothing of an earlier call's walk, and the
// judging call that decides the move judged in slices gives that move's verdict.
TEST(TgPath, EachQueueingCallAnswersWithItsOwnVerdict) {
  Tg tg(0, 32, kStart);
  const vqz_transform to = tg.fk(turned(1.2));
  const vqz_tg_move_param p = move(0.05, 0.5);
  set_bound(tg, 2, false, -1.5);  // between the elbow's ends (-1.2) and its bend on the way (below -1.6)
  vqz_tg_verdict v{};
  ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 1, &to, &p, &v), BUFFER_RET_POS_EXCEED);
  EXPECT_TRUE(v.walked);
  EXPECT_EQ(v.id, 1u);
  EXPECT_EQ(v.code, BUFFER_RET_POS_EXCEED);
  EXPECT_EQ(v.fault, PATH_FAULT_POSITION);
  EXPECT_EQ(v.where.joint, 2u);
  EXPECT_EQ(v.where.limit, -1.5);

  std::vector<double> q = kStart;
  q[5] += 0.1;
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 2, q.data(), &p, &v), BUFFER_RET_SUCCESS);
  EXPECT_FALSE(v.walked);
  EXPECT_EQ(v.id, 2u);
  EXPECT_EQ(v.code, BUFFER_RET_SUCCESS);

  set_bound(tg, 2, false, -3.0);
  vqz_tg_set_sliced_judging(tg.h, 1);
  ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 3, &to, &p, &v), BUFFER_RET_JUDGING);
  EXPECT_FALSE(v.walked);
  EXPECT_EQ(v.id, 3u);
  q[5] += 0.1;
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 4, q.data(), &p, &v), BUFFER_RET_JUDGE_BUSY);
  EXPECT_FALSE(v.walked);
  EXPECT_EQ(v.id, 4u);
  EXPECT_EQ(v.code, BUFFER_RET_JUDGE_BUSY);
  int32_t r = BUFFER_RET_JUDGING;
  for (int k = 0; k < 10000 && r == BUFFER_RET_JUDGING; ++k) {
    r = vqz_tg_judge(tg.h, 16, &v, nullptr);
    EXPECT_EQ(v.code, r);
    EXPECT_EQ(v.id, 3u);
    EXPECT_EQ(v.walked != 0, r != BUFFER_RET_JUDGING);
  }
  ASSERT_EQ(r, BUFFER_RET_SUCCESS);
  EXPECT_EQ(v.at_take, 0);
  EXPECT_TRUE(v.ended);
  EXPECT_EQ(v.fault, PATH_FAULT_NONE);
  EXPECT_EQ(vqz_tg_judge(tg.h, 16, &v, nullptr), BUFFER_RET_IGNORE);
  EXPECT_FALSE(v.walked);
  EXPECT_EQ(vqz_tg_buffer_move_line(tg.h, 5, nullptr, &p, &v), BUFFER_RET_INTERNAL_ERROR);
  EXPECT_FALSE(v.walked);
  EXPECT_EQ(v.code, BUFFER_RET_INTERNAL_ERROR);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 2);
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
    const int32_t r1 = vqz_tg_buffer_move_line(tg.h, 1, &b, &first, &tg.verdict);
    return r1 != BUFFER_RET_SUCCESS ? r1 : vqz_tg_buffer_move_line(tg.h, 2, &c, &plain, &tg.verdict);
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
  ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 1, &b, &rounded, &tg.verdict), BUFFER_RET_SUCCESS);
  const int32_t r = vqz_tg_buffer_move_line(tg.h, 2, &c, &plain, &tg.verdict);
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
  ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 2, &c, &plain, &tg.verdict), BUFFER_RET_SUCCESS);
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
    ASSERT_EQ(vqz_tg_buffer_move_circle(tg.h, 1, &via, &c, &p, &tg.verdict), BUFFER_RET_SUCCESS);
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
    const int32_t r = vqz_tg_buffer_move_circle(tg.h, 1, &via, &c, &p, &tg.verdict);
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
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, target.data(), &p, &tg.verdict), BUFFER_RET_SUCCESS);
  EXPECT_FALSE(verdict_of(tg));
  const double speeds[6] = {0.1, 0, 0, 0, 0, 0};
  const vqz_tg_speed_param sp{1.0, 0.0, 0};
  ASSERT_EQ(vqz_tg_buffer_speed_joint(tg.h, 2, speeds, &sp), BUFFER_RET_SUCCESS);
  const vqz_transform to = tg.fk(turned(0.6));
  ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 3, &to, &p, &tg.verdict), BUFFER_RET_SUCCESS);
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
// turn. The walk's last sample is where the cycles end (the cycles alone are the measure), also blended into from a
// joint move and out of into one, and for an arc through a via point beside the line; what is queued behind is
// planned from there: a joint move runs without a step beyond a joint's speed limit (from the start-seeded end it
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
    return vqz_tg_buffer_move_line(tg.h, 1, &to, &p, &tg.verdict);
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
    return vqz_tg_buffer_move_circle_by_angle(tg.h, 1, &p1, &p2, &from.rotation, &p, 2 * std::numbers::pi - 0.05, &tg.verdict);
  };
  // From a little away from the start, a joint move blending into the wrist line.
  const auto into_wrist_line = [&](Tg& tg) {
    vqz_tg_move_param blended = move(1.0, 2.0);
    blended.blend = 1;
    blended.radius = 0.02;
    std::vector<double> away = wrist;
    away[0] -= 0.1;
    tg.set_pos(away);
    EXPECT_EQ(vqz_tg_buffer_move_joint(tg.h, 9, wrist.data(), &blended, &tg.verdict), BUFFER_RET_SUCCESS);
    return wrist_line(tg, 0);
  };
  // An arc from the start through a point beside the wrist line's middle (1 cm off it) to its end.
  const auto wrist_arc = [&](Tg& tg) {
    vqz_transform to = tg.fk({0.5, -0.3, 1.8, 0.3, -0.3, 0.0});
    to.pose.y += 0.02;
    const vqz_transform from = tg.fk(wrist);
    const vqz_translation via{(from.pose.x + to.pose.x) / 2, (from.pose.y + to.pose.y) / 2,
                              (from.pose.z + to.pose.z) / 2 + 0.01};
    const vqz_tg_move_param p = move(0.1, 1.0);
    return vqz_tg_buffer_move_circle(tg.h, 1, &via, &to, &p, &tg.verdict);
  };
  const vqz_tg_move_param joint_move = move(1.0, 2.0);
  const auto joint_to = [&](const std::vector<double>& q) {
    return [&, q](Tg& tg, const std::vector<double>&) {
      return vqz_tg_buffer_move_joint(tg.h, 2, q.data(), &joint_move, &tg.verdict);
    };
  };
  const auto tool_turn = [&](double by) {
    return [by](Tg& tg, const std::vector<double>& end) {
      const vqz_transform to = tg.fk(moved(end, 5, by));
      const vqz_tg_move_param p = move(0.1, 1.0);
      return vqz_tg_buffer_move_line(tg.h, 2, &to, &p, &tg.verdict);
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
      {"a joint move blending into the wrist line, then a joint move", wrist, into_wrist_line,
       {0.3841, -0.8476, 1.9997, 3.4094, 0.2954, -2.7445}, 0, joint_to({0.5, -0.3, 1.8, 0.3, 0.0, 0.0}),
       BUFFER_RET_SUCCESS},
      {"an arc through a via point beside the wrist singularity, then a joint move", wrist, wrist_arc,
       {kAny, kAny, kAny, kAny, kAny, kAny}, 0, joint_to({0.5, -0.3, 1.8, 0.3, 0.0, 0.0}), BUFFER_RET_SUCCESS},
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


/// A circle of `turns` turns of 0.05 m about a point beside the tool of x6p1 at `start` (horizontal, the tool's
/// start its first point), turning the tool 2 rad about its own z on the way.
int32_t turns_circle(Tg& tg, const std::vector<double>& start, double turns) {
  const vqz_transform s = tg.fk(start);
  const auto at = [&](double a) {
    return vqz_translation{s.pose.x + 0.05 - 0.05 * std::cos(a), s.pose.y - 0.05 * std::sin(a), s.pose.z};
  };
  const vqz_translation p1 = at(1.0), p2 = at(2.0);
  const vqz_euler_zyx end = tg.fk(moved(start, 5, 2.0)).rotation;
  const vqz_tg_move_param p = move(0.2, 1.0);
  return vqz_tg_buffer_move_circle_by_angle(tg.h, 1, &p1, &p2, &end, &p, turns * 2 * std::numbers::pi, &tg.verdict);
}

/// Where the long circles' cases start.
const std::vector<double> kCircleStart{0.0, 0.3, 1.2, 0.0, 1.57, 0.0};

/// Joint 1's swing on the circle of 15 turns from kCircleStart, widened by 2e-4: what holds it to its own swing makes
/// every turn search near both of its limits.
void circle_swing(JointArrayLimits& swing) {
  Tg probe(x6p1(), kCircleStart);
  ASSERT_EQ(turns_circle(probe, kCircleStart, 15), BUFFER_RET_SUCCESS);
  const auto v = verdict_of(probe);
  ASSERT_TRUE(v);
  swing = {v->low[0] - 2e-4, v->high[0] + 2e-4};
}

// A path is judged whole before it is taken, however many poses it takes: circles of 15 and 30 turns on x6p1 whose
// tool turns 2 rad on the way carry joint 6 past 2.03 only in their last turns, and with joint 1's limits set to its
// own swing (plus 2e-4) every turn costs searches near both of its limits (some 3,500 and 7,000 poses in all: a
// walk of 1000 poses left the rest unjudged and the circle was taken). Refused, naming how far joint 6 goes, the
// farthest the cycles take it; with joint 6's maximum above that the circle is taken and the cycles keep joint 1 within
// its swing. A path that needs more poses than a judgement solves is refused as too long, nothing of it queued.
TEST(TgPath, ALongPathIsJudgedWhole) {
  const std::vector<double>& start = kCircleStart;
  JointArrayLimits swing;
  ASSERT_NO_FATAL_FAILURE(circle_swing(swing));
  const struct {
    double turns;
    double j6_max;
    int32_t answer;
  } cases[] = {
      {15, 2.03, BUFFER_RET_POS_EXCEED},
      {30, 2.03, BUFFER_RET_POS_EXCEED},
      {30, 2.1, BUFFER_RET_SUCCESS},
      {250, 6.28, BUFFER_RET_PATH_TOO_LONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.turns << " turns, joint 6 at most " << c.j6_max);
    // The cycles of the circle with joint 6 free: how far it goes.
    double j6 = 0.0;
    if (c.turns < 100) {
      Tg free(x6p1(), start);
      ASSERT_EQ(turns_circle(free, start, c.turns), BUFFER_RET_SUCCESS);
      const Extremes run = run_through(free);
      ASSERT_FALSE(run.error);
      j6 = run.high[5];
      ASSERT_GT(j6, 2.03);
    }
    Tg tg(x6p1(), start);
    tg.limit.min_pos[0] = swing.low;
    tg.limit.max_pos[0] = swing.high;
    tg.limit.max_pos[5] = c.j6_max;
    ASSERT_EQ(vqz_tg_set_limit(tg.h, &tg.limit), 0);
    const int32_t r = turns_circle(tg, start, c.turns);
    ASSERT_EQ(r, c.answer);
    const auto v = verdict_of(tg);
    ASSERT_TRUE(v);
    if (r == BUFFER_RET_POS_EXCEED) {
      EXPECT_EQ(v->where.joint, 5u);
      EXPECT_NEAR(v->where.value, j6, 1e-4);
      EXPECT_GT(v->solves, 1000u);
    } else if (r == BUFFER_RET_PATH_TOO_LONG) {
      EXPECT_EQ(v->fault, PATH_FAULT_TOO_LONG);
    }
    if (r != BUFFER_RET_SUCCESS) {
      EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
      EXPECT_EQ(tg.run_to_idle(), 1);
      continue;
    }
    const Extremes run = run_through(tg);
    ASSERT_FALSE(run.error);
    EXPECT_NEAR(v->high[5], run.high[5], 1e-4);
    EXPECT_GE(run.low[0], swing.low);
    EXPECT_LE(run.high[0], swing.high);
  }
}

/// Judges the move being judged on `tg` to its end, `slice` poses per call (a cycle run between two calls when
/// `cycles`); what it answered, and the most poses one call solved.
std::pair<int32_t, uint32_t> judged_in_slices(Tg& tg, uint32_t slice, bool cycles = false) {
  uint32_t widest = 0;
  for (int i = 0; i < 100000; ++i) {
    uint32_t solved = 0;
    const int32_t r = vqz_tg_judge(tg.h, slice, &tg.verdict, &solved);
    widest = std::max(widest, solved);
    if (r != BUFFER_RET_JUDGING) return {r, widest};
    if (cycles) tg.step();
  }
  return {BUFFER_RET_JUDGING, widest};
}

// Judged in slices, a move is decided as the whole walk decides it, with the same verdict: a line whose elbow bends
// past a limit and one within, the rounded corner, an arc, and the long circle. Each call solves at most the poses it
// is given; until the judgement is decided nothing of the move is queued and no other move is taken.
TEST(TgPath, SlicedJudgingDecidesAsTheWholeWalkDoes) {
  Tg probe(0, 32, kStart);
  const vqz_transform chord_end = probe.fk(turned(1.2));
  const vqz_transform a = probe.fk(kStart);
  vqz_transform corner = probe.fk(turned(0.6));
  const double mx = (a.pose.x + chord_end.pose.x) / 2, my = (a.pose.y + chord_end.pose.y) / 2;
  const double out = 0.02 / std::hypot(mx, my);
  corner.pose = {mx * (1 + out), my * (1 + out), (a.pose.z + chord_end.pose.z) / 2};
  const vqz_translation via{a.pose.x + 0.25 * (chord_end.pose.x - a.pose.x), a.pose.y + 0.25 * (chord_end.pose.y - a.pose.y),
                            a.pose.z + 0.25 * (chord_end.pose.z - a.pose.z) + 0.01};
  const vqz_tg_move_param slow = move(0.05, 0.5);
  vqz_tg_move_param rounded = move(0.3, 0.15);
  rounded.blend = 1;
  rounded.radius = 0.3;
  const vqz_tg_move_param plain = move(0.3, 0.15);
  const std::vector<double> circle_start{0.0, 0.3, 1.2, 0.0, 1.57, 0.0};
  const struct {
    const char* name;
    bool arm;             // on x6p1, from circle_start
    double elbow_min;     // joint 3's minimum (0: as configured)
    std::function<int32_t(Tg&)> before;  // queued first, unsliced (null: none)
    std::function<int32_t(Tg&)> judged;
  } cases[] = {
      {"a line bending the elbow past its minimum", false, -1.5, nullptr,
       [&](Tg& tg) { return vqz_tg_buffer_move_line(tg.h, 2, &chord_end, &slow, &tg.verdict); }},
      {"the same line within", false, -1.7, nullptr,
       [&](Tg& tg) { return vqz_tg_buffer_move_line(tg.h, 2, &chord_end, &slow, &tg.verdict); }},
      {"a rounded corner", false, -1.562, [&](Tg& tg) { return vqz_tg_buffer_move_line(tg.h, 1, &corner, &rounded, &tg.verdict); },
       [&](Tg& tg) { return vqz_tg_buffer_move_line(tg.h, 2, &chord_end, &plain, &tg.verdict); }},
      {"an arc", false, -1.5, nullptr, [&](Tg& tg) { return vqz_tg_buffer_move_circle(tg.h, 2, &via, &chord_end, &slow, &tg.verdict); }},
      {"a circle of 15 turns", true, 0, nullptr, [&](Tg& tg) { return turns_circle(tg, circle_start, 15); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto make = [&](std::unique_ptr<Tg>& tg) {
      tg = c.arm ? std::make_unique<Tg>(x6p1(), circle_start) : std::make_unique<Tg>(0, 32, kStart);
      if (c.elbow_min != 0) set_bound(*tg, 2, false, c.elbow_min);
      if (c.before) {
        ASSERT_EQ(c.before(*tg), BUFFER_RET_SUCCESS);
      }
    };
    std::unique_ptr<Tg> whole, sliced;
    make(whole);
    make(sliced);
    const int32_t expected = c.judged(*whole);
    const auto v = verdict_of(*whole);
    ASSERT_TRUE(v);
    vqz_tg_set_sliced_judging(sliced->h, 1);
    const int32_t before = vqz_tg_get_buffer_size(sliced->h);
    ASSERT_EQ(c.judged(*sliced), BUFFER_RET_JUDGING);
    EXPECT_EQ(vqz_tg_judging(sliced->h), 1);
    EXPECT_EQ(vqz_tg_get_buffer_size(sliced->h), before);
    const std::vector<double> q = sliced->pos();
    EXPECT_EQ(vqz_tg_buffer_move_joint(sliced->h, 9, q.data(), &slow, &sliced->verdict), BUFFER_RET_JUDGE_BUSY);
    const auto [answer, widest] = judged_in_slices(*sliced, 16);
    EXPECT_EQ(answer, expected);
    EXPECT_LE(widest, 16u);
    EXPECT_EQ(vqz_tg_judging(sliced->h), 0);
    EXPECT_EQ(vqz_tg_get_buffer_size(sliced->h), before + (expected == BUFFER_RET_SUCCESS ? 1 : 0));
    const auto w = verdict_of(*sliced);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->fault, v->fault);
    EXPECT_EQ(w->solves, v->solves);
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(w->low[j], v->low[j]) << j;
      EXPECT_EQ(w->high[j], v->high[j]) << j;
      EXPECT_EQ(w->end[j], v->end[j]) << j;
    }
    EXPECT_EQ(w->where.value, v->where.value);
  }
}


// What becomes of a move while it is being judged in slices: dropped (a stop), nothing of it is queued and the line
// before it, whose blend into it its planning set, ends at rest at its corner again; under limits set meanwhile it is
// judged by them from where its walk is (a narrowing under its bend refuses it); and once the line before it has
// passed the start of the blend into it, it is judged again unblended and queued: the arm passes the corner, which
// the walked corner no longer stands for.
TEST(TgPath, AMoveBeingJudgedIsDroppedOrJudgedAgain) {
  Tg probe(0, 32, kStart);
  const vqz_transform end = probe.fk(turned(1.2));
  const vqz_transform corner = probe.fk(turned(0.6));
  vqz_tg_move_param rounded = move(0.3, 0.5);
  rounded.blend = 1;
  rounded.radius = 0.05;
  const vqz_tg_move_param plain = move(0.3, 0.5);
  // The closest the arm comes to the corner while it runs.
  const auto closest_to_corner = [&](Tg& tg) {
    double closest = 1e9;
    for (int i = 0; i < 5000 && tg.step().low() == 0; ++i) {
      const vqz_transform f = tg.fk(tg.pos());
      closest = std::min(closest, std::hypot(f.pose.x - corner.pose.x, f.pose.y - corner.pose.y, f.pose.z - corner.pose.z));
    }
    return closest;
  };
  {
    SCOPED_TRACE("dropped");
    Tg tg(0, 32, kStart);
    vqz_tg_set_sliced_judging(tg.h, 1);
    ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 1, &corner, &rounded, &tg.verdict), BUFFER_RET_JUDGING);
    ASSERT_EQ(judged_in_slices(tg, 16).first, BUFFER_RET_SUCCESS);
    ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 2, &end, &plain, &tg.verdict), BUFFER_RET_JUDGING);
    ASSERT_EQ(vqz_tg_judge(tg.h, 4, &tg.verdict, nullptr), BUFFER_RET_JUDGING);
    vqz_tg_cancel_judging(tg.h);
    EXPECT_EQ(vqz_tg_judging(tg.h), 0);
    EXPECT_EQ(vqz_tg_judge(tg.h, 16, &tg.verdict, nullptr), BUFFER_RET_IGNORE);
    EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 1);
    EXPECT_LT(closest_to_corner(tg), 1e-6);
    EXPECT_NEAR(tg.pos()[0], 0.6, 1e-6);
  }
  {
    SCOPED_TRACE("limits narrowed meanwhile");
    Tg tg(0, 32, kStart);
    vqz_tg_set_sliced_judging(tg.h, 1);
    set_bound(tg, 2, false, -1.7);
    const vqz_tg_move_param slow = move(0.05, 0.5);
    ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 1, &end, &slow, &tg.verdict), BUFFER_RET_JUDGING);
    ASSERT_EQ(vqz_tg_judge(tg.h, 8, &tg.verdict, nullptr), BUFFER_RET_JUDGING);
    set_bound(tg, 2, false, -1.5);
    EXPECT_EQ(judged_in_slices(tg, 16).first, BUFFER_RET_POS_EXCEED);
    const auto f = fault_of(tg);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->joint, 2u);
    EXPECT_EQ(f->limit, -1.5);
    EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
  }
  {
    SCOPED_TRACE("the blend's start passed meanwhile");
    Tg tg(0, 32, kStart);
    vqz_tg_set_sliced_judging(tg.h, 1);
    ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 1, &corner, &rounded, &tg.verdict), BUFFER_RET_JUDGING);
    ASSERT_EQ(judged_in_slices(tg, 16).first, BUFFER_RET_SUCCESS);
    // 3 cm before the corner, within the blend's radius.
    for (int i = 0; i < 5000; ++i) {
      tg.step();
      const vqz_transform f = tg.fk(tg.pos());
      if (std::hypot(f.pose.x - corner.pose.x, f.pose.y - corner.pose.y, f.pose.z - corner.pose.z) < 0.03) break;
    }
    ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 2, &end, &plain, &tg.verdict), BUFFER_RET_JUDGING);
    // Judged a pose per cycle, the corner takes longer than the first line has left.
    const auto [answer, widest] = judged_in_slices(tg, 1, true);
    ASSERT_EQ(answer, BUFFER_RET_SUCCESS);
    EXPECT_EQ(widest, 1u);
    EXPECT_LT(closest_to_corner(tg), 1e-6);
    EXPECT_FALSE(tg.last.low() == 2);
    EXPECT_NEAR(tg.pos()[0], 1.2, 1e-6);
  }
}


/// Judges the move being judged on `tg` to its end, `slice` poses per call, calling `between` after each call that
/// left it undecided; what it answered and the poses solved in all.
std::pair<int32_t, uint64_t> judged_counting(Tg& tg, uint32_t slice, const std::function<void(int)>& between) {
  uint64_t all = 0;
  for (int i = 0; i < 1000000; ++i) {
    uint32_t solved = 0;
    const int32_t r = vqz_tg_judge(tg.h, slice, &tg.verdict, &solved);
    all += solved;
    if (r != BUFFER_RET_JUDGING) return {r, all};
    if (between) between(i);
  }
  return {BUFFER_RET_JUDGING, all};
}

// Limits set while a long path is judged never send its walk back to its start: the circle of 30 turns with joint 1
// held to its own swing (some 7,000 poses) set its limits again, unchanged, after every slice of 64 poses, and widened
// there, is decided with the poses it takes undisturbed and the same verdict (it was walked again from its start at
// every set, so that sets three times a second kept it undecided). A narrowing below what the walk has already reached
// refuses it at once, naming the farthest the walk found; one beyond what it has reached so far is judged as the walk
// comes to it. A lowered speed limit, which its plan was made under, plans it again and judges it from its start.
TEST(TgPath, LimitsSetWhileAPathIsJudgedAreJudgedFromWhereTheWalkIs) {
  const std::vector<double>& start = kCircleStart;
  JointArrayLimits swing;
  ASSERT_NO_FATAL_FAILURE(circle_swing(swing));
  const auto make = [&](std::unique_ptr<Tg>& tg) {
    tg = std::make_unique<Tg>(x6p1(), start);
    tg->limit.min_pos[0] = swing.low;
    tg->limit.max_pos[0] = swing.high;
    tg->limit.max_pos[5] = 2.1;
    ASSERT_EQ(vqz_tg_set_limit(tg->h, &tg->limit), 0);
    vqz_tg_set_sliced_judging(tg->h, 1);
    ASSERT_EQ(turns_circle(*tg, start, 30), BUFFER_RET_JUDGING);
  };
  std::unique_ptr<Tg> quiet;
  make(quiet);
  const auto [answer, poses] = judged_counting(*quiet, 64, nullptr);
  ASSERT_EQ(answer, BUFFER_RET_SUCCESS);
  const auto undisturbed = verdict_of(*quiet);
  ASSERT_TRUE(undisturbed);
  ASSERT_GT(poses, 5000u);
  const double j6 = undisturbed->high[5];
  const struct {
    const char* name;
    std::function<void(Tg&, int)> set;  // after each slice
    int32_t answer;
    bool same_poses;
    double limit;  // the limit a refusal names
  } cases[] = {
      {"the same limits after every slice", [](Tg& tg, int) { ASSERT_EQ(vqz_tg_set_limit(tg.h, &tg.limit), 0); },
       BUFFER_RET_SUCCESS, true, 0},
      {"widened after every slice",
       [](Tg& tg, int i) {
         tg.limit.max_pos[3] += 0.001 * i;
         tg.limit.max_vel[3] += 0.001;
         ASSERT_EQ(vqz_tg_set_limit(tg.h, &tg.limit), 0);
       },
       BUFFER_RET_SUCCESS, true, 0},
      {"joint 1 narrowed below what the walk reached",
       [&](Tg& tg, int i) {
         if (i != 60) return;
         tg.limit.max_pos[0] = swing.high - 0.01;
         ASSERT_EQ(vqz_tg_set_limit(tg.h, &tg.limit), 0);
       },
       BUFFER_RET_POS_EXCEED, false, swing.high - 0.01},
      {"joint 6 narrowed below where only the last turns go",
       [&](Tg& tg, int i) {
         if (i != 60) return;
         tg.limit.max_pos[5] = 2.03;
         ASSERT_EQ(vqz_tg_set_limit(tg.h, &tg.limit), 0);
       },
       BUFFER_RET_POS_EXCEED, false, 2.03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Tg> tg;
    make(tg);
    Tg& t = *tg;
    const auto [r, n] = judged_counting(t, 64, [&](int i) { c.set(t, i); });
    ASSERT_EQ(r, c.answer);
    const auto v = verdict_of(t);
    ASSERT_TRUE(v);
    if (c.same_poses) {
      EXPECT_EQ(n, poses);
      EXPECT_EQ(v->high[5], j6);
      EXPECT_EQ(vqz_tg_get_buffer_size(t.h), 1);
      continue;
    }
    EXPECT_EQ(v->where.limit, c.limit);
    EXPECT_GT(v->where.value, c.limit);
    if (c.limit == 2.03) {
      EXPECT_NEAR(v->where.value, j6, 2e-4);
    } else {
      EXPECT_LT(n, poses / 2);  // refused where it was
    }
    EXPECT_EQ(vqz_tg_get_buffer_size(t.h), 0);
  }
  {
    SCOPED_TRACE("a speed limit lowered");
    std::unique_ptr<Tg> tg;
    make(tg);
    Tg& t = *tg;
    const auto [r, n] = judged_counting(t, 64, [&](int i) {
      if (i != 20) return;
      t.limit.max_trans_vel *= 0.5;
      ASSERT_EQ(vqz_tg_set_limit(t.h, &t.limit), 0);
    });
    EXPECT_EQ(r, BUFFER_RET_SUCCESS);
    EXPECT_GT(n, poses);
  }
}

// A path too long to judge is known before the costly part of its walk: the circle of 250 turns with joint 1 held to
// its own swing, whose searches near both of its limits would take far more poses than a judgement solves, is refused
// as too long having solved its samples alone (it was refused only once 50,000 poses were spent: some 3.9 s of slices
// between cycles). The circle of 30 turns, within the bound, is judged as before.
TEST(TgPath, APathTooLongToJudgeIsRefusedBeforeItsSearches) {
  const std::vector<double>& start = kCircleStart;
  JointArrayLimits swing;
  ASSERT_NO_FATAL_FAILURE(circle_swing(swing));
  for (const double turns : {250.0, 30.0}) {
    SCOPED_TRACE(::testing::Message() << turns << " turns");
    Tg tg(x6p1(), start);
    tg.limit.min_pos[0] = swing.low;
    tg.limit.max_pos[0] = swing.high;
    ASSERT_EQ(vqz_tg_set_limit(tg.h, &tg.limit), 0);
    vqz_tg_set_sliced_judging(tg.h, 1);
    ASSERT_EQ(turns_circle(tg, start, turns), BUFFER_RET_JUDGING);
    const auto [r, n] = judged_counting(tg, 128, nullptr);
    const auto v = verdict_of(tg);
    ASSERT_TRUE(v);
    if (turns > 100) {
      EXPECT_EQ(r, BUFFER_RET_PATH_TOO_LONG);
      EXPECT_EQ(v->fault, PATH_FAULT_TOO_LONG);
      EXPECT_LT(n, VQZ_TG_JUDGE_MAX_POSES / 3);
      EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
    } else {
      EXPECT_EQ(r, BUFFER_RET_SUCCESS);
      EXPECT_GT(v->solves, 5000u);
      EXPECT_LE(v->solves, static_cast<uint32_t>(VQZ_TG_JUDGE_MAX_POSES));
      // The scout's samples come on top of the walk's poses.
      EXPECT_GT(n, v->solves);
    }
  }
}


/// The fastest the cycles of the move queued on `tg` drive joint `joint` (rad/s), and whether the generator erred.
std::pair<double, bool> fastest_of(Tg& tg, std::size_t joint) {
  double v = 0.0;
  for (int i = 0; i < 20000; ++i) {
    const Step s = tg.step();
    if (s.low() == 2) return {v, true};
    v = std::max(v, std::abs(s.q[joint].vel));
    if (s.low() != 0) break;
  }
  return {v, false};
}

// A path the joints cannot follow at the move's own speed, or that has no solution somewhere, is refused before
// anything moves (the speed watch or the generator's error ended it on its way): on x6p1 a line 1 to 5 mm beside the
// wrist singularity at 0.1 m/s needs joint 4 faster than its 3.14 rad/s, and the refusal names the speed the cycles
// would drive it at; at 0.02 m/s it runs within. A line across the front near the base axis, and one beside the
// elbow's full stretch, have no solution part of the way: refused as such, the latter after a few poses (its walk
// used to spin at its finest step until its budget was spent).
TEST(TgPath, APathTheJointsCannotFollowIsRefused) {
  const std::vector<double> wrist{0.5, -0.3, 1.8, 0.3, 0.3, 0.0};
  const auto beside = [&](double off, double vel) {
    return [=](Tg& tg) {
      vqz_transform to = tg.fk({0.5, -0.3, 1.8, 0.3, -0.3, 0.0});
      to.pose.y += off;
      const vqz_tg_move_param p = move(vel, 1.0);
      return vqz_tg_buffer_move_line(tg.h, 1, &to, &p, &tg.verdict);
    };
  };
  const auto across = [](std::vector<double> to) {
    return [to](Tg& tg) {
      const vqz_transform end = tg.fk(to);
      const vqz_tg_move_param p = move(0.1, 1.0);
      return vqz_tg_buffer_move_line(tg.h, 1, &end, &p, &tg.verdict);
    };
  };
  const struct {
    const char* name;
    std::vector<double> start;
    std::function<int32_t(Tg&)> line;
    int32_t answer;
  } cases[] = {
      {"1 mm beside the wrist singularity at 0.1 m/s", wrist, beside(0.001, 0.1), BUFFER_RET_VEL_EXCEED},
      {"3 mm beside it at 0.1 m/s", wrist, beside(0.003, 0.1), BUFFER_RET_VEL_EXCEED},
      {"5 mm beside it at 0.1 m/s", wrist, beside(0.005, 0.1), BUFFER_RET_VEL_EXCEED},
      {"5 mm beside it at 0.02 m/s", wrist, beside(0.005, 0.02), BUFFER_RET_SUCCESS},
      {"near the base axis", {-1.2, -1.2, 2.6, 0.0, 1.57, 0.0}, across({1.2, -1.2, 2.6, 0.0, 1.57, 0.0}),
       BUFFER_RET_TRAJ_IK_ERROR},
      {"beside the elbow's full stretch", {-0.5, 0.0, 0.15, -0.15, 1.57, 0.0}, across({0.5, 0.0, 0.15, -0.15, 1.57, 0.0}),
       BUFFER_RET_TRAJ_IK_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tg tg(x6p1(), c.start);
    const int32_t r = c.line(tg);
    ASSERT_EQ(r, c.answer);
    const auto v = verdict_of(tg);
    ASSERT_TRUE(v);
    if (r == BUFFER_RET_SUCCESS) {
      const Ran run = run_all(tg);
      EXPECT_FALSE(run.error);
      EXPECT_EQ(run.too_fast, 0.0);
      continue;
    }
    EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
    if (r == BUFFER_RET_TRAJ_IK_ERROR) {
      EXPECT_EQ(v->fault, PATH_FAULT_NO_SOLUTION);
      EXPECT_LT(v->solves, 100u);
      continue;
    }
    // The cycles of the same line with the speed limits lifted: how fast they drive joint 4.
    Tg free(x6p1(), c.start);
    for (int j = 0; j < 6; ++j) free.limit.max_vel[j] = 100.0;
    ASSERT_EQ(vqz_tg_set_limit(free.h, &free.limit), 0);
    ASSERT_EQ(c.line(free), BUFFER_RET_SUCCESS);
    const auto [fastest, error] = fastest_of(free, 3);
    ASSERT_FALSE(error);
    ASSERT_GT(fastest, 3.14 + VQZ_TG_SPEED_ALLOWANCE);
    EXPECT_EQ(v->fault, PATH_FAULT_SPEED);
    EXPECT_EQ(v->where.joint, 3u);
    EXPECT_EQ(v->where.limit, 3.14);
    EXPECT_NEAR(v->where.value, fastest, 0.02 * fastest);
  }
}

// A singularity-robust line is judged by the chain it is planned into, as a line is: from [0, 0, 1.57, 0, 1.57, 0] to
// the tool pose of joint 1 at 1.2 the elbow bends from 1.57 to about 1.71 on the way. Under a maximum of 1.575 it is
// refused, naming how far the cycles take the elbow; under 1.72 it runs within.
TEST(TgPath, ASingularityRobustLineIsJudgedByItsChain) {
  const std::vector<double> from{0.0, 0.0, 1.57, 0.0, 1.57, 0.0};
  const auto hybrid = [&](Tg& tg) {
    EXPECT_EQ(vqz_tg_set_group(tg.h, SINGROBUST), 0);
    const vqz_transform to = tg.fk({1.2, 0.0, 1.57, 0.0, 1.57, 0.0});
    const vqz_tg_move_param p = move(0.1, 0.5);
    return vqz_tg_buffer_singularity_robust_move_line(tg.h, 1, &to, &p, &tg.verdict);
  };
  double bend = 0.0;
  {
    Tg free(x6p1(), from);
    ASSERT_EQ(hybrid(free), BUFFER_RET_SUCCESS);
    const Extremes run = run_through(free);
    ASSERT_FALSE(run.error);
    bend = run.high[2];
    ASSERT_GT(bend, 1.7);
  }
  for (const double max : {1.575, 1.72}) {
    SCOPED_TRACE(max);
    Tg tg(x6p1(), from);
    tg.limit.max_pos[2] = max;
    ASSERT_EQ(vqz_tg_set_limit(tg.h, &tg.limit), 0);
    const int32_t r = hybrid(tg);
    if (max < bend) {
      expect_refused(tg, r, 2, bend, max);
      continue;
    }
    ASSERT_EQ(r, BUFFER_RET_SUCCESS);
    const Extremes run = run_through(tg);
    ASSERT_FALSE(run.error);
    EXPECT_LE(run.high[2], max);
  }
}

// A line queued behind a speed move starts where the speed move ends, which is not known when it is queued: it is
// judged when it is taken, from where the arm then stands, the arm holding meanwhile (sliced, until judge() calls
// have judged it). From [0, 0, 1.57, 0, 1.57, 0] behind joint 1 at 0.05 rad/s, the line to the tool pose of joint 1
// at 1.2 bends the elbow to about 1.71: under a maximum of 1.575 it is refused there and nothing queued stays (it
// used to run, the elbow past its limit within the watch's margin); under 1.72 it runs. Nothing is known of where it
// ends before it is taken, so no circle is queued behind it.
TEST(TgPath, AMoveQueuedBehindASpeedMoveIsJudgedWhenItIsTaken) {
  const std::vector<double> from{0.0, 0.0, 1.57, 0.0, 1.57, 0.0};
  for (const bool sliced : {true, false}) {
    for (const double max : {1.575, 1.72}) {
      SCOPED_TRACE(::testing::Message() << (sliced ? "sliced" : "whole") << ", the elbow at most " << max);
      Tg tg(x6p1(), from);
      tg.limit.max_pos[2] = max;
      ASSERT_EQ(vqz_tg_set_limit(tg.h, &tg.limit), 0);
      vqz_tg_set_sliced_judging(tg.h, sliced ? 1 : 0);
      const double speeds[6] = {0.05, 0, 0, 0, 0, 0};
      const vqz_tg_speed_param sp{1.0, 0.0, 0};
      ASSERT_EQ(vqz_tg_buffer_speed_joint(tg.h, 1, speeds, &sp), BUFFER_RET_SUCCESS);
      const vqz_transform to = tg.fk({1.2, 0.0, 1.57, 0.0, 1.57, 0.0});
      const vqz_tg_move_param p = move(0.1, 0.5);
      ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 2, &to, &p, &tg.verdict), BUFFER_RET_SUCCESS);
      EXPECT_FALSE(verdict_of(tg));  // not walked: its start is not known
      const vqz_translation via{to.pose.x, to.pose.y, to.pose.z + 0.05};
      EXPECT_EQ(vqz_tg_buffer_move_circle(tg.h, 3, &via, &to, &p, &tg.verdict), BUFFER_RET_CIRCLE_AFTER_UNDERMINIED_TRAJ);
      double highest = 0.0;
      bool judged = false;
      vqz_tg_verdict taken{};
      for (int i = 0; i < 20000; ++i) {
        const Step s = tg.step();
        ASSERT_NE(s.low(), 2u);
        highest = std::max(highest, tg.pos()[2]);
        if (sliced && vqz_tg_judging(tg.h) == 2) {
          // The arm holds while the line is judged.
          const std::vector<double> held = tg.pos();
          for (int k = 0; k < 5; ++k) {
            tg.step();
            EXPECT_EQ(tg.pos(), held);
          }
          int32_t r = BUFFER_RET_JUDGING;
          while (r == BUFFER_RET_JUDGING) r = vqz_tg_judge(tg.h, 16, &taken, nullptr);
          EXPECT_EQ(r, max < 1.7 ? BUFFER_RET_POS_EXCEED : BUFFER_RET_SUCCESS);
          EXPECT_EQ(taken.at_take, 1);
          EXPECT_EQ(taken.id, 2u);
          EXPECT_EQ(taken.code, r);
          judged = true;
        }
        if (s.low() == 1 && vqz_tg_get_buffer_size(tg.h) == 0) break;
      }
      EXPECT_EQ(judged, sliced);
      if (max < 1.7) {
        EXPECT_LE(highest, 1.57 + 1e-9);  // the line never moved
        EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
        // Whole, the cycle that took it judged it: nothing but its discarded queue shows.
        if (!sliced) continue;
        ASSERT_TRUE(taken.walked);
        EXPECT_EQ(taken.fault, PATH_FAULT_POSITION);
        EXPECT_EQ(taken.where.joint, 2u);
        EXPECT_NEAR(taken.where.value, 1.71, 0.01);
      } else {
        EXPECT_GT(highest, 1.7);
        EXPECT_LE(highest, max);
        EXPECT_NEAR(tg.pos()[0], 1.2, 1e-6);
      }
    }
  }
}

}  // namespace
}  // namespace file_tg_path_test
}  // namespace tg_test
