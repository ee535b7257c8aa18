// Operations of the public robot service for power, settings and claw, on the robot handle's fake controller:
// which robot operation each request becomes, with which arguments (the commands the controller receives are
// those of the handle's operation), and how failures are answered.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "proto/pose_math.hpp"
#include "proto/posture.hpp"
#include "public_ops.hpp"
#include "controller/status/status.hpp"
#include "fake_arms.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/run_coro.hpp"
#include "test_support/temp_root.hpp"

namespace file_public_ops_test {
namespace {

namespace g = orvik_grpc;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using grpc_test::coordinate;
using grpc_test::position;
using google::protobuf::Empty;
using test_support::run;
using namespace std::chrono_literals;

// Setters are checked by comparing the commands of a service call with those of the matching
// handle call. Getters are checked the other way round: a snapshot is published, the reply is
// compared with it, and the controller must have received nothing. `robot` is taken from `srv` and
// has to be declared after it.
class PublicOps : public ::testing::Test {
 protected:
  std::vector<std::string> sent_by(const std::function<void()>& call) { return grpc_test::sent_by(arm, call); }
  /// Publishes `s` as the robot's newest snapshot and forgets the commands so far.
  void snapshot(const controller::status::Status& s) {
    grpc_test::publish(true, s);
    // Comes after publishing, so the record starts empty for the calls under test. A later check
    // for an empty record therefore covers the calls since the latest snapshot.
    arm.controller.clear();
  }
  rc_test::FakeRobot& arm = grpc_test::arm(true);
  g::GRpcServer srv = grpc_test::server(true);
  velmar::cmd::Robot robot = *srv.robot();
};

/// The handle's call and the request's, each run on its own.
struct SameCommands {
  const char* name;
  std::function<void()> call, expected;
};

// ---- Power, sleep, sync, teach mode ----------------------------------------------------------------------------

TEST_F(PublicOps, PowerSleepSyncTeachCallTheirRobotOperation) {
  robotc::SleepRequest sleep_ms;
  sleep_ms.set_time(1500);
  robotc::SleepRequest negative;
  negative.set_time(-20);
  robotc::SyncRequest sync_for;
  // The type does not alter the command: the expected call is the same plain sync() as for a
  // request without type.
  sync_for.set_type(7);
  // Checks for success with an empty reply, which serialises to zero bytes. The ASSERT returns
  // from this lambda, so a failed reply is not dereferenced on the next line.
  const auto ok = [](auto r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ByteSizeLong(), 0u);
  };
  const SameCommands cases[] = {
      {"sleep", [&] { ok(run(g::sleep(srv, sleep_ms))); }, [&] { (void)run(g::sleep_for(robot, 1500ms)); }},
      // A negative time sleeps 0 ms.
      {"negative", [&] { ok(run(g::sleep(srv, negative))); }, [&] { (void)run(g::sleep_for(robot, 0ms)); }},
      {"sync", [&] { ok(run(g::sync(srv, {}))); }, [&] { (void)run(robot.sync()); }},
      {"sync_for", [&] { ok(run(g::sync_for(srv, sync_for))); }, [&] { (void)run(robot.sync()); }},
      {"teach_mode", [&] { ok(run(g::teach_mode(srv, {}))); }, [&] { (void)run(robot.teach_mode()); }},
      {"end_teach_mode", [&] { ok(run(g::end_teach_mode(srv, {}))); }, [&] { (void)run(robot.end_teach_mode()); }},
  };
  for (const auto& c : cases) {
    const auto want = sent_by(c.expected);
    // Guards against two empty recordings being taken for equal.
    ASSERT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(sent_by(c.call), want) << c.name;
  }
  // The power-down: the joints off, then (after the handle's settling time) the power.
  arm.controller.clear();
  ok(run(g::power_down(srv, {})));
  // Compares the whole list, so a swapped order or an additional command fails as well.
  EXPECT_EQ(arm.controller.names(), (std::vector<std::string>{"Enable", "PowerOff"}));
}

// Each refusal names the command whose state should come back, so this also shows which command
// decides each answer: sync depends on "WaitMoveBufLen" and power_down on "PowerOff".
TEST_F(PublicOps, RefusedCommandsAnswerAbortedWithTheState) {
  // The power-off's own state is answered (the joint disable before it is the robot handle's business).
  grpc_test::refuse(arm, "PowerOff", CmdState::faild(CmdError::Kind::PowerOff));
  EXPECT_EQ(run(g::power_down(srv, {})).error(), (g::Status{10, "Cmd(Faild(PowerOff))"}));
  grpc_test::refuse(arm, "TeachMode", CmdState::faild(CmdError::Kind::MotorMode));
  EXPECT_EQ(run(g::teach_mode(srv, {})).error(), (g::Status{10, "Cmd(Faild(MotorMode))"}));
  grpc_test::refuse(arm, "WaitMoveBufLen", CmdState::ignored());
  EXPECT_EQ(run(g::sync(srv, {})).error(), (g::Status{10, "Cmd(Ignored)"}));
  grpc_test::refuse(arm, "Sleep", CmdState::ignored());
  // An empty request has time 0 and still sends its sleep, or the refusal could not show.
  EXPECT_EQ(run(g::sleep(srv, {})).error(), (g::Status{10, "Cmd(Ignored)"}));
}

TEST_F(PublicOps, SyncForLogsItsType) {
  test_support::TempRoot root;
  // Opened before the calls so that their lines are caught. Its directory lies under `root`, which
  // is declared first and so is destroyed last.
  test_support::LogCapture log(root.path() / "log");
  // The negative value shows that the type is logged with its sign and is not rejected.
  for (int type : {7, -1}) {
    robotc::SyncRequest req;
    req.set_type(type);
    ASSERT_TRUE(run(g::sync_for(srv, req)));
  }
  EXPECT_TRUE(log.wait_for("INFO grpc::rcs - sync for 7"));
  EXPECT_TRUE(log.wait_for("INFO grpc::rcs - sync for -1"));
  // One wait per request, whatever the type.
  EXPECT_EQ(arm.controller.names(), (std::vector<std::string>{"WaitMoveBufLen", "WaitMoveBufLen"}));
}

// ---- Speed factor, gravity, payload, TCP -----------------------------------------------------------------------

TEST_F(PublicOps, VelocityFactorIsTruncatedIntoThirtyTwoBits) {
  struct Case {
    double value;
    std::int32_t percent;
  };
  const Case cases[] = {{57.9, 57},
                        {5.0, 5},  // the robot raises it to 10
                        {-3.7, -3},
                        {std::numeric_limits<double>::quiet_NaN(), 0},
                        {1e12, 2147483647},
                        {-1e12, std::numeric_limits<std::int32_t>::min()},
                        {std::numeric_limits<double>::infinity(), 2147483647}};
  for (const auto& c : cases) {
    robotc::Factor f;
    f.set_value(c.value);
    // The handle gets the converted integer and applies its own limits, so this test pins the
    // conversion and not the final speed.
    const auto want = sent_by([&] { (void)run(robot.set_velocity_factor(c.percent)); });
    EXPECT_EQ(sent_by([&] { ASSERT_TRUE(run(g::set_velocity_factor(srv, f))); }), want) << c.value;
  }
}

TEST_F(PublicOps, VelocityFactorReadsTheSpeedScaleAsWholePercent) {
  struct Case {
    double scale;
    double percent;
  };
  // The scale times 100 is cut, not rounded. 0.555 gives 55, and 0.57 gives 56 because the product
  // in doubles falls just short of 57. NaN reads as 0.
  const Case cases[] = {{0.555, 55.0}, {0.57, 56.0}, {1.0, 100.0}, {0.1, 10.0},
                        {std::numeric_limits<double>::quiet_NaN(), 0.0}};
  for (const auto& c : cases) {
    controller::status::Status s;
    s.vel_scale = c.scale;
    snapshot(s);
    auto r = run(g::get_velocity_factor(srv, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value(), c.percent) << c.scale;
    EXPECT_TRUE(arm.controller.texts().empty());
  }
}

// Setting mass or centre of gravity alone passes std::nullopt for the other part. That keeps "not
// given" apart from zero: a mass request of 2.0 must become set_payload(2.0, std::nullopt), not a
// payload with its centre at the origin.
TEST_F(PublicOps, GravityAndPayloadSetters) {
  robotc::Payload payload;
  payload.set_mass(1.5);
  *payload.mutable_cog() = coordinate(0.01, 0, 0.05);
  robotc::PayloadMass mass;
  mass.set_mass(2.0);
  robotc::PayloadCog cog;
  *cog.mutable_cog() = coordinate(0, 0.02, 0);
  const SameCommands cases[] = {
      {"gravity", [&] { ASSERT_TRUE(run(g::set_gravity(srv, coordinate(0, 0, -9.8)))); },
       [&] { (void)run(robot.set_gravity(position(0, 0, -9.8))); }},
      {"payload", [&] { ASSERT_TRUE(run(g::set_payload(srv, payload))); },
       [&] { (void)run(robot.set_payload(1.5, position(0.01, 0, 0.05))); }},
      {"mass", [&] { ASSERT_TRUE(run(g::set_payload_mass(srv, mass))); },
       [&] { (void)run(robot.set_payload(2.0, std::nullopt)); }},
      {"cog", [&] { ASSERT_TRUE(run(g::set_payload_cog(srv, cog))); },
       [&] { (void)run(robot.set_payload(std::nullopt, position(0, 0.02, 0))); }},
  };
  for (const auto& c : cases) {
    const auto want = sent_by(c.expected);
    ASSERT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(sent_by(c.call), want) << c.name;
  }
}

// The centre of gravity is a message field, so its absence can be told from a zero one. Code 3 is
// gRPC's INVALID_ARGUMENT, and the text names the field. The check comes before any command, so
// the mass of 3 is not applied on its own either.
TEST_F(PublicOps, PayloadWithoutCogIsInvalidAndTouchesNothing) {
  robotc::Payload payload;
  payload.set_mass(3);
  EXPECT_EQ(run(g::set_payload(srv, payload)).error(), (g::Status{3, "cog"}));
  EXPECT_EQ(run(g::set_payload_cog(srv, {})).error(), (g::Status{3, "cog"}));
  EXPECT_TRUE(arm.controller.texts().empty());
}

// The requests are empty, yet these setters still reach the controller, unlike the payload setters
// that insist on a centre of gravity. Each answer is therefore the controller's state under code
// 10.
TEST_F(PublicOps, SettingFailuresAnswerAborted) {
  grpc_test::refuse(arm, "Gravity", CmdState::faild(CmdError::Kind::Unknown));
  EXPECT_EQ(run(g::set_gravity(srv, {})).error(), (g::Status{10, "Cmd(Faild(Unknown))"}));
  grpc_test::refuse(arm, "SetPayload", CmdState::faild(CmdError::Kind::Moving));
  EXPECT_EQ(run(g::set_payload_mass(srv, {})).error(), (g::Status{10, "Cmd(Faild(Moving))"}));
  grpc_test::refuse(arm, "Tcp", CmdState::ignored());
  EXPECT_EQ(run(g::set_tcp(srv, {})).error(), (g::Status{10, "Cmd(Ignored)"}));
}

TEST_F(PublicOps, GettersReadTheSnapshot) {
  controller::status::Status s;
  s.gravity = {0, 9.8, 0};
  s.payload.mass = 2.5;
  s.payload.cog = {0.1, 0.2, 0.3};
  snapshot(s);
  auto gravity = run(g::get_gravity(srv, {}));
  ASSERT_TRUE(gravity);
  EXPECT_EQ(gravity->y(), 9.8);
  auto payload = run(g::get_payload(srv, {}));
  // Stops the test here, before the reply is dereferenced, if it is an error or lacks the centre
  // of gravity.
  ASSERT_TRUE(payload && payload->has_cog());
  EXPECT_EQ(payload->mass(), 2.5);
  EXPECT_EQ(payload->cog().z(), 0.3);
  EXPECT_EQ(run(g::get_payload_mass(srv, {}))->mass(), 2.5);
  auto cog = run(g::get_payload_cog(srv, {}));
  ASSERT_TRUE(cog && cog->has_cog());
  EXPECT_EQ(cog->cog().x(), 0.1);
  // A zero centre of gravity is still present.
  s.payload.cog = {0, 0, 0};
  snapshot(s);
  EXPECT_TRUE(run(g::get_payload_cog(srv, {}))->has_cog());
  EXPECT_TRUE(arm.controller.texts().empty());
}

// Roll, pitch and yaw go to the angles about x, y and z. The expected rotation comes from the same
// to_rotation helper, so what is tested is which angle lands on which axis and not the conversion
// itself.
TEST_F(PublicOps, TcpSetterBuildsThePoseFromRollPitchYaw) {
  // An empty Pr is the flange: zeros everywhere.
  orvik::posture::CartesianPose flange;
  *flange.mutable_position() = position(0, 0, 0);
  *flange.mutable_rotation() = proto::pose::to_rotation({});
  robotc::Pr pr;
  *pr.mutable_position() = coordinate(0.01, 0.02, 0.1);
  // Different angles, so that two of them exchanged would give another pose.
  pr.mutable_rotation()->set_r(0.1);
  pr.mutable_rotation()->set_p(0.2);
  pr.mutable_rotation()->set_y(0.3);
  orvik::posture::EulerZyx e;
  e.set_x(0.1);
  e.set_y(0.2);
  e.set_z(0.3);
  orvik::posture::CartesianPose tool;
  *tool.mutable_position() = position(0.01, 0.02, 0.1);
  *tool.mutable_rotation() = proto::pose::to_rotation(e);
  const SameCommands cases[] = {
      {"flange", [&] { ASSERT_TRUE(run(g::set_tcp(srv, {}))); }, [&] { (void)run(robot.set_tcp(flange)); }},
      {"tool", [&] { ASSERT_TRUE(run(g::set_tcp(srv, pr))); }, [&] { (void)run(robot.set_tcp(tool)); }},
  };
  for (const auto& c : cases) {
    const auto want = sent_by(c.expected);
    ASSERT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(sent_by(c.call), want) << c.name;
  }
}

// Both submessages are set even when their values are zero, so a client need not handle a missing
// part.
TEST_F(PublicOps, TcpGetterAlwaysAnswersBothParts) {
  auto zero = run(g::get_tcp(srv, {}));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->has_position() && zero->has_rotation());
  // A submessage that is present takes up bytes even if its own fields are all zero, so this tells
  // a zero pose from an empty reply.
  EXPECT_GT(zero->ByteSizeLong(), 0u);
  controller::status::Status s;
  // The angles come first, in the order z, y, x, and then the position. So 0.3 has to come back as
  // the yaw and 0.1 as the roll.
  s.tcp_transform = vqz_transform{{0.3, 0.2, 0.1}, {0.01, 0.02, 0.03}};
  snapshot(s);
  auto r = run(g::get_tcp(srv, {}));
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->position().x(), 0.01);
  EXPECT_DOUBLE_EQ(r->position().z(), 0.03);
  EXPECT_NEAR(r->rotation().r(), 0.1, 1e-12);  // gamma: about x
  EXPECT_NEAR(r->rotation().p(), 0.2, 1e-12);
  EXPECT_NEAR(r->rotation().y(), 0.3, 1e-12);  // alpha: about z
}

// ---- Claw and tool force -----------------------------------------------------------------------------------------

TEST_F(PublicOps, ClawSettersPassTheirValue) {
  robotc::Amplitude a;
  a.set_amplitude(50);
  robotc::Force f;
  f.set_force(30.5);
  const SameCommands cases[] = {
      {"amplitude", [&] { ASSERT_TRUE(run(g::set_claw_amplitude(srv, a))); },
       [&] { (void)run(robot.set_claw_aio(orvik::claw::AMPLITUDE, 50)); }},
      {"force", [&] { ASSERT_TRUE(run(g::set_claw_force(srv, f))); },
       [&] { (void)run(robot.set_claw_aio(orvik::claw::FORCE, 30.5)); }},
  };
  for (const auto& c : cases) {
    const auto want = sent_by(c.expected);
    ASSERT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(sent_by(c.call), want) << c.name;
  }
}

// The snapshot differs from the request in each field the reply carries: amplitude 12 against 80,
// force 40 against 60, weight 0 against 5, hold_on 1 against 0. An echoed request would fail all
// four checks.
TEST_F(PublicOps, SetClawAnswersAFreshReadingNotAnEcho) {
  controller::status::Status s;
  s.claw_amplitude = 12;
  s.claw_force_sent = 40;
  s.claw_settled = true;
  snapshot(s);
  robotc::ClawInfo req;
  req.set_amplitude(80);
  req.set_force(60);
  req.set_weight(5);
  req.set_hold_on(0);
  // The handle takes the force first and the amplitude second, the reverse of the order in which
  // the request is filled above.
  const auto want = sent_by([&] { (void)run(robot.set_claw(60.0, 80.0)); });
  // Declared outside the lambda because sent_by returns the commands; the reply has to be carried
  // out separately.
  g::Reply<robotc::ClawInfo> r;
  EXPECT_EQ(sent_by([&] { r = run(g::set_claw(srv, req)); }), want);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->amplitude(), 12);
  EXPECT_EQ(r->force(), 40);
  EXPECT_EQ(r->weight(), 0);
  // Follows from claw_settled being true in the snapshot, not from the 0 in the request.
  EXPECT_EQ(r->hold_on(), 1);
}

TEST_F(PublicOps, ClawFailureAndRetiredWeight) {
  // One handler covers both claw commands, which have different names. It returns true for a
  // command it has given a state and false for the sleeps, which it leaves alone.
  arm.controller.set_handler([](rc_test::FakeController::Command& c) {
    if (c.cmd().index() == 0) return false;  // sleeps
    c.set_state(CmdState::faild(CmdError::Kind::ClawUninit));
    return true;
  });
  EXPECT_EQ(run(g::set_claw_amplitude(srv, {})).error(), (g::Status{10, "Cmd(Faild(ClawUninit))"}));
  EXPECT_EQ(run(g::set_claw(srv, {})).error(), (g::Status{10, "Cmd(Faild(ClawUninit))"}));
  // The amplitude alone travels as "WriteGripper", the full claw setting as "SetGripper". Each is
  // sent once, with no second try after the refusal.
  EXPECT_EQ(arm.controller.names(), (std::vector<std::string>{"WriteGripper", "SetGripper"}));
  EXPECT_EQ(run(g::get_claw_weight(srv, {})).error(), (g::Status{14, "DEPRECATED"}));
  // Still two commands: the retired weight method sent none.
  EXPECT_EQ(arm.controller.names().size(), 2u);
}

TEST_F(PublicOps, ClawAndForceGetters) {
  controller::status::Status s;
  s.claw_amplitude = 33;
  s.claw_settled = false;
  // Six different numbers show which half is read: the reply holds the force 1, -2, 3 and leaves
  // out the torque 4, 5, 6.
  s.tcp_force = vqz_wrench{{1, -2, 3}, {4, 5, 6}};
  snapshot(s);
  EXPECT_EQ(run(g::get_claw_amplitude(srv, {}))->amplitude(), 33);
  EXPECT_EQ(run(g::get_claw_hold_on(srv, {}))->hold_on(), 0);
  auto claw = run(g::get_claw(srv, {}));
  EXPECT_EQ(claw->weight(), 0);
  // The snapshot leaves claw_force_sent at its default, so no value set in this test explains the
  // 100.
  EXPECT_EQ(claw->force(), 100);  // the force in force at start
  auto force = run(g::get_tcp_force(srv, {}));
  ASSERT_TRUE(force);
  EXPECT_EQ(std::vector<double>(force->values().begin(), force->values().end()), (std::vector<double>{1, -2, 3}));
  s.tcp_force = {};
  snapshot(s);
  // A zero force is still answered with three values, not with an empty list.
  EXPECT_EQ(run(g::get_tcp_force(srv, {}))->values_size(), 3);
  EXPECT_TRUE(arm.controller.texts().empty());
}

}  // namespace
}  // namespace file_public_ops_test
