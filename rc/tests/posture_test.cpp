// Posture and kinematic operations: settings applied first and stored only once accepted, the DH reset,
// controller queries and their reply channels, pose arithmetic, named records and frame references.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvik/kinematic.pb.h"
#include "orvik/posture.pb.h"
#include "controller/cmd/messages.hpp"
#include "proto/pose_math.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/testing/fake_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/paths.hpp"

namespace file_posture_test {
namespace {

using namespace std::chrono_literals;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using rc_test::FakeRobot;
using rc_test::run;
using velmar::cmd::CartesianPose;
using velmar::cmd::JointPose;
using velmar::cmd::Pose;
using velmar::cmd::Robot;
namespace mc = controller::cmd::motion::mc;
using Command = controller::cmd::command::Command;
using Strings = std::vector<std::string>;

// Gives null for anything but a motion command, which lets handlers pass the zero Sleeps on to the
// fake. The pointer leads into c and is valid only as long as c is.
controller::cmd::motion::MotionCmd* motion(Command& c) {
  return std::get_if<controller::cmd::MotionCmd>(&c.cmd());
}

/// Fails every command but the zero Sleeps with `s`.
void refuse_all(FakeRobot& f, CmdState s) {
  // The state is captured by value because the handler stays installed after this function has
  // returned.
  f.controller.set_handler([s](Command& c) {
    if (c.cmd().index() == 0) return false;
    c.set_state(s);
    return true;
  });
}

// Sets the position alone and leaves the rotation unset, not zero; the set_tcp log line further
// down shows it as None.
CartesianPose at(double x, double y, double z) {
  CartesianPose p;
  p.mutable_position()->set_x(x);
  p.mutable_position()->set_y(y);
  p.mutable_position()->set_z(z);
  return p;
}

// Both databases belong to the process-wide tool and not to a FakeRobot, so a value stored by one
// test is still there in the next. Tests that store settings therefore remove them again.
std::shared_ptr<orvik_kvdb::db::Db> user_cfg() { return rc_test::tool().user_cfg->db(""); }
std::shared_ptr<orvik_kvdb::db::Db> arm_cfg() { return rc_test::tool().arm_cfg->db(""); }

// The settings: a refused value is not stored (start-up would apply it again at every boot); an accepted one is.
TEST(Settings, StoredOnlyOnceTheControllerAcceptedThem) {
  // One setting each: how to send it, how to erase its stored value, and how to ask whether one is
  // stored. This lets the same loop check settings kept in different databases.
  struct Case {
    const char* name;
    std::function<velmar::cmd::Async<void>(const Robot&)> call;
    std::function<void()> forget;
    std::function<bool()> stored;
  };
  // The list must not be empty, because an empty one asks for a reset and queues no command.
  std::vector<orvik::kinematic::DhParam> dh(6);
  dh[0].set_d(0.2);
  const Case cases[] = {
      {"set_dh", [&](const Robot& r) { return r.set_dh(dh); }, [] { arm_cfg()->delete_dh(); },
       [] { return arm_cfg()->get_dh().has_value(); }},
      {"set_tcp", [](const Robot& r) { return r.set_tcp(at(0, 0, 0.1)); },
       [] { user_cfg()->remove("kinematic/tcp"); }, [] { return user_cfg()->get_tcp().has_value(); }},
      {"set_velocity_factor", [](const Robot& r) { return r.set_velocity_factor(40); },
       [] { user_cfg()->remove("kinematic/velocity_factor"); },
       [] { return user_cfg()->get_velocity_factor().has_value(); }},
  };
  for (const auto& c : cases) {
    for (const bool accept : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (accept ? " accepted" : " refused"));
      // Erased before each round, so that stored() below speaks of this call alone and not of a
      // value left by an earlier run.
      c.forget();
      FakeRobot f;
      // All three settings are refused with the same error text, although it names only one of
      // them: the call has to hand on the controller's error unchanged, whatever it says.
      if (!accept) refuse_all(f, CmdState::faild(CmdError::kdl("set_tcp_transform", -1)));
      const auto r = run(c.call(Robot{*f.rc}));
      EXPECT_EQ(r.has_value(), accept);
      if (!accept) {
        EXPECT_EQ(r.error().debug(), "Cmd(Faild(KdlErr(\"set_tcp_transform\", -1)))");
      }
      EXPECT_EQ(c.stored(), accept);
      // Exactly one command in both rounds: a refused setting is not sent a second time, and an
      // accepted one is not followed by another.
      EXPECT_EQ(f.controller.names().size(), 1u);
      c.forget();
    }
  }
}

TEST(Settings, DhParametersAndTcpAsSent) {
  FakeRobot f;
  std::vector<vqz_link_dh_config> links;
  std::optional<vqz_transform> tcp;
  // The handler only copies what it sees and returns false, so the fake still ends the command
  // with success and the calls below can store their values.
  f.controller.set_handler([&](Command& c) {
    if (auto* m = motion(c)) {
      if (auto* d = std::get_if<mc::SetDH>(m)) links = d->dh;
      if (auto* t = std::get_if<mc::Tcp>(m)) tcp = t->transform;
    }
    return false;
  });
  std::vector<orvik::kinematic::DhParam> dh(2);
  // Four different values, so that two fields swapped in the conversion would show up in the
  // checks below.
  dh[1].set_a(1);
  dh[1].set_alpha(2);
  dh[1].set_d(3);
  dh[1].set_theta(4);
  const Robot robot{*f.rc};
  ASSERT_TRUE(run(robot.set_dh(dh)));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1].a, 1);
  EXPECT_EQ(links[1].alpha, 2);
  EXPECT_EQ(links[1].d, 3);
  EXPECT_EQ(links[1].theta, 4);
  // The stored copy is checked as well as the sent one, since the two are separate conversions of
  // the same list.
  EXPECT_EQ(arm_cfg()->get_dh()->at(1).theta(), 4);
  arm_cfg()->delete_dh();

  CartesianPose pose = at(0.1, 0.2, 0.3);
  orvik::posture::EulerZyx e;
  e.set_z(0.5);
  *pose.mutable_rotation() = proto::pose::to_rotation(e);
  ASSERT_TRUE(run(robot.set_tcp(pose)));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->pose.y, 0.2);
  // A rotation of 0.5 about z arrives as alpha, the first of the three angles. It goes through a
  // conversion on the way and so is compared with a tolerance, while the position is compared
  // exactly.
  EXPECT_NEAR(tcp->rotation.alpha, 0.5, 1e-12);
  EXPECT_EQ(user_cfg()->get_tcp()->position().z(), 0.3);
  user_cfg()->remove("kinematic/tcp");
}

TEST(Settings, VelocityFactorIsRaisedToItsMinimum) {
  // The factor is a percentage and the scale sent is a hundredth of it. A given 5 is raised to 10
  // and sent as 0.1; 250 stays 250 and is sent as 2.5, so there is no cap at 100.
  struct Case {
    std::int32_t given, stored;
    double scale;
  };
  const Case cases[] = {{5, 10, 0.1}, {10, 10, 0.1}, {55, 55, 0.55}, {250, 250, 2.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    FakeRobot f;
    std::optional<double> scale;
    f.controller.set_handler([&](Command& cmd) {
      if (auto* m = motion(cmd)) {
        if (auto* s = std::get_if<mc::SetVelScale>(m)) scale = s->scale;
      }
      return false;
    });
    ASSERT_TRUE(run(Robot{*f.rc}.set_velocity_factor(c.given)));
    // Compared as optionals, so a SetVelScale that never arrived fails here as nullopt instead of
    // being read as a number.
    EXPECT_EQ(scale, std::optional<double>(c.scale));
    EXPECT_EQ(user_cfg()->get_velocity_factor(), std::optional<std::int32_t>(c.stored));
  }
  user_cfg()->remove("kinematic/velocity_factor");
}

TEST(Settings, ReadOutsOfTheSettingsInUse) {
  // The way back from scale to percentage cuts off the fraction and stays within int32: 0.555
  // gives 55.5 and so 55, NaN gives 0, and 1e12 or -1e12 end at the largest or smallest value
  // instead of overflowing.
  struct Case {
    double scale;
    std::int32_t factor;
  };
  const Case cases[] = {{0.555, 55},
                        {1.0, 100},
                        {-0.5, -50},
                        {std::numeric_limits<double>::quiet_NaN(), 0},
                        {1e12, std::numeric_limits<std::int32_t>::max()},
                        {-1e12, std::numeric_limits<std::int32_t>::min()}};
  FakeRobot f;
  std::uint64_t stamp = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    controller::status::Status s;
    // The stamp rises by one a case, from 11 on, so each published status is newer than the one
    // before.
    s.clock_ms = ++stamp;
    s.vel_scale = c.scale;
    // The span looks into a vector that is destroyed at the end of this statement, so it is valid
    // only during the call.
    s.dh_params.assign(std::span<const vqz_link_dh_config>(std::vector<vqz_link_dh_config>{{1, 2, 3, 4}}));
    // The rotation comes first in this aggregate and the position second: 0.5 is the angle about
    // z, 0.1 the z coordinate, as the checks below read them.
    s.tcp_transform = vqz_transform{{0.5, 0, 0}, {0, 0, 0.1}};
    f.publish(s);
    const Robot robot{*f.rc};
    EXPECT_EQ(robot.get_velocity_factor(), c.factor);
    const auto dh = robot.get_dh();
    ASSERT_EQ(dh.size(), 1u);
    EXPECT_EQ(dh[0].theta(), 4);
    const auto tcp = robot.get_tcp();
    EXPECT_EQ(tcp.position().z(), 0.1);
    EXPECT_EQ(tcp.rotation().euler_zyx().z(), 0.5);
    // The status holds only angles; the read-out must carry the same rotation as a quaternion and
    // a matrix too.
    EXPECT_TRUE(tcp.rotation().has_quaternion() && tcp.rotation().has_matrix());
  }
}

TEST(Settings, EmptyDhListResetsTheStoredParameters) {
  (void)rc_test::tool();  // the data root of the process
  const auto marker = util::paths::sys("/data/override/rc/config.yml.joint.disable");
  std::filesystem::create_directories(marker.parent_path());
  // Removed beforehand, so that finding the marker later proves that this reset created it.
  std::filesystem::remove(marker);
  std::vector<orvik::kinematic::DhParam> dh(1);
  // Something has to be stored first, or the missing value after the reset would prove nothing.
  ASSERT_TRUE(arm_cfg()->set_dh(dh));
  FakeRobot f;
  const auto file = test_support::temp_path("rc_del_dh.log");
  test_support::LogCapture log(file);
  ASSERT_TRUE(run(Robot{*f.rc}.set_dh({})));
  EXPECT_TRUE(f.controller.texts().empty());  // nothing queued: the controller keeps what it has
  EXPECT_FALSE(arm_cfg()->get_dh());
  EXPECT_TRUE(std::filesystem::exists(marker));
  // The single reset call writes both this line, with the list as received, and the next one,
  // which has no list.
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::kinematic - set_dh([])\n"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::kinematic - set_dh(())\n"));
  ASSERT_TRUE(run(Robot{*f.rc}.set_velocity_factor(5)));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::kinematic - set_velocity_factor(5)\n"));  // as received
  ASSERT_TRUE(run(Robot{*f.rc}.set_tcp(at(0, 0, 1))));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::kinematic - set_tcp(CartesianPose { position: Some(Position { x: 0.0, "
                           "y: 0.0, z: 1.0 }), rotation: None })\n"));
  user_cfg()->remove("kinematic/velocity_factor");
  user_cfg()->remove("kinematic/tcp");
  std::filesystem::remove(file);
}

TEST(Queries, AnswersComeFromTheReplyChannel) {
  FakeRobot f;
  std::optional<JointPose> seed;
  std::optional<std::size_t> measured_joints;
  // Plays the controller for three of the queries: it notes what was asked, answers on the
  // command's own reply channel and ends the command. Everything else, the zero Sleeps included,
  // is left to the fake.
  f.controller.set_handler([&](Command& c) {
    auto* m = motion(c);
    if (!m) return false;
    if (auto* k = std::get_if<mc::KinematicsInverse>(m)) {
      // Cleared on every inverse query; otherwise the seed of the first one would remain and the
      // second, which has none, would seem to have sent it.
      seed.reset();
      if (k->seed) seed = controller::cmd::to_message(*k->seed);
      k->tx.send(controller::cmd::pose::JointPose{{0.7}});
    } else if (auto* mm = std::get_if<mc::ManipulationMeasure>(m)) {
      measured_joints = mm->joints.joint.size();
      mm->tx.send(0.25);
    } else if (auto* g = std::get_if<mc::GetKdl>(m)) {
      g->tx.send({{1, 2, 3, 4}});
    } else {
      return false;
    }
    // The replies above are sent before the command ends. A command that ends with success while
    // its channel holds no answer is reported as Ignored, as the next test shows.
    c.set_state(CmdState::success());
    return true;
  });
  const Robot robot{*f.rc};
  JointPose refer;
  for (double v : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}) refer.add_joint(v);
  const auto inv = run(robot.kinematics_inverse(Pose{}, refer));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->joint(0), 0.7);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->joint(0), 0.1);
  const auto inv2 = run(robot.kinematics_inverse(Pose{}, std::nullopt));
  ASSERT_TRUE(inv2);
  // A missing reference pose must reach the controller as no seed at all, not as a seed of zeros.
  EXPECT_FALSE(seed);
  EXPECT_EQ(*run(robot.measure_manipulation(std::nullopt)), 0.25);
  EXPECT_EQ(measured_joints, std::optional<std::size_t>(6));  // no list: the zero position of every joint
  const auto kdl = run(robot.get_kdl());
  ASSERT_TRUE(kdl);
  EXPECT_EQ(kdl->at(0).theta, 4);
  const auto fwd = run(robot.kinematics_forward(Pose{}));  // the fake's default: the pose's Cartesian part
  ASSERT_TRUE(fwd);
}

TEST(Queries, FailedOrUnansweredQueries) {
  struct Case {
    const char* name;
    // Each answer fails in its own way: an error state, success without a reply, or a command
    // taken and let go with neither. The last two leave the caller with nothing to return, and
    // both become Ignored.
    std::function<bool(Command&)> answer;
    std::string debug;
  };
  const Case cases[] = {
      {"refused", [](Command& c) { c.set_state(CmdState::faild(CmdError::kdl("fk_pose", -5))); return true; },
       "Cmd(Faild(KdlErr(\"fk_pose\", -5)))"},
      {"no answer", [](Command& c) { c.set_state(CmdState::success()); return true; }, "Cmd(Ignored)"},
      {"dropped", [](Command&) { return true; }, "Cmd(Ignored)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot f;
    // Only motion commands get the faulty answer; the zero Sleeps still succeed, so they cannot be
    // the source of the error.
    f.controller.set_handler([&](Command& cmd) { return motion(cmd) ? c.answer(cmd) : false; });
    const Robot robot{*f.rc};
    const auto fwd = run(robot.kinematics_forward(Pose{}));
    ASSERT_FALSE(fwd);
    EXPECT_EQ(fwd.error().debug(), c.debug);
    EXPECT_EQ(run(robot.pose_delta(Pose{}, false)).error().debug(), c.debug);
    EXPECT_EQ(run(robot.measure_manipulation(std::nullopt)).error().debug(), c.debug);
  }
}

// The kind has to be set along with the Cartesian part, since filling in cart does not by itself
// change the kind field.
Pose cart(const CartesianPose& c) {
  Pose p;
  p.set_kind(orvik::posture::pose::CARTESIAN);
  *p.mutable_cart() = c;
  return p;
}

TEST(Queries, PoseArithmetic) {
  FakeRobot f;  // forward and delta answer the pose's own Cartesian part
  const Robot robot{*f.rc};
  orvik::posture::EulerZyx quarter;
  quarter.set_z(M_PI / 2);
  CartesianPose turned = at(1, 0, 0);
  *turned.mutable_rotation() = proto::pose::to_rotation(quarter);

  // The sum adds positions without applying the first pose's rotation: (1, 0) + (0, 1) = (1, 1).
  // The product below takes the same two poses and gives (0, 0).
  const auto sum = run(robot.pose_add(cart(turned), cart(at(0, 1, 0))));
  ASSERT_TRUE(sum);
  EXPECT_NEAR(sum->position().x(), 1, 1e-12);
  EXPECT_NEAR(sum->position().y(), 1, 1e-12);

  const auto product = run(robot.pose_times(cart(turned), cart(at(0, 1, 0))));
  ASSERT_TRUE(product);
  EXPECT_NEAR(product->position().x(), 0, 1e-12);  // (0, 1) turned by 90 degrees, then moved by (1, 0)
  EXPECT_NEAR(product->position().y(), 0, 1e-12);

  // Undoing the pose turns the negated position back by 90 degrees: (-1, 0) becomes (0, 1), and
  // the angle becomes -90 degrees.
  const auto inverse = run(robot.pose_inverse(cart(turned)));
  ASSERT_TRUE(inverse);
  EXPECT_NEAR(inverse->position().x(), 0, 1e-12);
  EXPECT_NEAR(inverse->position().y(), 1, 1e-12);
  EXPECT_NEAR(inverse->rotation().euler_zyx().z(), -M_PI / 2, 1e-12);
  // The first two names belong to the sum, whose second operand is queried as a delta; the next
  // two are the product's operands, and the last is the inverse's.
  EXPECT_EQ(f.controller.names(), (Strings{"KinematicsForward", "PoseDelta", "KinematicsForward",
                                           "KinematicsForward", "KinematicsForward"}));

  // A frame reference that does not resolve stops the arithmetic before anything is queued.
  f.controller.clear();
  Pose missing = cart(turned);
  missing.mutable_cart_frame_index()->set_name("posture_missing_frame");
  // The first operand could be resolved, yet no query for it may be queued either: the check of
  // texts() below covers both operands.
  EXPECT_EQ(run(robot.pose_add(cart(turned), missing)).error().display(), "error: frame not found");
  // The frame name is still unknown, but the unknown directory is the error that gets reported.
  missing.mutable_cart_frame_index()->set_dir("no_such_dir");
  EXPECT_EQ(run(robot.kinematics_forward(missing)).error().display(), "error: non dir");
  EXPECT_TRUE(f.controller.texts().empty());
}

TEST(NamedRecords, SaveLoadListAndRemove) {
  FakeRobot f;
  const Robot robot{*f.rc};
  orvik::posture::CartesianFrame frame;
  frame.mutable_position()->set_x(2);
  ASSERT_TRUE(run(robot.save_frame("nr_frame", frame, "")));
  Pose pose = cart(at(1, 2, 3));
  // The pose stores the name of the frame and not its contents; the contents are looked up on
  // loading.
  pose.mutable_cart_frame_index()->set_name("nr_frame");
  ASSERT_TRUE(run(robot.save_pose("nr_pose", pose, "")));
  ASSERT_TRUE(run(robot.save_tcp("nr_tcp", at(0, 0, 0.2), "")));

  const auto loaded = robot.load_pose("nr_pose", "");
  // Loading has two levels: the outer result fails on an error, the inner optional is empty when
  // there is no such record. Both are checked before the value is used.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->cart_frame().position().x(), 2);  // resolved from the frame record
  EXPECT_EQ((*robot.load_tcp("nr_tcp", ""))->position().z(), 0.2);
  const auto poses = robot.load_pose_list("");
  ASSERT_TRUE(poses);
  // Searched for and not compared with the whole list, because the store is shared and may hold
  // records of other tests.
  EXPECT_NE(std::find(poses->begin(), poses->end(), "nr_pose"), poses->end());
  const auto frames = robot.load_frame_list("");
  EXPECT_NE(std::find(frames->begin(), frames->end(), "nr_frame"), frames->end());
  const auto tcps = robot.load_tcp_list("");
  EXPECT_NE(std::find(tcps->begin(), tcps->end(), "nr_tcp"), tcps->end());

  // The frame goes away: the pose that names it no longer loads silently without it.
  ASSERT_TRUE(run(robot.save_frame("nr_frame", std::nullopt, "")));
  // The result is dereferenced, so this expects an empty optional: a removed record is an absence
  // and not an error.
  EXPECT_FALSE(*robot.load_frame("nr_frame", ""));
  EXPECT_EQ(robot.load_pose("nr_pose", "").error().display(), "error: frame not found");
  ASSERT_TRUE(run(robot.save_pose("nr_pose", std::nullopt, "")));
  EXPECT_FALSE(*robot.load_pose("nr_pose", ""));
  ASSERT_TRUE(run(robot.save_tcp("nr_tcp", std::nullopt, "")));
  EXPECT_FALSE(*robot.load_tcp("nr_tcp", ""));
  // Saving, loading, listing and removing work on the store alone, without a single command to the
  // controller.
  EXPECT_TRUE(f.controller.texts().empty());
}

TEST(NamedRecords, DirectoriesAndLogLines) {
  // create_dir may fail because the directory is left from an earlier run in the same process;
  // then it is enough that its database opens.
  ASSERT_TRUE(rc_test::tool().kvdb->create_dir("nr_dir") ||
              rc_test::tool().kvdb->db("nr_dir") != nullptr);
  FakeRobot f;
  const Robot robot{*f.rc};
  const auto file = test_support::temp_path("rc_named.log");
  test_support::LogCapture log(file);
  ASSERT_TRUE(run(robot.save_pose("p", cart(at(1, 0, 0)), "nr_dir")));
  EXPECT_TRUE(*robot.load_pose("p", "nr_dir"));
  EXPECT_FALSE(*robot.load_pose("p", ""));  // another directory
  const auto missing = run(robot.save_pose("p", std::nullopt, "no_such_dir"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "error: non dir");
  EXPECT_EQ(missing.error().debug(), "Custom(\"non dir\")");
  // The call failed and its line is there all the same, so the log shows requests and not just
  // successes.
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::posture - save_pose((\"p\", None, \"no_such_dir\"))\n"));
  // No tcp of this name was saved here: removing a record that does not exist counts as success,
  // unlike naming an unknown directory.
  ASSERT_TRUE(run(robot.save_tcp("t", std::nullopt, "")));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::kinematic - save_tcp((\"t\", None, \"\"))\n"));
  EXPECT_EQ(robot.load_frame_list("no_such_dir").error().display(), "error: non dir");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace file_posture_test
