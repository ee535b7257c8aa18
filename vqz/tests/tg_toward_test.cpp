// Toward moves through the generator: queueing a target, following the jerk-limited plan cycle by
// cycle, replacing the target while moving, speed factor, stop, group rules and the online
// interpolator's own operations.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "model/robot_model_handle.hpp"
#include "test_support/no_alloc.hpp"
#include "tg/interpolator.hpp"
#include "tg_fixture.hpp"
#include "vqz/traj/toward_trajectory.hpp"

namespace tg_test {
namespace file_tg_toward_test {
namespace {

// The fixture's limits: 1 rad/s and 2 rad/s^2 on every joint, jerk ramp 20 cycles, so the toward
// jerk is 2 / (20 x 0.01) = 10 rad/s^3.
constexpr double kJerk = 10.0;

struct Toward : Tg {
  Toward() { EXPECT_EQ(vqz_tg_set_group(h, TOWARD), 0); }
  int32_t target(uint32_t id, const std::vector<double>& q, double vel, double acc) {
    const vqz_tg_toward_param p{vel, acc};
    return vqz_tg_set_toward_joint(h, id, q.data(), &p);
  }
};

// Checks one cycle's set-point against the previous one: no position jump beyond the velocity limit,
// and finite-difference velocity and acceleration within their limits.
void expect_within(const Step& prev, const Step& s, int n, double vmax, double amax, int cycle) {
  for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
    EXPECT_LE(std::fabs(s.q[j].pos - prev.q[j].pos), vmax * kDt + 1e-12) << "joint " << j << " cycle " << cycle;
    EXPECT_LE(std::fabs(s.q[j].vel), vmax + 1e-9) << "joint " << j << " cycle " << cycle;
    EXPECT_LE(std::fabs(s.q[j].acc), amax + 1e-6) << "joint " << j << " cycle " << cycle;
  }
}

TEST(TgToward, WorkedExampleFollowsTheJerkLimitedPlan) {
  // Joint 0 travels 0.5 rad at 0.5 rad/s, 1 rad/s^2 and jerk 10 rad/s^3: 0.6 s to full speed
  // (0.15 rad), 0.4 s cruise (0.2 rad), 0.6 s to rest (0.15 rad): 1.6 s, 160 cycles.
  Toward tg;
  std::vector<double> goal = tg.pos();
  goal[0] += 0.5;
  ASSERT_EQ(tg.target(7, goal, 0.5, 1.0), BUFFER_RET_SUCCESS);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 1);
  EXPECT_NEAR(vqz_tg_get_remain_move_time(tg.h), 1.6, 1e-9);

  Step prev = tg.last;
  int cycles = 0;
  double peak = 0.0;
  while (cycles < 400) {
    const Step s = tg.step();
    if (s.low() != 0) break;
    ++cycles;
    EXPECT_EQ(s.data.id, 7);
    EXPECT_EQ(s.data.group, TOWARD);
    EXPECT_EQ(s.data.space, 0);
    EXPECT_EQ(s.data.blending, 0);
    EXPECT_NEAR(s.data.time, cycles * kDt, 1e-9);
    if (vqz_tg_get_buffer_size(tg.h) == 1) {
      EXPECT_NEAR(vqz_tg_get_remain_move_time(tg.h), 1.6 - cycles * kDt, 1e-9);
    }
    expect_within(prev, s, tg.n, 0.5, 1.0, cycles);
    for (std::size_t j = 1; j < 6; ++j) EXPECT_EQ(s.q[j].pos, prev.q[j].pos);
    peak = std::max(peak, s.q[0].vel);
    prev = s;
  }
  // The 160th cycle reaches the target and pops the move; the next one finds the queue empty.
  EXPECT_EQ(cycles, 160);
  EXPECT_EQ(tg.last.low(), 1u);
  EXPECT_NEAR(peak, 0.5, 1e-9);
  EXPECT_NEAR(tg.pos()[0], goal[0], 1e-12);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
  EXPECT_EQ(vqz_tg_get_remain_move_time(tg.h), 0.0);
  // The arm stands at the target: the next cycle is idle and still.
  const Step still = tg.step();
  EXPECT_EQ(still.low(), 1u);
  EXPECT_EQ(still.data.stopped, 1);
  EXPECT_EQ(still.q[0].pos, goal[0]);
}

TEST(TgToward, SpeedFactorStretchesTheMove) {
  // The factor set before the group is chosen takes effect without a ramp: the plan of 1.6 s runs
  // in 3.2 s at half the speed.
  Tg tg;
  vqz_tg_set_vel_scale(tg.h, 0.5);
  ASSERT_EQ(vqz_tg_set_group(tg.h, TOWARD), 0);
  std::vector<double> goal = tg.pos();
  goal[0] += 0.5;
  const vqz_tg_toward_param p{0.5, 1.0};
  ASSERT_EQ(vqz_tg_set_toward_joint(tg.h, 1, goal.data(), &p), BUFFER_RET_SUCCESS);
  double peak = 0.0;
  int cycles = 0;
  while (tg.step().low() == 0 && cycles < 1000) {
    ++cycles;
    peak = std::max(peak, tg.last.q[0].vel);
  }
  EXPECT_EQ(cycles, 320);
  EXPECT_NEAR(peak, 0.25, 1e-9);
  EXPECT_NEAR(tg.pos()[0], goal[0], 1e-12);
  peak = 0.0;

  // Half way through a second move, a factor of 0 ramps the move to a standstill over 40 cycles;
  // the generator keeps the move and resumes it when the factor comes back.
  goal[0] -= 0.5;
  vqz_tg_set_vel_scale(tg.h, 1.0);
  ASSERT_EQ(vqz_tg_set_toward_joint(tg.h, 2, goal.data(), &p), BUFFER_RET_SUCCESS);
  for (int k = 0; k < 40; ++k) ASSERT_EQ(tg.step().low(), 0u);  // the factor ramps 0.5 -> 1
  for (int k = 0; k < 40; ++k) peak = std::max(peak, std::fabs(tg.step().q[0].vel));
  EXPECT_NEAR(peak, 0.5, 1e-9);
  vqz_tg_set_vel_scale(tg.h, 0.0);
  for (int k = 0; k < 40; ++k) ASSERT_EQ(tg.step().low(), 0u);
  const double held = tg.pos()[0];
  for (int k = 0; k < 10; ++k) {
    const Step s = tg.step();
    EXPECT_EQ(s.low(), 0u);
    EXPECT_EQ(s.data.stopped, 1);
    EXPECT_EQ(s.q[0].pos, held);
  }
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 1);
  vqz_tg_set_vel_scale(tg.h, 1.0);
  tg.run_to_idle(1000);
  EXPECT_NEAR(tg.pos()[0], goal[0], 1e-12);
}

TEST(TgToward, NewTargetReplacesTheOldOneWithoutAJump) {
  Toward tg;
  const std::vector<double> start = tg.pos();
  std::vector<double> goal = start;
  goal[0] += 0.8;
  goal[1] -= 0.3;
  ASSERT_EQ(tg.target(1, goal, 0.6, 1.5), BUFFER_RET_SUCCESS);
  Step prev = tg.last;
  for (int k = 1; k <= 60; ++k) {
    const Step s = tg.step();
    expect_within(prev, s, tg.n, 0.6, 1.5, k);
    prev = s;
  }
  ASSERT_GT(prev.q[0].vel, 0.3);
  // Turn round: joint 0 heads back past its start, joint 2 joins in.
  goal[0] = start[0] - 0.2;
  goal[2] += 0.4;
  ASSERT_EQ(tg.target(2, goal, 0.6, 1.5), BUFFER_RET_SUCCESS);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 1);  // re-planned, not queued
  const double remain = vqz_tg_get_remain_move_time(tg.h);
  EXPECT_GT(remain, 1.0);
  int cycles = 0;
  double lowest = prev.q[0].pos;
  while (cycles < 1000) {
    const Step s = tg.step();
    if (s.low() != 0) break;
    ++cycles;
    EXPECT_EQ(s.data.id, 2);
    EXPECT_NEAR(s.data.time, (60 + cycles) * kDt, 1e-9);  // the move's clock runs on across targets
    expect_within(prev, s, tg.n, 0.6, 1.5, 60 + cycles);
    lowest = std::min(lowest, s.q[0].pos);
    prev = s;
  }
  EXPECT_EQ(tg.last.low(), 1u);
  EXPECT_EQ(cycles, static_cast<int>(std::ceil(remain / kDt - 1e-9)));
  for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(tg.pos()[j], goal[j], 1e-12);
  EXPECT_GE(lowest, goal[0] - 1e-12);  // no overshoot of the new target
}

// A target streamed every few cycles, as a teleoperation client sends them: the set-point stays
// within the limits and jerk-limited across every switch, and ends at rest on the last target.
TEST(TgToward, StreamedTargetsStayContinuous) {
  Toward tg;
  std::mt19937 rng(11);
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const std::vector<double> home = tg.pos();
  std::vector<double> goal = home;
  ASSERT_EQ(tg.target(1, goal, 0.8, 1.6), BUFFER_RET_SUCCESS);
  Step prev = tg.last;
  uint32_t id = 1;
  int switches = 0;
  for (int k = 1; k <= 3000; ++k) {
    if (k < 1500 && std::uniform_int_distribution<int>(0, 5)(rng) == 0) {
      for (std::size_t j = 0; j < 6; ++j) goal[j] = home[j] + uni(-0.4, 0.4);
      ASSERT_EQ(tg.target(++id, goal, 0.8, 1.6), BUFFER_RET_SUCCESS) << "cycle " << k;
      ++switches;
    }
    const Step s = tg.step();
    if (s.low() != 0) break;
    EXPECT_EQ(s.data.id, static_cast<int32_t>(id));
    expect_within(prev, s, tg.n, 0.8, 1.6, k);
    // Jerk-limited: the finite-difference acceleration changes by at most jerk x cycle (plus the
    // discretisation of a cycle's average).
    for (std::size_t j = 0; j < 6; ++j) EXPECT_LE(std::fabs(s.q[j].acc - prev.q[j].acc), 2 * kJerk * kDt + 1e-6);
    prev = s;
  }
  EXPECT_GT(switches, 200);
  EXPECT_EQ(tg.last.low(), 1u);
  for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(tg.pos()[j], goal[j], 1e-12);
}

TEST(TgToward, LowerSpeedWhileMovingBrakesSmoothly) {
  Toward tg;
  std::vector<double> goal = tg.pos();
  goal[0] += 1.0;
  ASSERT_EQ(tg.target(1, goal, 0.8, 2.0), BUFFER_RET_SUCCESS);
  Step prev = tg.last;
  for (int k = 0; k < 80; ++k) prev = tg.step();
  ASSERT_NEAR(prev.q[0].vel, 0.8, 1e-9);
  ASSERT_EQ(tg.target(2, goal, 0.2, 2.0), BUFFER_RET_SUCCESS);
  int cycles = 0;
  while (tg.step().low() == 0 && cycles < 1000) {
    const Step& s = tg.last;
    ++cycles;
    EXPECT_LE(s.q[0].vel, prev.q[0].vel + 1e-9) << "cycle " << cycles;  // slows down, never speeds up
    EXPECT_LE(std::fabs(s.q[0].acc), 2.0 + 1e-6);
    if (cycles > 60) {
      EXPECT_LE(s.q[0].vel, 0.2 + 1e-9);
    }
    prev = s;
  }
  EXPECT_NEAR(tg.pos()[0], goal[0], 1e-12);
}

TEST(TgToward, StopRampsDownAndDiscardsTheMove) {
  Toward tg;
  std::vector<double> goal = tg.pos();
  goal[0] += 1.0;
  ASSERT_EQ(tg.target(1, goal, 0.5, 1.0), BUFFER_RET_SUCCESS);
  Step prev = tg.last;
  for (int k = 0; k < 100; ++k) prev = tg.step();
  ASSERT_NEAR(prev.q[0].vel, 0.5, 1e-9);
  vqz_tg_stop_trajectory(tg.h);
  // New targets are refused while the stop is pending.
  EXPECT_EQ(tg.target(2, goal, 0.5, 1.0), BUFFER_RET_INTERNAL_ERROR);
  int cycles = 0;
  while (cycles < 100) {
    const Step s = tg.step();
    ++cycles;
    // The speed factor ramps linearly from 1 to 0 over 40 cycles: the velocity follows it down.
    EXPECT_LE(s.q[0].vel, prev.q[0].vel + 1e-12) << "cycle " << cycles;
    EXPECT_GE(s.q[0].vel, -1e-12);
    EXPECT_LE(std::fabs(s.q[0].vel - prev.q[0].vel), 0.5 / 40 + 1e-6);
    prev = s;
    if (s.low() != 0) break;
  }
  EXPECT_EQ(cycles, 41);  // 40 cycles of ramp, then the clean-up
  EXPECT_EQ(tg.last.low(), 1u);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
  EXPECT_LT(tg.pos()[0], goal[0] - 0.1);
  const double stopped_at = tg.pos()[0];
  EXPECT_EQ(tg.step().q[0].pos, stopped_at);

  // After the stop a new target starts from where the arm stands, at full speed.
  ASSERT_EQ(tg.target(3, goal, 0.5, 1.0), BUFFER_RET_SUCCESS);
  const Step first = tg.step();
  EXPECT_EQ(first.low(), 0u);
  EXPECT_EQ(first.data.id, 3);
  EXPECT_GT(first.q[0].pos, stopped_at);
  EXPECT_LT(first.q[0].pos - stopped_at, 1e-5);
  tg.run_to_idle();
  EXPECT_NEAR(tg.pos()[0], goal[0], 1e-12);
}

TEST(TgToward, InterruptDoesNotStopATowardMove) {
  // Toward moves are not interruptable: the request is dropped and the move keeps its pace.
  Toward tg;
  std::vector<double> goal = tg.pos();
  goal[4] -= 0.5;
  ASSERT_EQ(tg.target(1, goal, 0.5, 1.0), BUFFER_RET_SUCCESS);
  for (int k = 0; k < 50; ++k) tg.step();
  vqz_tg_interrupt_trajectory(tg.h);
  int cycles = 50;
  while (tg.step().low() == 0 && cycles < 1000) ++cycles;
  EXPECT_EQ(cycles, 160);  // the worked example's 1.6 s
  EXPECT_NEAR(tg.pos()[4], goal[4], 1e-12);
}

TEST(TgToward, StartAwayFromTheArmIsAnErrorNotAJump) {
  // The joint position is set again after the target was queued (allowed while idle): the move
  // would start 0.1 rad away from the arm, so its activation fails with the position logic error.
  Toward tg;
  std::vector<double> goal = tg.pos();
  goal[0] += 0.3;
  ASSERT_EQ(tg.target(1, goal, 0.5, 1.0), BUFFER_RET_SUCCESS);
  std::vector<double> moved = tg.pos();
  moved[2] += 0.1;
  tg.set_pos(moved);
  const Step s = tg.step();
  EXPECT_EQ(s.low(), 2u);
  EXPECT_EQ(s.high(), UPDATE_RET_JOINT_POS_LOGIC_ERROR);
  EXPECT_EQ(tg.pos(), moved);
  EXPECT_EQ(tg.target(2, goal, 0.5, 1.0), BUFFER_RET_INTERNAL_ERROR);  // nothing queues in the error state
  vqz_tg_recovery(tg.h);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
  // Within 0.001 the move starts.
  moved[2] += 0.0005;
  ASSERT_EQ(tg.target(3, goal, 0.5, 1.0), BUFFER_RET_SUCCESS);
  tg.set_pos(moved);
  EXPECT_EQ(tg.step().low(), 0u);
}

TEST(TgToward, GroupRules) {
  Tg tg;
  std::vector<double> goal = tg.pos();
  goal[3] += 0.3;
  const vqz_tg_toward_param tp{0.5, 1.0};
  // Toward targets belong to the toward group only, and common moves to the common group.
  EXPECT_EQ(vqz_tg_set_toward_joint(tg.h, 1, goal.data(), &tp), BUFFER_RET_MISMATCH_GROUP);
  ASSERT_EQ(vqz_tg_set_group(tg.h, TOWARD), 0);
  EXPECT_EQ(vqz_tg_get_group(tg.h), TOWARD);
  const vqz_tg_move_param mp = move(0.5, 1.0);
  EXPECT_EQ(vqz_tg_buffer_move_joint(tg.h, 2, goal.data(), &mp, nullptr), BUFFER_RET_MISMATCH_GROUP);
  ASSERT_EQ(vqz_tg_set_toward_joint(tg.h, 3, goal.data(), &tp), BUFFER_RET_SUCCESS);
  // No switch while the move is queued or running, not even to the active group.
  EXPECT_EQ(vqz_tg_set_group(tg.h, COMMON), -1);
  tg.step();
  EXPECT_EQ(vqz_tg_set_group(tg.h, COMMON), -1);
  EXPECT_EQ(vqz_tg_set_group(tg.h, TOWARD), -1);
  tg.run_to_idle();
  // Once idle the arm can change group, and a joint move starts from the toward move's end.
  ASSERT_EQ(vqz_tg_set_group(tg.h, COMMON), 0);
  std::vector<double> next = goal;
  next[3] -= 0.3;
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 4, next.data(), &mp, nullptr), BUFFER_RET_SUCCESS);
  Step prev = tg.last;
  while (tg.step().low() == 0) {
    EXPECT_LE(std::fabs(tg.last.q[3].pos - prev.q[3].pos), 0.5 * kDt + 1e-9);
    prev = tg.last;
  }
  EXPECT_NEAR(tg.pos()[3], next[3], 1e-9);
}

TEST(TgToward, TargetAtTheCurrentPoseIsANullMove) {
  Toward tg;
  const std::vector<double> here = tg.pos();
  ASSERT_EQ(tg.target(5, here, 0.5, 1.0), BUFFER_RET_SUCCESS);
  EXPECT_EQ(tg.step().low(), 0u);  // reached in its first cycle and popped
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
  EXPECT_EQ(tg.step().low(), 1u);
  EXPECT_EQ(tg.pos(), here);
}

TEST(TgToward, RefusedTargetsChangeNothing) {
  Toward tg;
  std::vector<double> goal = tg.pos();
  goal[0] += 0.4;
  struct Case {
    const char* name;
    double value;  // replaces goal[0]
    double vel, acc;
    int32_t expected;
  };
  const Case cases[] = {
      {"not a number", std::nan(""), 0.5, 1.0, BUFFER_RET_INVALID_INPUT},
      {"infinite", INFINITY, 0.5, 1.0, BUFFER_RET_INVALID_INPUT},
      {"speed 0", goal[0], 0.0, 1.0, BUFFER_RET_COMPUTE_ERROR},
      {"acceleration 0", goal[0], 0.5, 0.0, BUFFER_RET_COMPUTE_ERROR},
      {"negative speed", goal[0], -0.5, 1.0, BUFFER_RET_COMPUTE_ERROR},
      {"speed not a number", goal[0], std::nan(""), 1.0, BUFFER_RET_INVALID_INPUT},
      {"infinite speed", goal[0], INFINITY, 1.0, BUFFER_RET_INVALID_INPUT},
      {"infinite acceleration", goal[0], 0.5, INFINITY, BUFFER_RET_INVALID_INPUT},
  };
  for (const Case& c : cases) {
    std::vector<double> t = goal;
    t[0] = c.value;
    EXPECT_EQ(tg.target(9, t, c.vel, c.acc), c.expected) << c.name;
    EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0) << c.name;
  }
  EXPECT_EQ(tg.step().low(), 1u);

  // The same refusals while a move runs leave it on its target, with its id.
  ASSERT_EQ(tg.target(1, goal, 0.5, 1.0), BUFFER_RET_SUCCESS);
  for (int k = 0; k < 30; ++k) tg.step();
  for (const Case& c : cases) {
    std::vector<double> t = goal;
    t[0] = c.value + 0.3;
    EXPECT_EQ(tg.target(9, t, c.vel, c.acc), c.expected) << c.name;
  }
  while (tg.step().low() == 0) EXPECT_EQ(tg.last.data.id, 1);
  EXPECT_NEAR(tg.pos()[0], goal[0], 1e-12);
}

TEST(TgToward, StreamingTargetsDoesNotAllocate) {
  Toward tg;
  std::vector<double> goal = tg.pos();
  goal[1] += 0.2;
  ASSERT_EQ(tg.target(1, goal, 0.5, 1.0), BUFFER_RET_SUCCESS);  // creating the move may allocate
  tg.step();
  const vqz_tg_toward_param p{0.5, 1.0};
  std::array<double, 6> t{};
  for (std::size_t j = 0; j < 6; ++j) t[j] = goal[j];
  std::array<vqz_joint_point, 16> q{};
  vqz_tg_runtime_data data{};
  int moving = 0;
  {
    test_support::NoAllocScope guard;
    for (int k = 0; k < 300; ++k) {
      if (k % 3 == 0) {
        t[static_cast<std::size_t>(k % 6)] += 0.002;
        if (vqz_tg_set_toward_joint(tg.h, static_cast<uint32_t>(k + 2), t.data(), &p) != BUFFER_RET_SUCCESS) break;
      }
      vqz_tg_update_joint_state(tg.h, q.data());
      if ((vqz_tg_update(tg.h) & 0xffffffffu) == 0) ++moving;
      vqz_tg_get_updated_date(tg.h, q.data(), &data);
      (void)vqz_tg_get_remain_move_time(tg.h);
    }
    const std::size_t frees = guard.frees();
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(frees, 0u);
  }
  EXPECT_EQ(moving, 300);
}

// ---- the online interpolator on its own ----

struct Online : ::testing::Test {
  vqz_test::Model model{0};
  orvik::LimitParam limits{};
  orvik::InterpolatorForTPOnlineTrajectory interp{kDt, model.h->model, limits};

  static orvik::JntArrayAcc at_rest(std::initializer_list<double> v) {
    orvik::JntArrayAcc s(v.size());
    std::size_t i = 0;
    for (double x : v) s.q[i++] = x;
    return s;
  }
  static orvik::JntArrayAcc lim(std::size_t n) {
    orvik::JntArrayAcc l(n);
    for (std::size_t i = 0; i < n; ++i) {
      l.q[i] = 1.0;
      l.qdot[i] = 2.0;
      l.qdotdot[i] = kJerk;
    }
    return l;
  }
};

TEST_F(Online, ChecksTheStartAtActivation) {
  auto t = interp.createOnlineJointMove(at_rest({0.1, 0.2}), at_rest({1, 1}), lim(2));
  ASSERT_TRUE(t);
  struct Case {
    const char* name;
    orvik::JointArray current;
    int expected;
  };
  auto q = [](double a, double b) {
    orvik::JointArray r(2);
    r[0] = a;
    r[1] = b;
    return r;
  };
  const Case cases[] = {
      {"same", q(0.1, 0.2), 0},
      {"within 0.001", q(0.1009, 0.1991), 0},
      {"beyond 0.001 on one joint", q(0.1, 0.2015), -3},
      {"other joint count", orvik::JointArray(1), -3},
  };
  for (const Case& c : cases) EXPECT_EQ(interp.checkTrajectory(c.current, *t), c.expected) << c.name;
}

TEST_F(Online, StepReportsTheHeadsStateAndRemainingTime) {
  orvik::TrajectoryBuffer buffer(4);
  EXPECT_EQ(interp.computeTotalMoveTime(buffer), 0.0);
  EXPECT_EQ(interp.getJointSmoothTimeConstant(), 0u);
  EXPECT_EQ(interp.getJointSaturateFilter(), nullptr);
  std::unique_ptr<orvik::Trajectory> t = interp.createOnlineJointMove(at_rest({0}), at_rest({0.2}), lim(1));
  ASSERT_TRUE(t);
  t->setID(42);
  orvik::Trajectory* head = t.get();
  ASSERT_TRUE(buffer.push(t));
  const double total = static_cast<orvik::TPOnlineTrajectoryJoint*>(head)->getTotalTime();
  EXPECT_EQ(interp.computeTotalMoveTime(buffer), total);
  orvik::Interpolator::State prev, out;
  prev.resize(1);
  out = prev;
  out.blending = true;  // left as it was
  int cycles = 0;
  do {
    ASSERT_EQ(interp.updateTrajectory(prev, 1.0, *head, nullptr, out), 0);
    ++cycles;
    EXPECT_EQ(out.id, 42);
    EXPECT_EQ(out.group, 2);
    EXPECT_EQ(out.space, 1);
    EXPECT_TRUE(out.blending);
    EXPECT_NEAR(out.time, cycles * kDt, 1e-12);
    EXPECT_NEAR(interp.computeTotalMoveTime(buffer), total - cycles * kDt, 1e-12);
  } while (!out.completed && cycles < 500);
  EXPECT_EQ(out.q[0], 0.2);
  EXPECT_TRUE(head->inTargetState(nullptr));
  EXPECT_TRUE(interp.isTrajectoryStopped(*head, nullptr));

  // A factor of 0 stands the move still.
  auto u = interp.createOnlineJointMove(at_rest({0}), at_rest({0.2}), lim(1));
  ASSERT_EQ(interp.updateTrajectory(prev, 1.0, *u, nullptr, out), 0);
  EXPECT_FALSE(interp.isTrajectoryStopped(*u, nullptr));
  ASSERT_EQ(interp.updateTrajectory(prev, 0.0, *u, nullptr, out), 0);
  EXPECT_TRUE(out.stopped);
  EXPECT_TRUE(interp.isTrajectoryStopped(*u, nullptr));
}

TEST_F(Online, PlansOnlyWhatItCan) {
  auto bad = lim(1);
  bad.q[0] = 0.0;
  EXPECT_FALSE(interp.createOnlineJointMove(at_rest({0}), at_rest({1}), bad));
  auto t = interp.createOnlineJointMove(at_rest({0}), at_rest({1}), lim(1));
  ASSERT_TRUE(t);
  EXPECT_EQ(interp.retargetOnlineJointMove(*t, bad, at_rest({2})), orvik::Interpolator::kOnlineNoPlan);
  EXPECT_EQ(static_cast<orvik::TPOnlineTrajectoryJoint*>(t.get())->getJntEndState().q[0], 1.0);
  EXPECT_EQ(interp.retargetOnlineJointMove(*t, lim(1), at_rest({2})), 0);
  EXPECT_EQ(static_cast<orvik::TPOnlineTrajectoryJoint*>(t.get())->getJntEndState().q[0], 2.0);
  // Other groups' moves are not toward moves; other interpolators make none.
  orvik::InterpolatorForTPTrajectory common(kDt, model.h->model, limits);
  EXPECT_FALSE(common.createOnlineJointMove(at_rest({0}), at_rest({1}), lim(1)));
  EXPECT_EQ(common.retargetOnlineJointMove(*t, lim(1), at_rest({2})), orvik::Interpolator::kOnlineNotToward);
}

}  // namespace
}  // namespace file_tg_toward_test
}  // namespace tg_test
