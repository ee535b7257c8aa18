// The queue, its groups and the codes of the flat interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "tg_fixture.hpp"

namespace tg_test {
namespace file_tg_buffer_test {
namespace {

// Every queueing code has its name, read from the one table the codes are translated by (the controller logged the
// judging codes, 16 and 17, as "Unknown"); a number that is no code has none.
TEST(TgBuffer, EveryQueueingCodeHasItsName) {
  const struct {
    int32_t code;
    const char* name;
  } cases[] = {
      {BUFFER_RET_SUCCESS, "BUFFER_RET_SUCCESS"},       {BUFFER_RET_FULL, "BUFFER_RET_FULL"},
      {BUFFER_RET_PT_ERROR, "BUFFER_RET_PT_ERROR"},     {BUFFER_RET_POS_EXCEED, "BUFFER_RET_POS_EXCEED"},
      {BUFFER_RET_PATH_TOO_LONG, "BUFFER_RET_PATH_TOO_LONG"}, {BUFFER_RET_JUDGING, "BUFFER_RET_JUDGING"},
      {BUFFER_RET_JUDGE_BUSY, "BUFFER_RET_JUDGE_BUSY"}, {18, "Unknown"},
      {-1, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(vqz_tg_buffer_ret_name(c.code), c.name) << c.code;
  for (int32_t code = BUFFER_RET_SUCCESS; code <= BUFFER_RET_JUDGE_BUSY; ++code) {
    EXPECT_EQ(std::string(vqz_tg_buffer_ret_name(code)).rfind("BUFFER_RET_", 0), 0u) << code;
  }
}

TEST(TgRecords, LayoutsMatchTheInterface) {
  EXPECT_EQ(sizeof(vqz_tg_config), 16u);
  EXPECT_EQ(sizeof(vqz_tg_limit), 808u);
  EXPECT_EQ(offsetof(vqz_tg_limit, max_trans_vel), 768u);
  EXPECT_EQ(offsetof(vqz_tg_limit, smooth_cycles), 800u);
  EXPECT_EQ(sizeof(vqz_tg_move_param), 48u);
  EXPECT_EQ(offsetof(vqz_tg_move_param, radius), 32u);
  EXPECT_EQ(offsetof(vqz_tg_move_param, until), 40u);
  EXPECT_EQ(sizeof(vqz_tg_speed_param), 24u);
  EXPECT_EQ(sizeof(vqz_tg_toward_param), 16u);
  EXPECT_EQ(sizeof(vqz_tg_runtime_data), 32u);
  EXPECT_EQ(offsetof(vqz_tg_runtime_data, group), 16u);
  EXPECT_EQ(sizeof(vqz_joint_point), 32u);
}

TEST(TgLifecycle, UnboundAndUninitialisedHandlesFailCleanly) {
  vqz_tg* h = vqz_tg_new();
  ASSERT_NE(h, nullptr);
  vqz_robot_model* empty = vqz_rm_new();
  vqz_tg_config cfg{kDt, 32};
  EXPECT_EQ(vqz_tg_init(h, empty, &cfg), -1);  // no model: refused, nothing thrown
  EXPECT_EQ(vqz_tg_init(h, nullptr, &cfg), -1);
  const double q[6] = {};
  const vqz_tg_move_param p = move(0.5, 1.0);
  EXPECT_EQ(vqz_tg_buffer_move_joint(h, 1, q, &p, nullptr), BUFFER_RET_INTERNAL_ERROR);
  const uint64_t r = vqz_tg_update(h);
  EXPECT_EQ(r & 0xffffffffu, 2u);
  EXPECT_EQ(static_cast<int32_t>(r >> 32), UPDATE_INTERNAL_ERROR);
  EXPECT_EQ(vqz_tg_set_group(h, 1), -1);
  vqz_tg_stop_trajectory(h);
  vqz_tg_delete(&h);
  EXPECT_EQ(h, nullptr);
  vqz_tg_delete(&h);  // null handle: nothing
  vqz_tg_delete(nullptr);
  vqz_rm_delete(&empty);

  vqz_test::Model model(0);
  vqz_tg* g = vqz_tg_new();
  vqz_tg_config bad{0.0, 32};
  EXPECT_EQ(vqz_tg_init(g, model.h, &bad), -1);  // a zero cycle would divide by zero
  vqz_tg_delete(&g);
}

TEST(TgBuffer, TheThirtyThirdMoveIsRefused) {
  Tg tg;
  std::vector<double> q = tg.pos();
  for (int i = 0; i < 32; ++i) {
    q[0] += 0.01;
    const vqz_tg_move_param p = move(0.5, 1.0);
    ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, static_cast<uint32_t>(i + 1), q.data(), &p, nullptr), BUFFER_RET_SUCCESS) << i;
  }
  EXPECT_EQ(vqz_tg_get_buffer_full(tg.h), 1);
  q[0] += 0.01;
  const vqz_tg_move_param p = move(0.5, 1.0);
  EXPECT_EQ(vqz_tg_buffer_move_joint(tg.h, 33, q.data(), &p, nullptr), BUFFER_RET_FULL);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 32);
}

TEST(TgBuffer, RefusalsAndTheirCodes) {
  Tg tg;
  std::vector<double> q = tg.pos();
  vqz_tg_move_param p = move(0.5, 1.0);
  // A move to where the last one ends has no length.
  EXPECT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, q.data(), &p, nullptr), BUFFER_RET_IGNORE);
  // Blend and until together.
  std::vector<double> t = q;
  t[1] += 0.2;
  p.blend = 1;
  p.until = 1;
  EXPECT_EQ(vqz_tg_buffer_move_joint(tg.h, 2, t.data(), &p, nullptr), BUFFER_RET_UNTIL_BLEND_CONFLICT);
  // Not finite: refused, not taken for a move of no length.
  p = move(0.5, 1.0);
  t[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(vqz_tg_buffer_move_joint(tg.h, 3, t.data(), &p, nullptr), BUFFER_RET_INVALID_INPUT);
  t[2] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(vqz_tg_buffer_move_joint(tg.h, 3, t.data(), &p, nullptr), BUFFER_RET_INVALID_INPUT);
  vqz_transform bad = tg.fk(q);
  bad.rotation.beta = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(vqz_tg_buffer_move_line(tg.h, 3, &bad, &p, nullptr), BUFFER_RET_INVALID_INPUT);
  std::vector<double> speeds(static_cast<std::size_t>(tg.n), 0.0);
  speeds[0] = -std::numeric_limits<double>::infinity();
  const vqz_tg_speed_param sp{1.0, 0.0, 0};
  EXPECT_EQ(vqz_tg_buffer_speed_joint(tg.h, 3, speeds.data(), &sp), BUFFER_RET_INVALID_INPUT);
  // Out of reach.
  vqz_transform far = tg.fk(q);
  far.pose.x += 5.0;
  EXPECT_EQ(vqz_tg_buffer_move_line(tg.h, 4, &far, &p, nullptr), BUFFER_RET_TRAJ_IK_ERROR);
  // A point stream in the common group.
  std::array<vqz_joint_point, 16> pts{};
  EXPECT_EQ(vqz_tg_buffer_move_joint_pt(tg.h, 5, pts.data(), 1.0), BUFFER_RET_MISMATCH_GROUP);
  // Three points on one line define no circle.
  vqz_transform end = tg.fk(q);
  end.pose.x += 0.1;
  vqz_translation via = tg.fk(q).pose;
  via.x += 0.05;
  EXPECT_EQ(vqz_tg_buffer_move_circle(tg.h, 6, &via, &end, &p, nullptr), BUFFER_RET_CIRCLE_COMPUTE_ERROR);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
}

TEST(TgBuffer, CircleAfterAnUntilMoveIsRefusedAndALineIsDeferred) {
  Tg tg;
  std::vector<double> t = tg.pos();
  t[0] += 0.2;
  vqz_tg_move_param until = move(0.5, 1.0);
  until.until = 1;
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, t.data(), &until, nullptr), BUFFER_RET_SUCCESS);
  vqz_tg_move_param p = move(0.1, 1.0);
  vqz_transform end = tg.fk(t);
  end.pose.z += 0.05;
  vqz_translation via = tg.fk(t).pose;
  via.y += 0.02;
  via.z += 0.02;
  EXPECT_EQ(vqz_tg_buffer_move_circle(tg.h, 2, &via, &end, &p, nullptr), BUFFER_RET_CIRCLE_AFTER_UNDERMINIED_TRAJ);
  EXPECT_EQ(vqz_tg_buffer_move_line(tg.h, 3, &end, &p, nullptr), BUFFER_RET_SUCCESS);
  EXPECT_EQ(vqz_tg_get_remain_move_time(tg.h), -1.0);  // the line's timing is not known yet
  tg.run_to_idle();
  const vqz_transform reached = tg.fk(tg.pos());
  EXPECT_NEAR(reached.pose.z, end.pose.z, 1e-6);
  EXPECT_EQ(tg.last.data.id, 3);
}

TEST(TgGroups, SwitchRules) {
  Tg tg;
  EXPECT_EQ(vqz_tg_get_group(tg.h), COMMON);
  EXPECT_EQ(vqz_tg_set_group(tg.h, 7), 0);  // unknown: common
  EXPECT_EQ(vqz_tg_get_group(tg.h), COMMON);
  EXPECT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), 0);
  EXPECT_EQ(vqz_tg_get_group(tg.h), PIECEWISE);
  std::array<vqz_joint_point, 16> pts{};
  for (int i = 0; i < tg.n; ++i) pts[static_cast<std::size_t>(i)].pos = tg.pos()[static_cast<std::size_t>(i)] + 0.01;
  ASSERT_EQ(vqz_tg_buffer_move_joint_pt(tg.h, 1, pts.data(), 0.5), BUFFER_RET_SUCCESS);
  EXPECT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), -1);  // queue not empty, even for the active group
  EXPECT_EQ(vqz_tg_set_group(tg.h, COMMON), -1);
  const std::vector<double> q = tg.pos();
  const vqz_tg_move_param p = move(0.5, 1.0);
  EXPECT_EQ(vqz_tg_buffer_move_joint(tg.h, 2, q.data(), &p, nullptr), BUFFER_RET_MISMATCH_GROUP);
  tg.run_to_idle();
  EXPECT_EQ(vqz_tg_set_group(tg.h, SINGROBUST), 0);
  EXPECT_EQ(vqz_tg_get_group(tg.h), SINGROBUST);
  EXPECT_EQ(vqz_tg_set_group(tg.h, COMMON), 0);
}

TEST(TgPointStream, ShortOrNonFiniteSegmentsAreRefused) {
  Tg tg;
  ASSERT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), 0);
  std::array<vqz_joint_point, 16> pts{};
  for (int i = 0; i < tg.n; ++i) pts[static_cast<std::size_t>(i)].pos = tg.pos()[static_cast<std::size_t>(i)];
  for (double d : {0.0, -1.0, 0.005, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(vqz_tg_buffer_move_joint_pt(tg.h, 1, pts.data(), d), BUFFER_RET_INVALID_INPUT) << d;
    EXPECT_EQ(vqz_tg_buffer_move_joint_pvt(tg.h, 1, pts.data(), d), BUFFER_RET_INVALID_INPUT) << d;
    EXPECT_EQ(vqz_tg_buffer_move_joint_pvat(tg.h, 1, pts.data(), d), BUFFER_RET_INVALID_INPUT) << d;
  }
  pts[0].vel = std::numeric_limits<double>::infinity();
  EXPECT_EQ(vqz_tg_buffer_move_joint_pvt(tg.h, 1, pts.data(), 0.5), BUFFER_RET_INVALID_INPUT);
  pts[0].vel = 0;
  pts[1].acc = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(vqz_tg_buffer_move_joint_pvat(tg.h, 1, pts.data(), 0.5), BUFFER_RET_INVALID_INPUT);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
}

TEST(TgPointStream, VelocityCheckCoversPtPvtAndPvat) {
  Tg tg;
  ASSERT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), 0);
  std::array<vqz_joint_point, 16> pts{};
  for (int i = 0; i < tg.n; ++i) pts[static_cast<std::size_t>(i)].pos = tg.pos()[static_cast<std::size_t>(i)];
  // 0.5 rad in 0.25 s: 2 rad/s on a 1 rad/s joint.
  pts[0].pos += 0.5;
  EXPECT_EQ(vqz_tg_buffer_move_joint_pt(tg.h, 1, pts.data(), 0.25), BUFFER_RET_VEL_EXCEED);
  // Rest to rest: the middle velocity 1.5 h / T = 3 rad/s exceeds the limit, the ends do not.
  EXPECT_EQ(vqz_tg_buffer_move_joint_pvt(tg.h, 2, pts.data(), 0.25), BUFFER_RET_VEL_EXCEED);
  EXPECT_EQ(vqz_tg_buffer_move_joint_pvat(tg.h, 3, pts.data(), 0.25), BUFFER_RET_VEL_EXCEED);
  EXPECT_EQ(vqz_tg_buffer_move_joint_pvat(tg.h, 4, pts.data(), 2.0), BUFFER_RET_SUCCESS);
}

// A quintic between two points at rest, its end acceleration alone set, swings between them: the ends and the
// middle of the segment are within the limits, the swing is not. Joint 0 starts at 0.1 with limits 1 rad/s and
// [lower, 6] rad.
TEST(TgPointStream, TheWholeSegmentIsCheckedAgainstSpeedAndPositionLimits) {
  struct Case {
    const char* name;
    double end_acc;  // rad/s^2 at the end of the segment
    double duration;
    double lower;  // the joint's lower position limit
    int32_t expected;
  };
  const Case cases[] = {
      // Speed 0.99 rad/s in the middle, 2.16 rad/s at its peak; the swing reaches -1.55 rad.
      {"speed peak between the samples", -10.6, 3.0, -6.0, BUFFER_RET_VEL_EXCEED},
      // Speed at most 0.2 rad/s; the swing reaches 0.1 - 0.052 rad.
      {"swing beyond the lower limit", -3.0, 1.0, 0.07, BUFFER_RET_POS_EXCEED},
      {"swing within the limits", -3.0, 1.0, 0.04, BUFFER_RET_SUCCESS},
      // Starting beyond the limit, a segment may head back but not further out.
      {"swing further out from beyond", -3.0, 1.0, 0.12, BUFFER_RET_POS_EXCEED},
      {"back from beyond", 3.0, 1.0, 0.12, BUFFER_RET_SUCCESS},
  };
  for (const Case& c : cases) {
    Tg tg;
    vqz_tg_limit l = default_limit(tg.n);
    l.min_pos[0] = c.lower;
    ASSERT_EQ(vqz_tg_set_limit(tg.h, &l), 0);
    ASSERT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), 0);
    std::array<vqz_joint_point, 16> pts{};
    for (int i = 0; i < tg.n; ++i) pts[static_cast<std::size_t>(i)].pos = tg.pos()[static_cast<std::size_t>(i)];
    pts[0].acc = c.end_acc;
    EXPECT_EQ(vqz_tg_buffer_move_joint_pvat(tg.h, 1, pts.data(), c.duration), c.expected) << c.name;
    EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), c.expected == BUFFER_RET_SUCCESS ? 1 : 0) << c.name;
  }
}

// A segment that ends exactly on a limit, at the full speed, is within it.
TEST(TgPointStream, ASegmentEndingOnTheLimitsIsAccepted) {
  Tg tg;
  vqz_tg_limit l = default_limit(tg.n);
  l.max_pos[0] = 0.6;  // joint 0 stands at 0.1
  ASSERT_EQ(vqz_tg_set_limit(tg.h, &l), 0);
  ASSERT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), 0);
  std::array<vqz_joint_point, 16> pts{};
  for (int i = 0; i < tg.n; ++i) pts[static_cast<std::size_t>(i)].pos = tg.pos()[static_cast<std::size_t>(i)];
  pts[0].pos = 0.6;
  EXPECT_EQ(vqz_tg_buffer_move_joint_pt(tg.h, 1, pts.data(), 0.5), BUFFER_RET_SUCCESS);
  tg.run_to_idle();
  EXPECT_NEAR(tg.pos()[0], 0.6, 1e-9);
}

// The check without a generator answers what queueing answers, segment by segment, each from the end of the one
// before: a stream can be checked whole before any of it moves. Joint 0 starts at 0.1 with 1 rad/s.
TEST(TgPointStream, TheCheckWithoutAGeneratorAnswersAsQueueingDoes) {
  struct Point {
    int32_t kind;
    double pos, vel, acc, duration;
  };
  // Cubic to +0.3 ending at 0.9 rad/s, straight on at 0.9 rad/s, then a stop within 0.1 rad in 0.1 s.
  const Point stream[] = {{POINT_PVT, 0.4, 0.9, 0, 0.5}, {POINT_PVT, 0.7, 0.9, 0, 1.0 / 3.0}, {POINT_PVAT, 0.8, 0, 0, 0.1}};
  const int32_t expected[] = {BUFFER_RET_SUCCESS, BUFFER_RET_SUCCESS, BUFFER_RET_VEL_EXCEED};
  Tg tg;
  ASSERT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), 0);
  const vqz_tg_limit l = default_limit(tg.n);
  std::array<vqz_joint_point, 16> from{};
  for (int i = 0; i < tg.n; ++i) from[static_cast<std::size_t>(i)].pos = tg.pos()[static_cast<std::size_t>(i)];
  std::array<vqz_joint_point, 16> pts = from;
  for (std::size_t k = 0; k < std::size(stream); ++k) {
    const Point& p = stream[k];
    pts[0] = vqz_joint_point{p.pos, p.vel, p.acc, 0};
    const int32_t queued = p.kind == POINT_PVAT  ? vqz_tg_buffer_move_joint_pvat(tg.h, 1, pts.data(), p.duration)
                           : p.kind == POINT_PVT ? vqz_tg_buffer_move_joint_pvt(tg.h, 1, pts.data(), p.duration)
                                                 : vqz_tg_buffer_move_joint_pt(tg.h, 1, pts.data(), p.duration);
    EXPECT_EQ(queued, expected[k]) << k;
    vqz_tg_segment_fault fault{};
    const int32_t checked = vqz_tg_check_joint_segment(static_cast<uint64_t>(tg.n), &l, kDt, p.kind, from.data(),
                                                       pts.data(), p.duration, &fault);
    EXPECT_EQ(checked, expected[k]) << k;
    if (checked == BUFFER_RET_SUCCESS) {
      EXPECT_NEAR(from[0].pos, p.pos, 1e-12) << k;  // the next segment starts at this one's end
      EXPECT_NEAR(from[0].vel, p.vel, 1e-12) << k;
    } else {
      EXPECT_EQ(fault.joint, 0u);
      EXPECT_GT(fault.value, 1.0);
      EXPECT_EQ(fault.limit, 1.0);
    }
  }

  // A swing beyond the lower limit names the position it reaches; a duration below the cycle is invalid input.
  vqz_tg_limit low = default_limit(tg.n);
  low.min_pos[0] = 0.07;
  std::array<vqz_joint_point, 16> rest{};
  for (int i = 0; i < tg.n; ++i) rest[static_cast<std::size_t>(i)].pos = tg.pos()[static_cast<std::size_t>(i)];
  rest[0].pos = 0.1;
  std::array<vqz_joint_point, 16> swing = rest;
  swing[0].acc = -3.0;
  vqz_tg_segment_fault fault{};
  std::array<vqz_joint_point, 16> start = rest;
  EXPECT_EQ(vqz_tg_check_joint_segment(static_cast<uint64_t>(tg.n), &low, kDt, POINT_PVAT, start.data(), swing.data(),
                                       1.0, &fault),
            BUFFER_RET_POS_EXCEED);
  EXPECT_EQ(fault.joint, 0u);
  EXPECT_NEAR(fault.value, 0.1 - 0.052, 1e-3);
  EXPECT_EQ(fault.limit, 0.07);
  EXPECT_EQ(start[0].pos, 0.1);  // unchanged when refused
  EXPECT_EQ(vqz_tg_check_joint_segment(static_cast<uint64_t>(tg.n), &l, kDt, POINT_PT, start.data(), rest.data(), 0.005,
                                       nullptr),
            BUFFER_RET_INVALID_INPUT);
  EXPECT_EQ(vqz_tg_check_joint_segment(static_cast<uint64_t>(tg.n), &l, kDt, POINT_PT, start.data(), rest.data(), kDt,
                                       nullptr),
            BUFFER_RET_SUCCESS);
  for (double cycle : {0.0, -kDt, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(vqz_tg_check_joint_segment(static_cast<uint64_t>(tg.n), &l, cycle, POINT_PT, start.data(), rest.data(),
                                         kDt, nullptr),
              BUFFER_RET_INVALID_INPUT)
        << cycle;
  }
}

// A segment's speed is that of the steps the generator makes through it: the most a joint moves in a stretch of at
// most one cycle, not the polynomial's peak between two cycle instants. Joint 0 starts at 0.1 with 1 rad/s; queueing
// and the check without a generator answer alike.
TEST(TgPointStream, ASegmentIsJudgedByTheStepsMadeThroughIt) {
  struct Case {
    const char* name;
    int32_t kind;
    vqz_joint_point from, end;
    double duration;
    int32_t expected;
    double speed;  // of the widest step, when refused
  };
  const Case cases[] = {
      // As an arm's recording samples the cycle where a speed ramp ends at the limit: the velocities are the
      // means of the cycles before the samples, the accelerations lag further. The step is 1 rad/s; the
      // polynomial peaks at 1.0236 between the two instants, where no cycle samples it.
      {"a cycle at the limit after a ramp", POINT_PVAT, {0.1, 0.95, 5, 0}, {0.11, 1.0, 5, 0}, kDt, BUFFER_RET_SUCCESS, 0},
      // Back where it started after one cycle, having swung 0.02 rad away and back: a replay at a lower speed
      // factor steps along the swing.
      {"a cycle that swings out and back", POINT_PVT, {0.1, 0, 0, 0}, {0.1, 13.5, 0, 0}, kDt, BUFFER_RET_VEL_EXCEED, 2.0},
      // Rest to rest by 0.1 rad in ten cycles: the middle cycle steps 0.01495 rad (the polynomial peaks at 1.5).
      {"the middle of ten cycles", POINT_PVT, {0.1, 0, 0, 0}, {0.2, 0, 0, 0}, 10 * kDt, BUFFER_RET_VEL_EXCEED, 1.495},
      // Rest to rest by 0.0674 rad: the middle cycle steps at 1.00763 rad/s, within the tolerance; the polynomial
      // peaks at 1.011.
      {"ten cycles within the tolerance", POINT_PVT, {0.1, 0, 0, 0}, {0.1674, 0, 0, 0}, 10 * kDt, BUFFER_RET_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tg tg;
    ASSERT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), 0);
    const vqz_tg_limit l = default_limit(tg.n);
    std::array<vqz_joint_point, 16> from{};
    for (int i = 0; i < tg.n; ++i) from[static_cast<std::size_t>(i)].pos = tg.pos()[static_cast<std::size_t>(i)];
    std::array<vqz_joint_point, 16> end = from;
    from[0] = c.from;
    end[0] = c.end;
    vqz_tg_segment_fault fault{};
    EXPECT_EQ(vqz_tg_check_joint_segment(static_cast<uint64_t>(tg.n), &l, kDt, c.kind, from.data(), end.data(),
                                         c.duration, &fault),
              c.expected);
    if (c.expected != BUFFER_RET_SUCCESS) {
      EXPECT_EQ(fault.joint, 0u);
      EXPECT_NEAR(fault.value, c.speed, 1e-9);
      EXPECT_EQ(fault.limit, 1.0);
    }
    // Queued from where the arm stands (at rest, so the start's velocity and acceleration are 0 there).
    if (c.from.vel == 0 && c.from.acc == 0) {
      const int32_t queued = c.kind == POINT_PVAT ? vqz_tg_buffer_move_joint_pvat(tg.h, 1, end.data(), c.duration)
                                                  : vqz_tg_buffer_move_joint_pvt(tg.h, 1, end.data(), c.duration);
      EXPECT_EQ(queued, c.expected);
    }
  }
}

// Where an arc passes its via point, as its walk finds it: the via's position with the orientation the arc has
// there (the via's own rotation is not the arc's), the joints the arm goes through.
TEST(TgCircle, TheWalkKeepsTheJointsWhereTheArcPassesItsViaPoint) {
  Tg tg;
  const std::vector<double> q = tg.pos();
  const vqz_transform start = tg.fk(q);
  vqz_transform end = start;
  end.pose.z += 0.05;
  vqz_translation via = start.pose;
  via.y += 0.02;
  via.z += 0.02;
  const vqz_tg_move_param p = move(0.05, 0.5);
  ASSERT_EQ(vqz_tg_buffer_move_circle(tg.h, 1, &via, &end, &p, &tg.verdict), BUFFER_RET_SUCCESS);
  vqz_tg_verdict v = tg.verdict;
  ASSERT_TRUE(v.walked);
  ASSERT_TRUE(v.via_found);
  const std::vector<double> joints(v.via, v.via + tg.n);
  const vqz_transform at = tg.fk(joints);
  EXPECT_NEAR(at.pose.x, via.x, 1e-6);
  EXPECT_NEAR(at.pose.y, via.y, 1e-6);
  EXPECT_NEAR(at.pose.z, via.z, 1e-6);
  // Both ends share the orientation: so does the arc.
  EXPECT_NEAR(at.rotation.alpha, start.rotation.alpha, 1e-6);
  EXPECT_NEAR(at.rotation.beta, start.rotation.beta, 1e-6);
  EXPECT_NEAR(at.rotation.gamma, start.rotation.gamma, 1e-6);

  // The arc, run, passes through them.
  double closest = 1e9;
  for (int i = 0; i < 5000 && tg.step().low() == 0; ++i) {
    double d = 0;
    for (int j = 0; j < tg.n; ++j) d = std::max(d, std::abs(tg.pos()[static_cast<std::size_t>(j)] - joints[static_cast<std::size_t>(j)]));
    closest = std::min(closest, d);
  }
  EXPECT_LT(closest, 2e-3);

  // By angle through the same points: the same joints once the arc reaches the via point, none before.
  Tg again;
  ASSERT_EQ(vqz_tg_buffer_move_circle_by_angle(again.h, 1, &via, &end.pose, &end.rotation, &p, 6.0, &again.verdict), BUFFER_RET_SUCCESS);
  v = again.verdict;
  ASSERT_TRUE(v.walked);
  ASSERT_TRUE(v.via_found);
  for (int j = 0; j < tg.n; ++j) EXPECT_NEAR(v.via[j], joints[static_cast<std::size_t>(j)], 1e-9);
  Tg short_arc;
  ASSERT_EQ(vqz_tg_buffer_move_circle_by_angle(short_arc.h, 1, &via, &end.pose, &end.rotation, &p, 0.01, &short_arc.verdict),
            BUFFER_RET_SUCCESS);
  v = short_arc.verdict;
  ASSERT_TRUE(v.walked);
  EXPECT_FALSE(v.via_found);
}

// Where an arc by angle ends, as its walk finds it: the point the angle gives along the circle through the start
// and both points (the other way round for a negative angle), with the end's orientation, where the arc, run,
// stops. Neither of the given points is the end.
TEST(TgCircle, AnArcByAngleEndsWhereItsWalkEnds) {
  for (const double angle : {2.0, -1.5}) {
    SCOPED_TRACE(angle);
    Tg tg;
    const vqz_transform start = tg.fk(tg.pos());
    vqz_translation p1 = start.pose;
    p1.y += 0.02;
    p1.z += 0.02;
    vqz_translation p2 = start.pose;
    p2.z += 0.05;
    vqz_euler_zyx end = start.rotation;
    end.alpha += 0.1;  // a turn of the tool on the way
    const vqz_tg_move_param p = move(0.05, 0.5);
    ASSERT_EQ(vqz_tg_buffer_move_circle_by_angle(tg.h, 1, &p1, &p2, &end, &p, angle, &tg.verdict), BUFFER_RET_SUCCESS);
    const vqz_tg_verdict& v = tg.verdict;
    ASSERT_TRUE(v.walked);
    ASSERT_TRUE(v.ended);
    const std::vector<double> joints(v.end, v.end + tg.n);
    // On the circle of centre (y, z) = start + (-0.005, 0.025) in the plane x = start.x: `angle` turned from the
    // start the way the points go (start, p1, p2: towards +z from -y), with the end's orientation.
    const vqz_transform at = tg.fk(joints);
    const double cy = start.pose.y - 0.005, cz = start.pose.z + 0.025;
    const double r = std::hypot(start.pose.y - cy, start.pose.z - cz);
    const double from = std::atan2(start.pose.z - cz, start.pose.y - cy);
    EXPECT_NEAR(at.pose.x, start.pose.x, 1e-6);
    EXPECT_NEAR(at.pose.y, cy + r * std::cos(from + angle), 1e-6);
    EXPECT_NEAR(at.pose.z, cz + r * std::sin(from + angle), 1e-6);
    EXPECT_NEAR(at.rotation.alpha, end.alpha, 1e-6);
    EXPECT_NEAR(at.rotation.beta, end.beta, 1e-6);
    EXPECT_NEAR(at.rotation.gamma, end.gamma, 1e-6);

    int cycles = 0;
    while (cycles < 20000 && tg.step().low() == 0) ++cycles;
    ASSERT_LT(cycles, 20000);
    for (int j = 0; j < tg.n; ++j) {
      EXPECT_NEAR(tg.pos()[static_cast<std::size_t>(j)], joints[static_cast<std::size_t>(j)], 1e-6) << j;
    }
  }
}

}  // namespace
}  // namespace file_tg_buffer_test
}  // namespace tg_test
