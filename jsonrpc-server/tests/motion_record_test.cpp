// The motion area's recording, stored trajectories and replay on the simulated arm, the size a recording may
// reach, and the teach and force methods.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "area_helpers.hpp"
#include "controller/status/status.hpp"
#include "orvik/kinematic.pb.h"
#include "orvik/motion.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_motion_record_test {
namespace {

using namespace areas_test;
using orvik::motion::Trajectory;

// The two poses differ in each of the six joints by at least 0.1, far above the 1e-3 tolerance
// used below, so a near() check cannot mistake one for the other.
const std::vector<double> kHome{0, 0, 0, 0, 0, 0};
const std::vector<double> kAway{0.3, -0.2, 0.3, 0.1, 0.2, -0.1};

// Reads the pose through the method table like any client would, so it shows what get_kin_data
// reports at the moment of the call. Callers poll it while the arm may still be settling.
std::vector<double> joints_now() {
  const auto k = parse<orvik::kinematic::KinData>(ok("get_kin_data"));
  return {k.actual_joint_pose().begin(), k.actual_joint_pose().end()};
}

// Compares joint by joint, not by overall distance: with a tolerance of 1e-3 one joint off by
// 0.002 is enough to fail. Lists of different length are not near, which also keeps the index
// inside b.
bool near(const std::vector<double>& a, const std::vector<double>& b, double tol) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::abs(a[i] - b[i]) > tol) return false;
  return true;
}

TEST(MotionRecording, RecordThenReplayFromTheFirstPoint) {
  ready_arm();
  ok("move_joint", joint_move(kHome));
  ok("wait_move");

  // Recording has to start before the move it captures. The duration of 0.01 s becomes each
  // point's spacing, and kind PVT decides which joint fields are stored; both are checked on the
  // loaded trajectory.
  EXPECT_EQ(ok("start_record_trajectory", args(R"({"duration":0.01,"kind":"PVT"})")), "{}");
  ok("move_joint", joint_move(kAway, 1.0, 2.0));
  ok("wait_move");
  EXPECT_EQ(ok("end_record_trajectory", args(R"({"name":"rec"})")), "{}");

  const auto t = parse<Trajectory>(ok("load_trajectory", args(R"({"name":"rec"})")));
  // At 0.01 s a point, more than ten points means over 0.1 s was captured, so the move itself is
  // in the recording and not just its start.
  ASSERT_GT(t.data_size(), 10);
  EXPECT_EQ(t.kind(), orvik::motion::PVT);
  EXPECT_DOUBLE_EQ(t.data(0).duration(), 0.01);
  // PVT keeps a velocity beside the pose but no acceleration, so has_acc() must be false and not
  // merely zero.
  EXPECT_TRUE(t.data(1).joints(0).has_velocity());
  EXPECT_FALSE(t.data(1).joints(0).has_acc());

  // Elsewhere, then the replay: a joint move to the first point, awaited, then the point stream.
  const std::uint32_t before = motion_id(ok("move_joint", joint_move({0.1, 0.1, 0.1, 0.1, 0.1, 0.1})));
  ok("wait_move");
  const auto file = test_support::temp_path("jsonrpc_replay.log");
  // The capture is opened before the replay is asked for, because the lines waited for below are
  // written while move_trajectory runs.
  test_support::LogCapture log(file);
  const std::uint32_t replay = motion_id(ok("move_trajectory", args(R"({"name":"rec"})")));
  // With `before` = 7, the approach takes at least 8 and the point stream at least 9. An answer of
  // 8 would mean that the id of the approach was returned, and waiting on it would end too early.
  EXPECT_GE(replay, before + 2);  // the approach move had its own id
  // Read once, without polling: the piecewise group must already be in force when move_trajectory
  // answers.
  EXPECT_EQ(tg_group(), velmar::cmd::kGroupPiecewise);
  EXPECT_TRUE(log.wait_for(R"(INFO velmar::cmd::motion - move_trajectory(("rec", "")))"));
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::motion - movej("));
  EXPECT_EQ(ok("wait_move", args(R"({"id":)" + std::to_string(replay) + "}")), "{}");
  EXPECT_EQ(motion_state(replay), "FINISHED");
  // The recording ended at kAway, so a full replay ends there too. Polling allows for a reported
  // pose that settles after the motion counts as finished.
  EXPECT_TRUE(eventually([] { return near(joints_now(), kAway, 1e-3); })) << ::testing::PrintToString(joints_now());
}

TEST(MotionRecording, NoMoveComesBetweenTheApproachAndTheReplay) {
  ready_arm();
  ok("move_joint", joint_move(kHome));
  ok("wait_move");
  // A short stored trajectory that starts away from where the arm is.
  Trajectory t;
  t.set_kind(orvik::motion::PT);
  for (int i = 0; i < 20; ++i) {
    auto* p = t.add_data();
    p->set_duration(0.01);
    // Each point moves every joint on by 0.001, so the stream runs from kAway to kAway + 0.019 in
    // twenty points. The first point is far from kHome, which forces an approach move.
    for (const double q : kAway) p->add_joints()->set_pose(q + 0.001 * i);
  }
  const std::string data = orvik_proto::json::to_json(t).value();
  ASSERT_EQ(ok("save_trajectory", args(R"({"name":"away","data":)" + data + "}")), "{}");

  // Taken before the replay starts; a higher running id then proves that the approach has begun.
  const std::uint32_t before = velmar::RC_SIMU.get()->get_status()->motion_running_id;
  // Started without waiting, so this thread can ask for a second move while the approach is still
  // running.
  auto replay = start_call("move_trajectory", args(R"({"name":"away"})"));
  // The approach is under way; a joint move asked for now waits until the replay is queued.
  ASSERT_TRUE(eventually([&] { return velmar::RC_SIMU.get()->get_status()->motion_running_id > before; }));
  auto other = start_call("move_joint", joint_move(kHome, 1.0, 2.0));
  const auto r = replay.get();
  ASSERT_TRUE(r) << r.error().message;
  const auto o = other.get();
  ASSERT_TRUE(o) << o.error().message;
  // Ids grow in the order motions are queued, so the smaller id shows that the replay got in
  // first, although the joint move was asked for during the approach.
  EXPECT_LT(motion_id(*r), motion_id(*o));
  EXPECT_EQ(ok("wait_move"), "{}");
  // The joint move ran last, so the arm rests at kHome. Had it slipped in before the point stream,
  // the arm would have ended near kAway + 0.019.
  EXPECT_TRUE(eventually([] { return near(joints_now(), kHome, 1e-3); })) << ::testing::PrintToString(joints_now());
}

TEST(MotionRecording, EndResolvesTheDirectoryBeforeTakingTheRecording) {
  ready_arm();
  // Nothing is being recorded here, so ending must fail. rfind with position 0 matches only at the
  // start, which makes the next check a prefix test.
  const auto none = error_of("end_record_trajectory");
  EXPECT_EQ(none.code, -32001);
  EXPECT_EQ(none.message.rfind("cmd error: ", 0), 0u) << none.message;
  EXPECT_NE(none.message.find("Unknown"), std::string::npos) << none.message;

  // Started without params to exercise the defaults, which the loaded trajectory shows further
  // down: kind PT and a point every 0.1 s.
  EXPECT_EQ(ok("start_record_trajectory"), "{}");
  // An unknown directory must be refused before the recorded points are taken out. In the other
  // order this failed call would use up the recording, and storing it as "kept" would find
  // nothing.
  EXPECT_EQ(error_of("end_record_trajectory", args(R"({"name":"lost","dir":"no such dir"})")).message,
            "error: non dir");
  // The recording goes on and can still be stored.
  EXPECT_EQ(ok("end_record_trajectory", args(R"({"name":"kept"})")), "{}");
  const auto t = parse<Trajectory>(ok("load_trajectory", args(R"({"name":"kept"})")));
  ASSERT_GE(t.data_size(), 1);
  EXPECT_EQ(t.kind(), orvik::motion::PT);
  EXPECT_DOUBLE_EQ(t.data(0).duration(), 0.1);  // no duration: every 0.1 s
  EXPECT_FALSE(t.data(0).joints(0).has_velocity());
}

TEST(MotionRecording, ReplayOfNothingIsIgnored) {
  ready_arm();
  EXPECT_EQ(error_of("move_trajectory", args(R"({"name":"never stored"})")).message, "cmd error: Ignored");
  // A trajectory without points may be stored, but replaying it gives the same answer as a name
  // that was never stored. An unknown directory is told apart by its own message.
  EXPECT_EQ(ok("save_trajectory", args(R"({"name":"empty","data":{"kind":"PT"}})")), "{}");
  EXPECT_EQ(error_of("move_trajectory", args(R"({"name":"empty"})")).message, "cmd error: Ignored");
  EXPECT_EQ(error_of("move_trajectory", args(R"({"name":"x","dir":"no such dir"})")).message, "error: non dir");
}

TEST(MotionRecording, AFullRecordingFitsInOneReply) {
  // The longest numbers the writer produces, in every field of the kind.
  for (const int kind : {0, 1, 2}) {
    for (const std::size_t joints : {std::size_t{1}, std::size_t{6}, std::size_t{8}}) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << ", " << joints << " joints");
      // The cap depends on joints and kind because both set the size of one point in the reply.
      const std::size_t cap = velmar::cmd::Robot::record_cap(joints, kind);
      EXPECT_LE(cap, 65536u);
      EXPECT_GE(cap, 10000u);  // still minutes at the fastest rate
      Trajectory t;
      t.set_kind(static_cast<orvik::motion::PvatKind>(kind));
      for (std::size_t i = 0; i < cap; ++i) {
        auto* p = t.add_data();
        // This value prints as 24 characters: a sign, 17 digits, the point and a three-digit
        // exponent with its sign. With 8 joints and kind 2 a point holds 25 such numbers, 600
        // characters before names and punctuation.
        p->set_duration(-1.2345678901234567e-300);
        for (std::size_t j = 0; j < joints; ++j) {
          auto* m = p->add_joints();
          m->set_pose(-1.2345678901234567e-300);
          // Fields follow the kind: 0 has the pose alone, 1 adds velocity, 2 adds acceleration as
          // well.
          if (kind >= 1) m->set_velocity(-1.2345678901234567e-300);
          if (kind == 2) m->set_acc(-1.2345678901234567e-300);
        }
      }
      const auto json = orvik_proto::json::to_json(t, orvik_proto::json::Style::Compact);
      ASSERT_TRUE(json);
      // The 1024 bytes leave room for what the reply wraps around the result.
      EXPECT_LT(json->size() + 1024, velmar::cmd::kMaxReplyBytes);
    }
  }
}

TEST(MotionForce, SensorAddressMustFitOneByte) {
  ready_arm();
  // 300 does not fit in a byte and must be refused as invalid params, not cut down to 44. The
  // largest value that fits, 255, is accepted below.
  const auto e = error_of("set_force_mode_sensor", args(R"({"sensor":"CONTINUOUS","address":300})"));
  EXPECT_EQ(e.code, -32602);
  EXPECT_EQ(error_of("set_force_mode_sensor", args(R"({"sensor":3})")).code, -32602);

  const auto file = test_support::temp_path("jsonrpc_force_kind.log");
  test_support::LogCapture log(file);
  EXPECT_EQ(ok("set_force_mode_sensor", args(R"({"sensor":"CONTINUOUS","address":255})")), "{}");
  EXPECT_TRUE(log.wait_for("INFO velmar::cmd::motion - set_force_kind((Continuous, 255))"));
  // Without a request the sensor is switched off: kind Disable and address 0 are sent, and this
  // also undoes the setting above for later tests.
  EXPECT_EQ(ok("set_force_mode_sensor"), "{}");
  EXPECT_TRUE(log.wait_for("set_force_kind((Disable, 0))"));
}

TEST(MotionForce, ParametersAreSentInOrderAndNothingForAnEmptyRequest) {
  ready_arm();
  const auto file = test_support::temp_path("jsonrpc_force_param.log");
  test_support::LogCapture log(file);
  // Runs with the capture already open, so anything sent for the empty request would show up in
  // the text examined below.
  EXPECT_EQ(ok("set_force_mode_param", "{}"), "{}");
  EXPECT_EQ(ok("set_force_mode_param",
               args(R"({"mass":2,"damping":3,"torque_threshold":4,"forceThreshold":5})")),
            "{}");
  // Mass is the last of the four to be sent, so once its line is there the other three are in the
  // text as well.
  ASSERT_TRUE(log.wait_for("force_mode_set_mass("));
  const std::string text = log.text();
  // A missing line gives npos, the largest value, so it fails as soon as it stands on the left of
  // a comparison.
  const auto at = [&](const char* s) { return text.find(s); };
  EXPECT_LT(at("force_mode_set_force_threshold(5"), at("force_mode_set_torque_threshold(4"));
  EXPECT_LT(at("force_mode_set_torque_threshold(4"), at("force_mode_set_damping(3"));
  EXPECT_LT(at("force_mode_set_damping(3"), at("force_mode_set_mass(2"));
  // Searching on from just past the first hit finds a second mass line, which would mean that the
  // empty request had sent something too.
  EXPECT_EQ(text.find("force_mode_set_mass(", at("force_mode_set_mass(") + 1), std::string::npos);
}

TEST(MotionForce, TeachModeAndTcpForce) {
  ready_arm();
  EXPECT_EQ(ok("start_teach_mode"), "{}");
  EXPECT_EQ(ok("end_teach_mode"), "{}");
  // Only the force part is given; the read-out must still carry both force and torque.
  EXPECT_EQ(ok("set_tcp_force", args(R"({"force":{"x":1,"y":2,"z":3}})")), "{}");
  const auto w = parse<orvik::motion::Wrench>(ok("get_tcp_force"));
  EXPECT_TRUE(w.has_force());
  EXPECT_TRUE(w.has_torque());
  EXPECT_EQ(ok("set_tcp_force"), "{}");
}

}  // namespace
}  // namespace file_motion_record_test
