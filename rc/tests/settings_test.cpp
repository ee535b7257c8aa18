// Dynamics and safety settings: what is stored where and when, what is sent, the joint limit check and the
// read-outs of the settings in force.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <thread>

#include "orvik/dynamic.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/safety.pb.h"
#include "proto/posture.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "kvdb/ops.hpp"
#include "kvdb/reserve.hpp"
#include "kvdb/testing/disk.hpp"
#include "kvdb/writers.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/fs.hpp"

namespace file_settings_test {
namespace {

using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using rc_test::eventually;
using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::Robot;
using Command = controller::cmd::command::Command;
using Strings = std::vector<std::string>;

orvik_rc_config::Config six_joints() {
  orvik_rc_config::Config c;
  c.cfg.joint_num = 6;
  return c;
}

orvik::posture::Position pos(double x, double y, double z) {
  orvik::posture::Position p;
  p.set_x(x);
  p.set_y(y);
  p.set_z(z);
  return p;
}

/// Fails every motion command with `state` (other families pass).
void refuse_motion(FakeRobot& f, CmdState state) {
  f.controller.set_handler([state](Command& c) {
    if (c.cmd().index() != 7) return false;
    c.set_state(state);
    return true;
  });
}

TEST(Dynamics, PayloadIsStoredAsTheControllerHasIt) {
  FakeRobot f;
  controller::status::Status s;
  s.clock_ms = 1;
  s.payload = {2.0, {0.0, 0.0, 0.1}};
  f.publish(s);
  // The controller merges the change into its payload before it reports success.
  f.controller.set_handler([&](Command& c) {
    auto* m = std::get_if<controller::cmd::MotionCmd>(&c.cmd());
    auto* p = m ? std::get_if<controller::cmd::motion::mc::SetPayload>(m) : nullptr;
    if (p == nullptr) return false;
    if (p->mass) s.payload.mass = *p->mass;
    if (p->cog) s.payload.cog = *p->cog;
    ++s.clock_ms;
    f.publish(s);
    c.set_state(CmdState::success());
    return true;
  });
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("dynamic/payload");

  ASSERT_TRUE(run(robot.set_payload(3.5, std::nullopt)));  // mass only: the centre of gravity stays
  auto stored = db->get_payload();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mass(), 3.5);
  ASSERT_TRUE(stored->has_cog());
  EXPECT_EQ(stored->cog().z(), 0.1);

  ASSERT_TRUE(run(robot.set_payload(std::nullopt, pos(0.01, 0, 0.2))));  // centre only: the mass stays
  stored = db->get_payload();
  EXPECT_EQ(stored->mass(), 3.5);
  EXPECT_EQ(stored->cog().x(), 0.01);
  EXPECT_EQ(stored->cog().z(), 0.2);

  ASSERT_TRUE(run(robot.set_payload(std::nullopt, std::nullopt)));  // nothing changes, the payload in use is stored
  EXPECT_EQ(db->get_payload()->mass(), 3.5);
  const auto in_use = robot.get_payload();
  EXPECT_TRUE(in_use.has_cog());
  EXPECT_EQ(in_use.mass(), 3.5);

  // A refused payload is not stored.
  db->remove("dynamic/payload");
  refuse_motion(f, CmdState::faild(CmdError::kdl("set_tool_payload", -3)));
  const auto r = run(robot.set_payload(-1.0, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Cmd(Faild(KdlErr(\"set_tool_payload\", -3)))");
  EXPECT_FALSE(db->get_payload());
}

/// Applies a setting to `s` as the controller does; false for other commands.
bool apply_setting(const Command& c, controller::status::Status& s) {
  namespace mc = controller::cmd::motion::mc;
  const auto* m = std::get_if<controller::cmd::MotionCmd>(&c.cmd());
  if (m == nullptr) return false;
  if (const auto* p = std::get_if<mc::SetPayload>(m)) {
    if (p->mass) s.payload.mass = *p->mass;
    if (p->cog) s.payload.cog = *p->cog;
  } else if (const auto* g = std::get_if<mc::Gravity>(m)) {
    s.gravity = g->gravity;
  } else if (const auto* t = std::get_if<mc::Tcp>(m)) {
    s.tcp_transform = t->transform;
  } else if (const auto* v = std::get_if<mc::SetVelScale>(m)) {
    s.vel_scale = v->scale;
  } else {
    return false;
  }
  return true;
}

// A setting read back as soon as its call has answered is the new value, also while the status thread lags
// behind the controller (held here for a moment after the call began): the call waits for the snapshot the
// controller sent before it answered.
TEST(Settings, ReadBackAtOnceAfterTheCall) {
  orvik::posture::CartesianPose tcp;
  tcp.mutable_position()->set_z(0.15);
  struct Case {
    const char* name;
    std::function<velmar::cmd::Async<void>(const Robot&)> set;
    std::function<double(const Robot&)> get;
    double want;
  };
  const Case cases[] = {
      {"payload", [](const Robot& r) { return r.set_payload(1.5, pos(0, 0, 0.05)); },
       [](const Robot& r) { return r.get_payload().cog().z(); }, 0.05},
      {"payload mass", [](const Robot& r) { return r.set_payload(2.0, std::nullopt); },
       [](const Robot& r) { return r.get_payload().mass(); }, 2.0},
      {"payload cog", [](const Robot& r) { return r.set_payload(std::nullopt, pos(0, 0, 0.02)); },
       [](const Robot& r) { return r.get_payload().cog().z(); }, 0.02},
      {"gravity", [](const Robot& r) { return r.set_gravity(pos(0, 0, -9.5)); },
       [](const Robot& r) { return r.get_gravity().z(); }, -9.5},
      {"tcp", [&](const Robot& r) { return r.set_tcp(tcp); },
       [](const Robot& r) { return r.get_tcp().position().z(); }, 0.15},
      {"velocity factor", [](const Robot& r) { return r.set_velocity_factor(40); },
       [](const Robot& r) { return double(r.get_velocity_factor()); }, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::latch go(1);
    FakeRobot f([&go] { go.wait(); });
    controller::status::Status s;
    f.controller.set_handler([&](Command& cmd) {
      if (!apply_setting(cmd, s)) return false;
      ++s.clock_ms;
      f.producer.send(s);
      cmd.set_state(CmdState::success());
      return true;
    });
    std::atomic<bool> released{false};
    std::jthread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      released = true;
      go.count_down();
    });
    const Robot robot{*f.rc};
    ASSERT_TRUE(run(c.set(robot)));
    EXPECT_TRUE(released) << "answered while the status cell lagged behind";
    EXPECT_EQ(c.get(robot), c.want);
  }
}

TEST(Dynamics, GravityIsStoredOnceTheControllerTookIt) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("dynamic/gravity");
  refuse_motion(f, CmdState::faild(CmdError::kdl("set_gravity", -1)));
  const auto r = run(robot.set_gravity(pos(0, 0, -9.81)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Cmd(Faild(KdlErr(\"set_gravity\", -1)))");
  EXPECT_FALSE(db->get_gravity());  // a refused vector would be applied again at every start

  f.controller.set_handler(nullptr);
  ASSERT_TRUE(run(robot.set_gravity(pos(0, 0.5, -9.5))));
  ASSERT_TRUE(db->get_gravity());
  EXPECT_EQ(db->get_gravity()->y(), 0.5);
  EXPECT_EQ(db->get_gravity()->z(), -9.5);
  EXPECT_EQ(f.controller.names(), (Strings{"Gravity", "Gravity"}));

  controller::status::Status s;
  s.clock_ms = 3;
  s.gravity = {0, 1, -9};
  f.publish(s);
  EXPECT_EQ(robot.get_gravity().y(), 1);
  EXPECT_EQ(robot.get_gravity().z(), -9);
}

TEST(Dynamics, NamedPayloads) {
  FakeRobot f;
  const Robot robot{*f.rc};
  orvik::dynamic::Payload p;
  p.set_mass(1.25);
  ASSERT_TRUE(run(robot.save_payload("gripper", p, "")));
  ASSERT_TRUE(robot.load_payload("gripper", "").value());
  EXPECT_EQ(robot.load_payload("gripper", "").value()->mass(), 1.25);
  const auto listed = robot.load_payload_list("").value();
  EXPECT_NE(std::find(listed.begin(), listed.end(), "gripper"), listed.end());

  ASSERT_TRUE(run(robot.save_payload("gripper", std::nullopt, "")));  // absent: removed
  EXPECT_FALSE(robot.load_payload("gripper", "").value());
  const auto after = robot.load_payload_list("").value();
  EXPECT_EQ(std::find(after.begin(), after.end(), "gripper"), after.end());
  EXPECT_EQ(robot.load_payload_list("no such dir").error().display(), "error: non dir");
  EXPECT_TRUE(f.controller.texts().empty());
}

orvik::safety::JointLimit limit(double min, double max, double a, double v) {
  orvik::safety::JointLimit l;
  l.set_min_position(min);
  l.set_max_position(max);
  l.set_max_a(a);
  l.set_max_v(v);
  return l;
}

// Six joints' limits as the limit tests start from, joint `joint` (from 0) reaching `max` at most.
std::vector<orvik::safety::JointLimit> table_with_max(std::size_t joint, double max) {
  std::vector<orvik::safety::JointLimit> l(6, limit(-6.28, 6.28, 6.28, 3.14));
  l[joint].set_max_position(max);
  return l;
}

// Runs `op` to its answer, kept in `out`.
boost::asio::awaitable<void> keep(velmar::cmd::Async<void> op, std::optional<velmar::Result<void>>& out) {
  out.emplace(co_await std::move(op));
}

TEST(Safety, JointLimitsAreCheckedBeforeTheyAreStored) {
  FakeRobot f(six_joints());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("safe/joint_limit");
  const auto good = limit(-3, 3, 5, 2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<orvik::safety::JointLimit> limits;
  };
  const auto six_with = [&](const orvik::safety::JointLimit& odd) {
    std::vector<orvik::safety::JointLimit> l(6, good);
    l[4] = odd;
    return l;
  };
  const Case cases[] = {
      {"empty", {}},
      {"five", std::vector<orvik::safety::JointLimit>(5, good)},
      {"seven", std::vector<orvik::safety::JointLimit>(7, good)},
      {"NaN position", six_with(limit(nan, 3, 5, 2))},
      {"infinite speed", six_with(limit(-3, 3, 5, inf))},
      {"min equal to max", six_with(limit(1, 1, 5, 2))},
      {"min above max", six_with(limit(2, 1, 5, 2))},
      {"zero acceleration", six_with(limit(-3, 3, 0, 2))},
      {"negative speed", six_with(limit(-3, 3, 5, -2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = run(robot.set_joint_limit(c.limits));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), velmar::Error::Kind::Custom);
  }
  EXPECT_EQ(run(robot.set_joint_limit({})).error().display(), "error: set_joint_limit: 0 limits for 6 joints");
  EXPECT_EQ(run(robot.set_joint_limit(six_with(limit(-3, 3, 0, 2)))).error().display(),
            "error: set_joint_limit: joint 5 max_a and max_v must be above 0");
  EXPECT_FALSE(db->get_joint_limit());
  EXPECT_TRUE(f.controller.texts().empty());

  // Beyond the configured maxima is not refused here: the controller lowers them.
  ASSERT_TRUE(run(robot.set_joint_limit(six_with(limit(-3, 3, 500, 200)))));
  ASSERT_TRUE(db->get_joint_limit());
  EXPECT_EQ(db->get_joint_limit()->at(4).max_a(), 500);
  EXPECT_EQ(f.controller.names(), (Strings{"JointLimit"}));
}

// A Cartesian limit is refused by name before anything is sent or stored: a speed or acceleration of 0 (the
// controller used to refuse it as invalid data) as well as a negative or non-finite value. An eq_radius of 0 keeps
// the one in force and is sent.
TEST(Safety, CartesianLimitsAreCheckedBeforeTheyAreSent) {
  FakeRobot f(six_joints());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("safe/cart_limit");
  const auto cart = [](double a, double v, double r) {
    orvik::safety::CartesianLimit c;
    c.set_max_a(a);
    c.set_max_v(v);
    c.set_eq_radius(r);
    return c;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    orvik::safety::CartesianLimit limit;
    const char* text;
  } cases[] = {
      {"max_v 0", cart(2, 0, 0.05), "error: set_cart_limit: max_a and max_v must be above 0"},
      {"max_a 0", cart(0, 0.8, 0.05), "error: set_cart_limit: max_a and max_v must be above 0"},
      {"nothing set", cart(0, 0, 0), "error: set_cart_limit: max_a and max_v must be above 0"},
      {"negative radius", cart(2, 0.8, -0.1), "error: set_cart_limit: a negative value"},
      {"NaN speed", cart(2, nan, 0.05), "error: set_cart_limit: a value that is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = run(robot.set_cart_limit(c.limit));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), velmar::Error::Kind::Custom);
    EXPECT_EQ(r.error().display(), c.text);
  }
  EXPECT_FALSE(db->get_cart_limit());
  EXPECT_TRUE(f.controller.texts().empty());
  ASSERT_TRUE(run(robot.set_cart_limit(cart(2, 0.8, 0))));
  EXPECT_EQ(f.controller.names(), (Strings{"CartesianLimit"}));
  db->remove("safe/cart_limit");
}

// Limits are stored once the controller took them: one it refuses, for whatever reason, never reaches the store
// (start-up would apply it again). The collision settings are stored before their command and stay when it fails.
TEST(Safety, LimitsAreStoredOnceTakenTheCollisionSettingsBefore) {
  FakeRobot f(six_joints());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  for (const char* k :
       {"safe/joint_limit", "safe/cart_limit", "safe/collision_detector", "safe/collision_torque_diff"}) {
    db->remove(k);
  }
  refuse_motion(f, CmdState::faild(CmdError::kdl("set_limit", -2)));
  orvik::safety::CartesianLimit cart;
  cart.set_max_a(1);
  cart.set_max_v(0.5);
  orvik::safety::CollisionDetector cd;
  cd.set_action(orvik::safety::PAUSE);
  cd.set_sensitivity(80);
  EXPECT_EQ(run(robot.set_joint_limit(std::vector(6, limit(-1, 1, 1, 1)))).error().debug(),
            "Cmd(Faild(KdlErr(\"set_limit\", -2)))");
  EXPECT_FALSE(run(robot.set_cart_limit(cart)));
  EXPECT_FALSE(run(robot.set_collision_detector(cd)));
  EXPECT_FALSE(run(robot.set_collision_torque_diff({1, 2})));  // any length is sent as it is
  EXPECT_FALSE(db->get_joint_limit());
  EXPECT_FALSE(db->get_cart_limit());
  EXPECT_EQ(db->get_collision_detector()->sensitivity(), 80u);
  EXPECT_EQ(db->get_collision_torque_diff(), (std::vector<double>{1, 2}));
  EXPECT_EQ(f.controller.names(),
            (Strings{"JointLimit", "CartesianLimit", "CollisionDetector", "CollisionTorqueDiff"}));

  f.controller.set_handler(nullptr);
  ASSERT_TRUE(run(robot.set_joint_limit(std::vector(6, limit(-1, 1, 1, 1)))));
  ASSERT_TRUE(run(robot.set_cart_limit(cart)));
  ASSERT_TRUE(db->get_joint_limit());
  EXPECT_EQ(db->get_joint_limit()->at(0).max_position(), 1);
  ASSERT_TRUE(db->get_cart_limit());
  EXPECT_EQ(db->get_cart_limit()->max_v(), 0.5);
}

TEST(Safety, ALimitChangeRefusedForAPendingMotionLeavesTheStoreAsItWas) {
  // The controller judges a change against what is pending when it takes it, which the snapshot the handle reads
  // cannot tell (here it shows nothing pending, as when another client's move is taken first).
  FakeRobot f(six_joints());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  const std::vector<orvik::safety::JointLimit> narrowed(6, limit(-1, 1, 1, 1));
  orvik::safety::CartesianLimit slow;
  slow.set_max_a(1);
  slow.set_max_v(0.1);
  orvik::safety::CartesianLimit fast;
  fast.set_max_a(1);
  fast.set_max_v(2);
  struct Case {
    const char* what;
    CmdState refusal;
    const char* text;
  };
  const Case cases[] = {
      {"a pending target beyond it",
       CmdState::faild(CmdError::beyond_limit("a pending move's target", {0, 1.5, 1})),
       "error: joint 1 of a pending move's target is 1.5, beyond its limit 1"},
      {"below what a pending move was planned with",
       CmdState::faild(CmdError::below_planned({"max_v", 0, 1, 3.14})),
       "error: max_v of joint 1 is 1, below the 3.14 a pending move was planned with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool stored_before : {false, true}) {
      SCOPED_TRACE(stored_before ? "a record stored before" : "nothing stored before");
      db->remove("safe/joint_limit");
      db->remove("safe/cart_limit");
      if (stored_before) {
        ASSERT_TRUE(db->set_joint_limit(std::vector(6, limit(-3, 3, 5, 2))));
        ASSERT_TRUE(db->set_cart_limit(fast));
      }
      refuse_motion(f, c.refusal);
      const auto joints = run(robot.set_joint_limit(narrowed));
      ASSERT_FALSE(joints);
      EXPECT_EQ(joints.error().display(), c.text);
      // The same change is taken once the motion has ended (Modbus answers it Server Device Busy).
      EXPECT_EQ(joints.error().refusal(), velmar::Error::Refusal::ForNow);
      const auto cart = run(robot.set_cart_limit(slow));
      ASSERT_FALSE(cart);
      EXPECT_EQ(cart.error().display(), c.text);
      EXPECT_EQ(cart.error().refusal(), velmar::Error::Refusal::ForNow);
      if (stored_before) {
        ASSERT_TRUE(db->get_joint_limit());
        EXPECT_EQ(db->get_joint_limit()->at(0).max_position(), 3);
        ASSERT_TRUE(db->get_cart_limit());
        EXPECT_EQ(db->get_cart_limit()->max_v(), 2);
      } else {
        EXPECT_FALSE(db->get_joint_limit());
        EXPECT_FALSE(db->get_cart_limit());
      }
    }
  }
}

/// A motion's outcome without its id.
template <class T>
velmar::Result<void> drop(velmar::Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

/// Every joint at 0.
velmar::cmd::Pose at_zero() {
  velmar::cmd::Pose p;
  p.set_kind(orvik::posture::pose::JOINT);
  for (int j = 0; j < 6; ++j) p.mutable_joint()->add_joint(0);
  return p;
}

bool is_limit_change(const Command& c) {
  const auto name = controller::cmd::cmd::name(c.cmd());
  return name == "JointLimit" || name == "CartesianLimit";
}

/// Two clients change the limits at once, on one executor: the controller holds the first change (as a cycle
/// that has not come yet) while the second goes as far as it can, then answers the first with `first_outcome`
/// and the second with success. Both answers.
std::pair<velmar::Result<void>, velmar::Result<void>> raced(FakeRobot& f, velmar::cmd::Async<void> first,
                                                              velmar::cmd::Async<void> second,
                                                              CmdState first_outcome) {
  std::atomic<int> changes{0};
  f.controller.set_handler([&f, &changes](Command& c) {
    if (!is_limit_change(c) || changes++ > 0) return false;
    f.controller.hold(std::move(c));
    return true;
  });
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::optional<velmar::Result<void>> a;
  std::optional<velmar::Result<void>> b;
  boost::asio::co_spawn(io, keep(std::move(first), a), boost::asio::detached);
  EXPECT_TRUE(eventually([&] {
    io.poll();
    return f.controller.held() == 1;
  }));
  boost::asio::co_spawn(io, keep(std::move(second), b), boost::asio::detached);
  io.poll();  // the second change as far as it goes before the controller answers anything
  f.controller.release_held(first_outcome);
  EXPECT_TRUE(eventually([&] {
    io.poll();
    return a && b;
  }));
  f.controller.set_handler(nullptr);
  if (!a || !b) return {std::unexpected(velmar::Error::timeout()), std::unexpected(velmar::Error::timeout())};
  return {std::move(*a), std::move(*b)};
}

// Two clients change the limits at the same moment, the first change refused for a pending motion or taken, the
// second taken: whatever the order of the answers, the record holds the second, the last change in force, with
// or without a record before (a refused change's take-back used to write the record as it was before it over the
// second change, or delete it, so that the next start came back to limits the controller had left).
TEST(Safety, TheRecordFollowsTheLimitChangesTheControllerTookInTheirOrder) {
  FakeRobot f(six_joints());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  const auto table = [](double max) { return table_with_max(1, max); };
  const auto cart = [](double max_v, double eq_radius) {
    orvik::safety::CartesianLimit c;
    c.set_max_a(2);
    c.set_max_v(max_v);
    c.set_eq_radius(eq_radius);
    return c;
  };
  const CmdState refused = CmdState::faild(CmdError::beyond_limit("a pending move's target", {0, 2.5, 2}));
  const CmdState slower = CmdState::faild(CmdError::below_planned({"max_v", controller::cmd::state::LimitBelow::kCartesianLimit, 0.1, 1}));
  struct Case {
    const char* what;
    bool first_taken;
  };
  const Case cases[] = {{"the first refused", false}, {"the first taken", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool stored_before : {false, true}) {
      SCOPED_TRACE(stored_before ? "a record stored before" : "nothing stored before");
      db->remove("safe/joint_limit");
      db->remove("safe/cart_limit");
      if (stored_before) {
        ASSERT_TRUE(db->set_joint_limit(table(6.28)));
        ASSERT_TRUE(db->set_cart_limit(cart(1, 0.1)));
      }
      f.controller.clear();
      auto [a, b] = raced(f, robot.set_joint_limit(table(2.0)), robot.set_joint_limit(table(1.0)),
                          c.first_taken ? CmdState::success() : refused);
      EXPECT_EQ(static_cast<bool>(a), c.first_taken);
      if (!a) {
        EXPECT_EQ(a.error().display(), "error: joint 1 of a pending move's target is 2.5, beyond its limit 2");
      }
      EXPECT_TRUE(b) << b.error().display();
      EXPECT_EQ(f.controller.names(), (Strings{"JointLimit", "JointLimit"}));
      ASSERT_TRUE(db->get_joint_limit()) << "the record of the change in force is gone";
      EXPECT_EQ(db->get_joint_limit()->at(1).max_position(), 1.0);

      f.controller.clear();
      auto [ca, cb] = raced(f, robot.set_cart_limit(cart(0.1, 0.1)), robot.set_cart_limit(cart(1, 0.05)),
                            c.first_taken ? CmdState::success() : slower);
      EXPECT_EQ(static_cast<bool>(ca), c.first_taken);
      EXPECT_TRUE(cb) << cb.error().display();
      EXPECT_EQ(f.controller.names(), (Strings{"CartesianLimit", "CartesianLimit"}));
      ASSERT_TRUE(db->get_cart_limit()) << "the record of the change in force is gone";
      EXPECT_EQ(db->get_cart_limit()->eq_radius(), 0.05);
      EXPECT_EQ(db->get_cart_limit()->max_v(), 1);
    }
  }
}

// Stores that refuse a change once the controller took it (here held for a restore from the controller's answer
// on): the limits stay in force, and the caller learns that they are not stored; the record stays as it was.
TEST(Safety, ALimitChangeTakenButNotStoredSaysSo) {
  FakeRobot f(six_joints());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("safe/joint_limit");
  ASSERT_TRUE(db->set_joint_limit(std::vector(6, limit(-3, 3, 5, 2))));
  std::optional<orvik_kvdb::HeldWriters> held;
  f.controller.set_handler([&held](Command& c) {
    if (!is_limit_change(c)) return false;
    held.emplace();
    c.set_state(CmdState::success());
    return true;
  });
  const auto r = run(robot.set_joint_limit(std::vector(6, limit(-1, 1, 1, 1))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "error: the limits are in force but not stored: the stores are being restored: try again after the "
            "restart");
  EXPECT_EQ(r.error().refusal(), velmar::Error::Refusal::ForNow);
  EXPECT_EQ(f.controller.names(), (Strings{"JointLimit"}));
  held.reset();
  EXPECT_EQ(db->get_joint_limit()->at(0).max_position(), 3);
}

// Start-up puts the stored limits in force as the setters decide them and writes nothing, so stores that take no
// change (no reserve of room can be made, as on a disk that filled) change nothing of it: the start used to ask
// them for room first and leave the configured limits in force.
TEST(Safety, StartUpPutsTheStoredLimitsInForceWithoutAWrite) {
  FakeRobot f(six_joints());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  std::vector<orvik::safety::JointLimit> joints(6, limit(-6.28, 6.28, 6.28, 3.14));
  joints[1].set_max_position(0.8);
  orvik::safety::CartesianLimit cart;
  cart.set_max_a(2);
  cart.set_max_v(0.8);
  cart.set_eq_radius(0.04);
  ASSERT_TRUE(db->set_joint_limit(joints));
  ASSERT_TRUE(db->set_cart_limit(cart));
  const auto joint_record = db->get("safe/joint_limit")->str();
  const auto cart_record = db->get("safe/cart_limit")->str();
  {
    test_support::TempRoot no_room;
    ASSERT_TRUE(static_cast<bool>(orvik_kvdb::keep_reserve(no_room.path() / "missing" / "reserve")));
    struct Drop {
      ~Drop() { orvik_kvdb::testing::drop_reserve(); }
    } drop;
    const auto refused = run(robot.set_item("limits_no_room", "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "error: the stores cannot write to the disk (No such file or directory): try again once they can");

    ASSERT_TRUE(run(robot.apply_stored_limits()));
    EXPECT_EQ(f.controller.names(), (Strings{"JointLimit", "CartesianLimit"}));
    const Strings texts = f.controller.texts_without_sleeps();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("max_position: 0.8"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("eq_radius: 0.04"), std::string::npos) << texts[1];
    // Nothing is held: the arm takes motions under them.
    EXPECT_TRUE(run(robot.movej(at_zero(), {})));
  }
  EXPECT_EQ(db->get("safe/joint_limit")->str(), joint_record);
  EXPECT_EQ(db->get("safe/cart_limit")->str(), cart_record);
  db->remove("safe/joint_limit");
  db->remove("safe/cart_limit");
}

// Stored limits that start-up cannot put in force hold every motion of the robot, in words that say why, until the
// controller takes a change of that kind: the configured limits in force meanwhile may be wider than those accepted
// (the start used to go on under them). A change of the other kind does not end it.
TEST(Safety, StoredLimitsTheStartCannotPutInForceHoldEveryMotion) {
  const auto db = rc_test::tool().user_cfg->db("");
  const CmdState kdl = CmdState::faild(CmdError::kdl("set_limit", -2));
  const std::string kdl_text = velmar::Error::cmd(kdl).display();
  orvik::safety::CartesianLimit cart;
  cart.set_max_a(2);
  cart.set_max_v(0.8);
  cart.set_eq_radius(0.04);
  orvik::safety::CartesianLimit negative = cart;
  negative.set_max_v(-1);
  const std::string joints_held = "the stored joint limits are not in force (";
  const std::string joints_tail = "): the robot takes no motion until joint limits are set (set_joints_limit)";
  const std::string cart_held = "the stored Cartesian limit is not in force (";
  const std::string cart_tail = "): the robot takes no motion until a Cartesian limit is set (set_cart_limit)";
  struct Case {
    const char* what;
    std::function<void()> store;
    bool refuse;  // the controller refuses the limits
    std::string text;
    bool joints;  // which kind ends the hold
  };
  const Case cases[] = {
      {"joint limits that do not decode", [&] { db->set("safe/joint_limit", orvik_kvdb::Bytes::copy_of("[{")); },
       false, joints_held + "its record does not decode" + joints_tail, true},
      {"an empty joint limits record", [&] { db->set("safe/joint_limit", orvik_kvdb::Bytes::copy_of("")); }, false,
       joints_held + "its record does not decode" + joints_tail, true},
      {"limits of five joints on six",
       [&] { ASSERT_TRUE(db->set_joint_limit(std::vector(5, limit(-1, 1, 1, 1)))); }, false,
       joints_held + "set_joint_limit: 5 limits for 6 joints" + joints_tail, true},
      {"joint limits the controller refuses",
       [&] { ASSERT_TRUE(db->set_joint_limit(std::vector(6, limit(-1, 1, 1, 1)))); }, true,
       joints_held + kdl_text + joints_tail, true},
      {"a Cartesian limit that does not decode",
       [&] { db->set("safe/cart_limit", orvik_kvdb::Bytes::copy_of("{\"max_v\":")); }, false,
       cart_held + "its record does not decode" + cart_tail, false},
      {"an empty Cartesian limit record", [&] { db->set("safe/cart_limit", orvik_kvdb::Bytes::copy_of("")); }, false,
       cart_held + "its record does not decode" + cart_tail, false},
      {"a negative Cartesian limit", [&] { ASSERT_TRUE(db->set_cart_limit(negative)); }, false,
       cart_held + "set_cart_limit: a negative value" + cart_tail, false},
      {"a Cartesian limit the controller refuses", [&] { ASSERT_TRUE(db->set_cart_limit(cart)); }, true,
       cart_held + kdl_text + cart_tail, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db->remove("safe/joint_limit");
    db->remove("safe/cart_limit");
    c.store();
    FakeRobot f(six_joints());
    const Robot robot{*f.rc};
    if (c.refuse) refuse_motion(f, kdl);
    const auto file = test_support::temp_path("rc_limits_held.log");
    test_support::LogCapture log(file);
    ASSERT_TRUE(run(robot.apply_stored_limits()));
    EXPECT_TRUE(log.wait_for("ERROR velmar::cmd::safe - " + c.text + "\n")) << log.text();
    f.controller.set_handler(nullptr);
    f.controller.clear();

    orvik::motion::SpeedParam speed;
    const std::function<velmar::Result<void>()> motions[] = {
        [&] { return drop(run(robot.movej(at_zero(), {}))); },
        [&] { return drop(run(robot.towardj(at_zero(), {}))); },
        [&] { return drop(run(robot.speedj(at_zero().joint(), speed))); },
        [&] { return run(robot.teach_mode()); },
    };
    for (const auto& motion : motions) {
      const auto r = motion();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "error: " + c.text);
      EXPECT_EQ(r.error().refusal(), velmar::Error::Refusal::ForNow);
    }
    EXPECT_EQ(f.controller.names(), Strings{});

    if (c.joints) {
      ASSERT_TRUE(run(robot.set_cart_limit(cart)));
      EXPECT_FALSE(run(robot.movej(at_zero(), {})));
      ASSERT_TRUE(run(robot.set_joint_limit(std::vector(6, limit(-2, 2, 2, 2)))));
    } else {
      ASSERT_TRUE(run(robot.set_joint_limit(std::vector(6, limit(-2, 2, 2, 2)))));
      EXPECT_FALSE(run(robot.movej(at_zero(), {})));
      ASSERT_TRUE(run(robot.set_cart_limit(cart)));
    }
    EXPECT_TRUE(run(robot.movej(at_zero(), {})));
    std::filesystem::remove(file);
  }
  db->remove("safe/joint_limit");
  db->remove("safe/cart_limit");
}

// A limit change is answered once its record is on disk: with the settings store's directory replaced by a file, the
// change the controller took is answered as in force but not stored (it used to be answered {} and be gone after a
// restart); once the store knows, the next change is refused before it is sent. With the directory back, the
// record follows the change in force again.
TEST(Safety, ALimitChangeSaysWhetherItsRecordIsWritten) {
  FakeRobot f(six_joints());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  db->remove("safe/joint_limit");
  db->remove("safe/cart_limit");
  ASSERT_TRUE(db->flush());
  const std::filesystem::path dir = db->dir();
  const std::filesystem::path aside = dir.string() + ".aside";
  std::filesystem::rename(dir, aside);
  { std::ofstream(dir) << "not a directory"; }
  const std::string store_text =
      "the store " + dir.string() + " cannot write to its directory (Not a directory): try again once it can";

  const auto first = run(robot.set_joint_limit(std::vector(6, limit(-1, 1, 1, 1))));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "error: the limits are in force but not stored: " + store_text);
  EXPECT_EQ(first.error().refusal(), velmar::Error::Refusal::ForNow);
  orvik::safety::CartesianLimit cart;
  cart.set_max_a(2);
  cart.set_max_v(0.5);
  cart.set_eq_radius(0.06);
  const auto second = run(robot.set_cart_limit(cart));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "error: " + store_text);
  EXPECT_EQ(f.controller.names(), (Strings{"JointLimit"}));

  std::filesystem::remove(dir);
  std::filesystem::rename(aside, dir);
  ASSERT_TRUE(eventually([&] { return db->takes_changes().has_value(); }));
  const auto third = run(robot.set_cart_limit(cart));
  ASSERT_TRUE(third) << third.error().display();
  // Answered once on disk: the file holds it already.
  const std::string on_disk = util::fs::read_file(dir / orvik_kvdb::file_name_of("safe/cart_limit")).value_or("");
  EXPECT_NE(on_disk.find("0.06"), std::string::npos) << on_disk;
  db->remove("safe/joint_limit");
  db->remove("safe/cart_limit");
}

// Forty unchanged joint limit changes in flight, then a narrowing, on a disk that takes nothing (no writer pass):
// each is in force once the controller took it, in the order they came, the store holding the narrowing's record,
// and none is answered before a pass wrote the records; the pass that comes then answers them all, the record on
// disk the narrowing. A change used to hold the limits gate until its own record was written, so the
// narrowing reached the controller forty writes later (some 12 s), and while the disk took nothing, never.
TEST(Safety, ALimitChangeIsInForceWithoutWaitingForTheWritesOfThoseBeforeIt) {
  FakeRobot f(six_joints());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  const auto table = [](double max) { return table_with_max(0, max); };
  ASSERT_TRUE(run(robot.set_joint_limit(table(6.28))));
  f.controller.clear();
  constexpr std::size_t kInFlight = 40;
  orvik_kvdb::testing::hold_passes(true);
  struct Release {
    ~Release() { orvik_kvdb::testing::hold_passes(false); }
  } release;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::optional<velmar::Result<void>>> answers(kInFlight + 1);
  for (std::size_t i = 0; i < kInFlight; ++i) {
    boost::asio::co_spawn(io, keep(robot.set_joint_limit(table(6.28)), answers[i]), boost::asio::detached);
  }
  boost::asio::co_spawn(io, keep(robot.set_joint_limit(table(2.0)), answers[kInFlight]), boost::asio::detached);
  ASSERT_TRUE(eventually([&] {
    io.poll();
    return f.controller.names().size() == kInFlight + 1 && db->get_joint_limit()->at(0).max_position() == 2.0;
  })) << f.controller.names().size() << " of " << kInFlight + 1 << " changes taken while no record is written";
  const Strings texts = f.controller.texts_without_sleeps();
  EXPECT_NE(texts.back().find("max_position: 2"), std::string::npos) << texts.back();
  io.poll();
  for (std::size_t i = 0; i <= kInFlight; ++i) EXPECT_FALSE(answers[i]) << "change " << i << " answered unwritten";

  orvik_kvdb::testing::hold_passes(false);
  ASSERT_TRUE(eventually([&] {
    io.poll();
    return std::ranges::all_of(answers, [](const auto& a) { return a.has_value(); });
  }));
  for (std::size_t i = 0; i <= kInFlight; ++i) EXPECT_TRUE(*answers[i]) << i << ": " << answers[i]->error().display();
  const std::string on_disk = util::fs::read_file(db->dir() / orvik_kvdb::file_name_of("safe/joint_limit")).value_or("");
  EXPECT_NE(on_disk.find("2.0"), std::string::npos) << on_disk;
  db->remove("safe/joint_limit");
}

// The limit changes that wait while the controller decides another are decided together: queued one after the
// other with one Sleep behind them, each judged on its own (one refused among them answers its refusal, and its
// values reach no record), and the record of the last one taken of each kind is the one stored.
TEST(Safety, LimitChangesWaitingMeanwhileAreDecidedTogether) {
  FakeRobot f(six_joints());
  const Robot robot{*f.rc};
  const auto db = rc_test::tool().user_cfg->db("");
  const auto table = [](double max) { return table_with_max(0, max); };
  orvik::safety::CartesianLimit cart;
  cart.set_max_a(2);
  cart.set_max_v(0.5);
  cart.set_eq_radius(0.04);
  const CmdState refused = CmdState::faild(CmdError::beyond_limit("a pending move's target", {0, 1.6, 1.5}));
  std::atomic<int> limit_changes{0};
  f.controller.set_handler([&](Command& c) {
    if (!is_limit_change(c)) return false;
    if (limit_changes++ == 0) {
      f.controller.hold(std::move(c));
      return true;
    }
    if (rc_test::text(c.cmd()).find("max_position: 1.5") == std::string::npos) return false;
    c.set_state(refused);
    return true;
  });
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::optional<velmar::Result<void>> first;
  boost::asio::co_spawn(io, keep(robot.set_joint_limit(table(6.28)), first), boost::asio::detached);
  ASSERT_TRUE(eventually([&] {
    io.poll();
    return f.controller.held() == 1;
  }));
  constexpr std::size_t kSame = 38;
  std::vector<std::optional<velmar::Result<void>>> same(kSame);
  std::optional<velmar::Result<void>> narrower, cart_change, narrowing;
  for (auto& a : same) boost::asio::co_spawn(io, keep(robot.set_joint_limit(table(6.28)), a), boost::asio::detached);
  boost::asio::co_spawn(io, keep(robot.set_joint_limit(table(1.5)), narrower), boost::asio::detached);
  boost::asio::co_spawn(io, keep(robot.set_cart_limit(cart), cart_change), boost::asio::detached);
  boost::asio::co_spawn(io, keep(robot.set_joint_limit(table(2.0)), narrowing), boost::asio::detached);
  const auto waiting = [&] {
    const std::lock_guard lock(f.rc->limit_changes->mutex);
    return f.rc->limit_changes->waiting.size();
  };
  ASSERT_TRUE(eventually([&] {
    io.poll();
    return waiting() == kSame + 3;
  })) << waiting();
  f.controller.release_held(CmdState::success());
  ASSERT_TRUE(eventually([&] {
    io.poll();
    return first && narrower && cart_change && narrowing &&
           std::ranges::all_of(same, [](const auto& a) { return a.has_value(); });
  }));
  f.controller.set_handler(nullptr);

  const Strings texts = f.controller.texts();
  const auto is_sleep = [](const std::string& t) { return t.rfind("CommonCmd(", 0) == 0; };
  ASSERT_EQ(texts.size(), 2 + kSame + 3 + 1);
  EXPECT_TRUE(is_sleep(texts[1]));
  EXPECT_EQ(std::count_if(texts.begin() + 2, texts.end() - 1, is_sleep), 0) << "not queued together";
  EXPECT_TRUE(is_sleep(texts.back()));
  EXPECT_TRUE(*first);
  for (const auto& a : same) EXPECT_TRUE(*a) << a->error().display();
  ASSERT_FALSE(*narrower);
  EXPECT_EQ(narrower->error().display(), "error: joint 1 of a pending move's target is 1.6, beyond its limit 1.5");
  EXPECT_TRUE(*cart_change) << cart_change->error().display();
  EXPECT_TRUE(*narrowing) << narrowing->error().display();
  ASSERT_TRUE(db->get_joint_limit());
  EXPECT_EQ(db->get_joint_limit()->at(0).max_position(), 2.0);
  ASSERT_TRUE(db->get_cart_limit());
  EXPECT_EQ(db->get_cart_limit()->eq_radius(), 0.04);
  db->remove("safe/joint_limit");
  db->remove("safe/cart_limit");
}

TEST(Safety, SwitchesSendAndStoreNothing) {
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto file = test_support::temp_path("rc_safety_switch.log");
  test_support::LogCapture log(file);
  ASSERT_TRUE(run(robot.enable_limit()));
  ASSERT_TRUE(run(robot.disable_limit()));
  ASSERT_TRUE(run(robot.enable_collision_detector()));
  ASSERT_TRUE(run(robot.disable_collision_detector()));
  EXPECT_EQ(f.controller.texts_without_sleeps(),
            (Strings{"MotionCmd(EnableMotionLimit(true))", "MotionCmd(EnableMotionLimit(false))",
                     "MotionCmd(EnableCollisionDetector(true))", "MotionCmd(EnableCollisionDetector(false))"}));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::safe - enable_limit(())\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::safe - disable_limit(())\n"));
  std::filesystem::remove(file);
}

TEST(Safety, ReadOutsShowTheSettingsInForce) {
  FakeRobot f;
  controller::status::Status s;
  s.clock_ms = 9;
  s.joint_limits = {{-1, 1, 2, 3}, {-4, 4, 5, 6}};
  s.cart_limit = {1.5, 0.25, 0.01};
  s.collision_action = 2;
  s.collision_pause_time = 3;
  s.collision_sensitivity = 70;
  s.collision_torque_diff = {10, 20};
  f.publish(s);
  const Robot robot{*f.rc};
  const auto limits = robot.get_joint_limit();
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[1].min_position(), -4);
  EXPECT_EQ(limits[1].max_v(), 6);
  EXPECT_EQ(robot.get_cart_limit().max_v(), 0.25);
  EXPECT_EQ(robot.get_cart_limit().eq_radius(), 0.01);
  EXPECT_EQ(robot.get_collision_detector().action(), orvik::safety::STOP_MOVE);
  EXPECT_EQ(robot.get_collision_detector().pause_time(), 3u);
  EXPECT_EQ(robot.get_collision_detector().sensitivity(), 70u);
  EXPECT_EQ(robot.get_collision_torque_diff(), (std::vector<double>{10, 20}));
}

}  // namespace
}  // namespace file_settings_test
