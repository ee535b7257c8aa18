// The motion area against the simulated arm: moves answer their id at once and are followed by their state,
// waits, pause/resume/stop, the order of moves of different trajectory groups, and the errors clients see.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "motion_rig.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/velmar.hpp"

namespace file_motion_methods_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;

const std::vector<double> kHome{0, 0, 0, 0, 0, 0};
const std::vector<double> kAway{0.4, -0.3, 0.4, 0.2, 0.3, -0.2};

std::string id_params(std::uint32_t id) { return R"({"args":{"id":)" + std::to_string(id) + "}}"; }

TEST(MotionArea, MoveAnswersItsIdAtOnceAndRunsToFinished) {
  ready_arm();
  ok("move_joint", joint_move(kHome));
  ok("wait_move");

  const std::uint32_t id = motion_id(ok("move_joint", joint_move(kAway, 0.5, 1.0)));
  EXPECT_NE(motion_state(id), "FINISHED");  // the call did not wait for the arm
  ASSERT_TRUE(eventually([&] { return motion_state(id) == "RUNNING"; }));
  EXPECT_EQ(ok("get_running_motion"), R"({"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(ok("wait_move", id_params(id)), "{}");
  EXPECT_EQ(motion_state(id), "FINISHED");

  // Two moves back to back: both answer while the first one runs; the second waits behind it.
  const std::uint32_t a = motion_id(ok("move_joint", joint_move(kHome, 0.5, 1.0)));
  const std::uint32_t b = motion_id(ok("move_joint", joint_move(kAway, 0.5, 1.0)));
  EXPECT_LT(a, b);
  ASSERT_TRUE(eventually([&] { return motion_state(a) == "RUNNING"; }));
  EXPECT_EQ(motion_state(b), "WAIT");
  EXPECT_EQ(ok("wait_move"), "{}");  // no id: until every motion has ended
  EXPECT_EQ(motion_state(a), "FINISHED");
  EXPECT_EQ(motion_state(b), "FINISHED");
}

TEST(MotionArea, MotionStateOfIdsWithoutMotion) {
  (void)robot_state();
  const struct {
    std::optional<std::string> params;
    std::string state;
  } cases[] = {
      {std::nullopt, R"({"state":"FINISHED"})"},  // id 0
      {"[]", R"({"state":"FINISHED"})"},
      {R"({"args":{"id":4000000000}})", R"({"state":"WAIT"})"},  // never issued
  };
  for (const auto& c : cases) EXPECT_EQ(ok("get_motion_state", c.params), c.state) << c.params.value_or("none");
}

TEST(MotionArea, PauseResumeStopAndSkip) {
  ready_arm();
  ok("move_joint", joint_move(kHome));
  ok("wait_move");
  const std::uint32_t id = motion_id(ok("move_joint", joint_move(kAway, 0.3, 1.0)));
  ASSERT_TRUE(eventually([&] { return motion_state(id) == "RUNNING"; }));

  EXPECT_EQ(ok("pause_move"), "{}");
  EXPECT_TRUE(eventually([] { return robot_state() == 6; })) << robot_state();  // PAUSED
  EXPECT_EQ(motion_state(id), "RUNNING");
  EXPECT_EQ(ok("resume_move"), "{}");
  EXPECT_TRUE(eventually([] { return robot_state() == 7; })) << robot_state();  // MOVING

  EXPECT_EQ(ok("stop_move"), "{}");
  EXPECT_EQ(ok("wait_move"), "{}");
  EXPECT_TRUE(eventually([] { return robot_state() == 5; })) << robot_state();  // IDLE
  EXPECT_EQ(ok("skip_move", "[]"), "{}");
}

TEST(MotionArea, MoveOfAnotherGroupStartsAfterTheQueuedMotionsInCallOrder) {
  ready_arm();
  ok("move_joint", joint_move(kHome));
  ok("wait_move");
  ASSERT_EQ(tg_group(), 0);  // COMMON

  const std::uint32_t a = motion_id(ok("move_joint", joint_move(kAway, 0.5, 1.0)));
  // A toward move (group TOWARD) and, right behind it, a joint move (group COMMON again).
  auto toward = start_call("toward_joint", joint_move({0.2, 0, 0.2, 0, 0.2, 0}, 1.0, 2.0));
  // The toward move holds the robot's motion gate while it waits for the joint move to end.
  ASSERT_TRUE(eventually([] { return velmar::RC_SIMU.get()->motion_gate->available_permits() == 0; }));
  auto back = start_call("move_joint", joint_move(kHome, 1.0, 2.0));

  auto b = toward.get();
  ASSERT_TRUE(b) << b.error().message;
  const std::uint32_t b_id = motion_id(*b);
  EXPECT_EQ(motion_state(a), "FINISHED");  // the group change waited for the joint move

  auto c = back.get();
  ASSERT_TRUE(c) << c.error().message;
  const std::uint32_t c_id = motion_id(*c);
  // The joint move issued after the toward move is neither queued before it nor into its group.
  EXPECT_LT(b_id, c_id);
  EXPECT_EQ(motion_state(b_id), "FINISHED");
  EXPECT_EQ(tg_group(), 0);
  EXPECT_EQ(ok("wait_move"), "{}");
}

TEST(MotionArea, SpeedMoves) {
  ready_arm();
  const std::uint32_t j = motion_id(
      ok("speed_joint", R"({"args":{"speed":{"joint":[0.05,0,0,0,0,0]},"param":{"acc":1,"time":0.2}}})"));
  EXPECT_GT(j, 0u);
  EXPECT_EQ(ok("stop_move"), "{}");
  EXPECT_EQ(ok("wait_move"), "{}");
  const std::uint32_t l = motion_id(ok(
      "speed_linear", R"({"args":{"speed":{"position":{"x":0.01,"y":0,"z":0}},"param":{"acc":0.5,"time":0.2}}})"));
  EXPECT_GT(l, j);
  EXPECT_EQ(ok("stop_move"), "{}");
  EXPECT_EQ(ok("wait_move"), "{}");
}

TEST(MotionArea, FailuresAreServerErrorsWithTheDisplayText) {
  ready_arm();
  // A pose naming a stored frame of a directory that does not exist: nothing is sent.
  const auto bad_dir = call("move_linear", R"({"args":{"pose":{"kind":"CARTESIAN","cart":{},)"
                                           R"("cart_frame_index":{"name":"f","dir":"nowhere"}}}})");
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().code, -32001);
  EXPECT_EQ(bad_dir.error().message, "error: non dir");
  EXPECT_FALSE(bad_dir.error().data_json);

  // No request: the empty pose and zero parameters go to the controller, whose refusal is the answer.
  const auto empty = call("move_joint");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, -32001);
  EXPECT_EQ(empty.error().message.rfind("cmd error: ", 0), 0u) << empty.error().message;
  EXPECT_FALSE(empty.error().data_json);

  // The controller refuses moves while the joints are disabled.
  EXPECT_EQ(ok("stop_sys"), "{}");
  const std::string speed = R"({"args":{"speed":{"joint":[0.05,0,0,0,0,0]},"param":{"acc":1,"time":0.2}}})";
  for (const char* method : {"move_joint", "toward_joint", "move_circular", "speed_joint"}) {
    const auto refused = call(method, std::string(method) == "speed_joint" ? speed : joint_move(kAway));
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error().code, -32001) << method;
    EXPECT_EQ(refused.error().message, "cmd error: Faild(ArmDisable)") << method;
    EXPECT_FALSE(refused.error().data_json) << method;
  }
  ready_arm();
}

/// A call the area must refuse with its text, the arm staying where it is.
struct Refusal {
  const char* method;
  std::string params;
  std::string message;
};

/// Brings the arm to a known pose, makes each call of `cases` and checks it is refused with -32001 and its text,
/// that no motion was queued (nor, when `group_kept`, the point stream's group switched to) and that the arm
/// did not move.
void expect_refused_and_arm_stays(std::span<const Refusal> cases, bool group_kept) {
  ready_arm();
  const std::vector<double> start{0.5, 0, 1.57, 0, 1.57, 0};
  ok("move_joint", joint_move(start, 2.0, 4.0));
  ok("wait_move");
  const auto joints = [] {
    const auto s = velmar::RC_SIMU.get()->get_status();
    return std::vector<double>(s->joint_actual_pos.begin(), s->joint_actual_pos.end());
  };
  const std::vector<double> before = joints();
  for (std::size_t k = 0; k < start.size(); ++k) ASSERT_NEAR(before.at(k), start[k], 1e-2) << k;
  const std::uint32_t running = motion_id(ok("get_running_motion"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto r = call(c.method, c.params);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().code, -32001) << c.method;
    EXPECT_EQ(r.error().message, c.message) << c.method;
  }
  EXPECT_EQ(motion_id(ok("get_running_motion")), running);  // nothing was queued
  if (group_kept) {
    EXPECT_EQ(tg_group(), 0);  // not even the point stream's group switch
  }
  std::this_thread::sleep_for(100ms);
  const std::vector<double> after = joints();
  for (std::size_t k = 0; k < before.size(); ++k) EXPECT_NEAR(after.at(k), before[k], 1e-9) << k;
}

// A joint list of another length than the arm's joint count is refused with the count named, and the arm stays
// where it is: a short list would have moved the missing joints to 0 rad.
TEST(MotionArea, JointListsOfAnotherCountAreRefusedAndTheArmStays) {
  const std::string pt5 = R"({"pose":0.6},{"pose":0},{"pose":1.57},{"pose":0},{"pose":1.57})";
  const Refusal cases[] = {
      {"move_joint", joint_move({0.6, 0, 1.57, 0, 1.57}), "error: the target has 5 joint values, the robot has 6 joints"},
      {"move_joint", joint_move({0.6}), "error: the target has 1 joint value, the robot has 6 joints"},
      {"move_joint", joint_move({0.6, 0, 1.57, 0, 1.57, 0, 0}),
       "error: the target has 7 joint values, the robot has 6 joints"},
      {"move_linear", joint_move({0.6}), "error: the target has 1 joint value, the robot has 6 joints"},
      {"toward_joint", joint_move({0.6}), "error: the target has 1 joint value, the robot has 6 joints"},
      {"move_circular",
       R"({"args":{"pose_via":{"kind":"JOINT","joint":{"joint":[0.6]}},"pose":{"kind":"JOINT","joint":{"joint":[0.5,0,1.57,0,1.57,0]}},"param":{"velocity":1,"acc":1}}})",
       "error: pose_via has 1 joint value, the robot has 6 joints"},
      {"speed_joint", R"({"args":{"speed":{"joint":[0.05]},"param":{"acc":1,"time":0.2}}})",
       "error: the speed has 1 joint value, the robot has 6 joints"},
      {"move_pvat", R"({"args":{"joints":[)" + pt5 + R"(],"duration":0.5}})",
       "error: the point has 5 joint values, the robot has 6 joints"},
      {"get_forward_kin", R"({"args":{"pose":{"kind":"JOINT","joint":{"joint":[0.2,-0.3,0.5]}}}})",
       "error: the pose has 3 joint values, the robot has 6 joints"},
      {"get_inverse_kin", R"({"args":{"pose":{"kind":"JOINT","joint":{"joint":[0.2]}}}})",
       "error: the pose has 1 joint value, the robot has 6 joints"},
      {"measure_manipulation", R"({"args":{"joint":[0.2,-0.3,0.5]}})",
       "error: the joint list has 3 joint values, the robot has 6 joints"},
  };
  expect_refused_and_arm_stays(cases, true);
}

// Numbers that are not finite, point durations of 0 and joint targets beyond the joint limits (±2.79 rad on
// joint 3 of the simulated arm) are refused as errors, and the arm stays: before, a NaN rotation was read as the
// identity and moved the tool, and joint 3 at 3 rad drove into the joint-limit watch.
TEST(MotionArea, BadNumbersAndTargetsBeyondTheLimitsAreRefusedAndTheArmStays) {
  const std::string pt = R"({"pose":0.5},{"pose":0},{"pose":1.57},{"pose":0},{"pose":1.57},{"pose":0})";
  const Refusal cases[] = {
      {"move_linear",
       R"({"args":{"pose":{"kind":"CARTESIAN","cart":{"position":{"x":0.3,"y":0,"z":0.5},)"
       R"("rotation":{"quaternion":{"w":"NaN","i":0,"j":0,"k":0}}}},"param":{"velocity":0.2,"acc":1}}})",
       "error: rotation quaternion w of the target is NaN, not a finite number"},
      {"move_joint", joint_move({0.5, 0, 3.0, 0, 1.57, 0}), "error: joint 3 of the target is 3, beyond its limit 2.79"},
      {"move_pvat", R"({"args":{"joints":[)" + pt + R"(],"duration":0}})",
       "error: duration of the point is 0, below one control cycle of 0.01"},
      {"set_tcp",
       R"({"args":{"position":{"x":0,"y":0,"z":0.1},"rotation":{"quaternion":{"w":"inf","i":0,"j":0,"k":0}}}})",
       "error: rotation quaternion w of the tool point is inf, not a finite number"},
  };
  expect_refused_and_arm_stays(cases, false);
}

TEST(MotionArea, UnreadableParamsNeverReachTheRobot) {
  const std::uint32_t before = motion_id(ok("get_running_motion"));
  for (const char* params : {"5", R"({"args":{"pose":"joint"}})", "[ ]", R"({"args":{},"args":{}})"}) {
    const auto r = call("move_joint", params);
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error().code, -32602) << params;
    EXPECT_EQ(r.error().message, "Invalid params") << params;
  }
  EXPECT_EQ(motion_id(ok("get_running_motion")), before);
}

}  // namespace
}  // namespace file_motion_methods_test
