// Point-stream segments and singularity-robust lines.
#include <gtest/gtest.h>

#include <cmath>

#include "tg/tp_point_stream_trajectory.hpp"
#include "tg_fixture.hpp"

namespace tg_test {
namespace file_tg_stream_test {
namespace {

using orvik::JntArrayAcc;

JntArrayAcc state1(double q, double v = 0.0, double a = 0.0) {
  JntArrayAcc s(1);
  s.q[0] = q;
  s.qdot[0] = v;
  s.qdotdot[0] = a;
  return s;
}

TEST(PiecewiseSegment, PtIsAStraightLineInTime) {
  orvik::TPPiecewiseTrajectoryJointPT pt(0.0, 2.0, state1(0.0), state1(1.0));
  EXPECT_NEAR(pt.updateState(0.5).q[0], 0.25, 1e-12);
  const JntArrayAcc s = pt.getJntState(0.5);
  EXPECT_NEAR(s.qdot[0], 0.5, 1e-12);
  EXPECT_EQ(s.qdotdot[0], 0.0);
  EXPECT_FALSE(pt.inTargetState(nullptr));
  pt.updateState(1e-6);  // below the minimum step: no advance, standing
  EXPECT_NEAR(pt.currentState().q[0], 0.25, 1e-12);
  EXPECT_TRUE(pt.inZeroVelState());
  pt.updateState(5.0);  // never past the end
  EXPECT_NEAR(pt.currentState().time, 2.0, 1e-12);
  EXPECT_NEAR(pt.currentState().q[0], 1.0, 1e-12);
  EXPECT_TRUE(pt.inTargetState(nullptr));
}

TEST(PiecewiseSegment, PvtAndPvatMatchBothSamples) {
  orvik::TPPiecewiseTrajectoryJointPVT still(0.0, 1.0, state1(0.3), state1(0.3));
  for (double t : {0.0, 0.25, 0.5, 1.0}) EXPECT_NEAR(still.getJntState(t).q[0], 0.3, 1e-12);

  const JntArrayAcc a = state1(0.1, 0.2, -0.3), b = state1(0.7, -0.1, 0.4);
  orvik::TPPiecewiseTrajectoryJointPVAT pvat(0.0, 1.5, a, b);
  const JntArrayAcc s0 = pvat.getJntState(0.0), s1 = pvat.getJntState(1.5);
  EXPECT_NEAR(s0.q[0], 0.1, 1e-12);
  EXPECT_NEAR(s0.qdot[0], 0.2, 1e-12);
  EXPECT_NEAR(s0.qdotdot[0], -0.3, 1e-12);
  EXPECT_NEAR(s1.q[0], 0.7, 1e-12);
  EXPECT_NEAR(s1.qdot[0], -0.1, 1e-12);
  EXPECT_NEAR(s1.qdotdot[0], 0.4, 1e-12);

  orvik::TPPiecewiseTrajectoryJointPVT pvt(0.0, 1.0, state1(0.0, 0.5), state1(1.0, 0.0));
  EXPECT_NEAR(pvt.getJntState(1.0).q[0], 1.0, 1e-12);
  EXPECT_NEAR(pvt.getJntState(1.0).qdot[0], 0.0, 1e-12);
  EXPECT_NEAR(pvt.getJntStartState().qdotdot[0], pvt.getJntState(0.0).qdotdot[0], 1e-12);
}

TEST(TgPointStream, StreamRunsThroughItsSamplesAndSettlesAfterTheSmoothingWindow) {
  Tg tg;
  ASSERT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), 0);
  const std::vector<double> q0 = tg.pos();
  std::array<vqz_joint_point, 16> pts{};
  for (int i = 0; i < tg.n; ++i) pts[static_cast<std::size_t>(i)].pos = q0[static_cast<std::size_t>(i)];
  // Ten samples of 0.05 s, 0.02 rad each on joint 0: 0.4 rad/s.
  for (int k = 1; k <= 10; ++k) {
    pts[0].pos = q0[0] + 0.02 * k;
    pts[0].vel = k < 10 ? 0.4 : 0.0;
    ASSERT_EQ(vqz_tg_buffer_move_joint_pvt(tg.h, static_cast<uint32_t>(k), pts.data(), 0.05), BUFFER_RET_SUCCESS) << k;
  }
  EXPECT_NEAR(vqz_tg_get_remain_move_time(tg.h), 0.5, 1e-12);
  int cycles = 0;
  int last_id = 0;
  while (tg.step().low() == 0 && cycles < 500) {
    ++cycles;
    EXPECT_GE(tg.last.data.id, last_id);
    last_id = tg.last.data.id;
    EXPECT_EQ(tg.last.data.group, PIECEWISE);
    for (int j = 0; j < tg.n; ++j) EXPECT_TRUE(std::isfinite(tg.last.q[static_cast<std::size_t>(j)].pos));
  }
  EXPECT_EQ(last_id, 10);
  EXPECT_NEAR(tg.pos()[0], q0[0] + 0.2, 1e-9);
  // 50 cycles of stream, then the 21-cycle settling of the 20-sample smoothing.
  EXPECT_NEAR(cycles, 50 + 21, 2);
}

// A stream whose next sample comes after the buffer ran dry (the sender was late): the samples that arrive while
// the last one's smoothing settles are run, never dropped with the settled stream, and the arm ends at the last.
TEST(TgPointStream, ASampleThatArrivesWhileTheStreamSettlesIsRun) {
  for (const int late : {1, 5, 15, 25}) {
    Tg tg;
    ASSERT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), 0);
    const std::vector<double> q0 = tg.pos();
    std::array<vqz_joint_point, 16> pts{};
    for (int i = 0; i < tg.n; ++i) pts[static_cast<std::size_t>(i)].pos = q0[static_cast<std::size_t>(i)];
    pts[0].pos = q0[0] + 0.005;
    ASSERT_EQ(vqz_tg_buffer_move_joint_pt(tg.h, 1, pts.data(), 0.05), BUFFER_RET_SUCCESS);
    for (int k = 0; k < 5 + late; ++k) tg.step();  // the sample's 5 cycles, then `late` more
    pts[0].pos = q0[0] + 0.01;
    ASSERT_EQ(vqz_tg_buffer_move_joint_pt(tg.h, 2, pts.data(), 0.05), BUFFER_RET_SUCCESS) << late;
    tg.run_to_idle();
    EXPECT_NEAR(tg.pos()[0], q0[0] + 0.01, 1e-9) << late << " cycles late";
  }
}

TEST(TgSingularityRobust, LineAwayFromSingularitiesReachesItsEnd) {
  Tg tg;
  ASSERT_EQ(vqz_tg_set_group(tg.h, SINGROBUST), 0);
  const vqz_transform start = tg.fk(tg.pos());
  vqz_transform end = start;
  end.pose.x += 0.1;
  end.pose.y += 0.05;
  const vqz_tg_move_param p = move(0.1, 1.0);  // within the joints' 1 rad/s
  ASSERT_EQ(vqz_tg_buffer_singularity_robust_move_line(tg.h, 9, &end, &p, nullptr), BUFFER_RET_SUCCESS);
  tg.step();
  EXPECT_EQ(vqz_tg_get_remain_move_time(tg.h), -1.0);
  EXPECT_EQ(tg.last.data.group, SINGROBUST);
  EXPECT_EQ(tg.last.data.space, 1);
  EXPECT_EQ(tg.last.data.id, 9);
  for (int i = 0; i < 3000 && tg.step().low() == 0; ++i) {
    const vqz_transform f = tg.fk(tg.pos());
    EXPECT_NEAR(f.pose.z, start.pose.z, 1e-6);  // straight: z stays
    EXPECT_NEAR((f.pose.y - start.pose.y) * 2.0, f.pose.x - start.pose.x, 1e-6);
  }
  const vqz_transform f = tg.fk(tg.pos());
  EXPECT_NEAR(f.pose.x, end.pose.x, 1e-7);
  EXPECT_NEAR(f.pose.y, end.pose.y, 1e-7);
}

TEST(TgSingularityRobust, UnreachableEndIsRefusedAtQueueing) {
  Tg tg;
  ASSERT_EQ(vqz_tg_set_group(tg.h, SINGROBUST), 0);
  vqz_transform end = tg.fk(tg.pos());
  end.pose.x += 3.0;
  const vqz_tg_move_param p = move(0.2, 1.0);
  EXPECT_EQ(vqz_tg_buffer_singularity_robust_move_line(tg.h, 1, &end, &p, nullptr), BUFFER_RET_TRAJ_IK_ERROR);
  EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
}

// A line is planned when queued, from where the arm stands; when a new joint position is set before the
// line starts, it is planned again from there: no jump, and it still ends on the target.
TEST(TgSingularityRobust, LineQueuedBeforeANewJointPositionStartsFromThatPosition) {
  Tg tg;
  ASSERT_EQ(vqz_tg_set_group(tg.h, SINGROBUST), 0);
  vqz_transform end = tg.fk(tg.pos());
  end.pose.x += 0.08;
  const vqz_tg_move_param p = move(0.1, 1.0);  // within the joints' 1 rad/s
  ASSERT_EQ(vqz_tg_buffer_singularity_robust_move_line(tg.h, 3, &end, &p, nullptr), BUFFER_RET_SUCCESS);
  std::vector<double> moved = tg.pos();
  moved[0] += 0.05;
  moved[3] -= 0.05;
  tg.set_pos(moved);
  tg.step();
  EXPECT_EQ(tg.last.data.id, 3);
  for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(tg.pos()[j], moved[j], 1e-3) << j;
  tg.run_to_idle();
  const vqz_transform f = tg.fk(tg.pos());
  EXPECT_NEAR(f.pose.x, end.pose.x, 1e-7);
  EXPECT_NEAR(f.pose.y, end.pose.y, 1e-7);
  EXPECT_NEAR(f.pose.z, end.pose.z, 1e-7);
}

// A fast stream whose every segment, taken alone, steps within the speed limit: from rest at -2, seven ramp
// samples (velocity 3 to 18.81 rad/s), forty samples of 12 ms of +0.056211 rad at 18.8108 rad/s, seven ramp-out
// samples to rest. A 12 ms segment carries 0.056211 rad, almost two cycles' travel at the limit 3.14: the cubic
// swings so that no stretch of one cycle inside it moves more than 0.0314, and the rest of its travel lands in the
// steps across its ends. `sign` -1 runs it the other way (from +2).
struct PvtSample {
  double pos, vel, duration;
};
std::vector<PvtSample> fast_stream(double sign) {
  const double ramp[][2] = {{0.032904, 3.0},      {0.036613, 5.6351},  {0.039776, 8.2703}, {0.042938, 10.9054},
                            {0.0461, 13.5405},    {0.049262, 16.1757}, {0.047183, 18.8108}};
  std::vector<PvtSample> out{{-2.0 * sign, 0.0, 0.012}};
  double q = -2.0 * sign;
  for (const auto& r : ramp) out.push_back({q += sign * r[0], sign * r[1], 0.012});
  for (int k = 0; k < 40; ++k) out.push_back({q += sign * 0.056211, sign * 18.8108, 0.012});
  for (int k = 5; k >= 0; --k) out.push_back({q += sign * ramp[k + 1][0], sign * ramp[k][1], 0.012});
  out.push_back({q += sign * ramp[0][0], 0.0, 0.012});
  return out;
}

// Such a stream is refused at the first segment whose steps across from the one before would pass the limit (with
// the allowance of the controller's guard): queueing and the check without a generator answer alike, no
// segment alone is refused, and every step the generator makes up to there stays within the limit.
TEST(TgPointStream, AStreamWhoseStepsAcrossSegmentsPassTheLimitIsRefusedWhereTheyDo) {
  constexpr double kMaxV = 3.14;
  for (const double sign : {1.0, -1.0}) {
    SCOPED_TRACE(sign > 0 ? "forwards" : "backwards");
    const auto stream = fast_stream(sign);
    ASSERT_EQ(stream.size(), 55u);
    Tg tg(0, 32, {-2.0 * sign, 0.6, -1.2, 0.4, 0.7, 0.2});
    const vqz_tg_limit l = default_limit(tg.n, kMaxV, 50.0);
    ASSERT_EQ(vqz_tg_set_limit(tg.h, &l), 0);
    ASSERT_EQ(vqz_tg_set_group(tg.h, PIECEWISE), 0);
    const auto n = static_cast<uint64_t>(tg.n);
    std::array<vqz_joint_point, 16> pts{}, from{}, alone{}, before_from{}, before_end{};
    for (int i = 0; i < tg.n; ++i) pts[static_cast<std::size_t>(i)].pos = tg.pos()[static_cast<std::size_t>(i)];
    from = pts;
    vqz_tg_segment before{POINT_PVT, 0, before_from.data(), before_end.data()};
    bool has_before = false;
    std::size_t refused_at = stream.size();
    double previous = tg.pos()[0];
    double fastest = 0;
    for (std::size_t k = 0; k < stream.size(); ++k) {
      pts[0] = vqz_joint_point{stream[k].pos, stream[k].vel, 0, 0};
      alone = from;
      EXPECT_EQ(vqz_tg_check_joint_segment(n, &l, kDt, POINT_PVT, alone.data(), pts.data(), stream[k].duration, nullptr),
                BUFFER_RET_SUCCESS)
          << "segment " << k << " alone";
      const std::array<vqz_joint_point, 16> start = from;
      vqz_tg_segment_fault fault{};
      const int32_t checked = vqz_tg_check_joint_segment_after(n, &l, kDt, has_before ? &before : nullptr, POINT_PVT,
                                                               from.data(), pts.data(), stream[k].duration, nullptr, &fault);
      while (vqz_tg_get_buffer_size(tg.h) >= 2) {
        tg.step();
        fastest = std::max(fastest, std::abs(tg.pos()[0] - previous) / kDt);
        previous = tg.pos()[0];
      }
      const int32_t queued = vqz_tg_buffer_move_joint_pvt(tg.h, 1, pts.data(), stream[k].duration);
      EXPECT_EQ(queued, checked) << "segment " << k;
      if (queued != BUFFER_RET_SUCCESS) {
        EXPECT_EQ(queued, BUFFER_RET_VEL_EXCEED);
        EXPECT_EQ(fault.joint, 0u);
        EXPECT_GT(fault.value, kMaxV + VQZ_TG_SPEED_ALLOWANCE);
        refused_at = k;
        break;
      }
      before_from = start;
      before_end = pts;
      before.duration = stream[k].duration;
      has_before = true;
    }
    EXPECT_LT(refused_at, stream.size());
    for (int c = 0; c < 200 && tg.step().low() == 0; ++c) {
      fastest = std::max(fastest, std::abs(tg.pos()[0] - previous) / kDt);
      previous = tg.pos()[0];
    }
    EXPECT_LE(fastest, kMaxV + VQZ_TG_SPEED_ALLOWANCE);
  }
}

}  // namespace
}  // namespace file_tg_stream_test
}  // namespace tg_test
