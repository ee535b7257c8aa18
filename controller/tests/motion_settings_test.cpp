// Motion settings and queries on the simulated arm: teach and force mode, speed factor, gravity, payload, TCP,
// the safety-watch switches and the kinematic queries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "controller/executor/motion_ops.hpp"
#include "controller/executor/motion_settings.hpp"
#include "rig.hpp"

namespace file_motion_settings_test {
namespace {

using namespace controller_test;
using ::controller::cmd::motion::MotionCmd;
namespace motion = ::controller::executor::motion;
namespace mc = ::controller::cmd::motion::mc;

::controller::cmd::cmd::Cmd cmd_of(MotionCmd m) { return m; }
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

class MotionSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { rig_.make_arm_ready(); }
  /// Executes `m` and runs two cycles (settings then show); its final state.
  CmdState settle(MotionCmd m) {
    auto rx = rig_.exec(cmd_of(std::move(m)));
    rig_.cycles(2);
    return rx.cur_state();
  }
  /// Starts a MoveJ to `q`.
  CmdStateReceiver move(const std::vector<double>& q) {
    auto m = Rig::move_j(q);
    return rig_.exec(std::move(m.cmd));
  }

  Rig rig_;
};

TEST_F(MotionSettingsTest, TeachModeNeedsAnIdleReadyArm) {
  auto& st = rig_.st();
  auto moving = move({0.6, 0, 0, 0, 0, 0});
  rig_.cycles(3);
  EXPECT_EQ(rig_.exec(cmd_of(mc::TeachMode{true})).cur_state(), CmdState::faild(CmdError::Kind::Moving));
  ASSERT_TRUE(rig_.cycle_until([&] { return moving.cur_state().is_final(); }));
  EXPECT_EQ(settle(mc::TeachMode{true}), CmdState::success());
  EXPECT_TRUE(st.teaching);
  EXPECT_EQ(st.motion_mode, 1);
  EXPECT_EQ(st.robot_state, ::controller::status::RobotState::Teaching);
  EXPECT_EQ(settle(mc::TeachMode{false}), CmdState::success());
  EXPECT_FALSE(st.teaching);
  EXPECT_EQ(st.motion_mode, 0);
  // Leaving a teach mode that is not on: only the motion mode, no pose synchronisation.
  st.motion_mode = 1;
  st.joint_cmd_pos[0] = 0.25;
  EXPECT_EQ(settle(mc::TeachMode{false}), CmdState::success());
  EXPECT_EQ(st.motion_mode, 0);
  st.arm_power_wanted = false;
  rig_.cycles(2);
  EXPECT_EQ(rig_.exec(cmd_of(mc::TeachMode{true})).cur_state(), CmdState::faild(CmdError::Kind::ArmDisable));
}

TEST_F(MotionSettingsTest, ForceModeStartsOnAnIdleArmAndEnds) {
  auto& lib = rig_.ctx().kdl.mc();
  // Away from the stretched-out home pose (a singularity, where the admittance refuses to run).
  auto away = move({0.3, -0.6, 1.2, 0.2, 0.8, 0.1});
  ASSERT_TRUE(rig_.cycle_until([&] { return away.cur_state().is_final(); }));
  ::controller::cmd::motion::CartesianPose limit;
  limit.position = ::controller::cmd::pose::Position{0, 0, 0.05};
  EXPECT_EQ(settle(mc::ForceModeSet{200.0, 5.0, std::nullopt, 0.5}), CmdState::success());
  EXPECT_EQ(settle(mc::ForceModeLimit{vqz_twist{{-0.1, -0.1, -0.1}, {-0.2, -0.2, -0.2}},
                                      vqz_twist{{0.1, 0.1, 0.1}, {0.2, 0.2, 0.2}}}),
            CmdState::success());
  EXPECT_EQ(settle(mc::ForceMode{limit, vqz_wrench{{0, 0, -5}, {0, 0, 0}}}), CmdState::success());
  EXPECT_EQ(rig_.st().estop_reason, ::controller::status::EstopReason::None);
  EXPECT_TRUE(motion::is_force_mode(rig_.ctx()));
  EXPECT_TRUE(rig_.st().moving);
  // Busy in force mode: teach mode and a second force mode are refused.
  EXPECT_EQ(rig_.exec(cmd_of(mc::TeachMode{true})).cur_state(), CmdState::faild(CmdError::Kind::Moving));
  EXPECT_EQ(rig_.exec(cmd_of(mc::ForceMode{limit, {}})).cur_state(), CmdState::faild(CmdError::Kind::Moving));
  EXPECT_EQ(settle(mc::ForceModeEnd{}), CmdState::success());
  EXPECT_FALSE(lib.cartesian_admittance_is_activated());
  EXPECT_EQ(rig_.st().joint_cmd_pos, rig_.st().joint_actual_pos);
  // Values that are not numbers never reach the library.
  EXPECT_EQ(rig_.exec(cmd_of(mc::ForceModeSet{kNan, {}, {}, {}})).cur_state(),
            CmdState::faild(CmdError::Kind::InvalidData));
  EXPECT_EQ(rig_.exec(cmd_of(mc::ForceMode{limit, vqz_wrench{{kNan, 0, 0}, {0, 0, 0}}})).cur_state(),
            CmdState::faild(CmdError::Kind::InvalidData));
}

// Force mode ended under a joint move while a force acts (40 N along z, left on or set to 0 first): the
// admittance ramps down, its offsets stop growing and go back to zero as the move runs on, and the move is done
// only at its target. A stop during the return brakes it and ends the move where the arm stands. No cycle steps
// a joint beyond its speed limit, and nothing stops the arm in an emergency.
TEST_F(MotionSettingsTest, ForceModeEndedUnderAMoveGivesBackItsOffsetsAndTheMoveEndsAtItsTarget) {
  namespace motion_cmd = ::controller::cmd::motion;
  auto& st = rig_.st();
  const double cycle = rig_.ctx().cycle_time;
  const std::vector<double> start{0.5, 0, 1.57, 0, 1.57, 0};
  const auto set_force = [&](double z) {
    ::controller::cmd::force::SetForce f;
    f.wrench = vqz_wrench{{0, 0, z}, {0, 0, 0}};
    rig_.exec(::controller::cmd::ForceCmd{f});
  };
  /// One cycle whose tick neither allocates, frees nor waits.
  const auto guarded_cycle = [&] {
    EXPECT_EQ(rig_.guarded_cycle().total(), 0u) << "the cycle allocated, freed or waited";
  };
  /// How far the arm stands from the straight path of the move: joints 2 to 6, which the move leaves alone.
  const auto off_path = [&] {
    double d = 0;
    for (std::size_t i = 1; i < start.size(); ++i) d = std::max(d, std::abs(st.joint_actual_pos[i] - start[i]));
    return d;
  };
  const struct {
    const char* name;
    double to;            // joint 1's target
    double force_at_end;  // N along z from the end on
    int stop_after;       // cycles after the end; 0: no stop
  } cases[] = {{"force left on", 1.5, 40, 0},
               {"force set to 0", 1.5, 0, 0},
               {"the move's plan ends before the offsets are back", 1.0, 40, 0},
               {"stopped while returning", 1.5, 40, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> target = start;
    target[0] = c.to;
    auto there = move(start);
    ASSERT_TRUE(rig_.cycle_until([&] { return there.cur_state().is_final(); }));
    motion_cmd::CartesianPose limit;
    limit.position = ::controller::cmd::pose::Position{0, 0, 0.1};
    ASSERT_EQ(settle(mc::ForceMode{limit, {}}), CmdState::success());
    set_force(40);
    auto m = Rig::move_j(target, 0.3);
    auto moving = rig_.exec(std::move(m.cmd));
    const auto id = m.id.try_recv();
    ASSERT_TRUE(id);

    std::vector<double> previous(st.joint_cmd_pos.begin(), st.joint_cmd_pos.end());
    bool done_seen = false;
    const auto watch = [&] {
      for (std::size_t i = 0; i < previous.size(); ++i) {
        EXPECT_LE(std::abs(st.joint_cmd_pos[i] - previous[i]), st.joint_limits[i].max_v * cycle + 1e-12)
            << "joint " << i + 1;
      }
      previous.assign(st.joint_cmd_pos.begin(), st.joint_cmd_pos.end());
      // Done is reported only where the move was sent.
      if (c.stop_after == 0 && !done_seen && motion::id_reached(st.motion_done_id, *id)) {
        done_seen = true;
        for (std::size_t i = 0; i < target.size(); ++i) EXPECT_NEAR(st.joint_actual_pos[i], target[i], 1e-9) << i;
      }
    };
    for (int k = 0; k < 150; ++k) {
      rig_.cycle();
      watch();
    }
    ASSERT_FALSE(moving.cur_state().is_final());
    const double drift = off_path();
    ASSERT_GT(drift, 0.1);  // the force moved the arm off the move's path

    set_force(c.force_at_end);
    EXPECT_EQ(rig_.exec(cmd_of(mc::ForceModeEnd{})).cur_state(), CmdState::running());
    double widest = drift;
    std::optional<CmdStateReceiver> stop;
    for (int k = 1; !moving.cur_state().is_final() && k < 3000; ++k) {
      if (k == c.stop_after) stop = rig_.exec(cmd_of(mc::StopMove{}));
      guarded_cycle();
      watch();
      widest = std::max(widest, off_path());
    }
    EXPECT_EQ(moving.cur_state(), CmdState::success());
    EXPECT_FALSE(motion::is_force_mode(rig_.ctx()));
    // The admittance's ramp adds a little to the drift, then it only goes back.
    EXPECT_LT(widest, 1.3 * drift);
    if (c.stop_after == 0) {
      for (std::size_t i = 0; i < target.size(); ++i) EXPECT_NEAR(st.joint_actual_pos[i], target[i], 1e-9) << i;
    } else {
      ASSERT_TRUE(rig_.cycle_until([&] { return stop->cur_state().is_final(); }));
      EXPECT_EQ(stop->cur_state(), CmdState::success());
      EXPECT_GT(off_path(), 0.0);  // stopped on the way back: the rest stays
      EXPECT_FALSE(rig_.ctx().force_offsets.engaged());
      const auto held = rig_.joints();
      rig_.cycles(20);
      EXPECT_EQ(rig_.joints(), held);
    }
    EXPECT_EQ(st.estop_reason, ::controller::status::EstopReason::None);
  }

  // At rest force mode ends where the force left the arm, as it always did.
  ::controller::cmd::motion::CartesianPose limit;
  limit.position = ::controller::cmd::pose::Position{0, 0, 0.1};
  ASSERT_EQ(settle(mc::ForceMode{limit, {}}), CmdState::success());
  set_force(40);
  rig_.cycles(50);
  const auto pushed = rig_.joints();
  EXPECT_NE(pushed, start);
  EXPECT_EQ(settle(mc::ForceModeEnd{}), CmdState::success());
  rig_.cycles(50);
  EXPECT_EQ(rig_.joints(), pushed);
  EXPECT_EQ(st.joint_cmd_pos, st.joint_actual_pos);
}

// The return of force mode's offsets follows the speed factor, as every motion the arm makes on its own does: at
// 10 % its fastest step is a tenth of the one at 100 %. A factor raised during the return, and a pause with its
// resume, change its pace within the joints' acceleration limits: paused it holds where it is, resumed it goes
// on, and the move ends at its target. Joint 1 moves, the return shows on joints 2 to 6.
TEST_F(MotionSettingsTest, ForceModeReturnFollowsTheSpeedFactor) {
  auto& st = rig_.st();
  const double cycle = rig_.ctx().cycle_time;
  const std::vector<double> start{0.5, 0, 1.57, 0, 1.57, 0};
  std::vector<double> target = start;
  target[0] = 1.5;
  enum class Change { None, Raise, Pause };
  const struct Case {
    const char* name;
    double factor;  // from the end of force mode on
    Change change;  // 100 cycles into the return
  } cases[] = {{"100 %", 1.0, Change::None},
               {"10 %", 0.1, Change::None},
               {"10 %, raised to 100 %", 0.1, Change::Raise},
               {"10 %, paused and resumed", 0.1, Change::Pause}};
  double full = 0;  // the fastest step at 100 %, rad/s
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto there = move(start);
    ASSERT_TRUE(rig_.cycle_until([&] { return there.cur_state().is_final(); }));
    ASSERT_EQ(settle(mc::SetVelScale{1.0}), CmdState::success());
    ::controller::cmd::motion::CartesianPose limit;
    limit.position = ::controller::cmd::pose::Position{0, 0, 0.1};
    ASSERT_EQ(settle(mc::ForceMode{limit, {}}), CmdState::success());
    ::controller::cmd::force::SetForce push;
    push.wrench = vqz_wrench{{0, 0, 40}, {0, 0, 0}};
    rig_.exec(::controller::cmd::ForceCmd{push});
    auto m = Rig::move_j(target, 0.3);
    auto moving = rig_.exec(std::move(m.cmd));
    rig_.cycles(150);
    ASSERT_FALSE(moving.cur_state().is_final());
    rig_.exec(::controller::cmd::ForceCmd{::controller::cmd::force::SetForce{}});
    ASSERT_EQ(settle(mc::SetVelScale{c.factor}), CmdState::success());
    EXPECT_EQ(rig_.exec(cmd_of(mc::ForceModeEnd{})).cur_state(), CmdState::running());

    const auto& f = rig_.ctx().force_offsets;
    std::vector<double> previous(st.joint_cmd_pos.begin(), st.joint_cmd_pos.end());
    std::vector<double> last_step(previous.size(), 0.0);
    double fastest = 0;
    int returning = 0;  // cycles of the return so far
    std::optional<std::vector<double>> held;
    for (int k = 0; !moving.cur_state().is_final() && k < 30000; ++k) {
      const bool was_returning = f.engaged() && !f.ending;
      rig_.cycle();
      const bool in_return = was_returning && f.engaged();
      for (std::size_t i = 1; i < previous.size(); ++i) {
        const double step = st.joint_cmd_pos[i] - previous[i];
        if (in_return) {
          fastest = std::max(fastest, std::abs(step) / cycle);
          // No jump: the pace changes within the joint's acceleration limit.
          EXPECT_LE(std::abs(step - last_step[i]), st.joint_limits[i].max_a * cycle * cycle + 1e-12)
              << "joint " << i + 1 << ", cycle " << returning;
        }
        last_step[i] = step;
      }
      previous.assign(st.joint_cmd_pos.begin(), st.joint_cmd_pos.end());
      if (!in_return) continue;
      ++returning;
      if (returning == 100 && c.change == Change::Raise) rig_.exec(cmd_of(mc::SetVelScale{1.0}));
      if (returning == 100 && c.change == Change::Pause) {
        rig_.exec(::controller::cmd::SystemCmd{::controller::cmd::system::PauseMove{}});
      }
      if (returning == 200 && c.change == Change::Pause) held = previous;
      if (returning == 300 && c.change == Change::Pause) {
        EXPECT_EQ(previous, *held) << "the paused return moved on";
        rig_.exec(::controller::cmd::SystemCmd{::controller::cmd::system::ResumeMove{}});
      }
    }
    EXPECT_EQ(moving.cur_state(), CmdState::success());
    EXPECT_FALSE(f.engaged());
    if (c.change == Change::Pause) {
      EXPECT_TRUE(held) << "the return ended before the pause";
    }
    for (std::size_t i = 0; i < target.size(); ++i) EXPECT_NEAR(st.joint_actual_pos[i], target[i], 1e-9) << i;
    EXPECT_EQ(st.estop_reason, ::controller::status::EstopReason::None);
    if (c.factor == 1.0) {
      full = fastest;
      EXPECT_GT(full, 0.1);
    } else if (c.change == Change::Raise) {
      EXPECT_LE(fastest, full * 1.01);
      EXPECT_GT(fastest, full * 0.5);
    } else {
      EXPECT_LE(fastest, c.factor * full * 1.01);
      EXPECT_GT(fastest, c.factor * full * 0.9);
    }
  }
}

TEST_F(MotionSettingsTest, SpeedFactorWhilePausedWaitsForTheResume) {
  auto& st = rig_.st();
  auto pause = rig_.exec(::controller::cmd::SystemCmd{::controller::cmd::system::PauseMove{}});
  rig_.cycles(2);
  EXPECT_EQ(pause.cur_state(), CmdState::success());
  auto m = move({0.5, 0, 0, 0, 0, 0});
  EXPECT_EQ(settle(mc::SetVelScale{0.3}), CmdState::success());
  EXPECT_EQ(st.vel_scale, 0.3);
  rig_.cycles(100);  // the generator's speed override ramps down to the pause's 0
  const double held = st.joint_actual_pos[0];
  rig_.cycles(20);
  EXPECT_EQ(st.joint_actual_pos[0], held);  // and stays there while paused
  rig_.exec(::controller::cmd::SystemCmd{::controller::cmd::system::ResumeMove{}});
  rig_.cycles(30);
  EXPECT_GT(st.joint_actual_pos[0], held);
  EXPECT_EQ(st.vel_scale, 0.3);
  EXPECT_EQ(rig_.exec(cmd_of(mc::SetVelScale{-0.1})).cur_state(), CmdState::faild(CmdError::Kind::InvalidData));
  EXPECT_EQ(rig_.exec(cmd_of(mc::SetVelScale{kNan})).cur_state(), CmdState::faild(CmdError::Kind::InvalidData));
  EXPECT_EQ(st.vel_scale, 0.3);
}

TEST_F(MotionSettingsTest, GravityPayloadAndTcp) {
  auto& st = rig_.st();
  EXPECT_EQ(settle(mc::Gravity{{0, 0, -9.81}}), CmdState::success());
  EXPECT_EQ(st.gravity, (std::array<double, 3>{0, 0, -9.81}));
  EXPECT_EQ(settle(mc::SetPayload{2.0, std::array<double, 3>{0, 0, 0.05}}), CmdState::success());
  // Only the mass: the centre of gravity in force stays.
  EXPECT_EQ(settle(mc::SetPayload{3.5, std::nullopt}), CmdState::success());
  EXPECT_EQ(st.payload.mass, 3.5);
  EXPECT_EQ(st.payload.cog, (std::array<double, 3>{0, 0, 0.05}));

  const auto before = st.tcp_pose;
  EXPECT_EQ(settle(mc::Tcp{vqz_transform{{0, 0, 0}, {0, 0, 0.1}}}), CmdState::success());
  EXPECT_EQ(st.tcp_transform.pose.z, 0.1);
  ASSERT_TRUE(st.tcp_pose.has_position);
  EXPECT_NE(st.tcp_pose.position.x == before.position.x && st.tcp_pose.position.y == before.position.y &&
                st.tcp_pose.position.z == before.position.z,
            true);

  EXPECT_EQ(rig_.exec(cmd_of(mc::Gravity{{0, kNan, 0}})).cur_state(), CmdState::faild(CmdError::Kind::InvalidData));
  EXPECT_EQ(rig_.exec(cmd_of(mc::SetPayload{-1.0, std::nullopt})).cur_state(),
            CmdState::faild(CmdError::Kind::InvalidData));
  EXPECT_EQ(rig_.exec(cmd_of(mc::Tcp{vqz_transform{{0, 0, std::numeric_limits<double>::infinity()}, {0, 0, 0}}}))
                .cur_state(),
            CmdState::faild(CmdError::Kind::InvalidData));
  EXPECT_EQ(st.payload.mass, 3.5);
  EXPECT_EQ(st.tcp_transform.pose.z, 0.1);
}

TEST_F(MotionSettingsTest, SafetyWatchSwitches) {
  EXPECT_EQ(settle(mc::EnableCollisionDetector{false}), CmdState::success());
  EXPECT_EQ(settle(mc::EnableMotionLimit{false}), CmdState::success());
  EXPECT_FALSE(rig_.motion().collision_enabled);
  EXPECT_FALSE(rig_.motion().motion_limit_enabled);
  EXPECT_EQ(settle(mc::EnableCollisionDetector{true}), CmdState::success());
  EXPECT_TRUE(rig_.motion().collision_enabled);
}

TEST_F(MotionSettingsTest, KinematicQueries) {
  auto& st = rig_.st();
  auto m = move({0.3, -0.4, 0.5, 0.1, 0.2, 0.0});
  ASSERT_TRUE(rig_.cycle_until([&] { return m.cur_state().is_final(); }));
  const std::vector<double> q = rig_.joints();

  auto [fk_tx, fk_rx] = ::controller::cmd::reply::oneshot<::controller::cmd::motion::CartesianPose>();
  auto fk = rig_.exec(cmd_of(mc::KinematicsForward{Rig::joint_pose(q), std::move(fk_tx)}));
  auto pose = fk_rx.try_recv();
  ASSERT_TRUE(pose);
  ASSERT_TRUE(pose->position && pose->rotation);
  EXPECT_NEAR(pose->position->x, st.tcp_pose.position.x, 1e-9);
  EXPECT_NEAR(pose->position->z, st.tcp_pose.position.z, 1e-9);
  // A computed pose carries all three rotation forms.
  EXPECT_TRUE(pose->rotation->euler_zyx && pose->rotation->quaternion && pose->rotation->matrix);

  ::controller::cmd::pose::Pose target;
  target.kind = ::controller::cmd::pose::pose_kind::CARTESIAN;
  target.cart = *pose;
  auto [ik_tx, ik_rx] = ::controller::cmd::reply::oneshot<::controller::cmd::motion::JointPose>();
  ::controller::cmd::motion::JointPose seed;
  for (double v : q) seed.joint.push_back(v + 0.01);
  auto ik = rig_.exec(cmd_of(mc::KinematicsInverse{target, seed, std::move(ik_tx)}));
  auto joints = ik_rx.try_recv();
  ASSERT_TRUE(joints);
  ASSERT_EQ(joints->joint.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(joints->joint[i], q[i], 1e-6) << i;

  auto [pd_tx, pd_rx] = ::controller::cmd::reply::oneshot<::controller::cmd::motion::CartesianPose>();
  ::controller::cmd::pose::Pose offset;
  offset.cart = ::controller::cmd::pose::CartesianPose{::controller::cmd::pose::Position{0.01, 0, 0}, std::nullopt};
  auto pd = rig_.exec(cmd_of(mc::PoseDelta{offset, false, std::move(pd_tx)}));
  auto delta = pd_rx.try_recv();
  ASSERT_TRUE(delta);
  ASSERT_TRUE(delta->position);
  EXPECT_EQ(delta->position->x, 0.01);  // no frame: unchanged

  auto [mm_tx, mm_rx] = ::controller::cmd::reply::oneshot<double>();
  auto mm = rig_.exec(cmd_of(mc::ManipulationMeasure{*Rig::joint_pose(q).joint, std::move(mm_tx)}));
  auto measure = mm_rx.try_recv();
  ASSERT_TRUE(measure);
  EXPECT_GT(*measure, 0.0);

  auto [dh_tx, dh_rx] = ::controller::cmd::reply::oneshot<std::vector<vqz_link_dh_config>>();
  auto dh = rig_.exec(cmd_of(mc::GetKdl{std::move(dh_tx)}));
  auto rows = dh_rx.try_recv();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), st.dh_params.size() + 2);  // the fixed base, the links, the tool frame

  rig_.cycle();
  for (auto* rx : {&fk, &ik, &pd, &mm, &dh}) EXPECT_EQ(rx->cur_state(), CmdState::success());

  // A requester that went away: ChClose.
  auto [gone_tx, gone_rx] = ::controller::cmd::reply::oneshot<double>();
  { auto gone = std::move(gone_rx); }
  EXPECT_EQ(rig_.exec(cmd_of(mc::ManipulationMeasure{*Rig::joint_pose(q).joint, std::move(gone_tx)})).cur_state(),
            CmdState::faild(CmdError::Kind::ChClose));
}

}  // namespace
}  // namespace file_motion_settings_test
