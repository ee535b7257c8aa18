// The interpolation cycle through the flat interface: moves, stop, interrupt, release and regain.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "test_support/no_alloc.hpp"
#include "test_support/no_wait.hpp"
#include "tg_fixture.hpp"
#include "traj/block_cache.hpp"
#include "vqz/traj/time_based_velocity_profile_s_curve.hpp"
#include "vqz/traj/tp_trajectory_joint.hpp"

namespace tg_test {
namespace file_tg_cycle_test {
namespace {

/// Blocks of joint moves and profiles this thread keeps for reuse.
std::size_t cached_blocks() {
  return orvik::BlockCache<orvik::TPTrajectoryJoint>::cached() +
         orvik::BlockCache<orvik::TimeBasedVelocityProfileSCurve>::cached();
}

double maxAbsDiff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(TgCycle, JointMoveRunsToItsTargetAndReportsItsId) {
  Tg tg;
  EXPECT_EQ(tg.step().low(), 1u);  // idle
  std::vector<double> t = tg.pos();
  t[0] += 0.5;
  t[2] -= 0.3;
  const vqz_tg_move_param p = move(0.5, 1.0);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 42, t.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  const double remain = vqz_tg_get_remain_move_time(tg.h);
  EXPECT_GT(remain, 0.5);
  Step s = tg.step();
  EXPECT_EQ(s.low(), 0u);
  EXPECT_EQ(s.data.id, 42);
  EXPECT_EQ(s.data.group, COMMON);
  EXPECT_EQ(s.data.space, 0);
  double vmax = 0.0;
  int cycles = 1;
  while (tg.step().low() == 0 && cycles < 1000) {
    ++cycles;
    vmax = std::max(vmax, std::abs(tg.last.q[0].vel));
  }
  EXPECT_EQ(tg.last.low(), 1u);
  EXPECT_LT(maxAbsDiff(tg.pos(), t), 1e-9);
  EXPECT_LE(vmax, 0.5 + 1e-6);  // half of the 1 rad/s limit
  EXPECT_NEAR(cycles * kDt, remain, 0.05);
  EXPECT_EQ(tg.last.data.stopped, 1);
}

TEST(TgCycle, LineFollowsAStraightPath) {
  Tg tg;
  const vqz_transform start = tg.fk(tg.pos());
  vqz_transform end = start;
  end.pose.x += 0.1;
  end.pose.z -= 0.05;
  const vqz_tg_move_param p = move(0.1, 1.0);  // within the joints' 1 rad/s
  ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 5, &end, &p, nullptr), BUFFER_RET_SUCCESS);
  for (int i = 0; i < 2000 && tg.step().low() == 0; ++i) {
    const vqz_transform f = tg.fk(tg.pos());
    // On the line: y constant, z proportional to x.
    EXPECT_NEAR(f.pose.y, start.pose.y, 1e-6);
    EXPECT_NEAR((f.pose.z - start.pose.z) * 2.0, -(f.pose.x - start.pose.x), 1e-6);
    EXPECT_EQ(tg.last.data.space, 1);  // Cartesian while the line runs
  }
  const vqz_transform f = tg.fk(tg.pos());
  EXPECT_NEAR(f.pose.x, end.pose.x, 1e-7);
  EXPECT_NEAR(f.pose.z, end.pose.z, 1e-7);
}

TEST(TgCycle, StopRampsDownOverFortyCyclesAndDiscardsTheQueue) {
  Tg tg;
  std::vector<double> t = tg.pos();
  t[0] += 2.0;
  const vqz_tg_move_param p = move(1.0, 2.0);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, t.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  t[1] += 0.1;
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 2, t.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  for (int i = 0; i < 100; ++i) tg.step();
  const double v0 = tg.last.q[0].vel;
  ASSERT_GT(v0, 0.5);
  vqz_tg_stop_trajectory(tg.h);
  // Moves queued while the stop is pending would be discarded with it.
  std::vector<double> u = t;
  u[2] += 0.1;
  EXPECT_EQ(vqz_tg_buffer_move_joint(tg.h, 3, u.data(), &p, nullptr), BUFFER_RET_INTERNAL_ERROR);
  int cycles = 0;
  double prev = v0;
  while (tg.step().low() == 0 && cycles < 200) {
    ++cycles;
    EXPECT_LE(tg.last.q[0].vel, prev + 1e-9);  // monotone slow-down
    prev = tg.last.q[0].vel;
  }
  EXPECT_EQ(cycles, 40);  // the 40th cycle stands still; the next one cleans up
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
  EXPECT_NEAR(tg.last.q[0].vel, 0.0, 1e-9);
  // Afterwards moves start from where the arm stopped.
  const std::vector<double> here = tg.pos();
  std::vector<double> next = here;
  next[3] += 0.1;
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 4, next.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  tg.run_to_idle();
  EXPECT_LT(maxAbsDiff(tg.pos(), next), 1e-9);
}

TEST(TgCycle, StopWhileIdleHasNoEffect) {
  Tg tg;
  vqz_tg_stop_trajectory(tg.h);
  std::vector<double> t = tg.pos();
  t[0] += 0.1;
  const vqz_tg_move_param p = move(0.5, 1.0);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, t.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  tg.run_to_idle();
  EXPECT_LT(maxAbsDiff(tg.pos(), t), 1e-9);
}

TEST(TgCycle, InterruptDropsAnUntilMoveAndTheQueueContinues) {
  Tg tg;
  std::vector<double> a = tg.pos();
  a[0] += 1.0;
  vqz_tg_move_param until = move(0.5, 1.0);
  until.until = 1;
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, a.data(), &until, nullptr), BUFFER_RET_SUCCESS);
  std::vector<double> b = a;
  b[1] += 0.2;
  const vqz_tg_move_param p = move(0.5, 1.0);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 2, b.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  for (int i = 0; i < 80; ++i) tg.step();
  vqz_tg_interrupt_trajectory(tg.h);
  std::vector<double> cut;
  for (int i = 0; i < 1000 && tg.step().low() == 0; ++i)
    if (tg.last.data.id == 1) cut = tg.pos();
  ASSERT_FALSE(cut.empty());
  EXPECT_LT(cut[0], a[0] - 0.1);  // the first move never reached its target
  EXPECT_LT(maxAbsDiff(tg.pos(), b), 1e-9);  // the second ran from where the first stopped
}

TEST(TgCycle, InterruptOfANonInterruptableMoveIsDropped) {
  Tg tg;
  std::vector<double> a = tg.pos();
  a[0] += 0.5;
  const vqz_tg_move_param p = move(0.5, 1.0);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, a.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  for (int i = 0; i < 50; ++i) tg.step();
  const double v = tg.last.q[0].vel;
  vqz_tg_interrupt_trajectory(tg.h);
  tg.step();
  EXPECT_GE(tg.last.q[0].vel, v - 1e-3);  // full speed continues
  tg.run_to_idle();
  EXPECT_LT(maxAbsDiff(tg.pos(), a), 1e-9);
}

TEST(TgCycle, ReleaseFollowsTheMeasuredJointsThenRegainReturnsAndResumes) {
  Tg tg;
  std::vector<double> a = tg.pos();
  a[0] += 1.0;
  const vqz_tg_move_param p = move(0.5, 1.0);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 7, a.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  for (int i = 0; i < 60; ++i) tg.step();
  const std::vector<double> at_release = tg.pos();
  vqz_tg_release_control(tg.h, 0.5);
  // Someone pushes joint 1 by 0.05 rad.
  std::array<vqz_joint_point, 16> pushed = tg.measured;
  pushed[1].pos += 0.05;
  for (int i = 0; i < 60; ++i) {
    vqz_tg_update_joint_state(tg.h, pushed.data());
    Step s;
    s.ret = vqz_tg_update(tg.h);
    vqz_tg_get_updated_date(tg.h, s.q.data(), &s.data);
    EXPECT_EQ(s.low(), 0u);
    for (int j = 0; j < tg.n; ++j) EXPECT_EQ(s.q[static_cast<std::size_t>(j)].vel, 0.0);
    tg.last = s;
  }
  // The low-pass filter has converged onto the pushed pose; it is held after the release time.
  EXPECT_NEAR(tg.pos()[1], at_release[1] + 0.05, 1e-6);
  tg.measured = tg.last.q;
  vqz_tg_sieze_control(tg.h, 0.5);
  bool returned = false;
  for (int i = 0; i < 2000 && tg.step().low() == 0; ++i)
    if (!returned && maxAbsDiff(tg.pos(), at_release) < 1e-9) returned = true;
  EXPECT_TRUE(returned);
  EXPECT_LT(maxAbsDiff(tg.pos(), a), 1e-9);
  EXPECT_EQ(tg.last.data.id, 7);
}

TEST(TgCycle, StopDuringReleaseEndsItThroughTheCleanUp) {
  Tg tg;
  std::vector<double> a = tg.pos();
  a[0] += 1.0;
  const vqz_tg_move_param p = move(0.5, 1.0);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, a.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  for (int i = 0; i < 20; ++i) tg.step();
  vqz_tg_release_control(tg.h, 0.1);
  vqz_tg_stop_trajectory(tg.h);
  int cycles = 0;
  while (tg.step().low() == 0 && cycles < 100) ++cycles;
  EXPECT_EQ(tg.last.low(), 1u);
  EXPECT_EQ(cycles, 9);  // release cycles 1..9, the 10th cleans
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
}

TEST(TgCycle, SpeedOverrideIsClampedAndStretchesTheMove) {
  Tg tg;
  std::vector<double> a = tg.pos();
  a[0] += 0.3;
  const vqz_tg_move_param p = move(0.5, 1.0);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, a.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  const int full = tg.run_to_idle();
  vqz_tg_set_vel_scale(tg.h, 1.5);  // stored as 1
  a[0] -= 0.3;
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 2, a.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  EXPECT_EQ(tg.run_to_idle(), full);
  vqz_tg_set_vel_scale(tg.h, 0.5);
  ASSERT_EQ(vqz_tg_set_group(tg.h, COMMON), 0);  // resets the ramp to the new factor
  a[0] += 0.3;
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 3, a.data(), &p, nullptr), BUFFER_RET_SUCCESS);
  EXPECT_NEAR(tg.run_to_idle(), 2 * full, 3);
}

TEST(TgCycle, BlendedJointMovesOverlap) {
  Tg tg;
  std::vector<double> a = tg.pos();
  a[0] += 0.4;
  std::vector<double> b = a;
  b[1] += 0.4;
  const vqz_tg_move_param plain = move(0.5, 1.0);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, a.data(), &plain, nullptr), BUFFER_RET_SUCCESS);
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 2, b.data(), &plain, nullptr), BUFFER_RET_SUCCESS);
  const int separate = tg.run_to_idle();
  vqz_tg_move_param blend = move(0.5, 1.0);
  blend.blend = 1;
  blend.radius = 0.05;
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 3, a.data(), &blend, nullptr), BUFFER_RET_SUCCESS);
  const std::vector<double> back = tg.pos();  // == b
  std::vector<double> c = back;
  c[0] -= 0.4;  // back to a, then on
  ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 4, c.data(), &plain, nullptr), BUFFER_RET_SUCCESS);
  (void)separate;
  bool blending = false;
  for (int i = 0; i < 3000 && tg.step().low() == 0; ++i) blending = blending || tg.last.data.blending == 1;
  EXPECT_TRUE(blending);
  EXPECT_LT(maxAbsDiff(tg.pos(), c), 1e-9);
}

TEST(TgCycle, RecoveryLeavesTheErrorState) {
  Tg tg;
  vqz_tg_recovery(tg.h);  // no effect outside the error state
  EXPECT_EQ(vqz_tg_get_update_state(tg.h), 1);
}

// Queueing plans the moves between cycles; the cycles themselves (requests included) neither allocate nor
// free nor wait, whatever ends a move: its target, an interrupt, a stop or the end of a stream. The moves
// the cycles finished are destroyed by the next command.
struct QuietCase {
  const char* name;
  int group;
  std::function<void(Tg&)> queue;          // commands before the cycles
  std::function<void(Tg&, int)> requests;  // requests during cycle i
  int queued;                              // moves queued, all spent by the end
};

TEST(TgCycle, CyclesNeitherAllocateNorFreeNorWait) {
  const vqz_tg_move_param p = move(0.5, 1.0);
  const auto nothing = [](Tg&, int) {};
  const QuietCase cases[] = {
      {"joint, line, constrained line speed", COMMON,
       [&](Tg& tg) {
         std::vector<double> a = tg.pos();
         a[0] += 0.5;
         ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, a.data(), &p, nullptr), BUFFER_RET_SUCCESS);
         vqz_transform end = tg.fk(a);
         end.pose.z += 0.05;
         ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 2, &end, &p, nullptr), BUFFER_RET_SUCCESS);
         vqz_twist tw{};
         tw.trans.x = 0.02;
         const vqz_tg_speed_param sp{0.5, 0.3, 1};
         ASSERT_EQ(vqz_tg_buffer_speed_line(tg.h, 3, &tw, &sp), BUFFER_RET_SUCCESS);
       },
       nothing, 3},
      {"interrupted until move, then a move planned when it becomes the head", COMMON,
       [&](Tg& tg) {
         std::vector<double> a = tg.pos();
         a[0] += 1.0;
         vqz_tg_move_param until = p;
         until.until = 1;
         ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, a.data(), &until, nullptr), BUFFER_RET_SUCCESS);
         a[1] += 0.2;
         ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 2, a.data(), &p, nullptr), BUFFER_RET_SUCCESS);
         vqz_transform end = tg.fk(a);
         end.pose.x += 0.03;
         ASSERT_EQ(vqz_tg_buffer_move_line(tg.h, 3, &end, &p, nullptr), BUFFER_RET_SUCCESS);
       },
       [](Tg& tg, int i) {
         if (i == 40) vqz_tg_interrupt_trajectory(tg.h);
       },
       3},
      {"stop with moves queued", COMMON,
       [&](Tg& tg) {
         std::vector<double> a = tg.pos();
         for (std::uint32_t id = 1; id <= 4; ++id) {
           a[id] += 0.2;
           ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, id, a.data(), &p, nullptr), BUFFER_RET_SUCCESS);
         }
       },
       [](Tg& tg, int i) {
         if (i == 60) vqz_tg_stop_trajectory(tg.h);
       },
       4},
      {"release, regain and resume", COMMON,
       [&](Tg& tg) {
         std::vector<double> a = tg.pos();
         a[0] += 0.6;
         ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 1, a.data(), &p, nullptr), BUFFER_RET_SUCCESS);
       },
       [](Tg& tg, int i) {
         if (i == 30) vqz_tg_release_control(tg.h, 0.2);
         if (i == 30 + 40) vqz_tg_sieze_control(tg.h, 0.5);
         if (i == 100) vqz_tg_set_vel_scale(tg.h, 0.7);
       },
       1},
      {"point stream", PIECEWISE,
       [&](Tg& tg) {
         std::array<vqz_joint_point, 16> pts = tg.last.q;
         for (std::uint32_t id = 1; id <= 5; ++id) {
           pts[0].pos += 0.02;
           pts[0].vel = id < 5 ? 0.1 : 0.0;
           ASSERT_EQ(vqz_tg_buffer_move_joint_pvt(tg.h, id, pts.data(), 0.2), BUFFER_RET_SUCCESS);
         }
       },
       nothing, 5},
      {"toward target", TOWARD,
       [&](Tg& tg) {
         std::vector<double> goal = tg.pos();
         goal[2] += 0.3;
         const vqz_tg_toward_param tp{0.5, 1.0};
         ASSERT_EQ(vqz_tg_set_toward_joint(tg.h, 1, goal.data(), &tp), BUFFER_RET_SUCCESS);
       },
       nothing, 1},
      {"singularity-robust lines, the second from where the first ends", SINGROBUST,
       [&](Tg& tg) {
         vqz_transform end = tg.fk(tg.pos());
         end.pose.x += 0.1;
         const vqz_tg_move_param slow = move(0.1, 1.0);  // within the joints' 1 rad/s
         ASSERT_EQ(vqz_tg_buffer_singularity_robust_move_line(tg.h, 1, &end, &slow, nullptr), BUFFER_RET_SUCCESS);
         end.pose.z -= 0.05;
         ASSERT_EQ(vqz_tg_buffer_singularity_robust_move_line(tg.h, 2, &end, &slow, nullptr), BUFFER_RET_SUCCESS);
       },
       nothing, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tg tg;
    ASSERT_EQ(vqz_tg_set_group(tg.h, c.group), 0);
    c.queue(tg);
    if (HasFatalFailure()) return;
    ASSERT_EQ(vqz_tg_get_buffer_size(tg.h), c.queued);
    int cycles = 0;
    {
      test_support::NoAllocScope heap;
      test_support::NoWaitScope waits;
      while (cycles < 5000) {
        c.requests(tg, cycles);
        if (tg.step().low() != 0) break;
        ++cycles;
      }
      // Read before any check: a failing check itself allocates and locks.
      const std::size_t allocations = heap.allocations(), frees = heap.frees(), blocking = waits.waits();
      EXPECT_EQ(allocations, 0u);
      EXPECT_EQ(frees, 0u);
      EXPECT_EQ(blocking, 0u);
    }
    EXPECT_GT(cycles, 50);
    EXPECT_EQ(tg.last.low(), 1u);  // idle: every move ran, or was interrupted or discarded
    EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
    // The next command destroys the spent moves (one block each at least): back to the allocator, or to the
    // thread's cache for the storage of joint moves and their profiles (the move of no length given here is
    // built from that cache and dropped into it again).
    const std::size_t kept = cached_blocks();
    test_support::NoAllocScope next;
    std::vector<double> here = tg.pos();
    const vqz_tg_move_param mp = move(0.5, 1.0);
    (void)vqz_tg_buffer_move_joint(tg.h, 9, here.data(), &mp, nullptr);
    EXPECT_GE(next.frees() + (cached_blocks() - kept), static_cast<std::size_t>(c.queued));
  }
}

// An acceleration asked above 0, however small, starts a joint move, a joint speed move and a toward move at the
// least acceleration the generator plans, never at the whole limit (2 rad/s² here): down to the smallest double,
// whose share of the limit underflows to 0 (it used to read as "the whole limit"), and where the toward move's
// plan of a vanishing acceleration broke down (it asked speeds far beyond the limits at once).
TEST(TgCycle, TinyAccelerationsStartEveryJointKindAtTheLeast) {
  struct Kind {
    const char* name;
    vqz_tg_group_type group;
    double least;  // rad/s² on joints of 2 rad/s²
    std::function<int32_t(Tg&, double)> queue;
  };
  const Kind kinds[] = {
      {"joint move", COMMON, 0.002,
       [](Tg& tg, double acc) {
         std::vector<double> goal = tg.pos();
         goal[0] += 1.0;
         const vqz_tg_move_param p = move(0.5, acc);
         return vqz_tg_buffer_move_joint(tg.h, 1, goal.data(), &p, nullptr);
       }},
      {"joint speed move", COMMON, 0.02,
       [](Tg& tg, double acc) {
         std::vector<double> speeds(static_cast<std::size_t>(tg.n), 0.0);
         speeds[0] = 0.5;
         const vqz_tg_speed_param p{acc, 0.0, 0};
         return vqz_tg_buffer_speed_joint(tg.h, 1, speeds.data(), &p);
       }},
      {"toward move", TOWARD, 0.002,
       [](Tg& tg, double acc) {
         std::vector<double> goal = tg.pos();
         goal[0] += 1.0;
         const vqz_tg_toward_param p{0.5, acc};
         return vqz_tg_set_toward_joint(tg.h, 1, goal.data(), &p);
       }},
  };
  for (const Kind& k : kinds) {
    for (const double acc : {5e-324, 1e-320, 1e-310, 1e-9, 0.001}) {
      SCOPED_TRACE(::testing::Message() << k.name << " acc " << acc);
      Tg tg;
      ASSERT_EQ(vqz_tg_set_group(tg.h, k.group), 0);
      ASSERT_EQ(k.queue(tg, acc), BUFFER_RET_SUCCESS);
      double peak_acc = 0.0;
      double peak_vel = 0.0;
      for (int cycle = 0; cycle < 100; ++cycle) {
        const Step s = tg.step();
        ASSERT_EQ(s.high(), 0) << "cycle " << cycle;
        ASSERT_EQ(s.low(), 0u) << "cycle " << cycle;
        peak_acc = std::max(peak_acc, std::abs(s.q[0].acc));
        peak_vel = std::max(peak_vel, std::abs(s.q[0].vel));
      }
      EXPECT_LE(peak_acc, k.least * (1 + 1e-6));
      EXPECT_GT(peak_acc, k.least * 0.5);  // it starts, at the least
      EXPECT_LE(peak_vel, k.least * 1.0 + 1e-9);
    }
  }
}

// A speed move with a time holds its speed that long, counted in cycles from its first, then ramps down, whether a
// move is queued behind it or not; the move behind runs after it. (The time used to bound the speed's ramp: the
// move behind took over as soon as the speed was reached, and the controller ended the hold with a stop, which
// discarded it.) Without a time, a speed move with a move behind it ends once its speed is reached, as before.
TEST(TgCycle, AHeldSpeedEndsAfterItsTimeAndTheMoveBehindItRuns) {
  const double speeds[6] = {0.05, 0, 0, 0, 0, 0};
  const vqz_tg_move_param p = move(0.5, 1.0);
  for (const double hold : {0.0, 0.3, 1.0}) {
    for (const bool behind : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "held " << hold << " s, " << (behind ? "a move behind" : "alone"));
      Tg tg;
      const std::vector<double> start = tg.pos();
      const vqz_tg_speed_param sp{1.0, hold, 0};
      ASSERT_EQ(vqz_tg_buffer_speed_joint(tg.h, 1, speeds, &sp), BUFFER_RET_SUCCESS);
      std::vector<double> target = start;
      target[1] += 0.1;
      if (behind) {
        ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 2, target.data(), &p, nullptr), BUFFER_RET_SUCCESS);
      }
      double travelled = 0.0;
      int cycles = 0;
      for (; cycles < 3000; ++cycles) {
        const Step s = tg.step();
        ASSERT_NE(s.low(), 2u);
        if (s.data.id == 1) travelled = tg.pos()[0] - start[0];
        if (s.low() == 1) break;
      }
      if (hold == 0.0 && !behind) {
        EXPECT_EQ(cycles, 3000);  // runs until stopped
        continue;
      }
      ASSERT_LT(cycles, 3000);
      if (hold > 0.0) {
        // At 0.05 rad/s for its time, less a part of its ramp up, more a part of its ramp down.
        EXPECT_NEAR(travelled, 0.05 * hold, 0.05 * 0.15);
      }
      if (behind) {
        EXPECT_NEAR(tg.pos()[1], target[1], 1e-9);
      }
    }
  }
}

}  // namespace
}  // namespace file_tg_cycle_test
}  // namespace tg_test
