// The handle against the simulated arm: a whole session (power, enable, moves, waits, read-outs) through the real
// controller and its threads, and the settings the controller refuses, which are then not stored.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "controller/sim_arm/arm.hpp"
#include "orvik/dynamic.pb.h"
#include "orvik/kinematic.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/safety.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/testing/fake_robot.hpp"
#include "rc/testing/simulated.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_sim_test {
namespace {

using namespace std::chrono_literals;
using rc_test::run;
using velmar::cmd::Pose;
using velmar::cmd::Robot;

/// The simulated robot on its two threads (without realtime priorities), as start-up builds it.
class SimRobot {
 public:
  SimRobot() {
    (void)rc_test::tool();  // the data root of the process
    auto sim = rc_test::start_simulated(rc_test::asset_config(), &exiting_);
    rc = std::move(sim.rc);
    threads_.emplace(std::move(sim.threads));
    // The first published snapshot (the cell starts with an empty record).
    EXPECT_TRUE(rc_test::eventually([&] { return !rc->get_status()->dh_params.empty(); }));
  }
  ~SimRobot() {
    exiting_ = true;
    threads_->simu.join();
    threads_->executor.join();
  }
  std::unique_ptr<velmar::Velmar> rc;

 private:
  std::atomic<bool> exiting_{false};
  std::optional<controller::SimuThreads> threads_;
};

Pose joints(const std::vector<double>& q) {
  Pose p;
  p.set_kind(orvik::posture::pose::JOINT);
  for (double v : q) p.mutable_joint()->add_joint(v);
  return p;
}

orvik::motion::MoveParam param(double velocity, double acc) {
  orvik::motion::MoveParam m;
  m.set_velocity(velocity);
  m.set_acc(acc);
  return m;
}

TEST(SimulatedArm, SessionThroughTheHandle) {
  SimRobot sim;
  const Robot robot{*sim.rc};

  // No motion before the arm is enabled.
  const auto early = run(robot.movej(joints({0.1, 0, 0, 0, 0, 0}), param(1, 2)));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().display(), "cmd error: Faild(ArmDisable)");

  ASSERT_TRUE(run(robot.start_sys()));
  const std::vector<double> target{0.2, -0.3, 0.4, 0.1, 0.5, -0.2};
  const auto id = run(robot.movej(joints(target), param(1.5, 3)));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_NE(robot.get_motion_state(*id), orvik::motion::FINISHED);  // taken, not finished
  ASSERT_TRUE(run(robot.wait_move(*id)));
  ASSERT_TRUE(rc_test::eventually([&] { return robot.get_motion_state(*id) == orvik::motion::FINISHED; }));
  const auto q = robot.get_actual_joint_positions();
  ASSERT_EQ(q.size(), target.size());
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], target[i], 1e-6) << i;
  EXPECT_EQ(robot.get_target_joint_positions().size(), target.size());
  EXPECT_EQ(robot.get_motion_state(0), orvik::motion::FINISHED);
  EXPECT_EQ(robot.get_motion_state(*id + 1000), orvik::motion::WAIT);
  ASSERT_TRUE(rc_test::eventually([&] { return robot.get_robot_mode() == 5; }));  // Idle
  EXPECT_TRUE(robot.get_actual_tcp_pose().has_position());

  // Two moves back to back: each returns as soon as it is taken; sync waits for both.
  const auto a = run(robot.movej(joints({0, 0, 0, 0, 0, 0}), param(1.5, 3)));
  const auto b = run(robot.movej(joints({0.1, 0.1, 0.1, 0.1, 0.1, 0.1}), param(1.5, 3)));
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
  ASSERT_TRUE(run(robot.sync()));
  EXPECT_EQ(robot.get_motion_state(*b), orvik::motion::FINISHED);
  ASSERT_TRUE(run(robot.stop_move()));

  // Another group: the point stream waits for the arm to be idle, then the group switches.
  ASSERT_TRUE(run(robot.set_tg_group(velmar::cmd::kGroupPiecewise)));
  EXPECT_EQ(sim.rc->get_status()->tg_group, 1);
  ASSERT_TRUE(run(robot.set_tg_group(velmar::cmd::kGroupCommon)));
}

TEST(SimulatedArm, AMoveOfNoLengthFinishesAtOnce) {
  SimRobot sim;
  const Robot robot{*sim.rc};
  ASSERT_TRUE(run(robot.start_sys()));
  const std::vector<double> here{0.2, -0.3, 0.4, 0.1, 0.5, -0.2};
  const auto first = run(robot.movej(joints(here), param(1.5, 3)));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(run(robot.sync()));
  // To the pose the arm holds: finished without any later move.
  const auto same = run(robot.movej(joints(here), param(1.5, 3)));
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_GT(*same, *first);
  EXPECT_TRUE(rc_test::eventually([&] { return robot.get_motion_state(*same) == orvik::motion::FINISHED; }));
  EXPECT_EQ(robot.get_running_motion(), *same);
  // Behind a move that is under way it finishes with that move, not before it.
  const auto away = run(robot.movej(joints({0, 0, 0, 0, 0, 0}), param(0.5, 1)));
  const auto there = run(robot.movej(joints({0, 0, 0, 0, 0, 0}), param(0.5, 1)));
  ASSERT_TRUE(away && there);
  EXPECT_NE(robot.get_motion_state(*away), orvik::motion::FINISHED);
  EXPECT_NE(robot.get_motion_state(*there), orvik::motion::FINISHED);
  EXPECT_TRUE(rc_test::eventually([&] { return robot.get_motion_state(*there) == orvik::motion::FINISHED; }));
  EXPECT_EQ(robot.get_motion_state(*away), orvik::motion::FINISHED);
  const auto q = robot.get_actual_joint_positions();
  ASSERT_EQ(q.size(), 6u);
  for (double v : q) EXPECT_NEAR(v, 0.0, 1e-6);
}

TEST(SimulatedArm, RefusedDhParametersAreNotStored) {
  SimRobot sim;
  const Robot robot{*sim.rc};
  auto arm_cfg = sim.rc->arm_cfg();
  ASSERT_TRUE(arm_cfg);
  (*arm_cfg)->delete_dh();

  std::vector<orvik::kinematic::DhParam> two(2);
  const auto refused = run(robot.set_dh(two));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "cmd error: Faild(InvalidData)");
  EXPECT_FALSE((*arm_cfg)->get_dh());  // start-up must not re-apply what the controller refused

  auto in_use = robot.get_dh();
  ASSERT_EQ(in_use.size(), 6u);
  in_use[0].set_d(in_use[0].d() + 0.001);
  ASSERT_TRUE(run(robot.set_dh(in_use)));
  const auto stored = (*arm_cfg)->get_dh();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 6u);
  EXPECT_EQ((*stored)[0].d(), in_use[0].d());
  ASSERT_TRUE(rc_test::eventually([&] { return robot.get_dh()[0].d() == in_use[0].d(); }));
  (*arm_cfg)->delete_dh();
}

TEST(SimulatedArm, PayloadPartsAreMergedAndStoredWhole) {
  SimRobot sim;
  const Robot robot{*sim.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("dynamic/payload");
  orvik::posture::Position cog;
  cog.set_z(0.05);
  ASSERT_TRUE(run(robot.set_payload(std::nullopt, cog)));
  ASSERT_TRUE(run(robot.set_payload(1.5, std::nullopt)));  // keeps the centre of gravity set before
  const auto stored = db->get_payload();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mass(), 1.5);
  EXPECT_EQ(stored->cog().z(), 0.05);
  ASSERT_TRUE(rc_test::eventually([&] {
    const auto p = robot.get_payload();
    return p.mass() == 1.5 && p.cog().z() == 0.05;
  }));
  db->remove("dynamic/payload");
}

TEST(SimulatedArm, JointLimitsInForce) {
  SimRobot sim;
  const Robot robot{*sim.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  auto limits = robot.get_joint_limit();
  ASSERT_EQ(limits.size(), 6u);
  limits[2].set_max_position(limits[2].max_position() - 0.5);
  ASSERT_TRUE(run(robot.set_joint_limit(limits)));
  ASSERT_TRUE(rc_test::eventually(
      [&] { return robot.get_joint_limit()[2].max_position() == limits[2].max_position(); }));
  ASSERT_TRUE(db->get_joint_limit());
  EXPECT_EQ(db->get_joint_limit()->at(2).max_position(), limits[2].max_position());
  limits.pop_back();  // one short: refused before anything is stored or sent
  EXPECT_EQ(run(robot.set_joint_limit(limits)).error().display(), "error: set_joint_limit: 5 limits for 6 joints");
  db->remove("safe/joint_limit");
}

// A Cartesian limit asked with eq_radius 0 keeps the radius in force (0.06 after 0.05 configured), and its record
// holds that radius: a new robot (a restart) that applies the stored limits has the same radius, so max_v /
// eq_radius stays 13.3 (the record used to hold 0, and the next start brought the configured radius back, 16).
TEST(SimulatedArm, ACartesianLimitThatKeepsItsRadiusIsStoredWithIt) {
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("safe/cart_limit");
  orvik::safety::CartesianLimit limit;
  limit.set_max_a(1.5);
  limit.set_max_v(0.8);
  limit.set_eq_radius(0.06);
  {
    SimRobot sim;
    const Robot robot{*sim.rc};
    ASSERT_EQ(robot.get_cart_limit().eq_radius(), 0.05);
    ASSERT_TRUE(run(robot.set_cart_limit(limit)));
    limit.set_eq_radius(0);
    limit.set_max_v(0.7);
    ASSERT_TRUE(run(robot.set_cart_limit(limit)));
    EXPECT_EQ(robot.get_cart_limit().eq_radius(), 0.06);
    EXPECT_EQ(robot.get_cart_limit().max_v(), 0.7);
    ASSERT_TRUE(db->get_cart_limit());
    EXPECT_EQ(db->get_cart_limit()->eq_radius(), 0.06);
    EXPECT_EQ(db->get_cart_limit()->max_v(), 0.7);
  }
  SimRobot restarted;
  const Robot robot{*restarted.rc};
  ASSERT_TRUE(run(robot.apply_stored_limits()));
  EXPECT_EQ(robot.get_cart_limit().eq_radius(), 0.06);
  EXPECT_EQ(robot.get_cart_limit().max_v(), 0.7);
  db->remove("safe/cart_limit");
}

// While a move is pending, a new tool, position limits its target lies beyond and speed limits below those it was
// planned with are refused and not stored (the arm would jump, run into the limit watch or trip the speed watch);
// what cannot hurt it is taken. Once it is done the tool is taken, and so is a narrowing below where the arm
// stands. Under a Cartesian line a lowered Cartesian speed is refused the same way.
TEST(SimulatedArm, APendingMoveKeepsItsToolAndTheLimitsItNeeds) {
  SimRobot sim;
  const Robot robot{*sim.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("kinematic/tcp");
  db->remove("safe/joint_limit");
  db->remove("safe/cart_limit");
  ASSERT_TRUE(run(robot.start_sys()));
  const auto original = robot.get_joint_limit();
  const auto cart = robot.get_cart_limit();
  const auto cart_with = [&](double max_v) {
    auto c = cart;
    c.set_max_v(max_v);
    return c;
  };
  ASSERT_EQ(original.size(), 6u);
  velmar::cmd::CartesianPose tool;
  tool.mutable_position()->set_z(0.1);
  const auto limits = [&](double min1, double max1) {
    auto l = original;
    l[0].set_min_position(min1);
    l[0].set_max_position(max1);
    return l;
  };
  const double lo = original[0].min_position();
  const double hi = original[0].max_position();

  // Slow enough to be pending for minutes.
  const auto id = run(robot.movej(joints({1.5, 0, 0, 0, 0, 0}), param(0.01, 1)));
  ASSERT_TRUE(id) << id.error().display();
  const struct {
    const char* name;
    std::function<velmar::cmd::Async<void>()> call;
    const char* refusal;  // none: taken
  } cases[] = {
      {"a new tool", [&] { return robot.set_tcp(tool); }, "cmd error: Faild(Moving)"},
      {"max below the target", [&] { return robot.set_joint_limit(limits(lo, 1.0)); },
       "error: joint 1 of a pending move's target is 1.5, beyond its limit 1"},
      {"min above the target", [&] { return robot.set_joint_limit(limits(1.6, hi)); },
       "error: joint 1 of a pending move's target is 1.5, beyond its limit 1.6"},
      {"max above the target", [&] { return robot.set_joint_limit(limits(lo, 1.6)); }, nullptr},
      {"widened", [&] { return robot.set_joint_limit(limits(lo - 0.1, hi + 0.1)); }, nullptr},
      {"max_v lowered",
       [&] {
         auto l = original;
         l[0].set_max_v(1.0);
         return robot.set_joint_limit(l);
       },
       "error: max_v of joint 1 is 1, below the 3.14 a pending move was planned with"},
      {"max_a lowered",
       [&] {
         auto l = original;
         l[1].set_max_a(1.0);
         return robot.set_joint_limit(l);
       },
       "error: max_a of joint 2 is 1, below the 6.28 a pending move was planned with"},
      {"Cartesian max_v lowered under a joint move", [&] { return robot.set_cart_limit(cart_with(0.1)); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.call());
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.refusal);
    EXPECT_FALSE(db->get_tcp());
    const auto stored = db->get_joint_limit();
    EXPECT_TRUE(!stored || stored->at(0).max_position() != 1.0) << "a refused narrowing was stored";
    EXPECT_TRUE(!stored || (stored->at(0).max_v() != 1.0 && stored->at(1).max_a() != 1.0)) << "a refused speed was stored";
  }
  EXPECT_NE(robot.get_motion_state(*id), orvik::motion::FINISHED);  // the refusals were made while it was pending
  EXPECT_EQ(robot.get_tcp().position().z(), 0.0);
  ASSERT_TRUE(run(robot.stop_move()));

  // Nothing pending.
  const double at = robot.get_actual_joint_positions()[0];
  ASSERT_TRUE(run(robot.set_tcp(tool)));
  ASSERT_TRUE(run(robot.set_joint_limit(limits(lo, at / 2))));
  EXPECT_EQ(robot.get_joint_limit()[0].max_position(), at / 2);
  ASSERT_TRUE(run(robot.set_tcp(velmar::cmd::CartesianPose{})));
  ASSERT_TRUE(run(robot.set_joint_limit(original)));
  ASSERT_TRUE(run(robot.set_cart_limit(cart)));

  // A slow line down from a pose clear of singularities.
  const auto there = run(robot.movej(joints({0.5, 0, 1.57, 0, 1.57, 0}), param(3.0, 6)));
  ASSERT_TRUE(there) << there.error().display();
  ASSERT_TRUE(run(robot.wait_move(*there)));
  Pose lower;
  lower.set_kind(orvik::posture::pose::CARTESIAN);
  *lower.mutable_cart() = robot.get_actual_tcp_pose();
  lower.mutable_cart()->mutable_position()->set_z(lower.cart().position().z() - 0.05);
  const auto line = run(robot.movel(lower, param(0.005, 0.5)));
  ASSERT_TRUE(line) << line.error().display();
  const auto refused = run(robot.set_cart_limit(cart_with(0.1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "error: max_v of the Cartesian limit is 0.1, below the 1 a pending move was planned with");
  EXPECT_EQ(robot.get_cart_limit().max_v(), cart.max_v());
  const auto stored_cart = db->get_cart_limit();
  EXPECT_TRUE(!stored_cart || stored_cart->max_v() != 0.1) << "a refused Cartesian speed was stored";
  EXPECT_NE(robot.get_motion_state(*line), orvik::motion::FINISHED);
  ASSERT_TRUE(run(robot.stop_move()));
  db->remove("kinematic/tcp");
  db->remove("safe/joint_limit");
  db->remove("safe/cart_limit");
}

// A move that waits in the handle behind a playback (its trajectory group can switch only once the playback has
// ended) when a stop comes is refused, as a move waiting in the controller is, and never moves the arm: nothing
// waiting before a stop runs after it.
TEST(SimulatedArm, AStopRefusesAMoveWaitingInTheHandle) {
  SimRobot sim;
  const Robot robot{*sim.rc};
  ASSERT_TRUE(run(robot.start_sys()));
  const auto there = run(robot.movej(joints({0.5, 0, 0, 0, 0, 0}), param(3.0, 6)));
  ASSERT_TRUE(there) << there.error().display();
  ASSERT_TRUE(run(robot.wait_move(*there)));
  orvik::motion::Trajectory t;
  for (const auto& [q1, duration] : {std::pair{0.5, 0.5}, std::pair{1.5, 2.0}, std::pair{2.0, 1.0}}) {
    auto* sample = t.add_data();
    sample->set_duration(duration);
    for (double q : {q1, 0.0, 0.0, 0.0, 0.0, 0.0}) sample->add_joints()->set_pose(q);
  }
  ASSERT_TRUE(run(robot.save_trajectory("behind", t, "")));
  ASSERT_TRUE(run(robot.move_trajectory("behind", "")));

  const auto file = test_support::temp_path("rc_stop_waiting_move.log");
  std::optional<velmar::Result<std::uint32_t>> waited;
  {
    test_support::LogCapture log(file);
    std::thread mover([&] { waited = run(robot.movej(joints({2.6, 0, 0, 0, 0, 0}), param(0.5, 1))); });
    EXPECT_TRUE(log.wait_for("trajectory group 0 wanted: waiting for the motion queued before"));
    EXPECT_TRUE(run(robot.stop_move()));
    mover.join();
  }
  std::filesystem::remove(file);
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().display(), "cmd error: Faild(Stopped)");
  const double stopped = robot.get_actual_joint_positions()[0];
  EXPECT_LT(stopped, 2.0);
  // Ten control cycles later the arm still stands there.
  const auto cycles = sim.rc->get_status()->clock_ms;
  ASSERT_TRUE(rc_test::eventually([&] { return sim.rc->get_status()->clock_ms >= cycles + 100; }));
  EXPECT_EQ(robot.get_actual_joint_positions()[0], stopped);
}

// Limits narrowed while a motion waits in the handle for its trajectory group (behind a playback, or behind a
// replay's own approach move) are taken, since what the controller holds stays within them, and the waiting motion
// is judged by them when the controller takes it: refused in the handle's words, naming the replay's sample, and
// the arm neither passes the new limit nor stops (the move used to be answered its id and run into the joint-limit
// watch's emergency stop). The arm is paused while the motion waits, so the narrowing comes before it is taken
// however slow the machine.
TEST(SimulatedArm, AMotionHeldInTheHandleIsJudgedByTheLimitsInForceWhenTaken) {
  SimRobot sim;
  const Robot robot{*sim.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("safe/joint_limit");
  ASSERT_TRUE(run(robot.start_sys()));
  const auto original = robot.get_joint_limit();
  ASSERT_EQ(original.size(), 6u);
  auto narrowed = original;
  narrowed[0].set_max_position(2.0);
  const auto there = run(robot.movej(joints({0.5, 0, 0, 0, 0, 0}), param(3.0, 6)));
  ASSERT_TRUE(there) << there.error().display();
  ASSERT_TRUE(run(robot.wait_move(*there)));
  const auto save = [&](const char* name, std::initializer_list<std::pair<double, double>> samples) {
    orvik::motion::Trajectory t;
    for (const auto& [q1, duration] : samples) {
      auto* sample = t.add_data();
      sample->set_duration(duration);
      for (double q : {q1, 0.0, 0.0, 0.0, 0.0, 0.0}) sample->add_joints()->set_pose(q);
    }
    ASSERT_TRUE(run(robot.save_trajectory(name, t, "")));
  };
  save("within", {{0.5, 0.5}, {0.7, 1.0}});
  save("beyond", {{-0.5, 0.5}, {2.5, 5.0}});
  // `motion` is sent while the arm is paused, then waits in the handle; the limits are narrowed and the arm resumes.
  const auto held = [&](const char* what, std::function<velmar::Result<std::uint32_t>()> motion) {
    SCOPED_TRACE(what);
    const auto file = test_support::temp_path("rc_held_motion_limits.log");
    std::optional<velmar::Result<std::uint32_t>> answer;
    {
      test_support::LogCapture log(file);
      std::thread sender([&] { answer = motion(); });
      EXPECT_TRUE(log.wait_for("wanted: waiting for the motion queued before"));
      const auto r = run(robot.set_joint_limit(narrowed));
      EXPECT_TRUE(r) << r.error().display();
      EXPECT_TRUE(run(robot.resume_move()));
      sender.join();
    }
    std::filesystem::remove(file);
    EXPECT_TRUE(run(robot.wait_move(0)));
    EXPECT_LT(robot.get_actual_joint_positions()[0], 2.0);
    EXPECT_EQ(sim.rc->get_status()->estop_reason, controller::status::EstopReason::None);
    EXPECT_TRUE(run(robot.set_joint_limit(original)));
    return answer;
  };

  ASSERT_TRUE(run(robot.pause_move()));
  ASSERT_TRUE(run(robot.move_trajectory("within", "")));
  auto move = held("a move behind a playback", [&] { return run(robot.movej(joints({2.5, 0, 0, 0, 0, 0}), param(3.14, 6))); });
  ASSERT_TRUE(move.has_value());
  ASSERT_FALSE(*move);
  EXPECT_EQ(move->error().display(), "error: joint 1 of the target is 2.5, beyond its limit 2");

  ASSERT_TRUE(run(robot.pause_move()));
  auto replay = held("a replay behind its approach move", [&] { return run(robot.move_trajectory("beyond", "")); });
  ASSERT_TRUE(replay.has_value());
  ASSERT_FALSE(*replay);
  EXPECT_EQ(replay->error().display(), "error: joint 1 of sample 2 is 2.5, beyond its limit 2");
  EXPECT_NEAR(robot.get_actual_joint_positions()[0], -0.5, 1e-6);  // where the approach move took it
}

// From [0, 0, 1.57, 0, 1.57, 0] with joint 3's maximum at 1.575, a line to the tool pose of [1.2, 0, 1.57, 0, 1.57,
// 0] queued behind a short speed move is judged when the generator takes it, from where the speed move leaves the
// arm, and refused: its elbow would bend past the maximum. The generator drops what was queued behind it, and so the
// handle refuses, "cmd error: Faild(Stopped)", the motions it held back meanwhile, as after a stop, and none of them
// moves the arm: a toward move waiting for its trajectory group, three points (the first waiting for the group, the
// others for the motion gate) and a replay whose approach move went behind the line (each ran from where the arm
// stopped, the toward move swinging joint 1 by 1.19 rad, and was answered its id). The arm is paused before the speed
// move while they are asked for, so the line is taken only once they wait, however slow the machine.
TEST(SimulatedArm, MotionsHeldInTheHandleBehindAMoveRefusedWhenTakenAreRefused) {
  SimRobot sim;
  const Robot robot{*sim.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("safe/joint_limit");
  ASSERT_TRUE(run(robot.start_sys()));
  const std::vector<double> elbow{0, 0, 1.57, 0, 1.57, 0};
  const auto there = run(robot.movej(joints(elbow), param(3.0, 6)));
  ASSERT_TRUE(there) << there.error().display();
  ASSERT_TRUE(run(robot.wait_move(*there)));
  const auto original = robot.get_joint_limit();
  ASSERT_EQ(original.size(), 6u);
  auto narrowed = original;
  narrowed[2].set_max_position(1.575);
  ASSERT_TRUE(run(robot.set_joint_limit(narrowed)));
  const auto end = run(robot.kinematics_forward(joints({1.2, 0, 1.57, 0, 1.57, 0})));
  ASSERT_TRUE(end) << end.error().display();
  Pose to;
  to.set_kind(orvik::posture::pose::CARTESIAN);
  *to.mutable_cart() = *end;
  orvik::motion::Trajectory t;
  for (const auto& [q1, duration] : {std::pair{0.3, 0.5}, std::pair{0.4, 1.0}}) {
    auto* sample = t.add_data();
    sample->set_duration(duration);
    for (double q : {q1, 0.0, 1.57, 0.0, 1.57, 0.0}) sample->add_joints()->set_pose(q);
  }
  ASSERT_TRUE(run(robot.save_trajectory("behind_line", t, "")));
  const auto point = [&](double q1) {
    std::vector<orvik::motion::JointMove> p;
    for (double q : {q1, 0.0, 1.57, 0.0, 1.57, 0.0}) {
      p.emplace_back().set_pose(q);
      p.back().set_velocity(0);
    }
    return robot.move_pvat(std::move(p), 1.0);
  };
  using Motion = std::function<velmar::cmd::Async<std::uint32_t>()>;
  // A short joint move, the speed move and the line, the arm paused; `motions` are asked for in order on one thread,
  // and the arm resumes once each has read the stops (the first waits for its group: its line is in the log). Their
  // answers; joint 1 has moved by the joint and speed moves alone (some 0.025 rad), the others not at all.
  const auto behind_the_line = [&](const char* what, std::vector<Motion> motions) {
    SCOPED_TRACE(what);
    const auto before = robot.get_actual_joint_positions();
    EXPECT_TRUE(run(robot.pause_move()));
    // The speed move's hold is counted in cycles, paused or not: a joint move before it, which the pause holds,
    // keeps it from starting.
    auto step = before;
    step[0] += 0.01;
    EXPECT_TRUE(run(robot.movej(joints(step), param(0.5, 1))));
    orvik::posture::JointPose speed;
    for (double v : {0.05, 0.0, 0.0, 0.0, 0.0, 0.0}) speed.add_joint(v);
    orvik::motion::SpeedParam held;
    held.set_acc(1.0);
    held.set_time(0.3);
    EXPECT_TRUE(run(robot.speedj(speed, held)));
    const auto line = run(robot.movel(to, param(0.1, 0.5)));
    EXPECT_TRUE(line) << line.error().display();
    std::vector<std::optional<velmar::Result<std::uint32_t>>> answers(motions.size());
    const auto file = test_support::temp_path("rc_behind_refused_line.log");
    {
      test_support::LogCapture log(file);
      boost::asio::io_context io;
      for (std::size_t k = 0; k < motions.size(); ++k) {
        boost::asio::co_spawn(io, [&, k]() -> boost::asio::awaitable<void> { answers[k] = co_await motions[k](); },
                              boost::asio::detached);
      }
      // Run after every motion above has begun, and so read the stops before the motion gate.
      std::promise<void> begun;
      boost::asio::post(io, [&] { begun.set_value(); });
      std::thread asker([&] { io.run(); });
      begun.get_future().wait();
      EXPECT_TRUE(log.wait_for("wanted: waiting for the motion queued before"));
      EXPECT_TRUE(run(robot.resume_move()));
      asker.join();
    }
    std::filesystem::remove(file);
    if (line) {
      const auto refused = run(robot.wait_move(*line));
      EXPECT_FALSE(refused);
      if (!refused) {
        const std::string text = refused.error().display();
        EXPECT_TRUE(text.contains("joint 3 of the way to the target reaches ") &&
                    text.contains(", beyond its limit 1.575"))
            << text;
      }
    }
    EXPECT_TRUE(run(robot.wait_move(0)));
    const auto after = robot.get_actual_joint_positions();
    EXPECT_GT(after[0] - before[0], 0.011);
    EXPECT_LT(after[0] - before[0], 0.05);
    for (std::size_t j = 1; j < after.size(); ++j) EXPECT_NEAR(after[j], before[j], 1e-6) << "joint " << j + 1;
    return answers;
  };
  const auto stopped = [](const std::optional<velmar::Result<std::uint32_t>>& a) {
    ASSERT_TRUE(a.has_value());
    ASSERT_FALSE(*a) << "answered id " << **a;
    EXPECT_EQ(a->error().display(), "cmd error: Faild(Stopped)");
  };

  for (const auto& a : behind_the_line("a toward move", {[&] {
         return robot.towardj(joints({1.21, 0, 1.57, 0, 1.57, 0}), param(0.5, 1));
       }})) {
    stopped(a);
  }
  for (const auto& a : behind_the_line("three points", {[&] { return point(0.1); }, [&] { return point(0.2); },
                                                         [&] { return point(0.3); }})) {
    stopped(a);
  }
  for (const auto& a : behind_the_line("a replay", {[&] { return robot.move_trajectory("behind_line", ""); }})) {
    stopped(a);
  }
  const auto q = robot.get_actual_joint_positions();
  // Ten control cycles later the arm still stands there.
  const auto cycles = sim.rc->get_status()->clock_ms;
  ASSERT_TRUE(rc_test::eventually([&] { return sim.rc->get_status()->clock_ms >= cycles + 100; }));
  EXPECT_EQ(robot.get_actual_joint_positions(), q);
  EXPECT_EQ(sim.rc->get_status()->estop_reason, controller::status::EstopReason::None);
  EXPECT_TRUE(run(robot.set_joint_limit(original)));
}

/// The robot state names of `states`, for failure messages.
std::string names_of(const std::vector<controller::status::RobotState>& states) {
  std::string out;
  for (const auto s : states) out += std::string(out.empty() ? "" : ", ") + std::string(controller::status::name(s));
  return out;
}

// A power-down 15 or 60 ms after a start: the start is answered (success when it ended before, else refused),
// and the power is cut only with every joint disabled and braked (after a stop sequence when the start had begun
// to enable them); once the arm has begun to stop it never stands idle again. When the power-down began before the
// start's power-on, the start is refused and nothing comes on. The second power-down's caller is cancelled once
// the joints are off (a client that left): the power is cut all the same.
TEST(SimulatedArm, APowerdownAfterAStartStopsTheJointsBeforeThePowerGoes) {
  using controller::status::RobotState;
  SimRobot sim;
  const Robot robot{*sim.rc};
  struct Case {
    std::chrono::milliseconds delay;
    bool cancel;
  };
  for (const Case c : {Case{15ms, false}, Case{60ms, true}}) {
    SCOPED_TRACE(c.delay.count());
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::promise<std::string> started;
    std::promise<std::string> down;
    const auto outcome = [](const std::exception_ptr& e, const velmar::Result<void>& r) -> std::string {
      if (e) return "thrown";
      return r ? "success" : r.error().display();
    };
    boost::asio::co_spawn(io, robot.start_sys(),
                          [&](std::exception_ptr e, velmar::Result<void> r) { started.set_value(outcome(e, r)); });
    std::this_thread::sleep_for(c.delay);
    boost::asio::cancellation_signal cancel;
    boost::asio::post(io, [&] {
      boost::asio::co_spawn(io, robot.powerdown(),
                            boost::asio::bind_cancellation_slot(
                                cancel.slot(), [&](std::exception_ptr e, velmar::Result<void> r) {
                                  down.set_value(outcome(e, r));
                                }));
    });
    // Every state the snapshots show until the power-down has answered, and whether the joints were all
    // disabled with their brakes on while the arm still had its power.
    auto answered = down.get_future();
    std::vector<RobotState> seen;
    bool powered = false;
    bool off_when_powered = false;
    bool cancelled = false;
    while (answered.wait_for(2ms) != std::future_status::ready) {
      const auto st = sim.rc->get_status();
      const RobotState s = st->robot_state;
      if (seen.empty() || seen.back() != s) seen.push_back(s);
      if (st->arm_power) {
        powered = true;
        off_when_powered = std::ranges::none_of(st->joint_enabled, [](bool b) { return b; }) &&
                           std::ranges::all_of(st->joint_brake, [](bool b) { return b; });
      }
      const bool joints_off = s == RobotState::Stop || s == RobotState::RobotOn || s == RobotState::RobotOff;
      if (c.cancel && !cancelled && sim.rc->powerdowns->under_way.load() > 0 && joints_off) {
        boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
        cancelled = true;
      }
    }
    EXPECT_EQ(answered.get(), "success");
    const std::string start = started.get_future().get();
    EXPECT_TRUE(start == "success" || start == "error: a power-down is under way") << start;
    work.reset();
    runner.join();
    ASSERT_TRUE(rc_test::eventually([&] { return sim.rc->get_status()->robot_state == RobotState::RobotOff; }))
        << names_of(seen);
    seen.push_back(RobotState::RobotOff);
    EXPECT_TRUE(!c.cancel || cancelled) << "the caller was never cancelled: " << names_of(seen);
    if (!powered) {
      // The power-down began before the start's power-on: the start is refused and nothing comes on.
      EXPECT_EQ(start, "error: a power-down is under way") << names_of(seen);
      continue;
    }
    // The power went with the joints disabled and braked (Stop after a stop sequence, RobotOn when the start
    // never enabled them), and the arm stood idle no more once they had begun to stop.
    EXPECT_TRUE(off_when_powered) << names_of(seen);
    const auto last_on =
        std::find_if(seen.rbegin(), seen.rend(), [](RobotState s) { return s != RobotState::RobotOff; });
    ASSERT_NE(last_on, seen.rend()) << names_of(seen);
    EXPECT_TRUE(*last_on == RobotState::Stop || *last_on == RobotState::RobotOn) << names_of(seen);
    // The power-down's stop is the first Stopping or Stop after the start's last Starting: the states seen
    // before it (the first look may come late on a loaded machine) are the start's.
    const auto starting = std::find(seen.rbegin(), seen.rend(), RobotState::Starting);
    const auto stopping = std::find_if(starting == seen.rend() ? seen.begin() : starting.base(), seen.end(),
                                       [](RobotState s) { return s == RobotState::Stopping || s == RobotState::Stop; });
    EXPECT_EQ(std::find(stopping, seen.end(), RobotState::Idle), seen.end()) << names_of(seen);
  }
}

}  // namespace
}  // namespace file_sim_test
