// Operations of the public robot service for power, settings, claw and motions, against the recording robot:
// which robot operation each request becomes, with which arguments, and how failures are answered.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/pose_math.hpp"
#include "proto/posture.hpp"
#include "public_ops.hpp"
#include "recording_robot.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/run_coro.hpp"
#include "test_support/temp_root.hpp"

namespace file_public_ops_test {
namespace {

namespace g = orvik_grpc;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using g::testing::coordinate;
using g::testing::describe;
using g::testing::position;
using g::testing::refused;
using g::testing::RecordingRobot;
using Call = RecordingRobot::Call;
using google::protobuf::Empty;
using test_support::run;

class PublicOps : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingRobot> robot = std::make_shared<RecordingRobot>();
  g::GRpcServer srv = robot->server();
};

// ---- Power, sleep, sync, teach mode ----------------------------------------------------------------------------

TEST_F(PublicOps, PowerSleepSyncTeachCallTheirRobotOperation) {
  robotc::SleepRequest sleep_ms;
  sleep_ms.set_time(1500);
  robotc::SleepRequest negative;
  negative.set_time(-20);
  robotc::SyncRequest sync_for;
  sync_for.set_type(7);
  struct Case {
    std::function<g::AsyncReply<robotc::CmdId>()> call;
    Call expect;
  };
  const Case cases[] = {
      {[&] { return g::power_down(srv, {}); }, {"powerdown", {}}},
      {[&] { return g::sleep(srv, sleep_ms); }, {"sleep", {"1500"}}},
      {[&] { return g::sleep(srv, negative); }, {"sleep", {"0"}}},  // a negative time sleeps 0 ms
      {[&] { return g::sync(srv, {}); }, {"sync", {}}},
      {[&] { return g::sync_for(srv, sync_for); }, {"sync", {}}},
      {[&] { return g::teach_mode(srv, {}); }, {"teach_mode", {}}},
      {[&] { return g::end_teach_mode(srv, {}); }, {"end_teach_mode", {}}},
  };
  for (const auto& c : cases) {
    robot->calls.clear();
    auto r = run(c.call());
    ASSERT_TRUE(r) << c.expect.name;
    EXPECT_EQ(r->ByteSizeLong(), 0u);
    EXPECT_EQ(robot->calls, std::vector<Call>{c.expect});
  }
}

TEST_F(PublicOps, RefusedCommandsAnswerAbortedWithTheState) {
  // The power-off's own state is answered (the joint disable before it is the robot handle's business).
  robot->fail("powerdown", refused(CmdError::Kind::PowerOff));
  robot->fail("teach_mode", refused(CmdError::Kind::MotorMode));
  robot->fail("sync", velmar::Error::cmd(CmdState::ignored()));
  robot->fail("sleep", velmar::Error::cmd(CmdState::ignored()));
  EXPECT_EQ(run(g::power_down(srv, {})).error(), (g::Status{10, "Cmd(Faild(PowerOff))"}));
  EXPECT_EQ(run(g::teach_mode(srv, {})).error(), (g::Status{10, "Cmd(Faild(MotorMode))"}));
  EXPECT_EQ(run(g::sync(srv, {})).error(), (g::Status{10, "Cmd(Ignored)"}));
  EXPECT_EQ(run(g::sleep(srv, {})).error(), (g::Status{10, "Cmd(Ignored)"}));
}

TEST_F(PublicOps, SyncForLogsItsType) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log");
  for (int type : {7, -1}) {
    robotc::SyncRequest req;
    req.set_type(type);
    ASSERT_TRUE(run(g::sync_for(srv, req)));
  }
  EXPECT_TRUE(log.wait_for("INFO grpc::rcs - sync for 7"));
  EXPECT_TRUE(log.wait_for("INFO grpc::rcs - sync for -1"));
  EXPECT_EQ(robot->names(), (std::vector<std::string>{"sync", "sync"}));
}

// ---- Speed factor, gravity, payload, TCP -----------------------------------------------------------------------

TEST_F(PublicOps, VelocityFactorIsTruncatedIntoThirtyTwoBits) {
  struct Case {
    double value;
    std::string percent;
  };
  const Case cases[] = {{57.9, "57"},
                        {5.0, "5"},  // the robot raises it to 10
                        {-3.7, "-3"},
                        {std::numeric_limits<double>::quiet_NaN(), "0"},
                        {1e12, "2147483647"},
                        {-1e12, "-2147483648"},
                        {std::numeric_limits<double>::infinity(), "2147483647"}};
  for (const auto& c : cases) {
    robot->calls.clear();
    robotc::Factor f;
    f.set_value(c.value);
    ASSERT_TRUE(run(g::set_velocity_factor(srv, f)));
    EXPECT_EQ(robot->calls, (std::vector<Call>{{"set_velocity_factor", {c.percent}}})) << c.value;
  }
}

TEST_F(PublicOps, VelocityFactorReadsTheSpeedScaleAsWholePercent) {
  struct Case {
    double scale;
    double percent;
  };
  const Case cases[] = {{0.555, 55.0}, {0.57, 56.0}, {1.0, 100.0}, {0.1, 10.0},
                        {std::numeric_limits<double>::quiet_NaN(), 0.0}};
  for (const auto& c : cases) {
    robot->snapshot->vel_scale = c.scale;
    auto r = run(g::get_velocity_factor(srv, {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value(), c.percent) << c.scale;
  }
  EXPECT_TRUE(robot->calls.empty());
}

TEST_F(PublicOps, GravityAndPayloadSetters) {
  ASSERT_TRUE(run(g::set_gravity(srv, coordinate(0, 0, -9.8))));
  robotc::Payload payload;
  payload.set_mass(1.5);
  *payload.mutable_cog() = coordinate(0.01, 0, 0.05);
  ASSERT_TRUE(run(g::set_payload(srv, payload)));
  robotc::PayloadMass mass;
  mass.set_mass(2.0);
  ASSERT_TRUE(run(g::set_payload_mass(srv, mass)));
  robotc::PayloadCog cog;
  *cog.mutable_cog() = coordinate(0, 0.02, 0);
  ASSERT_TRUE(run(g::set_payload_cog(srv, cog)));
  const std::vector<Call> want{
      {"set_gravity", {describe(position(0, 0, -9.8))}},
      {"set_payload", {"Some(1.5)", "Some(" + describe(position(0.01, 0, 0.05)) + ")"}},
      {"set_payload", {"Some(2)", "None"}},
      {"set_payload", {"None", "Some(" + describe(position(0, 0.02, 0)) + ")"}},
  };
  EXPECT_EQ(robot->calls, want);
}

TEST_F(PublicOps, PayloadWithoutCogIsInvalidAndTouchesNothing) {
  robotc::Payload payload;
  payload.set_mass(3);
  EXPECT_EQ(run(g::set_payload(srv, payload)).error(), (g::Status{3, "cog"}));
  EXPECT_EQ(run(g::set_payload_cog(srv, {})).error(), (g::Status{3, "cog"}));
  EXPECT_TRUE(robot->calls.empty());
}

TEST_F(PublicOps, SettingFailuresAnswerAborted) {
  robot->fail("set_gravity", velmar::Error::custom("non dir"));
  robot->fail("set_payload", refused(CmdError::Kind::Moving));
  robot->fail("set_tcp", velmar::Error::cmd(CmdState::ignored()));
  EXPECT_EQ(run(g::set_gravity(srv, {})).error(), (g::Status{10, "Custom(\"non dir\")"}));
  EXPECT_EQ(run(g::set_payload_mass(srv, {})).error(), (g::Status{10, "Cmd(Faild(Moving))"}));
  EXPECT_EQ(run(g::set_tcp(srv, {})).error(), (g::Status{10, "Cmd(Ignored)"}));
}

TEST_F(PublicOps, GettersReadTheSnapshot) {
  auto& s = *robot->snapshot;
  s.gravity = {0, 9.8, 0};
  s.payload.mass = 2.5;
  s.payload.cog = {0.1, 0.2, 0.3};
  auto gravity = run(g::get_gravity(srv, {}));
  ASSERT_TRUE(gravity);
  EXPECT_EQ(gravity->y(), 9.8);
  auto payload = run(g::get_payload(srv, {}));
  ASSERT_TRUE(payload && payload->has_cog());
  EXPECT_EQ(payload->mass(), 2.5);
  EXPECT_EQ(payload->cog().z(), 0.3);
  EXPECT_EQ(run(g::get_payload_mass(srv, {}))->mass(), 2.5);
  auto cog = run(g::get_payload_cog(srv, {}));
  ASSERT_TRUE(cog && cog->has_cog());
  EXPECT_EQ(cog->cog().x(), 0.1);
  // A zero centre of gravity is still present.
  s.payload.cog = {0, 0, 0};
  EXPECT_TRUE(run(g::get_payload_cog(srv, {}))->has_cog());
  EXPECT_TRUE(robot->calls.empty());
}

TEST_F(PublicOps, TcpSetterBuildsThePoseFromRollPitchYaw) {
  // An empty Pr is the flange: zeros everywhere.
  ASSERT_TRUE(run(g::set_tcp(srv, {})));
  orvik::posture::CartesianPose flange;
  *flange.mutable_position() = position(0, 0, 0);
  *flange.mutable_rotation() = proto::pose::to_rotation({});
  robotc::Pr pr;
  *pr.mutable_position() = coordinate(0.01, 0.02, 0.1);
  pr.mutable_rotation()->set_r(0.1);
  pr.mutable_rotation()->set_p(0.2);
  pr.mutable_rotation()->set_y(0.3);
  ASSERT_TRUE(run(g::set_tcp(srv, pr)));
  orvik::posture::EulerZyx e;
  e.set_x(0.1);
  e.set_y(0.2);
  e.set_z(0.3);
  orvik::posture::CartesianPose tool;
  *tool.mutable_position() = position(0.01, 0.02, 0.1);
  *tool.mutable_rotation() = proto::pose::to_rotation(e);
  EXPECT_EQ(robot->calls, (std::vector<Call>{{"set_tcp", {describe(flange)}}, {"set_tcp", {describe(tool)}}}));
}

TEST_F(PublicOps, TcpGetterAlwaysAnswersBothParts) {
  auto zero = run(g::get_tcp(srv, {}));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->has_position() && zero->has_rotation());
  EXPECT_GT(zero->ByteSizeLong(), 0u);
  robot->snapshot->tcp_transform = vqz_transform{{0.3, 0.2, 0.1}, {0.01, 0.02, 0.03}};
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
  ASSERT_TRUE(run(g::set_claw_amplitude(srv, a)));
  ASSERT_TRUE(run(g::set_claw_force(srv, f)));
  EXPECT_EQ(robot->calls,
            (std::vector<Call>{{"set_claw_aio", {"AMPLITUDE", "50"}}, {"set_claw_aio", {"FORCE", "30.5"}}}));
}

TEST_F(PublicOps, SetClawAnswersAFreshReadingNotAnEcho) {
  robot->snapshot->claw_amplitude = 12;
  robot->snapshot->claw_force_sent = 40;
  robot->snapshot->claw_settled = true;
  robotc::ClawInfo req;
  req.set_amplitude(80);
  req.set_force(60);
  req.set_weight(5);
  req.set_hold_on(0);
  auto r = run(g::set_claw(srv, req));
  ASSERT_TRUE(r);
  EXPECT_EQ(robot->calls, (std::vector<Call>{{"set_claw", {"Some(60)", "Some(80)"}}}));
  EXPECT_EQ(r->amplitude(), 12);
  EXPECT_EQ(r->force(), 40);
  EXPECT_EQ(r->weight(), 0);
  EXPECT_EQ(r->hold_on(), 1);
}

TEST_F(PublicOps, ClawFailureAndRetiredWeight) {
  robot->fail("set_claw_aio", refused(CmdError::Kind::ClawUninit));
  robot->fail("set_claw", refused(CmdError::Kind::ClawUninit));
  EXPECT_EQ(run(g::set_claw_amplitude(srv, {})).error(), (g::Status{10, "Cmd(Faild(ClawUninit))"}));
  EXPECT_EQ(run(g::set_claw(srv, {})).error(), (g::Status{10, "Cmd(Faild(ClawUninit))"}));
  EXPECT_EQ(robot->names(), (std::vector<std::string>{"set_claw_aio", "set_claw"}));
  EXPECT_EQ(run(g::get_claw_weight(srv, {})).error(), (g::Status{14, "DEPRECATED"}));
  EXPECT_EQ(robot->calls.size(), 2u);
}

TEST_F(PublicOps, ClawAndForceGetters) {
  auto& s = *robot->snapshot;
  s.claw_amplitude = 33;
  s.claw_settled = false;
  s.tcp_force = vqz_wrench{{1, -2, 3}, {4, 5, 6}};
  EXPECT_EQ(run(g::get_claw_amplitude(srv, {}))->amplitude(), 33);
  EXPECT_EQ(run(g::get_claw_hold_on(srv, {}))->hold_on(), 0);
  auto claw = run(g::get_claw(srv, {}));
  EXPECT_EQ(claw->weight(), 0);
  EXPECT_EQ(claw->force(), 100);  // the force in force at start
  auto force = run(g::get_tcp_force(srv, {}));
  ASSERT_TRUE(force);
  EXPECT_EQ(std::vector<double>(force->values().begin(), force->values().end()), (std::vector<double>{1, -2, 3}));
  s.tcp_force = {};
  EXPECT_EQ(run(g::get_tcp_force(srv, {}))->values_size(), 3);
  EXPECT_TRUE(robot->calls.empty());
}

}  // namespace
}  // namespace file_public_ops_test
