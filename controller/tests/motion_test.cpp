// Motion commands and the motion cycle on the simulated arm: deferral and completion rules, wrap-aware motion
// ids, stop and skip, playback and recording, the safety watches, the settings the cycle depends on, a cycle
// that neither allocates, frees nor waits while a move runs, and joint moves that execute without either.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <numbers>

#include "controller/common/kinematics.hpp"
#include "controller/common/motion_checks.hpp"
#include "controller/executor/motion_ops.hpp"
#include "orvik/motion.pb.h"
#include "orvik/safety.pb.h"
#include "rig.hpp"
#include "test_support/eventually.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/no_wait.hpp"

namespace file_motion_test {
namespace {

using namespace controller_test;
using ::controller::event::Event;
using ::controller::cmd::motion::MotionCmd;
using ::controller::status::EstopReason;
namespace ev = ::controller::event::ev;
namespace motion = ::controller::executor::motion;

constexpr double kPi = std::numbers::pi;
const std::vector<double> kHome{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

::controller::cmd::cmd::Cmd cmd_of(MotionCmd m) { return m; }

/// The poses a gap judges on the rig's judging clock.
constexpr int kPosesPerGap =
    static_cast<int>(motion::Judging::kStep * (motion::Judging::kBudgetNs / FakeJudgeClock::kStep));

/// `s` failed with `e`; a joint beyond its limit with the same target, joint and limit, its value to 1e-6.
bool same_error(const CmdState& s, const CmdError& e) {
  if (e.kind != CmdError::Kind::BeyondLimit) return s == CmdState::faild(e);
  if (!s.is_faild() || s.error().kind != e.kind) return false;
  const CmdError& got = s.error();
  return std::string_view(got.beyond_what) == e.beyond_what && got.beyond.joint == e.beyond.joint &&
         got.beyond.limit == e.beyond.limit &&
         (got.beyond.value == e.beyond.value || std::abs(got.beyond.value - e.beyond.value) < 1e-6);
}

/// A point-stream trajectory of `n` samples of `dt` s moving joint 0 by `step` rad each.
::controller::cmd::motion::Trajectory trajectory(int n, double step, double dt) {
  ::controller::cmd::motion::Trajectory t;
  t.kind = orvik::motion::PT;
  for (int i = 1; i <= n; ++i) {
    auto& s = t.data.emplace_back();
    s.duration = dt;
    for (int j = 0; j < 6; ++j) s.joints.push_back({j == 0 ? step * i : 0.0, std::nullopt, std::nullopt});
  }
  return t;
}

/// Where the long circles' cases start: the tool at [0, 0.3, 1.2, 0, 1.57, 0].
const std::vector<double> kCircleStart{0.0, 0.3, 1.2, 0.0, 1.57, 0.0};

/// The limits of the long circles' cases: joint 1 held to the swing of the circle of 30 turns of 0.05 m beside the
/// tool at [0, 0.3, 1.2, 0, 1.57, 0] (plus 2e-4), whose searches near both limits cost some 7,000 poses, and joint 6's
/// maximum at `j6_max`.
std::vector<orvik_rc_config::JointLimit> swing_limits(const ::controller::status::Status& st, double j6_max) {
  std::vector<orvik_rc_config::JointLimit> l(st.joint_limits.begin(), st.joint_limits.end());
  l[0].min_position = -0.140426 - 2e-4;
  l[0].max_position = 0.133113 + 2e-4;
  l[5].max_position = j6_max;
  return l;
}

class MotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.make_arm_ready();
    ASSERT_TRUE(motion::arm_ready_to_move(rig_.ctx()));
  }
  /// Sends a MoveJ and executes it; its state receiver and motion id (if one was answered).
  struct Sent {
    CmdStateReceiver state;
    ::controller::cmd::reply::OneshotReceiver<std::uint32_t> id_rx;
    std::optional<std::uint32_t> id;
    /// The motion id once answered.
    std::optional<std::uint32_t> take_id() {
      if (!id) id = id_rx.try_recv();
      return id;
    }
  };
  Sent move(const std::vector<double>& q, double vel = 1.0) {
    auto m = Rig::move_j(q, vel);
    auto rx = rig_.exec(std::move(m.cmd));
    Sent s{std::move(rx), std::move(m.id), std::nullopt};
    s.take_id();
    return s;
  }
  /// Sends a slow line (0.02 m/s) from the tool's pose at joints `q` 0.1 m straight down; none when that pose
  /// has no forward solution.
  std::optional<Sent> line_down_from(const std::vector<double>& q) {
    auto target = tool_pose_of(q);
    if (!target || !target->cart->position) return std::nullopt;
    target->cart->position->z -= 0.1;
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto state = rig_.exec(cmd_of(::controller::cmd::motion::mc::Move{
        mk::MoveL{*target}, ::controller::cmd::motion::MoveParam{0.02, 0.5, 0, 0}, std::move(tx)}));
    return Sent{std::move(state), std::move(rx), std::nullopt};
  }
  /// The tool pose of joints `q` as a Cartesian target; none when it has no forward solution.
  std::optional<::controller::cmd::pose::Pose> tool_pose_of(const std::vector<double>& q) {
    namespace cp = ::controller::cmd::pose;
    auto end = ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose(q));
    if (!end) return std::nullopt;
    cp::Pose to;
    to.kind = cp::pose_kind::CARTESIAN;
    to.cart = *end;
    return to;
  }
  /// Moves the arm to [0, 0, 1.57, 0, 1.57, 0] and narrows joint 3's maximum to 1.575, just beyond it; `configured`
  /// gets the limits in force before, and `beyond` the tool pose of [1.2, 0, 1.57, 0, 1.57, 0], on whose way the
  /// elbow bends past that maximum (to about 1.71).
  void elbow_at_its_limit(std::vector<orvik_rc_config::JointLimit>& configured,
                          ::controller::cmd::pose::Pose& beyond) {
    auto there = move({0, 0, 1.57, 0, 1.57, 0});
    ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
    configured.assign(rig_.st().joint_limits.begin(), rig_.st().joint_limits.end());
    auto limits = configured;
    limits[2].max_position = 1.575;
    ASSERT_TRUE(set_limits(limits));
    auto to = tool_pose_of({1.2, 0, 1.57, 0, 1.57, 0});
    ASSERT_TRUE(to);
    beyond = std::move(*to);
  }
  /// `s` is the refusal of a move whose way bends the elbow (joint 3) past its maximum.
  static void elbow_refused_on_the_way(const CmdState& s) {
    ASSERT_TRUE(s.is_faild()) << text(s).view();
    ASSERT_EQ(s.error().kind, CmdError::Kind::BeyondLimit) << text(s).view();
    EXPECT_STREQ(s.error().beyond_what, "the way to the target");
    EXPECT_EQ(s.error().beyond.joint, 2u);
  }
  std::int32_t buffered() { return rig_.ctx().kdl.mc().get_buffer_size(); }
  /// Sets the joint limits `l` and runs the cycles that take them; whether they were taken.
  bool set_limits(const std::vector<orvik_rc_config::JointLimit>& l) {
    auto rx = rig_.exec(cmd_of(::controller::cmd::motion::mc::JointLimit{l}));
    rig_.cycles(2);
    return rx.cur_state() == CmdState::success();
  }
  /// Sets the configured joint limits again; whether they were taken.
  bool configured_limits_back() {
    return set_limits(std::vector<orvik_rc_config::JointLimit>(rig_.ctx().config_joint_limits.begin(),
                                                               rig_.ctx().config_joint_limits.end()));
  }
  /// Moves the arm to kCircleStart and holds joint 1 to its circle's swing, joint 6's maximum at `j6_max`.
  void at_circle_start(double j6_max) {
    auto there = move(kCircleStart);
    ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
    ASSERT_TRUE(set_limits(swing_limits(rig_.st(), j6_max)));
  }
  /// Switches the trajectory group (the arm is idle).
  void use_group(vqz_tg_group_type g) {
    auto rx = rig_.exec(cmd_of(::controller::cmd::motion::mc::SetTgGroup{g}));
    rig_.cycles(2);
    ASSERT_EQ(rx.cur_state(), CmdState::success());
  }
  /// A point-stream sample moving joint 0 to `q0` in `duration` s.
  Sent move_p(double q0, double duration) {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    std::vector<::controller::cmd::motion::JointMove> joints(6);
    joints[0].pose = q0;
    auto state = rig_.exec(cmd_of(::controller::cmd::motion::mc::MoveP{duration, joints, std::move(tx)}));
    Sent s{std::move(state), std::move(rx), std::nullopt};
    s.take_id();
    return s;
  }

  /// Moves joint 0 alone to `q0` (the others to 0) at `vel` with the joint's acceleration limit; its state.
  CmdStateReceiver move_joint0(double q0, double vel) {
    std::vector<double> q(6, 0.0);
    q[0] = q0;
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    const ::controller::cmd::motion::MoveParam param{vel, rig_.st().joint_limits[0].max_a, 0, 0};
    return rig_.exec(cmd_of(::controller::cmd::motion::mc::Move{mk::MoveJ{Rig::joint_pose(q)}, param, std::move(tx)}));
  }
  /// Ends the recording under way; what it recorded.
  std::optional<::controller::cmd::motion::Trajectory> end_recording() {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<::controller::cmd::motion::Trajectory>();
    rig_.exec(cmd_of(::controller::cmd::motion::mc::EndRecordTrajectory{std::move(tx)}));
    return rx.try_recv();
  }

  Rig rig_;
};

TEST(MotionIds, CompareAroundTheWrap) {
  constexpr std::uint32_t kMax = 2147483647;
  const struct {
    std::uint32_t a, b;
    bool after;
  } cases[] = {
      {2, 1, true},          {1, 2, false},    {1, 1, false},   {1, kMax, true},      {kMax, 1, false},
      {5, kMax - 5, true},   {kMax - 5, 5, false}, {1, 0, true}, {0, 1, false},       {kMax, 0, true},
      {1000, 1, true},       {kMax / 2 + 10, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(motion::id_after(c.a, c.b), c.after) << c.a << " after " << c.b;
    EXPECT_EQ(motion::id_reached(c.a, c.b), c.after || c.a == c.b) << c.a << " reached " << c.b;
  }
}

TEST_F(MotionTest, RawJointPositionsFollowTheCounterOverTurns) {
  auto& st = rig_.st();
  rig_.ctx().is_linear[5] = true;
  const double count = kPi / 32768;
  const struct {
    double before;
    std::uint16_t raw;
    double after;
  } counter[] = {
      {0.0, 1, count},                         {65535 * count, 0, 65536 * count},  // forward over the wrap
      {0.0, 65535, -count},                    {-count, 0, 0.0},                   // backward and back
      {3 * 2 * kPi + 100 * count, 100, 3 * 2 * kPi + 100 * count},                // many turns: unchanged
      {0.0, 32768, 32768 * count},             {std::nan(""), 5, 5 * count},
  };
  for (const auto& c : counter) {
    st.joint_actual_pos[0] = c.before;
    const std::uint16_t raw[] = {c.raw};
    motion::write_joint_pose_raw(rig_.ctx(), raw);
    EXPECT_NEAR(st.joint_actual_pos[0], c.after, 1e-12) << c.before << " " << c.raw;
  }
  // A linear joint reads a signed value in units of 1/10000.
  const std::uint16_t linear[] = {0, 0, 0, 0, 0, 0xffff};
  st.joint_actual_pos.assign(6, 0.0);
  const auto tcp = st.tcp_pose;
  motion::write_joint_pose_raw(rig_.ctx(), linear);
  EXPECT_EQ(st.joint_actual_pos[5], -1.0 / 10000);
  EXPECT_NE(st.tcp_pose, tcp);  // recomputed after a change
}

TEST_F(MotionTest, MotionIdsWrapFromTheLargestToOne) {
  ::controller::cmd::command::CMD_SN = 2147483647;
  auto first = move({0.3, 0, 0, 0, 0, 0});
  auto second = move({0.3, 0.3, 0, 0, 0, 0});
  ASSERT_EQ(first.id, 2147483647u);
  ASSERT_EQ(second.id, 1u);
  rig_.cycles(3);
  EXPECT_EQ(rig_.st().motion_running_id, 2147483647u);
  // The later motion is not done because its number is smaller.
  ASSERT_TRUE(rig_.cycle_until([&] { return first.state.cur_state().is_final(); }));
  EXPECT_EQ(first.state.cur_state(), CmdState::success());
  EXPECT_EQ(second.state.cur_state(), CmdState::running());
  EXPECT_EQ(rig_.st().motion_running_id, 1u);
  ASSERT_TRUE(rig_.cycle_until([&] { return second.state.cur_state().is_final(); }));
  EXPECT_EQ(second.state.cur_state(), CmdState::success());
  EXPECT_NEAR(rig_.st().joint_actual_pos[1], 0.3, 1e-6);
}

TEST_F(MotionTest, MovesBeyond25QueuedWaitInOrderWithoutAnId) {
  std::vector<Sent> sent;
  for (int i = 0; i < 26; ++i) sent.push_back(move({0.01 * (i + 1), 0, 0, 0, 0, 0}, 3.0));
  EXPECT_EQ(buffered(), 26);
  auto held = move({0.5, 0, 0, 0, 0, 0});
  auto wait = rig_.exec(cmd_of(::controller::cmd::motion::mc::WaitMoveBufLen{30}));  // not deferrable
  EXPECT_EQ(held.state.cur_state(), CmdState::init());
  EXPECT_FALSE(held.id.has_value());
  EXPECT_EQ(rig_.motion().pending.size(), 1u);
  EXPECT_EQ(wait.cur_state(), CmdState::running());
  // Once a cycle finds 25 or fewer queued, the held move is executed between cycles.
  ASSERT_TRUE(rig_.cycle_until([&] { return buffered() < 26; }));
  rig_.drain();
  EXPECT_EQ(held.state.cur_state(), CmdState::running());
  EXPECT_TRUE(held.take_id().has_value());
  EXPECT_TRUE(rig_.motion().pending.empty());
  ASSERT_TRUE(rig_.cycle_until([&] { return held.state.cur_state().is_final(); }));
  EXPECT_EQ(held.state.cur_state(), CmdState::success());
  for (const auto& s : sent) EXPECT_EQ(s.state.cur_state(), CmdState::success());
  EXPECT_NEAR(rig_.st().joint_actual_pos[0], 0.5, 1e-6);
}

TEST_F(MotionTest, DuringPlaybackMovesWaitButWaitsAndStopsDoNot) {
  use_group(PIECEWISE);
  auto [tx, id] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto play = rig_.exec(cmd_of(::controller::cmd::motion::mc::MoveTrajectory{trajectory(50, 0.002, 0.05), std::move(tx)}));
  ASSERT_EQ(play.cur_state(), CmdState::running());
  const auto play_id = id.try_recv();
  ASSERT_TRUE(play_id);
  auto held = move_p(0.3, 0.5);
  EXPECT_EQ(held.state.cur_state(), CmdState::init());
  EXPECT_FALSE(held.id.has_value());
  auto wait = rig_.exec(cmd_of(::controller::cmd::motion::mc::WaitMove{*play_id}));
  EXPECT_EQ(wait.cur_state(), CmdState::running());
  rig_.cycles(20);
  // The playback is not done while samples remain to be queued.
  EXPECT_EQ(play.cur_state(), CmdState::running());
  EXPECT_EQ(wait.cur_state(), CmdState::running());
  auto stop = rig_.exec(cmd_of(::controller::cmd::motion::mc::StopMove{}));
  EXPECT_EQ(stop.cur_state(), CmdState::running());
  ASSERT_TRUE(rig_.cycle_until([&] { return stop.cur_state().is_final(); }));
  EXPECT_EQ(stop.cur_state(), CmdState::success());
  EXPECT_FALSE(rig_.motion().playing.has_value());
  EXPECT_EQ(play.cur_state(), CmdState::success());
  // The stop took the held move too: it never runs.
  EXPECT_EQ(held.state.cur_state(), CmdState::faild(CmdError::Kind::Stopped));
  EXPECT_FALSE(held.take_id().has_value());
}

// A wait for everything queued (wait_move with 0) also waits for the playback and the move deferred behind it,
// though the generator's own buffer is empty until the playback's first sample is queued after the cycle.
TEST_F(MotionTest, AWaitForEverythingQueuedWaitsForThePlaybackAndWhatWaitsBehindIt) {
  use_group(PIECEWISE);
  auto [tx, id] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto play = rig_.exec(cmd_of(::controller::cmd::motion::mc::MoveTrajectory{trajectory(30, 0.004, 0.02), std::move(tx)}));
  ASSERT_EQ(play.cur_state(), CmdState::running());
  auto held = move_p(0.3, 0.5);
  EXPECT_EQ(held.state.cur_state(), CmdState::init());
  auto wait = rig_.exec(cmd_of(::controller::cmd::motion::mc::WaitMoveBufLen{0}));
  rig_.cycles(3);
  EXPECT_EQ(wait.cur_state(), CmdState::running());
  ASSERT_TRUE(rig_.cycle_until([&] { return wait.cur_state().is_final(); }));
  EXPECT_EQ(wait.cur_state(), CmdState::success());
  EXPECT_EQ(play.cur_state(), CmdState::success());
  EXPECT_EQ(held.state.cur_state(), CmdState::success());
  EXPECT_NEAR(rig_.st().joint_actual_pos[0], 0.3, 1e-6);
}

TEST_F(MotionTest, PlaybackOnAnIdleArmCompletesWhenItEnds) {
  use_group(PIECEWISE);
  auto [tx, id] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  const int samples = 30;
  auto play = rig_.exec(cmd_of(::controller::cmd::motion::mc::MoveTrajectory{trajectory(samples, 0.004, 0.02), std::move(tx)}));
  const auto play_id = id.try_recv();
  ASSERT_TRUE(play_id);
  auto wait = rig_.exec(cmd_of(::controller::cmd::motion::mc::WaitMove{*play_id}));
  rig_.cycles(3);
  EXPECT_EQ(play.cur_state(), CmdState::running());
  EXPECT_EQ(wait.cur_state(), CmdState::running());
  ASSERT_TRUE(rig_.cycle_until([&] { return play.cur_state().is_final(); }));
  EXPECT_EQ(play.cur_state(), CmdState::success());
  EXPECT_EQ(wait.cur_state(), CmdState::success());
  EXPECT_NEAR(rig_.st().joint_actual_pos[0], 0.004 * samples, 1e-6);
}

// A sample of a replay that the generator refuses (here one too far from where the stream stands to be reached in
// its duration: the replay starts away from the arm) is logged and skipped, and the replay goes on; once it is done
// the replay answers the first such refusal, to its own command, to a wait sent while it played and to a wait sent
// long after, behind other motions, instead of success. Every sample refused: nothing moved. Its first samples
// refused, the rest within reach: those ran, and the answer came once the arm had reached the last sample. Stopped
// after a sample was refused: the refusal stands. A clean replay after them still succeeds.
TEST_F(MotionTest, AReplayAnswersTheRefusalOfItsSampleOnceItIsDone) {
  namespace m = ::controller::cmd::motion;
  const CmdState refused = CmdState::faild(CmdError::kdl("a sample of the replay", BUFFER_RET_VEL_EXCEED));
  const struct {
    const char* name;
    double from, step;  ///< sample k (from 1) at `from` + k `step` rad from where the arm stands, every 0.02 s
    int stop_after;     ///< cycles after which a stop comes; 0: none
  } cases[] = {
      {"every sample far from the arm", 1.0, 0.004, 0},
      {"its first samples far, the rest within reach", 0.3, -0.01, 0},
      {"its first sample far, then a stop", 0.3, -0.01, 5},
  };
  use_group(PIECEWISE);
  std::vector<std::uint32_t> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double base = rig_.joints()[0];
    auto t = trajectory(40, c.step, 0.02);
    for (auto& sample : t.data) sample.joints[0].pose += base + c.from;
    const double last = t.data.back().joints[0].pose;
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto play = rig_.exec(cmd_of(m::mc::MoveTrajectory{std::move(t), std::move(tx)}));
    const auto id = rx.try_recv();
    ASSERT_TRUE(id);
    ids.push_back(*id);
    auto during = rig_.exec(cmd_of(m::mc::WaitMove{*id}));
    if (c.stop_after > 0) {
      rig_.cycles(c.stop_after);
      ASSERT_TRUE(rig_.motion().playing);
      auto stop = rig_.exec(cmd_of(m::mc::StopMove{}));
      ASSERT_TRUE(rig_.cycle_until([&] { return stop.cur_state().is_final(); }));
      EXPECT_EQ(stop.cur_state(), CmdState::success());
    }
    // Every cycle of it under the realtime guards: a refused sample, and its answer kept once the replay is done,
    // touch nothing a cycle must not.
    for (int i = 0; i < 3000 && !play.cur_state().is_final(); ++i) {
      const auto touched = rig_.guarded_cycle();
      EXPECT_EQ(touched.total(), 0u) << "cycle " << i << ": " << touched.allocations << " allocations, "
                                     << touched.frees << " frees, " << touched.waits << " waits";
    }
    ASSERT_TRUE(play.cur_state().is_final());
    EXPECT_EQ(play.cur_state(), refused) << text(play.cur_state()).view();
    EXPECT_EQ(during.cur_state(), refused) << text(during.cur_state()).view();
    // Answered once done: the playback over and the arm at rest where its last sample took it.
    EXPECT_FALSE(rig_.motion().playing);
    EXPECT_TRUE(motion::kdl_idle(rig_.ctx()));
    if (c.stop_after == 0) {
      EXPECT_NEAR(rig_.joints()[0], c.step > 0 ? base : last, 1e-6);
    }
  }
  // Later, behind a point that ran: each refused replay's wait still answers its refusal.
  auto point = move_p(rig_.joints()[0] + 0.05, 0.5);
  ASSERT_TRUE(rig_.cycle_until([&] { return point.state.cur_state().is_final(); }));
  EXPECT_EQ(point.state.cur_state(), CmdState::success());
  for (const auto id : ids) {
    auto later = rig_.exec(cmd_of(m::mc::WaitMove{id}));
    rig_.cycle();
    EXPECT_EQ(later.cur_state(), refused) << id;
  }
  // The refusal is the refused replay's alone.
  auto clean = trajectory(20, 0.004, 0.02);
  for (auto& s : clean.data) s.joints[0].pose += rig_.joints()[0];
  auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto play = rig_.exec(cmd_of(m::mc::MoveTrajectory{std::move(clean), std::move(tx)}));
  const auto id = rx.try_recv();
  ASSERT_TRUE(id);
  ASSERT_TRUE(rig_.cycle_until([&] { return play.cur_state().is_final(); }));
  EXPECT_EQ(play.cur_state(), CmdState::success());
  auto later = rig_.exec(cmd_of(m::mc::WaitMove{*id}));
  rig_.cycle();
  EXPECT_EQ(later.cur_state(), CmdState::success());
}

// A replay cut short answers as a joint move cut short the same way: a stop, a skip or a brake engaged under it (the
// arm no longer ready to move) leaves both answering success. The skip ends the replay like the stop: the samples it
// had left are not queued while the arm ramps down (the generator refuses them then) nor start again from where
// the skip left it.
TEST(MotionStop, AReplayCutShortAnswersAsAMoveCutShortTheSameWay) {
  namespace m = ::controller::cmd::motion;
  const struct {
    const char* name;
    std::function<void(Rig&)> cut;
  } cuts[] = {
      {"a stop", [](Rig& r) { r.exec(cmd_of(m::mc::StopMove{})); }},
      {"a skip", [](Rig& r) { r.exec(cmd_of(m::mc::SkipMove{0})); }},
      {"a brake engaged", [](Rig& r) { r.st().joint_brake_cmd[2] = true; }},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    std::vector<CmdState> answers;
    for (const bool replay : {false, true}) {
      SCOPED_TRACE(replay ? "replay" : "joint move");
      Rig rig;
      rig.make_arm_ready();
      auto group = rig.exec(cmd_of(m::mc::SetTgGroup{replay ? PIECEWISE : COMMON}));
      rig.cycles(2);
      ASSERT_EQ(group.cur_state(), CmdState::success());
      // A replay slow enough (0.01 rad/s) that what it has left is within reach of wherever it is cut.
      auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
      auto move = Rig::move_j({1.0, 0, 0, 0, 0, 0}, 0.5);
      auto state = replay ? rig.exec(cmd_of(m::mc::MoveTrajectory{trajectory(400, 0.0002, 0.02), std::move(tx)}))
                          : rig.exec(std::move(move.cmd));
      const auto id = replay ? rx.try_recv() : move.id.try_recv();
      ASSERT_TRUE(id);
      rig.cycles(30);
      ASSERT_EQ(state.cur_state(), CmdState::running());
      const double at_cut = rig.joints()[0];
      c.cut(rig);
      ASSERT_TRUE(rig.cycle_until([&] { return state.cur_state().is_final(); }));
      auto wait = rig.exec(cmd_of(m::mc::WaitMove{*id}));
      rig.cycle();
      EXPECT_EQ(wait.cur_state(), state.cur_state());
      answers.push_back(state.cur_state());
      EXPECT_FALSE(rig.motion().playing);
      rig.cycles(50);
      // The move brakes from 0.5 rad/s within some 0.06 rad, the replay from 0.01 rad/s at once; it had 0.07 rad
      // left.
      EXPECT_LT(std::abs(rig.joints()[0] - at_cut), replay ? 0.005 : 0.1) << "moved on after the cut";
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], answers[0]) << text(answers[1]).view() << " against " << text(answers[0]).view();
    EXPECT_EQ(answers[0], CmdState::success());
  }
}

TEST_F(MotionTest, TheDeferralQueueIsCapped) {
  use_group(PIECEWISE);
  auto [tx, id] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  rig_.exec(cmd_of(::controller::cmd::motion::mc::MoveTrajectory{trajectory(200, 0.001, 0.05), std::move(tx)}));
  std::vector<Sent> held;
  for (std::size_t i = 0; i < motion::MotionExecutor::kMaxPending; ++i) held.push_back(move({0.1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rig_.motion().pending.size(), motion::MotionExecutor::kMaxPending);
  auto over = move({0.2, 0, 0, 0, 0, 0});
  EXPECT_EQ(over.state.cur_state(), CmdState::faild(CmdError::Kind::MemoryOverflow));
  EXPECT_EQ(held.back().state.cur_state(), CmdState::init());
}

TEST_F(MotionTest, ImmediateOutcomesOfMoves) {
  // A move to where the arm stands has no length: the library ignores it and the command succeeds 10 ms later.
  auto events = rig_.ctl->eventer().get_receiver();
  auto same = move(rig_.joints());
  EXPECT_EQ(same.state.cur_state(), CmdState::running());
  rig_.cycle();
  rig_.cycle();
  EXPECT_EQ(same.state.cur_state(), CmdState::success());

  // A receiver that went away: ChClose, nothing queued.
  auto gone = Rig::move_j({0.4, 0, 0, 0, 0, 0});
  { auto drop = std::move(gone.id); }
  auto closed = rig_.exec(std::move(gone.cmd));
  EXPECT_EQ(closed.cur_state(), CmdState::faild(CmdError::Kind::ChClose));
  EXPECT_EQ(buffered(), 0);

  // The wrong group: TgGroup.
  auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  const ::controller::cmd::motion::MoveParam p{0.5, 1.0, 0, 0};
  auto toward = rig_.exec(cmd_of(::controller::cmd::motion::mc::Move{mk::TowardJ{Rig::joint_pose({0.1, 0, 0, 0, 0, 0})}, p, std::move(tx)}));
  EXPECT_EQ(toward.cur_state(), CmdState::faild(CmdError::Kind::TgGroup));

  // A Cartesian target without a joint solution: the solver's error and ErrTrajector(-1) for a joint move; a
  // line to it is refused by the library (its code as the event).
  ::controller::cmd::pose::Pose far;
  far.kind = ::controller::cmd::pose::pose_kind::CARTESIAN;
  far.cart = ::controller::cmd::pose::CartesianPose{::controller::cmd::pose::Position{5.0, 0, 0}, std::nullopt};
  auto [tx2, rx2] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto joint = rig_.exec(cmd_of(::controller::cmd::motion::mc::Move{mk::MoveJ{far}, p, std::move(tx2)}));
  EXPECT_EQ(joint.cur_state().error().kind, CmdError::Kind::KdlErr);
  EXPECT_STREQ(joint.cur_state().error().kdl_text, "kinematics_inverse");
  auto [tx3, rx3] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto line = rig_.exec(cmd_of(::controller::cmd::motion::mc::Move{mk::MoveL{far}, p, std::move(tx3)}));
  EXPECT_EQ(line.cur_state(), CmdState::faild(CmdError::kdl("buffer_move_line", BUFFER_RET_TRAJ_IK_ERROR)));

  // Arm not ready: ArmDisable.
  rig_.st().joint_brake[2] = true;
  auto braked = move({0.4, 0, 0, 0, 0, 0});
  EXPECT_EQ(braked.state.cur_state(), CmdState::faild(CmdError::Kind::ArmDisable));

  std::vector<std::int32_t> codes;
  for (const auto& e : events_so_far(rig_.ctl->eventer(), events)) {
    if (const auto* t = std::get_if<ev::ErrTrajector>(&e)) codes.push_back(t->code);
  }
  EXPECT_EQ(codes, (std::vector<std::int32_t>{-1, BUFFER_RET_TRAJ_IK_ERROR}));  // none for the ignored move
}

// A speed move held for its time (above 0.1 s) is ramped down by the generator once held that long, without a stop
// (which would take what is queued behind it); a shorter time does not count: it runs until stopped. A line queued
// behind a held speed move runs after it (a stop at its end discarded the line, which was reported done without
// having run): from [0, 0, 1.57, 0, 1.57, 0], joint 1 at 0.05 rad/s for 0.3 s, then a line to the tool pose of
// joint 1 at 1.2, which the arm reaches, and a wait for it answers once it has.
TEST_F(MotionTest, AHeldSpeedEndsAfterItsTimeAndWhatIsQueuedBehindItRuns) {
  namespace m = ::controller::cmd::motion;
  const auto speed = [&](double time, double v = 0.2) {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    const m::SpeedParam p{2.0, time, false};
    return rig_.exec(cmd_of(m::mc::SpeedJoint{{v, 0, 0, 0, 0, 0}, p, std::move(tx)}));
  };
  auto held = speed(0.5);
  rig_.cycles(30);
  EXPECT_EQ(held.cur_state(), CmdState::running());
  bool stopped = false;
  ASSERT_TRUE(rig_.cycle_until([&] {
    stopped = stopped || rig_.st().stop_motion;
    return held.cur_state().is_final();
  }, 200));
  EXPECT_EQ(held.cur_state(), CmdState::success());
  EXPECT_FALSE(stopped);
  const double travelled = rig_.st().joint_actual_pos[0];
  EXPECT_GT(travelled, 0.2 * 0.45);
  EXPECT_LT(travelled, 0.2 * 0.7);

  auto endless = speed(0.05);  // too short to count: runs until stopped
  rig_.cycles(150);
  EXPECT_EQ(endless.cur_state(), CmdState::running());
  auto stop = rig_.exec(cmd_of(m::mc::StopMove{}));
  ASSERT_TRUE(rig_.cycle_until([&] { return endless.cur_state().is_final(); }, 300));
  EXPECT_EQ(endless.cur_state(), CmdState::success());
  rig_.cycle();
  EXPECT_EQ(stop.cur_state(), CmdState::success());

  auto there = move({0, 0, 1.57, 0, 1.57, 0});
  ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
  const auto beyond = tool_pose_of({1.2, 0, 1.57, 0, 1.57, 0});
  ASSERT_TRUE(beyond);
  const auto& to = *beyond;
  auto first = speed(0.3, 0.05);
  auto [ltx, lrx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto line = rig_.exec(cmd_of(m::mc::Move{mk::MoveL{to}, m::MoveParam{0.1, 1.0, 0, 0}, std::move(ltx)}));
  const auto id = lrx.try_recv();
  ASSERT_TRUE(id.has_value()) << text(line.cur_state()).view();
  auto wait = rig_.exec(cmd_of(m::mc::WaitMove{*id}));
  ASSERT_TRUE(rig_.cycle_until([&] { return wait.cur_state().is_final(); }, 6000));
  EXPECT_EQ(first.cur_state(), CmdState::success());
  EXPECT_EQ(line.cur_state(), CmdState::success());
  EXPECT_EQ(wait.cur_state(), CmdState::success());
  EXPECT_NEAR(rig_.joints()[0], 1.2, 1e-3);
  EXPECT_EQ(rig_.st().estop_reason, EstopReason::None);
}

// The cycles around judging touch no heap and take no lock: a line queued behind a held speed move, whose start is
// known only when it is taken (the arm holds while it is judged there, in slices between cycles), and a circle of
// twenty turns judged in slices while the line runs. The judging runs between cycles, outside the measured tick.
// Once the line is judged at its take its end is known, so the circle is queued behind it (it was refused as one
// behind a move whose end was not known).
TEST_F(MotionTest, CyclesNeitherAllocateNorWaitWhileMovesAreJudged) {
  namespace m = ::controller::cmd::motion;
  namespace cp = ::controller::cmd::pose;
  auto there = move({0, 0, 1.57, 0, 1.57, 0});
  ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
  const auto cart = [&](const std::vector<double>& q) {
    const auto end = ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose(q));
    cp::Pose to;
    to.kind = cp::pose_kind::CARTESIAN;
    to.cart = end.value();
    return to;
  };
  const m::MoveParam p{0.2, 1.0, 0, 0};
  auto [stx, srx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto speed = rig_.exec(cmd_of(m::mc::SpeedJoint{{0.05, 0, 0, 0, 0, 0}, m::SpeedParam{1.0, 0.3, false}, std::move(stx)}));
  auto [ltx, lrx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto line = rig_.exec(cmd_of(m::mc::Move{mk::MoveL{cart({0.6, 0, 1.57, 0, 1.57, 0})}, p, std::move(ltx)}));
  std::size_t cycles = 0, dirty = 0;
  int judged_at_take = 0, judged_while_moving = 0;  // cycles with a judgement under way
  std::optional<decltype(line)> circle;
  while (!(circle && circle->cur_state().is_final()) && cycles < 20000) {
    if (!circle && rig_.joints()[0] > 0.1) {  // the line runs
      auto [ctx, crx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
      // A circle of 5 cm radius beside where the line ends, the tool keeping its orientation: more poses than a gap
      // judges.
      cp::Pose via = cart({0.6, 0, 1.57, 0, 1.57, 0}), end = via;
      via.cart->position->x += 0.05;
      via.cart->position->y -= 0.05;
      end.cart->position->x += 0.1;
      circle = rig_.exec(cmd_of(m::mc::Move{mk::MoveC{via, end, 20 * 2 * kPi}, p, std::move(ctx)}));
    }
    const auto touched = rig_.guarded_cycle();
    if (touched.total() != 0) {
      ++dirty;
      ADD_FAILURE() << "cycle " << cycles << ": " << touched.allocations << " allocations, " << touched.frees
                    << " frees, " << touched.waits << " waits";
    }
    const auto judging = rig_.ctx().kdl.mc().judging();
    judged_at_take += judging.take;
    judged_while_moving += judging.queueing && rig_.st().moving;
    ++cycles;
  }
  EXPECT_EQ(dirty, 0u);
  EXPECT_GT(judged_at_take, 0);
  EXPECT_GT(judged_while_moving, 0);
  EXPECT_EQ(speed.cur_state(), CmdState::success());
  EXPECT_EQ(line.cur_state(), CmdState::success()) << text(line.cur_state()).view();
  ASSERT_TRUE(circle);
  EXPECT_EQ(circle->cur_state(), CmdState::success()) << text(circle->cur_state()).view();
  EXPECT_EQ(rig_.st().estop_reason, EstopReason::None);
}

TEST_F(MotionTest, SkipRampsDownBeforeTheGeneratorIsCleared) {
  auto first = move({2.0, 0, 0, 0, 0, 0}, 2.0);
  auto second = move({2.0, 1.0, 0, 0, 0, 0}, 2.0);
  rig_.cycles(60);
  const double v = rig_.st().joint_cmd_vel[0];
  ASSERT_GT(v, 0.5);
  auto skip = rig_.exec(cmd_of(::controller::cmd::motion::mc::SkipMove{0}));
  EXPECT_EQ(skip.cur_state(), CmdState::running());
  // The set-point keeps moving and slows down: no frozen command at speed.
  double prev_pos = rig_.st().joint_cmd_pos[0];
  double prev_vel = v;
  for (int i = 0; i < 5; ++i) {
    rig_.cycle();
    EXPECT_GT(rig_.st().joint_cmd_pos[0], prev_pos) << i;
    EXPECT_LE(rig_.st().joint_cmd_vel[0], prev_vel + 1e-9) << i;
    EXPECT_GT(rig_.st().joint_cmd_vel[0], 0.0) << i;
    EXPECT_LT(prev_vel - rig_.st().joint_cmd_vel[0], 0.5) << i;  // at most 50 rad/s^2 of braking
    prev_pos = rig_.st().joint_cmd_pos[0];
    prev_vel = rig_.st().joint_cmd_vel[0];
  }
  ASSERT_TRUE(rig_.cycle_until([&] { return skip.cur_state().is_final(); }, 500));
  EXPECT_EQ(skip.cur_state(), CmdState::success());
  EXPECT_EQ(buffered(), 0);
  EXPECT_EQ(first.state.cur_state(), CmdState::success());
  EXPECT_EQ(second.state.cur_state(), CmdState::success());
  EXPECT_LT(rig_.st().joint_actual_pos[0], 2.0);
  EXPECT_NEAR(rig_.st().joint_actual_pos[1], 0.0, 1e-9);
  // The arm moves again afterwards.
  auto again = move({0.5, 0, 0, 0, 0, 0});
  ASSERT_TRUE(rig_.cycle_until([&] { return again.state.cur_state().is_final(); }));
  EXPECT_EQ(again.state.cur_state(), CmdState::success());
  EXPECT_NEAR(rig_.st().joint_actual_pos[0], 0.5, 1e-6);
}

// A motion that comes while a stop or a skip ramps the arm down is refused as such (the generator would refuse it
// with its bare code, and its clean-up would drop it): nothing of it is queued, and the arm stops where the ramp
// takes it. Once the ramp has ended the next motion is taken and runs.
TEST(MotionStop, AMotionDuringAStopsRampIsRefusedAsSuch) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip" : "stop");
    Rig rig;
    rig.make_arm_ready();
    auto first = Rig::move_j({2.0, 0, 0, 0, 0, 0}, 2.0);
    auto running = rig.exec(std::move(first.cmd));
    rig.cycles(60);
    ASSERT_GT(rig.st().joint_cmd_vel[0], 0.5);
    auto stop = rig.exec(skip ? cmd_of(mc::SkipMove{0}) : cmd_of(mc::StopMove{}));
    rig.cycle();
    ASSERT_GT(rig.st().joint_cmd_vel[0], 0.0);  // ramping down
    const auto buffered = rig.ctx().kdl.mc().get_buffer_size();
    auto during = Rig::move_j({0.5, 0.5, 0, 0, 0, 0}, 1.0);
    auto refused = rig.exec(std::move(during.cmd));
    EXPECT_EQ(refused.cur_state(), CmdState::faild(CmdError::Kind::Stopping));
    EXPECT_EQ(rig.ctx().kdl.mc().get_buffer_size(), buffered);
    ASSERT_TRUE(rig.cycle_until([&] { return stop.cur_state().is_final(); }));
    EXPECT_EQ(stop.cur_state(), CmdState::success());
    const auto stood = rig.joints();
    rig.cycles(100);
    EXPECT_EQ(rig.joints(), stood) << "the refused move ran";
    EXPECT_NEAR(rig.st().joint_actual_pos[1], 0.0, 1e-9);
    auto after = Rig::move_j({0.5, 0, 0, 0, 0, 0}, 2.0);
    auto taken = rig.exec(std::move(after.cmd));
    ASSERT_TRUE(rig.cycle_until([&] { return taken.cur_state().is_final(); }));
    EXPECT_EQ(taken.cur_state(), CmdState::success());
    EXPECT_NEAR(rig.st().joint_actual_pos[0], 0.5, 1e-6);
  }
}

TEST_F(MotionTest, CommandedSpeedAboveTheLimitStopsEitherWay) {
  const double max = rig_.st().joint_limits[1].max_v;
  const struct {
    double vel;
    bool trips;
  } cases[] = {{max, false},        {-max, false},       {max + 0.02, true},
               {-max - 0.02, true}, {-2 * max, true},    {std::nan(""), true}};
  double offset = 0;
  for (const auto& c : cases) {
    auto& st = rig_.st();
    st.estop_reason = EstopReason::None;
    st.stop_motion = false;
    const auto before = st.joint_cmd_pos;
    motion::JointPoints points = motion::get_joint_state(rig_.ctx());
    offset += 0.001;
    for (auto& p : points) p.pos += offset;
    points[1].vel = c.vel;
    motion::update_joint_cmd(rig_.ctx(), points, {});
    EXPECT_EQ(st.estop_reason == EstopReason::Exceed, c.trips) << c.vel;
    EXPECT_EQ(st.joint_cmd_pos == before, c.trips) << c.vel;  // a tripped command stays as it was
  }
}

TEST_F(MotionTest, CollisionFactorFollowsTheSensitivity) {
  auto& st = rig_.st();
  st.collision_action = 2;  // STOP_MOVE
  const struct {
    std::uint32_t sensitivity;
    double factor;
  } cases[] = {{0, 2.0}, {50, 1.0}, {100, 0.5}, {150, 0.0}};
  for (const auto& c : cases) {
    st.collision_sensitivity = c.sensitivity;
    for (const double scale : {0.98, 1.02}) {
      auto m = move({rig_.joints()[0] + 0.5, 0, 0, 0, 0, 0});
      rig_.cycles(3);
      ASSERT_TRUE(st.moving);
      st.stop_motion = false;
      st.collision_hold_until = 0;
      const double threshold = st.collision_torque_diff[1] * c.factor;
      st.joint_actual_torque = st.joint_cmd_torque;
      st.joint_actual_torque[1] = st.joint_cmd_torque[1] + std::max(threshold * scale, 1e-3 * (scale - 1));
      rig_.cycle(/*solve=*/false);
      const bool tripped = st.stop_motion;
      EXPECT_EQ(tripped, scale > 1.0) << c.sensitivity << " " << scale;
      if (tripped) {
        EXPECT_EQ(st.collision_hold_until, rig_.now_ms + 500);
      }
      auto stop = rig_.exec(cmd_of(::controller::cmd::motion::mc::StopMove{}));
      ASSERT_TRUE(rig_.cycle_until([&] { return stop.cur_state().is_final(); }));
    }
  }
}

TEST_F(MotionTest, CollisionActionsAndLinearJoints) {
  auto& st = rig_.st();
  auto& ctx = rig_.ctx();
  const auto trip = [&](std::size_t joint) {
    auto m = move({rig_.joints()[0] + 0.5, 0, 0, 0, 0, 0});
    rig_.cycles(3);
    st.collision_hold_until = 0;
    st.joint_actual_torque = st.joint_cmd_torque;
    st.joint_actual_torque[joint] += 1000.0;
    rig_.cycle(/*solve=*/false);
  };
  st.collision_action = 1;  // PAUSE
  st.collision_pause_time = 2;
  trip(0);
  EXPECT_EQ(st.pause_until, rig_.now_ms + 2000);
  EXPECT_EQ(st.pending_voice, 3u);
  st.pause_until = 0;
  rig_.cycles(3);

  ctx.is_linear[3] = true;  // never tested
  st.collision_action = 0;  // ESTOP
  trip(3);
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  trip(4);
  EXPECT_EQ(st.estop_reason, EstopReason::Collision);
}

TEST_F(MotionTest, ShortPerJointListsAreNeverReadPastTheirEnd) {
  auto& st = rig_.st();
  st.collision_action = 0;
  st.collision_torque_diff.resize(2);
  st.joint_limits.resize(3);
  auto m = move({0.3, 0.3, 0.3, 0.3, 0.3, 0.3}, 2.0);
  rig_.cycles(5);
  st.joint_actual_torque = st.joint_cmd_torque;
  st.joint_actual_torque[4] += 1000.0;  // no threshold for joint 4: not watched
  rig_.cycle(/*solve=*/false);
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  ASSERT_TRUE(rig_.cycle_until([&] { return m.state.cur_state().is_final(); }));
  EXPECT_EQ(m.state.cur_state(), CmdState::success());

  // The commands refuse lists of another length.
  EXPECT_EQ(rig_.exec(cmd_of(::controller::cmd::motion::mc::CollisionTorqueDiff{{1, 2, 3}})).cur_state(),
            CmdState::faild(CmdError::Kind::InvalidData));
  std::vector<orvik_rc_config::JointLimit> five(5, st.joint_limits[0]);
  EXPECT_EQ(rig_.exec(cmd_of(::controller::cmd::motion::mc::JointLimit{five})).cur_state(),
            CmdState::faild(CmdError::Kind::InvalidData));
}

// The last guard behind the robot handle: a motion command whose joint lists are not one value per joint of the
// model is refused before anything is queued or any id is sent, whatever its kind; a short list is never padded.
TEST_F(MotionTest, JointListsOfAnotherLengthAreRefusedAndNothingMoves) {
  namespace mc = ::controller::cmd::motion::mc;
  using ::controller::cmd::motion::JointMove;
  const std::vector<double> before = rig_.joints();
  const ::controller::cmd::motion::MoveParam p{0.5, 1.0, 0, 0};
  const auto short_pose = Rig::joint_pose({0.6});
  const auto full_pose = Rig::joint_pose({0.6, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::function<MotionCmd(::controller::cmd::reply::OneshotSender<std::uint32_t>)> make;
  };
  const Case cases[] = {
      {"MoveJ", [&](auto tx) { return MotionCmd{mc::Move{mk::MoveJ{short_pose}, p, std::move(tx)}}; }},
      {"MoveJ of seven", [&](auto tx) {
         return MotionCmd{mc::Move{mk::MoveJ{Rig::joint_pose({0, 0, 0, 0, 0, 0, 0})}, p, std::move(tx)}};
       }},
      {"MoveL", [&](auto tx) { return MotionCmd{mc::Move{mk::MoveL{short_pose}, p, std::move(tx)}}; }},
      {"MoveHybrid", [&](auto tx) { return MotionCmd{mc::Move{mk::MoveHybrid{short_pose}, p, std::move(tx)}}; }},
      {"TowardJ", [&](auto tx) { return MotionCmd{mc::Move{mk::TowardJ{short_pose}, p, std::move(tx)}}; }},
      {"MoveC via", [&](auto tx) { return MotionCmd{mc::Move{mk::MoveC{short_pose, full_pose, 0}, p, std::move(tx)}}; }},
      {"MoveC end", [&](auto tx) { return MotionCmd{mc::Move{mk::MoveC{full_pose, short_pose, 0}, p, std::move(tx)}}; }},
      {"MoveP", [&](auto tx) { return MotionCmd{mc::MoveP{0.5, std::vector<JointMove>(5), std::move(tx)}}; }},
      {"SpeedJoint", [&](auto tx) {
         return MotionCmd{mc::SpeedJoint{{0.2}, ::controller::cmd::motion::SpeedParam{1.0, 0, false}, std::move(tx)}};
       }},
      {"MoveTrajectory", [&](auto tx) {
         auto t = trajectory(3, 0.1, 0.1);
         t.data[1].joints.pop_back();
         return MotionCmd{mc::MoveTrajectory{std::move(t), std::move(tx)}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto state = rig_.exec(cmd_of(c.make(std::move(tx))));
    EXPECT_EQ(state.cur_state(), CmdState::faild(CmdError::Kind::InvalidData));
    EXPECT_FALSE(rx.try_recv());  // no motion id
    EXPECT_EQ(buffered(), 0);
    rig_.cycles(5);
    EXPECT_EQ(rig_.joints(), before);
    EXPECT_FALSE(rig_.motion().playing);
  }
  // A point stream's sample is never padded either.
  const std::vector<JointMove> five(5);
  EXPECT_EQ(motion::move_pvat(rig_.ctx(), 1, five, 0.5), -1);
  EXPECT_EQ(buffered(), 0);
}

// Moves with a number that is not finite, a point duration of 0 or below, or a Cartesian target whose joint
// solution lies beyond the position limits are refused with an error: never answered as done while nothing moves,
// never moved somewhere else (a bad rotation taken for the identity), and the cached target is kept.
TEST_F(MotionTest, NonFiniteAndOutOfLimitTargetsAreRefusedAndNothingMoves) {
  namespace mc = ::controller::cmd::motion::mc;
  namespace cp = ::controller::cmd::pose;
  using ::controller::cmd::motion::JointMove;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Joint 1 may not pass 0.3 rad; the arm stands at 0 in the middle of its limits.
  std::vector<orvik_rc_config::JointLimit> narrowed(rig_.st().joint_limits.begin(), rig_.st().joint_limits.end());
  narrowed[0].max_position = 0.3;
  narrowed[0].min_position = -0.3;
  ASSERT_TRUE(set_limits(narrowed));
  const std::vector<double> before = rig_.joints();
  const auto cached_before = rig_.st().joint_cached_pos;

  // The tool's own pose with one rotation form replaced.
  const auto here = ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose(before));
  ASSERT_TRUE(here && here->position);
  auto tool = [&](cp::Rotation r) {
    cp::Pose pose;
    pose.kind = cp::pose_kind::CARTESIAN;
    pose.cart = cp::CartesianPose{here->position, std::move(r)};
    return pose;
  };
  cp::Rotation nan_quaternion;
  nan_quaternion.quaternion = cp::Quaternion{nan, 0, 0, 0};
  cp::Rotation inf_euler;
  inf_euler.euler_zyx = cp::EulerZyx{0, inf, 0};
  cp::Rotation nan_matrix;
  nan_matrix.matrix = cp::RotationMatrix{1, 0, 0, 0, 1, 0, 0, 0, nan};
  cp::Rotation zero_quaternion;
  zero_quaternion.quaternion = cp::Quaternion{0, 0, 0, 0};
  cp::Rotation zero_matrix;
  zero_matrix.matrix = cp::RotationMatrix{};
  cp::Pose nan_position = tool(*here->rotation);
  nan_position.cart->position->y = -inf;
  cp::Pose nan_frame = tool(*here->rotation);
  nan_frame.cart_frame = cp::CartesianFrame{cp::frame_kind::CUSTOM, cp::Position{nan, 0, 0}, cp::frame_kind::BASE,
                                            std::nullopt};
  // Reachable, but its solution turns joint 1 to 0.5 rad.
  const auto beyond = ::controller::common::kinematics::kinematics_forward(
      rig_.ctx(), Rig::joint_pose({0.5, 0.3, 0.8, 0.2, 0.5, 0.1}));
  ASSERT_TRUE(beyond);
  cp::Pose out_of_limits;
  out_of_limits.kind = cp::pose_kind::CARTESIAN;
  out_of_limits.cart = *beyond;

  const ::controller::cmd::motion::MoveParam p{0.5, 1.0, 0, 0};
  const auto not_finite = CmdError::kdl("target not finite", BUFFER_RET_INVALID_INPUT);
  const auto no_rotation = CmdError::kdl("target without a rotation", BUFFER_RET_INVALID_INPUT);
  const auto bad_param = CmdError::kdl("move parameter not finite", BUFFER_RET_INVALID_INPUT);
  const auto bad_duration = CmdError::kdl("point duration not above 0", BUFFER_RET_INVALID_INPUT);
  // Joint 1 of the solution at 0.5 to rounding: compared by same_error.
  const auto beyond_limits = CmdError::beyond_limit("the target", {0, 0.5, 0.3});
  auto move = [&](::controller::cmd::motion::MoveKind k, ::controller::cmd::motion::MoveParam param) {
    return [k = std::move(k), param](auto tx) { return MotionCmd{mc::Move{k, param, std::move(tx)}}; };
  };
  auto point = [](double duration, std::size_t joint, JointMove j) {
    return [=](auto tx) {
      std::vector<JointMove> joints(6);
      joints[joint] = j;
      return MotionCmd{mc::MoveP{duration, joints, std::move(tx)}};
    };
  };
  struct Case {
    const char* name;
    std::function<MotionCmd(::controller::cmd::reply::OneshotSender<std::uint32_t>)> make;
    CmdError error;
  };
  const Case cases[] = {
      {"MoveL, quaternion w NaN", move(mk::MoveL{tool(nan_quaternion)}, p), not_finite},
      {"MoveJ, Euler y infinite", move(mk::MoveJ{tool(inf_euler)}, p), not_finite},
      {"TowardJ, matrix element NaN", move(mk::TowardJ{tool(nan_matrix)}, p), not_finite},
      {"MoveHybrid, quaternion of zero length", move(mk::MoveHybrid{tool(zero_quaternion)}, p), no_rotation},
      {"MoveL, zero matrix", move(mk::MoveL{tool(zero_matrix)}, p), no_rotation},
      {"MoveL, position -inf", move(mk::MoveL{nan_position}, p), not_finite},
      {"MoveL, frame position NaN", move(mk::MoveL{nan_frame}, p), not_finite},
      {"MoveC, via rotation NaN", move(mk::MoveC{tool(nan_quaternion), tool(*here->rotation), 0}, p), not_finite},
      {"MoveJ, joint NaN", move(mk::MoveJ{Rig::joint_pose({0.1, nan, 0, 0, 0, 0})}, p), not_finite},
      {"MoveJ, velocity NaN", move(mk::MoveJ{Rig::joint_pose({0.1, 0, 0, 0, 0, 0})}, {nan, 1.0, 0, 0}), bad_param},
      {"MoveJ, time infinite", move(mk::MoveJ{Rig::joint_pose({0.1, 0, 0, 0, 0, 0})}, {0.5, 1.0, inf, 0}), bad_param},
      {"MoveL, blend radius NaN", move(mk::MoveL{out_of_limits}, {0.5, 1.0, 0, nan}), bad_param},
      {"MoveJ, joint solution beyond", move(mk::MoveJ{out_of_limits}, p), beyond_limits},
      // A line is judged by its path, which from the arm stretched up (its start a singularity) has no solution.
      {"MoveL, from a singularity", move(mk::MoveL{out_of_limits}, p),
       CmdError::kdl("buffer_move_line", BUFFER_RET_TRAJ_IK_ERROR)},
      {"MoveP, duration 0", point(0.0, 0, {0.1, std::nullopt, std::nullopt}), bad_duration},
      {"MoveP, duration negative", point(-0.5, 0, {0.1, std::nullopt, std::nullopt}), bad_duration},
      {"MoveP, duration NaN", point(nan, 0, {0.1, std::nullopt, std::nullopt}), bad_duration},
      {"MoveP, acceleration infinite", point(0.5, 2, {0.0, 0.0, inf}),
       CmdError::kdl("point not finite", BUFFER_RET_INVALID_INPUT)},
      {"SpeedJoint, speed infinite", [&](auto tx) {
         return MotionCmd{mc::SpeedJoint{{0, 0, inf, 0, 0, 0}, ::controller::cmd::motion::SpeedParam{1.0, 0, false},
                                         std::move(tx)}};
       }, CmdError::kdl("buffer_speed_joint", BUFFER_RET_INVALID_INPUT)},
      {"SpeedLine, time NaN", [&](auto tx) {
         return MotionCmd{mc::SpeedLine{{0.01, 0, 0}, {0, 0, 0}, ::controller::cmd::motion::SpeedParam{1.0, nan, false},
                                        std::move(tx)}};
       }, bad_param},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool stream = std::string_view(c.name).starts_with("MoveP");
    const bool toward = std::string_view(c.name).starts_with("TowardJ");
    const bool hybrid = std::string_view(c.name).starts_with("MoveHybrid");
    use_group(stream ? PIECEWISE : toward ? TOWARD : hybrid ? SINGROBUST : COMMON);
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto state = rig_.exec(cmd_of(c.make(std::move(tx))));
    EXPECT_TRUE(same_error(state.cur_state(), c.error)) << text(state.cur_state()).view();
    EXPECT_EQ(buffered(), 0);
    rig_.cycles(20);
    EXPECT_TRUE(same_error(state.cur_state(), c.error)) << text(state.cur_state()).view();  // never a success
    EXPECT_EQ(rig_.joints(), before);
    EXPECT_EQ(rig_.st().joint_cached_pos, cached_before);
  }
  use_group(COMMON);
  // A move of no length is still a success.
  auto same = this->move(before);
  rig_.cycles(2);
  EXPECT_EQ(same.state.cur_state(), CmdState::success());
}

// The refusal is logged once, in the robot handle's words for a joint target beyond its limit.
TEST_F(MotionTest, ARefusedTargetIsLoggedWithItsValueAndLimit) {
  test_support::LogCapture log(rig_.root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  rig_.st().joint_limits[0].max_position = 0.3;
  const auto beyond =
      ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose({0.5, 0.3, 0.8, 0.2, 0.5, 0.1}));
  ASSERT_TRUE(beyond);
  ::controller::cmd::pose::Pose target;
  target.kind = ::controller::cmd::pose::pose_kind::CARTESIAN;
  target.cart = *beyond;
  auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto state = rig_.exec(cmd_of(::controller::cmd::motion::mc::Move{
      mk::MoveJ{target}, ::controller::cmd::motion::MoveParam{0.5, 1.0, 0, 0}, std::move(tx)}));
  EXPECT_TRUE(state.cur_state().is_faild());
  ASSERT_TRUE(log.wait_for(", beyond its limit 0.3"));
  const std::string text = log.text();
  EXPECT_NE(text.find("move refused: joint 1 of the target is 0.5"), std::string::npos) << text;  // 0.5 to rounding
  EXPECT_EQ(text.find("move refused"), text.rfind("move refused")) << text;  // once
}

// A circle's Cartesian via point is checked where the arc passes it: the joint solution there, from where the arc
// starts, beyond a joint's limit refuses the move before anything is cached or queued, in the robot handle's
// words for "pose_via" (it drove into the joint-limit watch before); within the limits the arc runs.
TEST_F(MotionTest, ACircleWhoseViaPointLiesBeyondTheLimitsIsRefused) {
  namespace mc = ::controller::cmd::motion::mc;
  namespace cp = ::controller::cmd::pose;
  auto cart = [&](const std::vector<double>& q) {
    const auto c = ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose(q));
    EXPECT_TRUE(c);
    cp::Pose pose;
    pose.kind = cp::pose_kind::CARTESIAN;
    pose.cart = *c;
    return pose;
  };
  const std::vector<double> start{0.3, 0, 1.57, 0, 1.57, 0};
  auto there = move(start);
  ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
  ASSERT_EQ(there.state.cur_state(), CmdState::success());
  const cp::Pose via = cart({0.5, 0.4, 1.57, 0, 1.57, 0});
  const cp::Pose end = cart({0.7, 0, 1.57, 0, 1.57, 0});
  const ::controller::cmd::motion::MoveParam p{0.1, 0.5, 0, 0};
  auto circle = [&](double rad) {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    return rig_.exec(cmd_of(MotionCmd{mc::Move{mk::MoveC{via, end, rad}, p, std::move(tx)}}));
  };

  // Joint 2 may not pass 0.2 rad; both ends keep it at 0.
  const auto configured = rig_.st().joint_limits;
  std::vector<orvik_rc_config::JointLimit> narrowed(configured.begin(), configured.end());
  narrowed[1].max_position = 0.2;
  ASSERT_TRUE(set_limits(narrowed));
  const std::vector<double> before = rig_.joints();
  const auto cached_before = rig_.st().joint_cached_pos;
  // Through the end pose, and by an angle that passes the via point (the three points make a small circle: the
  // via point lies more than 2 rad along it).
  for (const double rad : {0.0, 3.0}) {
    SCOPED_TRACE(rad);
    auto state = circle(rad);
    const CmdState s = state.cur_state();
    ASSERT_TRUE(s.is_faild()) << text(s).view();
    const CmdError& e = s.error();
    ASSERT_EQ(e.kind, CmdError::Kind::BeyondLimit) << text(s).view();
    EXPECT_EQ(std::string_view(e.beyond_what), "pose_via");
    EXPECT_EQ(e.beyond.joint, 1u);
    EXPECT_EQ(e.beyond.limit, 0.2);
    EXPECT_GT(e.beyond.value, 0.25);  // the arc passes the via point with joint 2 at about 0.3
    EXPECT_EQ(buffered(), 0);
    rig_.cycles(20);
    EXPECT_EQ(rig_.joints(), before);
    EXPECT_EQ(rig_.st().joint_cached_pos, cached_before);
  }

  // With room for joint 2 the same arc runs to its end.
  narrowed[1].max_position = 1.0;
  ASSERT_TRUE(set_limits(narrowed));
  auto state = circle(0.0);
  ASSERT_TRUE(rig_.cycle_until([&] { return state.cur_state().is_final(); }, 3000));
  EXPECT_EQ(state.cur_state(), CmdState::success()) << text(state.cur_state()).view();
  const std::vector<double> q = rig_.joints();
  EXPECT_NEAR(q[0], 0.7, 1e-3);
  EXPECT_NEAR(q[1], 0.0, 1e-3);
}

// A circle by angle ends where the angle takes it, on the circle through the start, the via point and the pose's
// position, with the pose's orientation: that end's joint solution is held to the limits, not the pose's. Joint 1
// turns the tool on that circle here (0.3 through 0.5 and 0.7). Refused, in the robot handle's words for "the
// arc's end", before anything is cached or queued (it drove into the joint-limit watch before); within the limits
// the arc runs to that end though the pose itself lies beyond them (it was refused for the pose before).
TEST_F(MotionTest, ACircleByAngleIsCheckedWhereItEnds) {
  namespace mc = ::controller::cmd::motion::mc;
  namespace cp = ::controller::cmd::pose;
  auto cart = [&](double q1) {
    const auto c =
        ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose({q1, 0, 1.57, 0, 1.57, 0}));
    EXPECT_TRUE(c);
    cp::Pose pose;
    pose.kind = cp::pose_kind::CARTESIAN;
    pose.cart = *c;
    return pose;
  };
  // The position of joint 1 at 1.2 with the orientation of 0.7: its own joint 1 is about 1.2.
  cp::Pose beyond = cart(0.7);
  beyond.cart->position = cart(1.2).cart->position;
  const auto configured = rig_.st().joint_limits[0];
  const struct {
    const char* name;
    double rad;
    cp::Pose pose;
    double min, max;
    std::optional<double> refused_limit;  // else the arc runs
    double end;                           // joint 1 where the arc ends (about)
  } cases[] = {
      {"past the maximum, the pose within", 1.0, cart(0.7), configured.min_position, 1.0, 1.0, 1.3},
      {"a negative angle past the minimum", -0.6, cart(0.7), 0.0, configured.max_position, 0.0, -0.3},
      {"within, the pose beyond", 0.4, beyond, configured.min_position, 1.0, std::nullopt, 0.7},
  };
  const ::controller::cmd::motion::MoveParam p{0.1, 0.5, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto there = move({0.3, 0, 1.57, 0, 1.57, 0});
    ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
    ASSERT_EQ(there.state.cur_state(), CmdState::success());
    std::vector<orvik_rc_config::JointLimit> narrowed(rig_.st().joint_limits.begin(), rig_.st().joint_limits.end());
    narrowed[0].min_position = c.min;
    narrowed[0].max_position = c.max;
    ASSERT_TRUE(set_limits(narrowed));
    const std::vector<double> before = rig_.joints();
    const auto cached_before = rig_.st().joint_cached_pos;
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto state = rig_.exec(cmd_of(MotionCmd{mc::Move{mk::MoveC{cart(0.5), c.pose, c.rad}, p, std::move(tx)}}));
    if (c.refused_limit) {
      const CmdState s = state.cur_state();
      ASSERT_TRUE(s.is_faild()) << text(s).view();
      const CmdError& e = s.error();
      ASSERT_EQ(e.kind, CmdError::Kind::BeyondLimit) << text(s).view();
      EXPECT_EQ(std::string_view(e.beyond_what), "the arc's end");
      EXPECT_EQ(e.beyond.joint, 0u);
      EXPECT_EQ(e.beyond.limit, *c.refused_limit);
      EXPECT_NEAR(e.beyond.value, c.end, 0.05);
      EXPECT_EQ(buffered(), 0);
      rig_.cycles(20);
      EXPECT_EQ(rig_.joints(), before);
      EXPECT_EQ(rig_.st().joint_cached_pos, cached_before);
    } else {
      ASSERT_TRUE(rig_.cycle_until([&] { return state.cur_state().is_final(); }, 3000));
      EXPECT_EQ(state.cur_state(), CmdState::success()) << text(state.cur_state()).view();
      EXPECT_EQ(rig_.st().estop_reason, EstopReason::None);
      EXPECT_NEAR(rig_.joints()[0], c.end, 1e-3);
    }
    narrowed[0] = configured;
    ASSERT_TRUE(set_limits(narrowed));
  }
}

// Limits narrowed after the robot handle checked a target (by another client, or while the move waited in the
// handle behind a playback or a switch of the trajectory group) are the ones the controller judges the target by
// when it takes the move: a joint target, a circle's joint via point or end, a point or a playback's sample beyond
// them is refused in the handle's words, before an id is answered or anything is cached or queued, and the arm never
// moves (it used to run into the joint-limit watch's emergency stop). A move that would wait behind a playback is
// judged as it comes, not after its wait. A target on the limit itself is taken.
TEST_F(MotionTest, JointTargetsAreJudgedByTheLimitsInForceWhenTaken) {
  namespace mc = ::controller::cmd::motion::mc;
  using ::controller::cmd::motion::JointMove;
  using ::controller::cmd::motion::MoveParam;
  auto& st = rig_.st();
  const auto original = st.joint_limits;
  const auto at = [](double q1) { return std::vector<double>{q1, 0, 0, 0, 0, 0}; };

  // Joint 1 narrowed to 2 under a playback that stays within it: taken.
  use_group(PIECEWISE);
  auto [play_tx, play_rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto play = rig_.exec(cmd_of(mc::MoveTrajectory{trajectory(40, 0.002, 0.05), std::move(play_tx)}));
  ASSERT_EQ(play.cur_state(), CmdState::running());
  std::vector<orvik_rc_config::JointLimit> narrowed(original.begin(), original.end());
  narrowed[0].max_position = 2.0;
  auto narrowing = rig_.exec(cmd_of(mc::JointLimit{narrowed}));
  rig_.cycles(2);
  ASSERT_EQ(narrowing.cur_state(), CmdState::success()) << text(narrowing.cur_state()).view();
  // Behind the playback: a point beyond the new limit is refused at once, one within it waits.
  auto beyond = move_p(2.5, 1.0);
  EXPECT_EQ(beyond.state.cur_state(), CmdState::faild(CmdError::beyond_limit("the point", {0, 2.5, 2.0})))
      << text(beyond.state.cur_state()).view();
  auto within = move_p(1.2, 1.0);
  EXPECT_EQ(within.state.cur_state(), CmdState::init());
  EXPECT_EQ(rig_.motion().pending.size(), 1u);
  ASSERT_TRUE(rig_.cycle_until([&] { return within.state.cur_state().is_final(); }, 6000));
  EXPECT_EQ(within.state.cur_state(), CmdState::success());
  EXPECT_EQ(play.cur_state(), CmdState::success());
  rig_.cycles(2);

  // The playback over, what the handle held meanwhile comes.
  const MoveParam p{3.14, 6.0, 0, 0};
  const auto moving = [&](::controller::cmd::motion::MoveKind k) {
    return [k = std::move(k), p](auto tx) { return MotionCmd{mc::Move{k, p, std::move(tx)}}; };
  };
  const auto point = [&](double q1) {
    return [q1](auto tx) {
      std::vector<JointMove> joints(6);
      joints[0].pose = q1;
      return MotionCmd{mc::MoveP{1.0, joints, std::move(tx)}};
    };
  };
  auto samples = trajectory(3, 0.3, 0.5);
  samples.data[2].joints[0].pose = 2.5;
  const struct {
    const char* name;
    vqz_tg_group_type group;
    std::function<MotionCmd(::controller::cmd::reply::OneshotSender<std::uint32_t>)> make;
    CmdError error;
  } cases[] = {
      {"MoveJ", COMMON, moving(mk::MoveJ{Rig::joint_pose(at(2.5))}),
       CmdError::beyond_limit("the target", {0, 2.5, 2.0})},
      {"TowardJ", TOWARD, moving(mk::TowardJ{Rig::joint_pose(at(2.5))}),
       CmdError::beyond_limit("the target", {0, 2.5, 2.0})},
      {"MoveC, its joint via point", COMMON,
       moving(mk::MoveC{Rig::joint_pose(at(2.5)), Rig::joint_pose({1.0, 0.2, 0, 0, 0, 0}), 0}),
       CmdError::beyond_limit("pose_via", {0, 2.5, 2.0})},
      {"MoveC, its joint end", COMMON,
       moving(mk::MoveC{Rig::joint_pose({1.0, 0.2, 0, 0, 0, 0}), Rig::joint_pose(at(2.5)), 0}),
       CmdError::beyond_limit("the target", {0, 2.5, 2.0})},
      {"MoveP", PIECEWISE, point(2.5), CmdError::beyond_limit("the point", {0, 2.5, 2.0})},
      {"MoveTrajectory, its third sample", PIECEWISE,
       [&](auto tx) { return MotionCmd{mc::MoveTrajectory{samples, std::move(tx)}}; },
       CmdError::beyond_limit("sample", {0, 2.5, 2.0}, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_group(c.group);
    const std::vector<double> before = rig_.joints();
    const auto cached_before = st.joint_cached_pos;
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto state = rig_.exec(cmd_of(c.make(std::move(tx))));
    EXPECT_EQ(state.cur_state(), CmdState::faild(c.error)) << text(state.cur_state()).view();
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_EQ(buffered(), 0);
    EXPECT_FALSE(rig_.motion().playing.has_value());
    rig_.cycles(20);
    EXPECT_EQ(rig_.joints(), before);
    EXPECT_EQ(st.joint_cached_pos, cached_before);
    EXPECT_EQ(st.estop_reason, EstopReason::None);
  }

  // On the limit: taken, and run to its end.
  use_group(COMMON);
  auto edge = move(at(2.0), 3.14);
  ASSERT_TRUE(rig_.cycle_until([&] { return edge.state.cur_state().is_final(); }));
  EXPECT_EQ(edge.state.cur_state(), CmdState::success());
  EXPECT_NEAR(rig_.joints()[0], 2.0, 1e-6);
  EXPECT_EQ(st.estop_reason, EstopReason::None);
}

TEST_F(MotionTest, JointLimitWatchTripsOnlyWhenTheCommandDrivesFurtherOut) {
  auto& st = rig_.st();
  const double below = 0.6 * kPi / 180;  // beyond the 0.5 degree margin
  for (const bool further : {false, true}) {
    st.estop_reason = EstopReason::None;
    const double a = st.joint_actual_pos[2];
    auto m = move({rig_.joints()[0], rig_.joints()[1], a + (further ? -0.3 : 0.3), 0, 0, 0});
    // Narrowed behind the controller's back once the move is taken (a target beyond the limits in force is
    // refused when taken): the watch is the last guard.
    st.joint_limits[2].min_position = a + below;
    rig_.cycle_until([&] { return st.estop_reason != EstopReason::None || m.state.cur_state().is_final(); });
    EXPECT_EQ(st.estop_reason == EstopReason::JointLimit, further);
    st.joint_limits[2].min_position = -6.28;
  }
}

TEST_F(MotionTest, StopEndsPauseAndPlaybackAndReenablesTheWatches) {
  auto& st = rig_.st();
  auto m = move({0.8, 0, 0, 0, 0, 0});
  rig_.cycles(10);
  rig_.motion().collision_enabled = false;
  rig_.motion().motion_limit_enabled = false;
  auto stop = rig_.exec(cmd_of(::controller::cmd::motion::mc::StopMove{}));
  ASSERT_TRUE(rig_.cycle_until([&] { return stop.cur_state().is_final(); }));
  EXPECT_EQ(stop.cur_state(), CmdState::success());
  rig_.cycle();
  EXPECT_FALSE(st.stop_motion);
  EXPECT_TRUE(rig_.motion().collision_enabled);
  EXPECT_TRUE(rig_.motion().motion_limit_enabled);
  EXPECT_EQ(st.joint_cmd_pos, st.joint_actual_pos);
  EXPECT_LT(st.joint_actual_pos[0], 0.8);
  EXPECT_EQ(m.state.cur_state(), CmdState::success());
}

TEST_F(MotionTest, GroupSwitchWaitsForAnIdleArm) {
  auto m = move({0.5, 0, 0, 0, 0, 0});
  auto group = rig_.exec(cmd_of(::controller::cmd::motion::mc::SetTgGroup{PIECEWISE}));
  rig_.cycles(3);
  EXPECT_EQ(group.cur_state(), CmdState::running());
  EXPECT_EQ(rig_.st().tg_group, COMMON);
  ASSERT_TRUE(rig_.cycle_until([&] { return group.cur_state().is_final(); }));
  EXPECT_EQ(group.cur_state(), CmdState::success());
  EXPECT_EQ(rig_.st().tg_group, PIECEWISE);
  EXPECT_EQ(m.state.cur_state(), CmdState::success());
  // Now moves of the common group are refused, point streams taken.
  EXPECT_EQ(move({0.1, 0, 0, 0, 0, 0}).state.cur_state(), CmdState::faild(CmdError::Kind::TgGroup));
  auto back = rig_.exec(cmd_of(::controller::cmd::motion::mc::SetTgGroup{COMMON}));
  rig_.cycles(2);
  EXPECT_EQ(back.cur_state(), CmdState::success());
}

TEST_F(MotionTest, SettingsAreCheckedBeforeTheyReachTheLibrary) {
  auto& st = rig_.st();
  const auto limits_with = [&](auto change) {
    std::vector<orvik_rc_config::JointLimit> l(st.joint_limits.begin(), st.joint_limits.end());
    change(l[3]);
    return cmd_of(::controller::cmd::motion::mc::JointLimit{l});
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  using L = orvik_rc_config::JointLimit;
  const std::function<void(L&)> bad[] = {
      [&](L& l) { l.max_v = 0; },   [&](L& l) { l.max_v = -1; },         [&](L& l) { l.max_a = nan; },
      [&](L& l) { l.max_a = inf; }, [&](L& l) { l.min_position = nan; }, [&](L& l) { l.max_position = -inf; }};
  const auto before = st.joint_limits;
  for (const auto& b : bad) {
    EXPECT_EQ(rig_.exec(limits_with(b)).cur_state(), CmdState::faild(CmdError::Kind::InvalidData));
  }
  EXPECT_EQ(st.joint_limits, before);
  // Speeds above the configured ones are lowered to them; positions are taken as given.
  auto ok = rig_.exec(limits_with([](L& l) {
    l.max_v = 100;
    l.min_position = -1;
  }));
  rig_.cycles(2);
  EXPECT_EQ(ok.cur_state(), CmdState::success());
  EXPECT_EQ(st.joint_limits[3].max_v, rig_.ctx().config_joint_limits[3].max_v);
  EXPECT_EQ(st.joint_limits[3].min_position, -1);

  const auto cart = [&](double a, double v, double r) {
    return rig_.exec(cmd_of(::controller::cmd::motion::mc::CartesianLimit{orvik_rc_config::CartesianLimit{a, v, r}})).cur_state();
  };
  for (const auto& c : {std::array{0.0, 1.0, 0.1}, std::array{1.0, -1.0, 0.1}, std::array{nan, 1.0, 0.1},
                        std::array{1.0, 1.0, -0.1}, std::array{1.0, 1.0, inf}}) {
    EXPECT_EQ(cart(c[0], c[1], c[2]), CmdState::faild(CmdError::Kind::InvalidData)) << c[0] << c[1] << c[2];
  }
  const double radius = st.cart_limit.eq_radius;
  EXPECT_EQ(cart(1.5, 0.5, 0.0), CmdState::running());  // a radius of 0 keeps the one in force
  EXPECT_EQ(st.cart_limit.eq_radius, radius);
  EXPECT_EQ(st.cart_limit.max_v, 0.5);

  const auto detector = [&](std::uint32_t s) {
    const ::controller::cmd::motion::CollisionDetectorSettings d{orvik::safety::CollisionDetectorAction::PAUSE, 0, s};
    return rig_.exec(cmd_of(::controller::cmd::motion::mc::CollisionDetector{d})).cur_state();
  };
  EXPECT_EQ(detector(151), CmdState::faild(CmdError::Kind::InvalidData));
  EXPECT_EQ(detector(150), CmdState::running());
  EXPECT_EQ(st.collision_sensitivity, 150u);
  EXPECT_EQ(rig_.exec(cmd_of(::controller::cmd::motion::mc::CollisionTorqueDiff{{1, 2, 3, 4, -5, 6}})).cur_state(),
            CmdState::faild(CmdError::Kind::InvalidData));
  EXPECT_EQ(rig_.exec(cmd_of(::controller::cmd::motion::mc::CollisionTorqueDiff{{1, 2, 3, 4, 5, 6}})).cur_state(), CmdState::running());
  EXPECT_EQ(st.collision_torque_diff[4], 5.0);
}

TEST_F(MotionTest, NewDhRefusedWhileMovingAndAppliedWhenIdle) {
  auto& st = rig_.st();
  std::vector<vqz_link_dh_config> dh(st.dh_params.begin(), st.dh_params.end());
  auto m = move({0.5, 0.2, 0, 0, 0, 0});
  rig_.cycles(2);
  EXPECT_EQ(rig_.exec(cmd_of(::controller::cmd::motion::mc::SetDH{dh})).cur_state(), CmdState::faild(CmdError::Kind::Moving));
  ASSERT_TRUE(rig_.cycle_until([&] { return m.state.cur_state().is_final(); }));
  EXPECT_EQ(rig_.exec(cmd_of(::controller::cmd::motion::mc::SetDH{{dh[0]}})).cur_state(), CmdState::faild(CmdError::Kind::InvalidData));

  dh[5].d += 0.05;  // a longer tool flange
  const auto tcp_before = st.tcp_pose;
  auto set = rig_.exec(cmd_of(::controller::cmd::motion::mc::SetDH{dh}));
  rig_.cycles(2);
  EXPECT_EQ(set.cur_state(), CmdState::success());
  EXPECT_EQ(st.dh_params[5].d, dh[5].d);
  EXPECT_NE(st.tcp_pose, tcp_before);
  // The fresh generator starts where the arm stands and keeps the limits in force.
  rig_.cycle();
  EXPECT_NEAR(st.joint_cmd_pos[0], 0.5, 1e-9);
  auto after = move({0.5, 0.2, 0.4, 0, 0, 0}, 100.0);
  rig_.cycles(5);
  EXPECT_LE(std::abs(st.joint_cmd_vel[2]), st.joint_limits[2].max_v + 1e-9);
  ASSERT_TRUE(rig_.cycle_until([&] { return after.state.cur_state().is_final(); }));
  EXPECT_EQ(after.state.cur_state(), CmdState::success());
  EXPECT_NEAR(st.joint_actual_pos[2], 0.4, 1e-6);
}

// A new tool changes what a queued Cartesian target means: refused while anything is pending (queued and not yet
// run, running, a playback), taken once the arm is idle.
TEST_F(MotionTest, ANewToolWaitsUntilNothingIsPending) {
  auto& st = rig_.st();
  const vqz_transform tool{{0, 0, 0}, {0, 0, 0.1}};
  const auto set_tool = [&] { return rig_.exec(cmd_of(::controller::cmd::motion::mc::Tcp{tool})); };
  const vqz_transform before = st.tcp_transform;
  use_group(PIECEWISE);
  auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto play = rig_.exec(cmd_of(::controller::cmd::motion::mc::MoveTrajectory{trajectory(20, 0.004, 0.02), std::move(tx)}));
  EXPECT_EQ(set_tool().cur_state(), CmdState::faild(CmdError::Kind::Moving));
  ASSERT_TRUE(rig_.cycle_until([&] { return play.cur_state().is_final(); }));
  use_group(COMMON);

  auto m = move({0.5, 0.2, 0, 0, 0, 0});
  EXPECT_EQ(set_tool().cur_state(), CmdState::faild(CmdError::Kind::Moving));  // queued, not yet run
  rig_.cycles(2);
  EXPECT_EQ(set_tool().cur_state(), CmdState::faild(CmdError::Kind::Moving));
  ASSERT_TRUE(rig_.cycle_until([&] { return m.state.cur_state().is_final(); }));
  EXPECT_EQ(st.tcp_transform.pose.z, before.pose.z);

  auto taken = set_tool();
  rig_.cycles(2);
  EXPECT_EQ(taken.cur_state(), CmdState::success());
  EXPECT_EQ(st.tcp_transform.pose.z, 0.1);
}

// The last guard: a set-point whose step from the previous command is longer than the joint's speed limit allows
// in one cycle is never commanded, however it came about (here the generator's tool changed under a line, behind
// the executor's back). The arm stops where the last command within the limits put it.
TEST_F(MotionTest, AStepLongerThanOneCycleAllowsIsNeverCommanded) {
  namespace cp = ::controller::cmd::pose;
  auto& st = rig_.st();
  const std::vector<double> start{0.5, 0, 1.57, 0, 1.57, 0};
  auto there = move(start);
  ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
  auto line = line_down_from(start);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->state.cur_state(), CmdState::running());
  rig_.cycles(50);
  ASSERT_EQ(st.estop_reason, EstopReason::None);

  auto events = rig_.ctl->eventer().get_receiver();
  ASSERT_TRUE(rig_.ctx().kdl.mc().set_tcp_transform(vqz_transform{{0, 0, 0}, {0, 0, 0.1}}));
  const double cycle = rig_.ctx().cycle_time;
  std::vector<double> previous(st.joint_cmd_pos.begin(), st.joint_cmd_pos.end());
  std::vector<double> last_sent = previous;
  ASSERT_TRUE(rig_.cycle_until([&] {
    for (std::size_t i = 0; i < previous.size(); ++i) {
      const double allowed = (st.joint_limits[i].max_v + 0.0175) * cycle;
      EXPECT_LE(std::abs(st.joint_cmd_pos[i] - previous[i]), allowed) << "joint " << i + 1;
    }
    previous.assign(st.joint_cmd_pos.begin(), st.joint_cmd_pos.end());
    if (st.estop_reason == EstopReason::None) last_sent = previous;
    return st.estop_reason != EstopReason::None && motion::kdl_idle(rig_.ctx()) && !st.stop_motion;
  }));
  EXPECT_EQ(st.estop_reason, EstopReason::Exceed);
  // The arm stays where the last command within the limits left it.
  for (std::size_t i = 0; i < previous.size(); ++i) EXPECT_NEAR(st.joint_actual_pos[i], last_sent[i], 1e-12) << i;
  std::vector<std::uint8_t> exceeded;
  for (const auto& e : events_so_far(rig_.ctl->eventer(), events)) {
    if (const auto* x = std::get_if<ev::ErrJointVExceed>(&e)) exceeded.push_back(x->index);
  }
  EXPECT_EQ(exceeded.size(), 1u);  // once: the held commands raise nothing more
}

// The step is measured against the previous command, whatever velocity the set-point claims.
TEST_F(MotionTest, AStepIsMeasuredFromThePreviousCommand) {
  auto& st = rig_.st();
  const double max = st.joint_limits[2].max_v;
  const double cycle = rig_.ctx().cycle_time;
  const struct {
    double step;
    bool trips;
  } cases[] = {{max * cycle, false}, {-max * cycle, false}, {(max + 0.05) * cycle, true},
               {-0.27, true},        {std::nan(""), true}};
  for (const auto& c : cases) {
    st.estop_reason = EstopReason::None;
    st.stop_motion = false;
    const auto before = st.joint_cmd_pos;
    motion::JointPoints points = motion::get_joint_cmd(rig_.ctx());
    for (auto& p : points) p.vel = 0;  // a set-point that claims to stand still
    points[2].pos += c.step;
    EXPECT_EQ(motion::update_joint_cmd(rig_.ctx(), points, {}), !c.trips) << c.step;
    EXPECT_EQ(st.estop_reason == EstopReason::Exceed, c.trips) << c.step;
    EXPECT_EQ(st.joint_cmd_pos == before, c.trips) << c.step;
  }
}

// Position limits that a pending move's target or point lies beyond are refused, naming the joint and the
// target; a narrowing the pending motion stays within and any widening are taken, and once nothing is pending a
// narrowing below where the arm stands is taken as before.
TEST_F(MotionTest, LimitsAPendingMotionWouldPassAreRefused) {
  auto& st = rig_.st();
  const auto original = st.joint_limits;
  const auto limits_with = [&](std::size_t joint, double min, double max) {
    std::vector<orvik_rc_config::JointLimit> l(original.begin(), original.end());
    l[joint].min_position = min;
    l[joint].max_position = max;
    return rig_.exec(cmd_of(::controller::cmd::motion::mc::JointLimit{l}));
  };
  const auto pending = [](std::uint32_t joint, double value, double limit) {
    return CmdError::beyond_limit("a pending move's target", {joint, value, limit});
  };
  const double lo = original[0].min_position;
  const double hi = original[0].max_position;
  auto m = move({1.5, 0, 0, 0, 0, 0}, 0.4);
  rig_.cycles(5);
  const struct {
    const char* name;
    std::size_t joint;
    double min, max;
    std::optional<CmdError> error;
  } cases[] = {
      {"max below the target", 0, lo, 1.0, pending(0, 1.5, 1.0)},
      {"min above the target", 0, 1.6, hi, pending(0, 1.5, 1.6)},
      {"another joint's target at rest", 1, 0.1, original[1].max_position, pending(1, 0.0, 0.1)},
      {"max above the target", 0, lo, 1.6, std::nullopt},
      {"widened", 0, lo - 0.5, hi + 0.5, std::nullopt},
  };
  for (const auto& c : cases) {
    auto state = limits_with(c.joint, c.min, c.max);
    rig_.cycles(2);
    if (c.error) {
      EXPECT_TRUE(same_error(state.cur_state(), *c.error)) << c.name << ": " << text(state.cur_state()).view();
      EXPECT_EQ(st.joint_limits, original) << c.name;
    } else {
      EXPECT_EQ(state.cur_state(), CmdState::success()) << c.name;
      EXPECT_EQ(st.joint_limits[c.joint].max_position, c.max) << c.name;
    }
    st.joint_limits = original;
    ASSERT_TRUE(rig_.ctx().kdl.set_limit(st.joint_limits.span(), st.cart_limit));
  }
  ASSERT_TRUE(rig_.cycle_until([&] { return m.state.cur_state().is_final(); }));
  EXPECT_NEAR(st.joint_actual_pos[0], 1.5, 1e-6);

  // A queued point counts as a target.
  use_group(PIECEWISE);
  auto point = move_p(1.2, 1.0);
  auto refused = limits_with(0, lo, 1.0);
  EXPECT_TRUE(same_error(refused.cur_state(), pending(0, 1.2, 1.0))) << text(refused.cur_state()).view();
  ASSERT_TRUE(rig_.cycle_until([&] { return point.state.cur_state().is_final(); }));
  rig_.cycles(2);
  use_group(COMMON);

  // Nothing pending: below where the arm stands is taken.
  auto taken = limits_with(0, lo, 1.0);
  rig_.cycles(2);
  EXPECT_EQ(taken.cur_state(), CmdState::success());
  EXPECT_EQ(st.joint_limits[0].max_position, 1.0);
}

// A pending circle by angle reaches where its arc ends, not its given pose.
TEST_F(MotionTest, APendingCircleByAngleReachesWhereItsArcEnds) {
  namespace mc = ::controller::cmd::motion::mc;
  namespace cp = ::controller::cmd::pose;
  auto& st = rig_.st();
  const auto original = st.joint_limits;
  auto cart = [&](double q1) {
    const auto c =
        ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose({q1, 0, 1.57, 0, 1.57, 0}));
    EXPECT_TRUE(c);
    cp::Pose pose;
    pose.kind = cp::pose_kind::CARTESIAN;
    pose.cart = *c;
    return pose;
  };
  const auto limits_with = [&](double max) {
    std::vector<orvik_rc_config::JointLimit> l(original.begin(), original.end());
    l[0].max_position = max;
    return rig_.exec(cmd_of(mc::JointLimit{l}));
  };
  auto there = move({0.3, 0, 1.57, 0, 1.57, 0});
  ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
  // The position of joint 1 at 1.2 with the orientation of 0.7: the arc of 0.4 rad ends at joint 1 = 0.7.
  cp::Pose given = cart(0.7);
  given.cart->position = cart(1.2).cart->position;
  auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto arc = rig_.exec(cmd_of(
      MotionCmd{mc::Move{mk::MoveC{cart(0.5), given, 0.4}, ::controller::cmd::motion::MoveParam{0.05, 0.5, 0, 0},
                         std::move(tx)}}));
  rig_.cycles(5);
  ASSERT_FALSE(arc.cur_state().is_final());

  auto short_of_the_end = limits_with(0.6);
  rig_.cycles(2);
  const CmdState refused = short_of_the_end.cur_state();
  ASSERT_TRUE(refused.is_faild()) << text(refused).view();
  EXPECT_EQ(refused.error().kind, CmdError::Kind::BeyondLimit);
  EXPECT_NEAR(refused.error().beyond.value, 0.7, 0.05);
  EXPECT_EQ(st.joint_limits, original);

  auto short_of_the_given_pose = limits_with(1.0);  // the arc never reaches 1.2
  rig_.cycles(2);
  EXPECT_EQ(short_of_the_given_pose.cur_state(), CmdState::success()) << text(short_of_the_given_pose.cur_state()).view();
  ASSERT_TRUE(rig_.cycle_until([&] { return arc.cur_state().is_final(); }, 3000));
  EXPECT_EQ(arc.cur_state(), CmdState::success());
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  st.joint_limits = original;
  ASSERT_TRUE(rig_.ctx().kdl.set_limit(st.joint_limits.span(), st.cart_limit));
}

// A stop takes everything that waits for the arm: moves deferred behind a playback or a full buffer, moves queued in
// the generator, paused or not. Once the stop has answered, nothing queued or waiting before it moves the arm, and
// each move that never reached the generator fails with Stopped, without a motion id. A stop the cycle itself
// raises (a collision's, an emergency stop) takes them right after that cycle.
TEST(MotionStop, NothingQueuedOrWaitingBeforeAStopMovesTheArmAfterIt) {
  using ::controller::cmd::reply::OneshotReceiver;
  struct Waiting {
    std::vector<CmdStateReceiver> held;  ///< deferred: never reach the generator
    std::vector<OneshotReceiver<std::uint32_t>> held_ids;
    std::vector<CmdStateReceiver> keep;  ///< what runs or is queued in the generator
    std::vector<OneshotReceiver<std::uint32_t>> keep_ids;
  };
  const auto group = [](Rig& r, vqz_tg_group_type g) {
    auto rx = r.exec(cmd_of(mc::SetTgGroup{g}));
    r.cycles(2);
    ASSERT_EQ(rx.cur_state(), CmdState::success());
  };
  const auto play = [](Rig& r, Waiting& w, int samples) {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    w.keep.push_back(r.exec(cmd_of(mc::MoveTrajectory{trajectory(samples, 0.002, 0.05), std::move(tx)})));
    w.keep_ids.push_back(std::move(rx));
  };
  const auto held_point = [](Rig& r, Waiting& w, double q0) {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    std::vector<::controller::cmd::motion::JointMove> joints(6);
    joints[0].pose = q0;
    w.held.push_back(r.exec(cmd_of(mc::MoveP{0.5, joints, std::move(tx)})));
    w.held_ids.push_back(std::move(rx));
  };
  const auto move = [](Rig& r, std::vector<CmdStateReceiver>& states,
                       std::vector<OneshotReceiver<std::uint32_t>>& ids, std::vector<double> q, double vel) {
    auto m = Rig::move_j(q, vel);
    states.push_back(r.exec(std::move(m.cmd)));
    ids.push_back(std::move(m.id));
  };
  const auto pause = [](Rig& r, Waiting& w) {
    w.keep.push_back(r.exec(::controller::cmd::SystemCmd{::controller::cmd::system::PauseMove{}}));
    r.cycles(5);
  };
  const auto behind_a_playback = [&](Rig& r, Waiting& w) {
    group(r, PIECEWISE);
    play(r, w, 50);
    held_point(r, w, 0.3);
  };
  const struct {
    const char* name;
    std::function<void(Rig&, Waiting&)> wait;
    bool by_cycle;  ///< the cycle raises the stop, not a StopMove
  } cases[] = {
      {"behind a playback", behind_a_playback, false},
      {"behind a playback, the cycle's stop", behind_a_playback, true},
      {"behind a full buffer",
       [&](Rig& r, Waiting& w) {
         for (int i = 0; i < 26; ++i) move(r, w.keep, w.keep_ids, {0.01 * (i + 1), 0, 0, 0, 0, 0}, 3.0);
         move(r, w.held, w.held_ids, {0.5, 0, 0, 0, 0, 0}, 1.0);
       },
       false},
      {"queued behind a running move",
       [&](Rig& r, Waiting& w) {
         move(r, w.keep, w.keep_ids, {0.3, 0, 0, 0, 0, 0}, 0.3);
         move(r, w.keep, w.keep_ids, {0.6, 0, 0, 0, 0, 0}, 1.0);
       },
       false},
      {"paused with a move queued",
       [&](Rig& r, Waiting& w) {
         move(r, w.keep, w.keep_ids, {0.3, 0, 0, 0, 0, 0}, 0.3);
         move(r, w.keep, w.keep_ids, {0.6, 0, 0, 0, 0, 0}, 1.0);
         r.cycles(10);
         pause(r, w);
       },
       false},
      {"paused behind a playback",
       [&](Rig& r, Waiting& w) {
         group(r, PIECEWISE);
         play(r, w, 50);
         held_point(r, w, 0.3);
         r.cycles(10);
         pause(r, w);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.make_arm_ready();
    Waiting w;
    c.wait(rig, w);
    rig.cycles(10);
    ASSERT_FALSE(w.held.empty() && w.keep.empty());
    for (const auto& h : w.held) ASSERT_EQ(h.cur_state(), CmdState::init());
    if (c.by_cycle) {
      rig.st().stop_motion = true;
      rig.cycle();
      rig.drain();
      for (const auto& h : w.held) EXPECT_EQ(h.cur_state(), CmdState::faild(CmdError::Kind::Stopped));
      ASSERT_TRUE(rig.cycle_until([&] { return !rig.motion().motion_pending(rig.ctx()); }));
    } else {
      auto stop = rig.exec(cmd_of(mc::StopMove{}));
      // What never reached the generator is refused with the stop's execution.
      for (const auto& h : w.held) EXPECT_EQ(h.cur_state(), CmdState::faild(CmdError::Kind::Stopped));
      ASSERT_TRUE(rig.cycle_until([&] { return stop.cur_state().is_final(); }));
      EXPECT_EQ(stop.cur_state(), CmdState::success());
      EXPECT_FALSE(rig.motion().motion_pending(rig.ctx()));
    }
    EXPECT_TRUE(rig.motion().pending.empty());
    EXPECT_FALSE(rig.motion().playing.has_value());
    EXPECT_TRUE(rig.st().pending_low.empty() && rig.st().pending_max_v.empty());
    const auto stood = rig.joints();
    rig.cycles(300);
    EXPECT_EQ(rig.joints(), stood) << "the arm moved after the stop";
    for (auto& id : w.held_ids) EXPECT_FALSE(id.try_recv().has_value());
    EXPECT_EQ(rig.st().estop_reason, EstopReason::None);
  }
}

// The pending reach is what is still to come: a move leaves it in the cycle that reports it finished, so a
// narrowing below its target is taken as soon as the move reads as finished, and a finished move's target no
// longer counts while a later move runs.
TEST_F(MotionTest, AFinishedMoveLeavesThePendingReachInTheCycleThatReportsIt) {
  auto& st = rig_.st();
  const auto original = st.joint_limits;
  const auto narrowed = [&](double max) {
    std::vector<orvik_rc_config::JointLimit> l(original.begin(), original.end());
    l[0].max_position = max;
    return rig_.exec(cmd_of(mc::JointLimit{l}));
  };
  const auto restore = [&] {
    st.joint_limits = original;
    ASSERT_TRUE(rig_.ctx().kdl.set_limit(st.joint_limits.span(), st.cart_limit));
  };

  auto m = move({1.5, 0, 0, 0, 0, 0}, 1.0);
  ASSERT_TRUE(m.id);
  // The first published status that reports it finished (what a client polling its state sees), and at once the
  // narrowing.
  ASSERT_TRUE(rig_.cycle_until([&] { return motion::id_reached(st.motion_done_id, *m.id); }));
  auto at_once = narrowed(1.0);
  EXPECT_EQ(at_once.cur_state(), CmdState::running()) << text(at_once.cur_state()).view();
  rig_.cycles(2);
  EXPECT_EQ(at_once.cur_state(), CmdState::success());
  restore();

  auto down = move({0.5, 0, 0, 0, 0, 0}, 2.0);
  ASSERT_TRUE(rig_.cycle_until([&] { return down.state.cur_state().is_final(); }));
  auto first = move({1.5, 0, 0, 0, 0, 0}, 1.0);
  auto second = move({0.2, 0, 0, 0, 0, 0}, 0.2);
  ASSERT_TRUE(first.id && second.id);
  ASSERT_TRUE(rig_.cycle_until(
      [&] { return motion::id_reached(st.motion_done_id, *first.id) && st.joint_actual_pos[0] < 0.95; }));
  EXPECT_EQ(st.motion_running_id, *second.id);
  auto under_second = narrowed(1.0);  // the second move only goes down
  EXPECT_EQ(under_second.cur_state(), CmdState::running()) << text(under_second.cur_state()).view();
  ASSERT_TRUE(rig_.cycle_until([&] { return second.state.cur_state().is_final(); }));
  EXPECT_EQ(second.state.cur_state(), CmdState::success());
  EXPECT_EQ(under_second.cur_state(), CmdState::success());
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  EXPECT_NEAR(st.joint_actual_pos[0], 0.2, 1e-6);
  restore();
}

// What a pending motion forbids of the limits, under each way a motion can be pending: a speed or an acceleration
// below what it was planned with is refused (the generator keeps its plan, and the speed watch would stop the
// arm), and so is a position limit its reach lies beyond, a narrowing toward an unconstrained speed move included;
// what it can live with is taken. A refused change leaves the limits in force and the motion goes on without a stop.
TEST_F(MotionTest, LimitChangesUnderEachKindOfPendingMotion) {
  namespace cp = ::controller::cmd::pose;
  namespace mcheck = ::controller::common::motion_checks;
  using ::controller::cmd::state::LimitBelow;
  auto& st = rig_.st();
  const auto joints0 = st.joint_limits;
  const auto cart0 = st.cart_limit;
  const double max_v = joints0[0].max_v;
  const double max_a = joints0[0].max_a;
  constexpr auto kCart = LimitBelow::kCartesianLimit;
  const std::vector<double> start{0.5, 0, 1.57, 0, 1.57, 0};

  std::vector<Sent> alive;
  const auto to_start = [&] {
    auto there = move(start, 3.0);
    ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
  };
  const auto play = [&](int samples) {
    use_group(PIECEWISE);
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto state = rig_.exec(cmd_of(mc::MoveTrajectory{trajectory(samples, 0.001, 0.05), std::move(tx)}));
    alive.push_back(Sent{std::move(state), std::move(rx), std::nullopt});
  };
  const auto speed = [&](bool constrained, bool line) {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    const ::controller::cmd::motion::SpeedParam p{2.0, 0.0, constrained};
    auto state = line ? rig_.exec(cmd_of(mc::SpeedLine{{0, 0, -0.01}, {0, 0, 0}, p, std::move(tx)}))
                      : rig_.exec(cmd_of(mc::SpeedJoint{{0.2, 0, 0, 0, 0, 0}, p, std::move(tx)}));
    alive.push_back(Sent{std::move(state), std::move(rx), std::nullopt});
  };
  const std::map<std::string, std::function<void()>> pending = {
      {"running", [&] { alive.push_back(move({1.5, 0, 0, 0, 0, 0}, 1.0)); }},
      {"paused",
       [&] {
         alive.push_back(move({1.5, 0, 0, 0, 0, 0}, 1.0));
         rig_.cycles(5);
         rig_.exec(::controller::cmd::SystemCmd{::controller::cmd::system::PauseMove{}});
       }},
      {"queued",
       [&] {
         alive.push_back(move({rig_.joints()[0], 0.3, 0, 0, 0, 0}, 0.05));
         alive.push_back(move({1.5, 0.3, 0, 0, 0, 0}, 1.0));
       }},
      {"deferred",
       [&] {
         play(200);
         alive.push_back(move_p(1.2, 1.0));
         ASSERT_EQ(alive.back().state.cur_state(), CmdState::init());
       }},
      {"playback", [&] { play(200); }},
      {"line",
       [&] {
         to_start();
         auto line = line_down_from(start);
         ASSERT_TRUE(line);
         alive.push_back(std::move(*line));
       }},
      {"speed", [&] { speed(false, false); }},
      {"constrained speed", [&] { speed(true, false); }},
      {"speed line",
       [&] {
         to_start();
         speed(false, true);
       }},
  };
  using L = orvik_rc_config::JointLimit;
  const auto joint = [&](std::function<void(L&)> change) {
    return [&, change] {
      std::vector<L> l(joints0.begin(), joints0.end());
      change(l[0]);
      return rig_.exec(cmd_of(mc::JointLimit{l}));
    };
  };
  const auto cart = [&](double v, double a, double r) {
    return [&, v, a, r] { return rig_.exec(cmd_of(mc::CartesianLimit{orvik_rc_config::CartesianLimit{a, v, r}})); };
  };
  const auto below = [](const char* limit, std::uint32_t j, double value, double planned) {
    return CmdError::below_planned(LimitBelow{limit, j, value, planned});
  };
  const auto beyond = [](const char* what, std::uint32_t j, double value, double limit) {
    return CmdError::beyond_limit(what, {j, value, limit});
  };
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* pending;
    const char* change;
    std::function<CmdStateReceiver()> apply;
    std::optional<CmdError> refusal;  // none: taken
  } cases[] = {
      {"running", "joint 1 max_v lowered", joint([](L& l) { l.max_v = 1.0; }), below("max_v", 0, 1.0, max_v)},
      {"running", "joint 1 widened, speeds unchanged",
       joint([](L& l) { l.max_position += 0.1; }), std::nullopt},
      {"running", "Cartesian max_v lowered under a joint move", cart(0.1, cart0.max_a, 0), std::nullopt},
      {"paused", "joint 1 max_v slightly lowered", joint([](L& l) { l.max_v = 3.0; }), below("max_v", 0, 3.0, max_v)},
      {"paused", "joint 1 max below the target", joint([](L& l) { l.max_position = 1.0; }),
       beyond(mcheck::kPendingTarget, 0, 1.5, 1.0)},
      {"queued", "joint 1 max_a lowered", joint([](L& l) { l.max_a = 3.0; }), below("max_a", 0, 3.0, max_a)},
      {"deferred", "joint 1 max_v lowered", joint([](L& l) { l.max_v = 1.0; }), below("max_v", 0, 1.0, max_v)},
      {"deferred", "joint 1 max below the deferred point", joint([](L& l) { l.max_position = 1.0; }),
       beyond(mcheck::kPendingTarget, 0, 1.2, 1.0)},
      {"playback", "joint 1 max_v lowered", joint([](L& l) { l.max_v = 1.0; }), below("max_v", 0, 1.0, max_v)},
      {"line", "Cartesian max_v lowered", cart(0.1, cart0.max_a, 0), below("max_v", kCart, 0.1, cart0.max_v)},
      {"line", "Cartesian max_a lowered", cart(cart0.max_v, 1.0, 0), below("max_a", kCart, 1.0, cart0.max_a)},
      {"line", "eq_radius raised (rotation slower)", cart(cart0.max_v, cart0.max_a, 0.5),
       below("max_v / eq_radius", kCart, cart0.max_v / 0.5, cart0.max_v / cart0.eq_radius)},
      {"line", "joint 1 max_v lowered", joint([](L& l) { l.max_v = 1.0; }), below("max_v", 0, 1.0, max_v)},
      {"line", "Cartesian limit unchanged", cart(cart0.max_v, cart0.max_a, 0), std::nullopt},
      {"speed", "joint 1 max narrowed toward it", joint([](L& l) { l.max_position = 2.0; }),
       beyond(mcheck::kPendingSpeedMove, 0, inf, 2.0)},
      {"speed", "joint 1 min narrowed behind it", joint([](L& l) { l.min_position = -1.0; }), std::nullopt},
      {"speed", "joint 1 widened", joint([](L& l) { l.max_position += 0.2; }), std::nullopt},
      {"constrained speed", "joint 1 max narrowed toward it", joint([](L& l) { l.max_position = 2.0; }), std::nullopt},
      {"speed line", "joint 1 min narrowed", joint([](L& l) { l.min_position = -2.0; }),
       beyond(mcheck::kPendingSpeedMove, 0, -inf, -2.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pending) + ": " + c.change);
    alive.clear();
    pending.at(c.pending)();
    rig_.cycles(5);
    ASSERT_TRUE(rig_.motion().motion_pending(rig_.ctx()));
    auto state = c.apply();
    if (c.refusal) {
      EXPECT_TRUE(same_error(state.cur_state(), *c.refusal)) << text(state.cur_state()).view();
      EXPECT_EQ(st.joint_limits, joints0);
      EXPECT_EQ(st.cart_limit, cart0);
    } else {
      EXPECT_EQ(state.cur_state(), CmdState::running()) << text(state.cur_state()).view();
    }
    rig_.cycles(20);
    EXPECT_EQ(st.estop_reason, EstopReason::None);
    EXPECT_TRUE(rig_.motion().motion_pending(rig_.ctx()));

    auto stop = rig_.exec(cmd_of(mc::StopMove{}));
    ASSERT_TRUE(rig_.cycle_until([&] { return stop.cur_state().is_final(); }));
    st.joint_limits = joints0;
    st.cart_limit = cart0;
    ASSERT_TRUE(rig_.ctx().kdl.set_limit(st.joint_limits.span(), st.cart_limit));
    if (st.tg_group != COMMON) use_group(COMMON);
  }
}

TEST_F(MotionTest, RecordingSamplesAtItsIntervalIntoReservedStorage) {
  rig_.motion().record_cap = 4;
  auto start = rig_.exec(cmd_of(::controller::cmd::motion::mc::StartRecordTrajectory{orvik::motion::PVT, 0.005}));
  EXPECT_EQ(start.cur_state(), CmdState::running());
  ASSERT_TRUE(rig_.motion().recording);
  EXPECT_EQ(rig_.motion().recording->interval(), 0.1);  // below 10 ms: every 0.1 s
  auto m = move({0.3, 0, 0, 0, 0, 0});
  rig_.cycles(9);
  EXPECT_EQ(rig_.motion().recording->size(), 1u);
  rig_.cycle();
  EXPECT_EQ(rig_.motion().recording->size(), 2u);
  rig_.cycles(40);
  EXPECT_EQ(rig_.motion().recording->size(), 4u);  // the cap
  EXPECT_TRUE(rig_.motion().recording->full_reported);  // with one warning

  auto [tx, rx] = ::controller::cmd::reply::oneshot<::controller::cmd::motion::Trajectory>();
  auto end = rig_.exec(cmd_of(::controller::cmd::motion::mc::EndRecordTrajectory{std::move(tx)}));
  EXPECT_EQ(end.cur_state(), CmdState::running());
  const auto t = rx.try_recv();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, orvik::motion::PVT);
  ASSERT_EQ(t->data.size(), 4u);
  EXPECT_DOUBLE_EQ(t->data[0].duration, 0.1);
  EXPECT_DOUBLE_EQ(t->data[1].duration, 0.1);
  ASSERT_EQ(t->data[1].joints.size(), 6u);
  EXPECT_GT(t->data[1].joints[0].pose, 0.0);
  EXPECT_TRUE(t->data[1].joints[0].velocity.has_value());
  EXPECT_FALSE(t->data[1].joints[0].acc.has_value());

  auto [tx2, rx2] = ::controller::cmd::reply::oneshot<::controller::cmd::motion::Trajectory>();
  EXPECT_EQ(rig_.exec(cmd_of(::controller::cmd::motion::mc::EndRecordTrajectory{std::move(tx2)})).cur_state(),
            CmdState::faild(CmdError::Kind::Unknown));
}

// A recording made while a move runs at the speed limit, with cycles that come late and then catch up (as a
// loaded machine runs them): each sample spans whole cycles and says so in its duration, whatever the clock
// read, so the generator's own check passes the recording for replay. An interval that is not a whole number of
// cycles takes the cycles that cover it; one that is (70 ms) takes no extra cycle for a rounding error.
TEST_F(MotionTest, RecordedDurationsCountTheCyclesTheSamplesSpan) {
  const struct {
    double interval;
    std::uint32_t cycles;  // per sample
  } cases[] = {{0.01, 1}, {0.015, 2}, {0.07, 7}};
  // Process-clock steps (ms) of a cycle: late ones, then the catch-up of a timer that keeps its schedule.
  const std::uint64_t steps[] = {10, 26, 4, 10, 13, 7, 10, 31, 0, 0, 9, 10, 11, 9};
  auto& st = rig_.st();
  const double cycle = rig_.ctx().cycle_time;
  // Each recorded move takes joint 1 between 0.5 and 2.5 as fast as its limits allow.
  auto first = move({0.5, 0, 0, 0, 0, 0});
  ASSERT_TRUE(rig_.cycle_until([&] { return first.state.cur_state().is_final(); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    const double to = st.joint_actual_pos[0] > 1.5 ? 0.5 : 2.5;
    rig_.exec(cmd_of(::controller::cmd::motion::mc::StartRecordTrajectory{orvik::motion::PVAT, c.interval}));
    ASSERT_TRUE(rig_.motion().recording);
    auto m = move_joint0(to, st.joint_limits[0].max_v);
    std::size_t ran = 0;
    while (!m.cur_state().is_final() && ran < 3000) {
      rig_.step_ms = steps[ran % std::size(steps)];
      rig_.cycle();
      ++ran;
    }
    rig_.step_ms = 10;
    ASSERT_EQ(m.cur_state(), CmdState::success());

    const auto t = end_recording();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->data.size(), 1 + ran / c.cycles);
    double fastest = 0;
    for (std::size_t i = 1; i < t->data.size(); ++i) {
      ASSERT_DOUBLE_EQ(t->data[i].duration, c.cycles * cycle) << "sample " << i;
      const double moved = std::abs(t->data[i].joints[0].pose - t->data[i - 1].joints[0].pose);
      fastest = std::max(fastest, moved / t->data[i].duration);
    }
    if (c.cycles == 1) {
      // The recording holds the move near its speed limit, and never beyond.
      EXPECT_GT(fastest, 0.9 * st.joint_limits[0].max_v);
      EXPECT_LE(fastest, st.joint_limits[0].max_v);
    }
    const auto fault = ::controller::common::motion_checks::check_replay(t->data, st.joint_limits.span(), cycle);
    EXPECT_FALSE(fault) << "sample " << fault->index << " refused with " << fault->code << ": joint " << fault->where.joint << " at " << fault->where.value << ", limit " << fault->where.limit;
  }
}

// A recording of a joint move cruising at its speed limit replays. Each sample's velocity is the mean of the cycle
// before it and its acceleration lags further, so the polynomials through the samples peak a little above the
// speed the arm moved at, never by more than the generator's tolerance: the handle's check and the generator take
// the recording, and the replay runs every cycle within that tolerance, with no emergency stop, to the last
// sample.
TEST_F(MotionTest, ARecordingAtTheSpeedLimitReplays) {
  namespace m = ::controller::cmd::motion;
  auto& st = rig_.st();
  const double cycle = rig_.ctx().cycle_time;
  const double max_v = st.joint_limits[0].max_v;
  // Asked above the limit: the generator clamps it to the limit.
  const auto move_at_limit = [&](double q0) { return move_joint0(q0, 2 * max_v); };
  const struct {
    orvik::motion::PvatKind kind;
    double interval;
  } cases[] = {{orvik::motion::PVAT, 0.01}, {orvik::motion::PVAT, 0.015}, {orvik::motion::PVAT, 0.05},
               {orvik::motion::PVT, 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " every " << c.interval << " s");
    auto start = move_at_limit(-2.5);
    ASSERT_TRUE(rig_.cycle_until([&] { return start.cur_state().is_final(); }));
    rig_.exec(cmd_of(m::mc::StartRecordTrajectory{c.kind, c.interval}));
    auto cruise = move_at_limit(2.5);
    ASSERT_TRUE(rig_.cycle_until([&] { return cruise.cur_state().is_final(); }));
    auto recorded = end_recording();
    ASSERT_TRUE(recorded);

    // The handle's check before anything moves.
    const auto fault = ::controller::common::motion_checks::check_replay(recorded->data, st.joint_limits.span(), cycle);
    EXPECT_FALSE(fault) << "sample " << fault->index + 1 << " refused: joint " << fault->where.joint + 1 << " at "
                        << fault->where.value;

    // The approach to the first sample, then the replay.
    auto back = move_at_limit(recorded->data.front().joints[0].pose);
    ASSERT_TRUE(rig_.cycle_until([&] { return back.cur_state().is_final(); }));
    use_group(PIECEWISE);
    auto events = rig_.ctl->eventer().get_receiver();
    auto [id_tx, id_rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto replay = rig_.exec(cmd_of(m::mc::MoveTrajectory{*recorded, std::move(id_tx)}));
    double previous = st.joint_cmd_pos[0];
    double fastest = 0;
    ASSERT_TRUE(rig_.cycle_until([&] {
      fastest = std::max(fastest, std::abs(st.joint_cmd_pos[0] - previous) / cycle);
      previous = st.joint_cmd_pos[0];
      return replay.cur_state().is_final();
    }));
    EXPECT_EQ(replay.cur_state(), CmdState::success());
    EXPECT_EQ(st.estop_reason, EstopReason::None);
    EXPECT_GT(fastest, 0.99 * max_v);
    EXPECT_LE(fastest, max_v + VQZ_TG_SPEED_TOLERANCE);
    EXPECT_NEAR(st.joint_actual_pos[0], recorded->data.back().joints[0].pose, 1e-9);
    for (const auto& e : events_so_far(rig_.ctl->eventer(), events)) {
      EXPECT_FALSE(std::holds_alternative<ev::ErrTrajector>(e)) << "a sample was refused";
    }
    use_group(COMMON);
  }
}

// A recording of a move at the speed limit slowed down on its way (the speed factor 100 -> 50 -> 100 %, or a pause
// and a resume) replays. Where the factor's ramp ends the acceleration drops at once, and the samples' velocity
// and acceleration, which lag the steps, make the polynomial through them bulge above the limit between two
// cycle instants; the steps the replay makes are the recorded ones, none beyond the limit. A replay slowed down
// itself crosses samples mid-cycle, where the guard's allowance holds its steps: it runs to its end as well.
TEST_F(MotionTest, ARecordingSlowedDownOnItsWayReplays) {
  namespace m = ::controller::cmd::motion;
  namespace sys = ::controller::cmd::system;
  auto& st = rig_.st();
  const double cycle = rig_.ctx().cycle_time;
  const double max_v = st.joint_limits[0].max_v;
  const auto move_to = [&](double q0) { return move_joint0(q0, max_v); };
  // Slows the arm down (a pause, or the speed factor at 50 %), or brings it back.
  const auto slow = [&](bool pause, bool down) {
    if (pause) {
      rig_.exec(down ? ::controller::cmd::SystemCmd{sys::PauseMove{}} : ::controller::cmd::SystemCmd{sys::ResumeMove{}});
    } else {
      rig_.exec(cmd_of(m::mc::SetVelScale{down ? 0.5 : 1.0}));
    }
  };
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "pause and resume" : "speed factor 50 %");
    auto start = move_to(-2.5);
    ASSERT_TRUE(rig_.cycle_until([&] { return start.cur_state().is_final(); }));
    rig_.exec(cmd_of(m::mc::StartRecordTrajectory{orvik::motion::PVAT, 0.01}));
    auto cruise = move_to(2.5);
    rig_.cycles(60);
    slow(pause, true);
    rig_.cycles(60);
    slow(pause, false);
    ASSERT_TRUE(rig_.cycle_until([&] { return cruise.cur_state().is_final(); }));
    const auto recorded = end_recording();
    ASSERT_TRUE(recorded);
    double recorded_fastest = 0;
    for (std::size_t i = 1; i < recorded->data.size(); ++i) {
      const double step = recorded->data[i].joints[0].pose - recorded->data[i - 1].joints[0].pose;
      recorded_fastest = std::max(recorded_fastest, std::abs(step) / recorded->data[i].duration);
    }
    EXPECT_GT(recorded_fastest, 0.99 * max_v);
    EXPECT_LE(recorded_fastest, max_v + 1e-9);

    const auto fault = ::controller::common::motion_checks::check_replay(recorded->data, st.joint_limits.span(), cycle);
    EXPECT_FALSE(fault) << "sample " << fault->index + 1 << " refused: joint " << fault->where.joint + 1 << " at "
                        << fault->where.value;

    for (const bool slowed : {false, true}) {
      SCOPED_TRACE(slowed ? "replay slowed down" : "replay");
      auto back = move_to(recorded->data.front().joints[0].pose);
      ASSERT_TRUE(rig_.cycle_until([&] { return back.cur_state().is_final(); }));
      use_group(PIECEWISE);
      auto events = rig_.ctl->eventer().get_receiver();
      auto [id_tx, id_rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
      auto replay = rig_.exec(cmd_of(m::mc::MoveTrajectory{*recorded, std::move(id_tx)}));
      double previous = st.joint_cmd_pos[0];
      double fastest = 0;
      const auto watch = [&] {
        fastest = std::max(fastest, std::abs(st.joint_cmd_pos[0] - previous) / cycle);
        previous = st.joint_cmd_pos[0];
        return replay.cur_state().is_final();
      };
      if (slowed) {
        for (int k = 0; k < 3; ++k) {
          rig_.cycles(1);
          watch();
        }
        // The slow-down of the recording again, a little out of step with it.
        for (const bool part : {true, false}) {
          for (int k = 0; k < 63; ++k) {
            rig_.cycles(1);
            watch();
          }
          slow(pause, part);
        }
      }
      ASSERT_TRUE(rig_.cycle_until(watch));
      EXPECT_EQ(replay.cur_state(), CmdState::success());
      EXPECT_EQ(st.estop_reason, EstopReason::None);
      EXPECT_GT(fastest, 0.99 * max_v);
      EXPECT_LE(fastest, max_v + (slowed ? VQZ_TG_SPEED_ALLOWANCE : 1e-9));
      EXPECT_NEAR(st.joint_actual_pos[0], recorded->data.back().joints[0].pose, 1e-9);
      for (const auto& e : events_so_far(rig_.ctl->eventer(), events)) {
        EXPECT_FALSE(std::holds_alternative<ev::ErrTrajector>(e)) << "a sample was refused";
        EXPECT_FALSE(std::holds_alternative<ev::ErrJointVExceed>(e)) << "a step was beyond the limit";
      }
      use_group(COMMON);
    }
  }
}

// A fast PVT trajectory of joint 1 whose every segment alone steps within the limit 3.14 rad/s (the generator's
// tests show it): from rest at -2,
// seven ramp samples (3 to 18.81 rad/s), forty of 12 ms each +0.056211 rad at 18.8108 rad/s, seven ramp-out
// samples to rest. A 12 ms segment carries almost two cycles' travel at the limit, which lands in the steps across
// its ends.
::controller::cmd::motion::Trajectory fast_replay() {
  const double ramp[][2] = {{0.032904, 3.0},   {0.036613, 5.6351},  {0.039776, 8.2703}, {0.042938, 10.9054},
                            {0.0461, 13.5405}, {0.049262, 16.1757}, {0.047183, 18.8108}};
  ::controller::cmd::motion::Trajectory t;
  t.kind = orvik::motion::PVT;
  double q = -2.0;
  const auto add = [&](double v) {
    auto& s = t.data.emplace_back();
    s.duration = 0.012;
    for (int j = 0; j < 6; ++j) s.joints.push_back({j == 0 ? q : 0.0, j == 0 ? v : 0.0, std::nullopt});
  };
  add(0.0);
  for (const auto& r : ramp) add((q += r[0], r[1]));
  for (int k = 0; k < 40; ++k) add((q += 0.056211, 18.8108));
  for (int k = 5; k >= 0; --k) add((q += ramp[k + 1][0], ramp[k][1]));
  add((q += ramp[0][0], 0.0));
  return t;
}

// Such a trajectory is refused where the replay's steps are judged (the handle's check, with the steps across
// samples), and refused by the controller when it takes it under the limits in force, judged by the summary made
// where it was received under limits that let it pass: nothing moves, no emergency stop. A trajectory taken under
// a max_v lowered after its check is refused the same way, and one within the limits in force is taken.
TEST_F(MotionTest, AReplayIsJudgedByItsStepsAcrossSamplesWhereReceivedAndWhenTaken) {
  namespace m = ::controller::cmd::motion;
  auto& st = rig_.st();
  const double cycle = rig_.ctx().cycle_time;
  const double max_v = st.joint_limits[0].max_v;
  const auto fast = fast_replay();
  ASSERT_EQ(fast.data.size(), 55u);
  const auto fault = ::controller::common::motion_checks::check_replay(fast.data, st.joint_limits.span(), cycle);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->code, BUFFER_RET_VEL_EXCEED);
  EXPECT_EQ(fault->where.joint, 0u);
  EXPECT_GT(fault->where.value, max_v + VQZ_TG_SPEED_ALLOWANCE);

  // Checked where received under limits three times wider, then taken under those in force.
  std::vector<::controller::status::JointLimit> wide(st.joint_limits.begin(), st.joint_limits.end());
  for (auto& l : wide) l.max_v *= 3;
  m::ReplaySummary summary;
  ASSERT_FALSE(::controller::common::motion_checks::check_replay(fast.data, wide, cycle, &summary));
  auto to_start = move_joint0(-2.0, max_v);
  ASSERT_TRUE(rig_.cycle_until([&] { return to_start.cur_state().is_final(); }));
  use_group(PIECEWISE);
  const auto taken = [&](m::Trajectory t, m::ReplaySummary s) {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto state = rig_.exec(cmd_of(m::mc::MoveTrajectory{std::move(t), std::move(tx), std::move(s)}));
    return std::pair{std::move(state), rx.try_recv()};
  };
  const std::vector<double> before = rig_.joints();
  auto [refused, no_id] = taken(fast, summary);
  ASSERT_TRUE(refused.cur_state().is_faild());
  const CmdError e = refused.cur_state().error();
  EXPECT_EQ(e.kind, CmdError::Kind::BeyondLimit);
  EXPECT_STREQ(e.beyond_what, "the speed on the way to sample");
  EXPECT_EQ(e.beyond.limit, max_v);
  EXPECT_GT(e.beyond.value, max_v + VQZ_TG_SPEED_ALLOWANCE);
  EXPECT_FALSE(no_id);
  EXPECT_FALSE(rig_.motion().playing);
  rig_.cycles(20);
  EXPECT_EQ(rig_.joints(), before);
  EXPECT_EQ(st.estop_reason, EstopReason::None);

  // A slow trajectory (1 rad/s) checked where received, then max_v lowered to 0.5 before it is taken: refused.
  auto slow = trajectory(20, 0.01, 0.01);
  for (auto& sample : slow.data) sample.joints[0].pose -= 2.0;
  m::ReplaySummary slow_summary;
  ASSERT_FALSE(::controller::common::motion_checks::check_replay(slow.data, st.joint_limits.span(), cycle, &slow_summary));
  std::vector<orvik_rc_config::JointLimit> lowered(st.joint_limits.begin(), st.joint_limits.end());
  lowered[0].max_v = 0.5;
  use_group(COMMON);
  ASSERT_TRUE(set_limits(lowered));
  use_group(PIECEWISE);
  auto [too_fast, none] = taken(slow, slow_summary);
  ASSERT_TRUE(too_fast.cur_state().is_faild());
  EXPECT_STREQ(too_fast.cur_state().error().beyond_what, "the speed on the way to sample");
  EXPECT_EQ(too_fast.cur_state().error().beyond.limit, 0.5);
  EXPECT_FALSE(none);
  // Under the limit as it was, the same trajectory with its summary is taken and runs to its end.
  std::vector<orvik_rc_config::JointLimit> restored(lowered);
  restored[0].max_v = max_v;
  use_group(COMMON);
  ASSERT_TRUE(set_limits(restored));
  use_group(PIECEWISE);
  auto [runs, id] = taken(slow, slow_summary);
  ASSERT_EQ(runs.cur_state(), CmdState::running());
  ASSERT_TRUE(rig_.cycle_until([&] { return runs.cur_state().is_final(); }));
  EXPECT_EQ(runs.cur_state(), CmdState::success());
  EXPECT_NEAR(rig_.joints()[0], slow.data.back().joints[0].pose, 1e-9);
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  use_group(COMMON);
}

// A Cartesian target taught with a joint exactly on a limit is reached again: its solution, which carries the
// kinematics' round-off, is judged with the generator's relative allowance; a target really beyond stays refused.
TEST_F(MotionTest, ACartesianTargetTaughtOnALimitIsReachedAgain) {
  namespace m = ::controller::cmd::motion;
  namespace cp = ::controller::cmd::pose;
  auto& st = rig_.st();
  const auto original = st.joint_limits;
  const std::vector<std::vector<double>> poses = {
      {0.3, 0.5, 0.9, 0.2, 0.6, 0.1},  {-0.4, 0.7, 1.1, -0.3, 0.4, 0.5}, {0.8, 0.2, 0.6, 0.5, -0.7, -0.2},
      {1.2, 0.9, 0.4, -0.6, 0.3, 0.9}, {-1.0, 0.4, 1.3, 0.1, 0.9, -0.6}, {0.1, 1.1, 0.2, 0.7, -0.5, 0.3},
      {0.6, 0.6, 0.8, -0.2, 1.0, 0.4}, {-0.7, 0.3, 1.0, 0.4, -0.3, 0.8}, {0.2, 0.8, 0.7, -0.5, 0.7, -0.4},
      {0.9, 0.5, 1.2, 0.3, -0.9, 0.6}, {-0.2, 1.0, 0.5, -0.1, 0.8, -0.7}, {0.5, 0.4, 1.0, 0.6, 0.2, 0.2}};
  for (const auto& q : poses) {
    SCOPED_TRACE(::testing::PrintToString(q));
    auto there = move(q, 3.14);
    ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
    ASSERT_EQ(there.state.cur_state(), CmdState::success());
    const auto taught = ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose(rig_.joints()));
    ASSERT_TRUE(taught);
    cp::Pose target;
    target.kind = cp::pose_kind::CARTESIAN;
    target.cart = *taught;
    // Joint 2 narrowed onto where it stands, from above, then from below.
    for (const bool upper : {true, false}) {
      std::vector<orvik_rc_config::JointLimit> narrowed(original.begin(), original.end());
      (upper ? narrowed[1].max_position : narrowed[1].min_position) = rig_.joints()[1];
      ASSERT_TRUE(set_limits(narrowed));
      auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
      auto line = rig_.exec(cmd_of(m::mc::Move{mk::MoveL{target}, m::MoveParam{0.1, 0.5, 0, 0}, std::move(tx)}));
      EXPECT_NE(line.cur_state().tag(), CmdState::Tag::Faild) << text(line.cur_state()).view();
      ASSERT_TRUE(rig_.cycle_until([&] { return line.cur_state().is_final(); }));
      // Really beyond: the limit a millionth of a radian inside.
      (upper ? narrowed[1].max_position : narrowed[1].min_position) += upper ? -1e-6 : 1e-6;
      ASSERT_TRUE(set_limits(narrowed));
      auto [tx2, rx2] = ::controller::cmd::reply::oneshot<std::uint32_t>();
      auto beyond = rig_.exec(cmd_of(m::mc::Move{mk::MoveL{target}, m::MoveParam{0.1, 0.5, 0, 0}, std::move(tx2)}));
      EXPECT_EQ(beyond.cur_state().error().kind, CmdError::Kind::BeyondLimit) << text(beyond.cur_state()).view();
      std::vector<orvik_rc_config::JointLimit> back(original.begin(), original.end());
      ASSERT_TRUE(set_limits(back));
    }
  }
  EXPECT_EQ(st.estop_reason, EstopReason::None);
}

// From [0, 0, 1.57, 0, 1.57, 0] a line to the tool pose of joint 1 at 1.2 is a chord across the arm: the elbow
// (joint 3) is at 1.57 at both ends and bends to about 1.7103 on the way. With its maximum at 1.575 the line is
// refused when the controller takes it, before anything is cached or queued, in the robot handle's words for the
// way to the target with how far the joint goes (it ran into the joint-limit watch's emergency stop at 1.5845).
// With the maximum at 1.72 it runs to its end, and a narrowing under its bend while it runs is refused as one its
// pending reach lies beyond.
TEST_F(MotionTest, ALineWhoseWayLeavesTheLimitsIsRefusedBeforeAnythingMoves) {
  namespace m = ::controller::cmd::motion;
  namespace cp = ::controller::cmd::pose;
  test_support::LogCapture log(rig_.root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  auto& st = rig_.st();
  const auto original = st.joint_limits;
  const std::vector<double> from{0, 0, 1.57, 0, 1.57, 0};
  const std::vector<double> to_joints{1.2, 0, 1.57, 0, 1.57, 0};
  auto there = move(from);
  ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
  ASSERT_EQ(there.state.cur_state(), CmdState::success());
  const auto end = ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose(to_joints));
  ASSERT_TRUE(end);
  cp::Pose to;
  to.kind = cp::pose_kind::CARTESIAN;
  to.cart = *end;
  const auto line = [&] {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto state = rig_.exec(cmd_of(m::mc::Move{mk::MoveL{to}, m::MoveParam{0.1, 0.5, 0, 0}, std::move(tx)}));
    Sent sent{std::move(state), std::move(rx), std::nullopt};
    sent.take_id();
    return sent;
  };
  const auto elbow_max = [&](double max) {
    std::vector<orvik_rc_config::JointLimit> l(original.begin(), original.end());
    l[2].max_position = max;
    return l;
  };

  ASSERT_TRUE(set_limits(elbow_max(1.575)));
  const std::vector<double> before = rig_.joints();
  const auto cached_before = st.joint_cached_pos;
  const auto tool_before = st.last_tcp_pose;
  auto refused = line();
  const CmdState s = refused.state.cur_state();
  ASSERT_TRUE(s.is_faild()) << text(s).view();
  const CmdError& e = s.error();
  ASSERT_EQ(e.kind, CmdError::Kind::BeyondLimit) << text(s).view();
  EXPECT_STREQ(e.beyond_what, "the way to the target");
  EXPECT_EQ(e.beyond.joint, 2u);
  EXPECT_EQ(e.beyond.limit, 1.575);
  EXPECT_NEAR(e.beyond.value, 1.7103, 1e-4);
  const std::string words(::controller::cmd::state::beyond_text(e).view());
  EXPECT_TRUE(words.starts_with("joint 3 of the way to the target reaches 1.710")) << words;
  EXPECT_TRUE(words.ends_with(", beyond its limit 1.575")) << words;
  EXPECT_EQ(buffered(), 0);
  EXPECT_EQ(st.joint_cached_pos, cached_before);
  EXPECT_EQ(st.last_tcp_pose, tool_before);
  rig_.cycles(20);
  EXPECT_EQ(rig_.joints(), before);
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  ASSERT_TRUE(log.wait_for("move refused: " + words));

  ASSERT_TRUE(set_limits(elbow_max(1.72)));
  auto taken = line();
  ASSERT_TRUE(taken.id.has_value()) << text(taken.state.cur_state()).view();
  rig_.cycles(5);
  auto narrowing = rig_.exec(cmd_of(m::mc::JointLimit{elbow_max(1.7)}));
  rig_.cycles(2);
  const CmdState n = narrowing.cur_state();
  ASSERT_TRUE(n.is_faild()) << text(n).view();
  EXPECT_STREQ(n.error().beyond_what, "a pending move's way");
  EXPECT_EQ(n.error().beyond.joint, 2u);
  EXPECT_NEAR(n.error().beyond.value, 1.7103, 1e-4);
  double highest = 0;
  ASSERT_TRUE(rig_.cycle_until([&] {
    highest = std::max(highest, st.joint_actual_pos[2]);
    return taken.state.cur_state().is_final();
  }));
  EXPECT_EQ(taken.state.cur_state(), CmdState::success());
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  EXPECT_NEAR(highest, 1.7103, 1e-4);
  EXPECT_NEAR(rig_.joints()[0], 1.2, 1e-3);
  ASSERT_TRUE(set_limits(std::vector<orvik_rc_config::JointLimit>(original.begin(), original.end())));
}

// A line passing 2 cm beside the wrist singularity turns the wrist over on its way: from [0.5, -0.3, 1.8, 0.3, 0.3, 0]
// to the tool pose of [0.5, -0.3, 1.8, 0.3, -0.3, 0] moved 2 cm in y it ends at [0.3841, -0.8476, 1.9997, 3.4094,
// 0.2954, -2.7445], not at the solution of its target seeded from its start ([0.3841, -0.344, 1.7301, 0.0338, -0.2954,
// 0.3971]). The controller takes it by the joints its path reaches: with joint 6's maximum at 0.3, which the path
// never comes near, it is taken (it was refused for the start-seeded 0.3971). The caches of the queue's end and the
// pending reach are where the path goes, and a joint move queued behind it runs from there, without a step beyond a
// joint's speed limit (it was stopped at its first cycle, joint 2 at 50 rad/s).
TEST_F(MotionTest, WhatIsQueuedBehindALineIsPlannedFromWhereItsPathEnds) {
  namespace m = ::controller::cmd::motion;
  namespace cp = ::controller::cmd::pose;
  auto& st = rig_.st();
  const std::vector<double> start{0.5, -0.3, 1.8, 0.3, 0.3, 0.0};
  const std::vector<double> end{0.3841, -0.8476, 1.9997, 3.4094, 0.2954, -2.7445};
  auto there = move(start);
  ASSERT_TRUE(rig_.cycle_until([&] { return there.state.cur_state().is_final(); }));
  ASSERT_EQ(there.state.cur_state(), CmdState::success());
  std::vector<orvik_rc_config::JointLimit> limits(st.joint_limits.begin(), st.joint_limits.end());
  limits[5].max_position = 0.3;
  ASSERT_TRUE(set_limits(limits));
  auto to = ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose({0.5, -0.3, 1.8, 0.3, -0.3, 0}));
  ASSERT_TRUE(to && to->position);
  to->position->y += 0.02;
  cp::Pose target;
  target.kind = cp::pose_kind::CARTESIAN;
  target.cart = *to;
  auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto line = rig_.exec(cmd_of(m::mc::Move{mk::MoveL{target}, m::MoveParam{0.1, 1.0, 0, 0}, std::move(tx)}));
  ASSERT_EQ(line.cur_state(), CmdState::running()) << text(line.cur_state()).view();
  ASSERT_EQ(st.joint_cached_pos.size(), end.size());
  for (std::size_t j = 0; j < end.size(); ++j) EXPECT_NEAR(st.joint_cached_pos[j], end[j], 1e-3) << j;
  const vqz_transform tool = st.last_tcp_pose.to_transform();
  EXPECT_NEAR(tool.pose.x, to->position->x, 1e-6);
  EXPECT_NEAR(tool.pose.y, to->position->y, 1e-6);
  EXPECT_NEAR(tool.pose.z, to->position->z, 1e-6);
  // The pending reach takes in the wrist's turn: joint 4 from 0.3 to 3.41, joint 6 down to -2.74.
  ASSERT_EQ(st.pending_high.size(), 6u);
  EXPECT_GE(st.pending_high[3], end[3] - 1e-3);
  EXPECT_LE(st.pending_low[5], end[5] + 1e-3);

  auto behind = move({0.5, -0.3, 1.8, 0.3, 0.0, 0.0});
  ASSERT_TRUE(behind.id.has_value()) << text(behind.state.cur_state()).view();
  ASSERT_TRUE(rig_.cycle_until([&] { return behind.state.cur_state().is_final(); }, 6000));
  EXPECT_EQ(line.cur_state(), CmdState::success());
  EXPECT_EQ(behind.state.cur_state(), CmdState::success());
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  const std::vector<double> at = rig_.joints();
  for (std::size_t j = 0; j < at.size(); ++j) EXPECT_NEAR(at[j], j == 4 ? 0.0 : start[j], 1e-3) << j;
}

// A path of many poses is judged whole before it is taken, between cycles within a gap's budget
// (Judging::kBudgetNs, here on the rig's judging clock): a circle of 30 turns (0.05 m about a point
// beside the tool, which turns 2 rad about its own z on the way) takes some 900 poses, which carry joint 6 past 2.03 only in the last turns. While it is judged the arm holds,
// its command is not answered (its state stays Init), and a joint move sent after it waits behind it; then the
// circle is refused, naming how far joint 6 goes, and the joint move runs. A limit narrowed while it is judged is
// taken and the circle judged under it; a stop while it is judged fails it and what waits behind it, and nothing
// moves.
TEST_F(MotionTest, ALongPathIsJudgedBetweenCyclesBeforeItIsTaken) {
  namespace m = ::controller::cmd::motion;
  namespace cp = ::controller::cmd::pose;
  auto& st = rig_.st();
  const std::vector<double> start{0.0, 0.3, 1.2, 0.0, 1.57, 0.0};
  const auto configured = st.joint_limits;
  const auto j6_max = [&](double max) {
    std::vector<orvik_rc_config::JointLimit> l(configured.begin(), configured.end());
    l[5].max_position = max;
    return l;
  };
  const auto pose_of = [&](const std::vector<double>& q) {
    const auto c = ::controller::common::kinematics::kinematics_forward(rig_.ctx(), Rig::joint_pose(q));
    EXPECT_TRUE(c && c->position && c->rotation);
    return *c;
  };
  const auto tool = pose_of(start);
  const auto on_circle = [&](double a, const cp::CartesianPose& rotated) {
    cp::Pose p;
    p.kind = cp::pose_kind::CARTESIAN;
    p.cart = rotated;
    p.cart->position = cp::Position{tool.position->x + 0.05 - 0.05 * std::cos(a), tool.position->y - 0.05 * std::sin(a),
                                    tool.position->z};
    return p;
  };
  std::vector<double> turned_tool = start;
  turned_tool[5] += 2.0;
  const cp::Pose p1 = on_circle(1.0, tool), p2 = on_circle(2.0, pose_of(turned_tool));
  const auto circle = [&] {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto state = rig_.exec(cmd_of(m::mc::Move{mk::MoveC{p1, p2, 30 * 2 * kPi}, m::MoveParam{0.2, 1.0, 0, 0}, std::move(tx)}));
    return Sent{std::move(state), std::move(rx), std::nullopt};
  };
  const auto there = [&] {
    auto back = move(start);
    ASSERT_TRUE(rig_.cycle_until([&] { return back.state.cur_state().is_final(); }));
    ASSERT_EQ(back.state.cur_state(), CmdState::success());
  };
  there();

  ASSERT_TRUE(set_limits(j6_max(2.03)));
  auto refused = circle();
  auto behind = move({0.0, 0.3, 1.2, 0.0, 1.57, 0.5});
  int cycles = 0;
  const std::vector<double> held = rig_.joints();
  while (!refused.state.cur_state().is_final() && cycles < 1000) {
    EXPECT_EQ(refused.state.cur_state(), CmdState::init());
    EXPECT_EQ(behind.state.cur_state(), CmdState::init());
    EXPECT_FALSE(behind.take_id().has_value());
    EXPECT_EQ(rig_.joints(), held);
    rig_.cycle();
    ++cycles;
  }
  EXPECT_GE(cycles, 5);  // some 900 poses and its scout's, kPosesPerGap a gap
  const CmdState s = refused.state.cur_state();
  ASSERT_TRUE(s.is_faild()) << text(s).view();
  EXPECT_STREQ(s.error().beyond_what, "the way to the target");
  EXPECT_EQ(s.error().beyond.joint, 5u);
  EXPECT_EQ(s.error().beyond.limit, 2.03);
  EXPECT_NEAR(s.error().beyond.value, 2.0846, 1e-3);
  ASSERT_TRUE(rig_.cycle_until([&] { return behind.state.cur_state().is_final(); }));
  EXPECT_EQ(behind.state.cur_state(), CmdState::success());
  EXPECT_NEAR(rig_.joints()[5], 0.5, 1e-3);
  there();

  // Narrowed while it is judged: the narrowing is taken, the circle judged under it.
  ASSERT_TRUE(set_limits(j6_max(2.1)));
  auto narrowed_under = circle();
  rig_.cycles(2);
  ASSERT_EQ(narrowed_under.state.cur_state(), CmdState::init());
  ASSERT_TRUE(set_limits(j6_max(2.03)));
  ASSERT_TRUE(rig_.cycle_until([&] { return narrowed_under.state.cur_state().is_final(); }));
  ASSERT_TRUE(narrowed_under.state.cur_state().is_faild()) << text(narrowed_under.state.cur_state()).view();
  EXPECT_EQ(narrowed_under.state.cur_state().error().beyond.limit, 2.03);

  // Stopped while it is judged.
  ASSERT_TRUE(set_limits(j6_max(2.1)));
  auto stopped = circle();
  auto waiting = move({0.0, 0.3, 1.2, 0.0, 1.57, 0.5});
  rig_.cycles(2);
  ASSERT_EQ(stopped.state.cur_state(), CmdState::init());
  auto stop = rig_.exec(cmd_of(m::mc::StopMove{}));
  EXPECT_EQ(stopped.state.cur_state(), CmdState::faild(CmdError::Kind::Stopped));
  EXPECT_EQ(waiting.state.cur_state(), CmdState::faild(CmdError::Kind::Stopped));
  rig_.cycles(20);
  EXPECT_EQ(stop.cur_state(), CmdState::success());
  EXPECT_EQ(rig_.joints(), held);
  EXPECT_EQ(buffered(), 0);
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  ASSERT_TRUE(set_limits(std::vector<orvik_rc_config::JointLimit>(configured.begin(), configured.end())));
}

/// A move_circular of `turns` turns of 0.05 m beside the tool at `start`, the tool turning 2 rad on the way.
::controller::cmd::cmd::Cmd turns_circle(::controller::common::context::Context& ctx, const std::vector<double>& start,
                                         double turns, ::controller::cmd::reply::OneshotSender<std::uint32_t> tx) {
  namespace cp = ::controller::cmd::pose;
  const auto pose_of = [&](const std::vector<double>& q) {
    return ::controller::common::kinematics::kinematics_forward(ctx, Rig::joint_pose(q)).value();
  };
  const auto tool = pose_of(start);
  std::vector<double> turned = start;
  turned[5] += 2.0;
  const auto on_circle = [&](double a, const cp::CartesianPose& rotated) {
    cp::Pose p;
    p.kind = cp::pose_kind::CARTESIAN;
    p.cart = rotated;
    p.cart->position = cp::Position{tool.position->x + 0.05 - 0.05 * std::cos(a), tool.position->y - 0.05 * std::sin(a),
                                    tool.position->z};
    return p;
  };
  return cmd_of(mc::Move{mk::MoveC{on_circle(1.0, tool), on_circle(2.0, pose_of(turned)), turns * 2 * kPi},
                         ::controller::cmd::motion::MoveParam{0.2, 1.0, 0, 0}, std::move(tx)});
}

// Limits set while a long path is judged neither restart its judgement nor hold it: the circle of 30 turns with joint
// 1 held to its own swing, joint 6's maximum at 2.03 (passed in its last turns), is refused after as many cycles while
// another client sets the joint and the Cartesian limits again at every cycle, unchanged, as with nobody setting them,
// and a third client's joint move sent behind it runs then (each set made the generator plan and walk the circle again
// from its start, so that sets three times a second kept it and the joint move unanswered for as long as they went
// on). A speed limit lowered while it is judged is refused as one a pending move was planned with; a narrowing is
// taken, and judged from where the walk is.
TEST_F(MotionTest, LimitSetsWhileAPathIsJudgedNeitherRestartNorHoldIt) {
  const std::vector<double>& start = kCircleStart;
  ASSERT_NO_FATAL_FAILURE(at_circle_start(2.03));
  const auto joint_limits = swing_limits(rig_.st(), 2.03);
  const auto cart_limit = rig_.st().cart_limit;
  const auto judged = [&](bool setting) {
    const std::vector<double> held = rig_.joints();
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto circle = rig_.exec(turns_circle(rig_.ctx(), start, 30, std::move(tx)));
    std::optional<Sent> behind;
    std::vector<CmdStateReceiver> sets;
    int cycles = 0;
    while (!circle.cur_state().is_final() && cycles < 5000) {
      if (setting) {
        sets.push_back(rig_.exec(cmd_of(mc::JointLimit{joint_limits})));
        sets.push_back(rig_.exec(cmd_of(mc::CartesianLimit{cart_limit})));
      }
      if (cycles == 2) behind = move({0.0, 0.3, 1.2, 0.0, 1.57, 0.3});
      EXPECT_EQ(rig_.joints(), held);
      rig_.cycle();
      ++cycles;
    }
    const CmdState s = circle.cur_state();
    EXPECT_TRUE(s.is_faild()) << text(s).view();
    if (s.is_faild()) {
      EXPECT_STREQ(s.error().beyond_what, "the way to the target");
      EXPECT_EQ(s.error().beyond.joint, 5u);
      EXPECT_NEAR(s.error().beyond.value, 2.0846, 1e-3);
    }
    EXPECT_TRUE(behind.has_value());
    if (behind) {
      EXPECT_TRUE(rig_.cycle_until([&] { return behind->state.cur_state().is_final(); }));
      EXPECT_EQ(behind->state.cur_state(), CmdState::success());
      auto back = move(start);
      EXPECT_TRUE(rig_.cycle_until([&] { return back.state.cur_state().is_final(); }));
    }
    if (setting) {
      EXPECT_GT(sets.size(), 20u);
      for (auto& set : sets) EXPECT_EQ(set.cur_state(), CmdState::success());
    }
    return cycles;
  };
  const int alone = judged(false);
  EXPECT_GT(alone, 10);
  EXPECT_EQ(judged(true), alone);

  // A lowered speed limit is refused while the circle is judged, which goes on; a narrowing of joint 1 below its
  // swing is taken, and refuses the circle where it was.
  auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto circle = rig_.exec(turns_circle(rig_.ctx(), start, 30, std::move(tx)));
  rig_.cycles(10);
  ASSERT_EQ(circle.cur_state(), CmdState::init());
  auto slower = joint_limits;
  slower[2].max_v /= 2;
  auto lowered = rig_.exec(cmd_of(mc::JointLimit{slower}));
  EXPECT_TRUE(lowered.cur_state().is_faild());
  EXPECT_EQ(lowered.cur_state().error().kind, CmdError::Kind::BelowPlanned) << text(lowered.cur_state()).view();
  auto narrower = joint_limits;
  narrower[0].max_position = 0.12;
  auto narrowed = rig_.exec(cmd_of(mc::JointLimit{narrower}));
  EXPECT_FALSE(narrowed.cur_state().is_faild()) << text(narrowed.cur_state()).view();
  const std::vector<double> held = rig_.joints();
  ASSERT_TRUE(rig_.cycle_until([&] { return circle.cur_state().is_final(); }, 5));
  EXPECT_EQ(narrowed.cur_state(), CmdState::success());
  ASSERT_TRUE(circle.cur_state().is_faild()) << text(circle.cur_state()).view();
  EXPECT_EQ(circle.cur_state().error().beyond.joint, 0u);
  EXPECT_EQ(circle.cur_state().error().beyond.limit, 0.12);
  EXPECT_EQ(rig_.joints(), held);
  ASSERT_TRUE(configured_limits_back());
}

// Paths too long to judge hold nobody long: ten circles of 250 turns with joint 1 held to its own swing, each of
// which would take far more poses than a judgement solves, are refused as too long to judge from their scout's count
// (each was refused only once 50,000 poses were walked, 128 a gap: some 3,900 cycles for the ten), and a joint move
// sent behind them runs within a fraction of that, nothing moving before it.
TEST_F(MotionTest, PathsTooLongToJudgeAreRefusedBeforeTheirCostlyWalk) {
  const std::vector<double>& start = kCircleStart;
  ASSERT_NO_FATAL_FAILURE(at_circle_start(rig_.st().joint_limits[5].max_position));
  const std::vector<double> held = rig_.joints();
  std::vector<CmdStateReceiver> circles;
  std::vector<::controller::cmd::reply::OneshotReceiver<std::uint32_t>> ids;
  for (int k = 0; k < 10; ++k) {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    ids.push_back(std::move(rx));
    circles.push_back(rig_.send(turns_circle(rig_.ctx(), start, 250, std::move(tx))));
  }
  auto behind = Rig::move_j({0.0, 0.3, 1.2, 0.0, 1.57, 0.3});
  auto joint_move = rig_.exec(std::move(behind.cmd));
  int cycles = 0;
  while (joint_move.cur_state() == CmdState::init() && cycles < 5000) {
    EXPECT_EQ(rig_.joints(), held);
    rig_.cycle();
    ++cycles;
  }
  // A third of a judgement's bound for each circle at most.
  EXPECT_LT(cycles, 10 * (VQZ_TG_JUDGE_MAX_POSES / 3) / kPosesPerGap);
  for (auto& c : circles) {
    const CmdState s = c.cur_state();
    ASSERT_TRUE(s.is_faild()) << text(s).view();
    EXPECT_EQ(s.error().kind, CmdError::Kind::KdlErr);
    EXPECT_EQ(text(s).view().find("too long to judge") != std::string_view::npos, true) << text(s).view();
  }
  ASSERT_TRUE(rig_.cycle_until([&] { return joint_move.cur_state().is_final(); }));
  EXPECT_EQ(joint_move.cur_state(), CmdState::success());
  ASSERT_TRUE(configured_limits_back());
}

// Judging between two cycles keeps to its budget and gives way: a gap judges until it has spent Judging::kBudgetNs
// (and one step of kStep poses more at most), a cycle that is due comes before any judging, and a command waiting goes
// before it once the gap has judged its share (kShareNs), the judging going on after it.
TEST_F(MotionTest, JudgingBetweenCyclesKeepsToItsBudgetAndGivesWay) {
  const std::vector<double>& start = kCircleStart;
  ASSERT_NO_FATAL_FAILURE(at_circle_start(2.1));
  auto& motion = rig_.motion();
  auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto circle = rig_.exec(turns_circle(rig_.ctx(), start, 30, std::move(tx)));
  ASSERT_EQ(circle.cur_state(), CmdState::init());
  constexpr std::uint64_t kLongest = motion::Judging::kBudgetNs + FakeJudgeClock::kStep;
  EXPECT_GE(motion.judging.spent(), motion::Judging::kBudgetNs);
  EXPECT_LE(motion.judging.spent(), kLongest);

  // A cycle due: nothing is judged before it.
  rig_.cycle();
  auto tick = rig_.ctl->get_tick_ch();
  (void)tick.tick(tick.consumed() + 1);  // nobody waits on it: kept, answered "No Waker"
  const std::uint64_t looks = FakeJudgeClock::looks.load();
  EXPECT_EQ(rig_.ctl->try_wait(), std::optional<bool>(true));
  EXPECT_EQ(FakeJudgeClock::looks.load(), looks);
  EXPECT_EQ(motion.judging.spent(), 0u);

  // A command waiting goes first once the gap's share is judged; the judging goes on after it within the gap's
  // budget.
  auto factor = rig_.send(cmd_of(mc::SetVelScale{0.5}));
  EXPECT_EQ(rig_.ctl->try_wait(), std::optional<bool>(false));
  EXPECT_GE(motion.judging.spent(), motion::Judging::kShareNs);
  EXPECT_LT(motion.judging.spent(), motion::Judging::kShareNs + FakeJudgeClock::kStep);
  EXPECT_NE(factor.cur_state(), CmdState::init());
  rig_.drain();
  EXPECT_GE(motion.judging.spent(), motion::Judging::kBudgetNs);
  EXPECT_LE(motion.judging.spent(), kLongest);
  ASSERT_TRUE(rig_.cycle_until([&] { return circle.cur_state() != CmdState::init(); }));
  EXPECT_EQ(circle.cur_state(), CmdState::running());
  EXPECT_LE(motion.judging.longest(), kLongest);
  auto stop = rig_.exec(cmd_of(mc::StopMove{}));
  ASSERT_TRUE(rig_.cycle_until([&] { return stop.cur_state().is_final(); }));
  ASSERT_TRUE(configured_limits_back());
}

// A steady stream of commands delays a judgement but never starves it: with another client's command waiting at every
// look the judging takes between its steps (kinematics queries, one sent as the one before is answered), each gap
// still judges its share (Judging::kShareNs) before the commands go first, so the circle of 30 turns with
// joint 1 held to its own swing is decided within the gaps that share allows against the whole budget, refused for
// joint 6 as without the stream, and every query is answered (every gap gave way before its first step, and the
// circle stayed unanswered for as long as the commands came).
TEST_F(MotionTest, AStreamOfCommandsDelaysAJudgementButNeverStarvesIt) {
  const std::vector<double>& start = kCircleStart;
  ASSERT_NO_FATAL_FAILURE(at_circle_start(2.03));
  const std::vector<double> held = rig_.joints();
  constexpr int kCommandsAGap = 20;
  std::vector<::controller::cmd::reply::OneshotReceiver<::controller::cmd::pose::CartesianPose>> queries;
  // One gap and the cycle after it, as the rig's cycle runs them; with the stream, each command is sent before the
  // controller looks at what waits, and executed by that look.
  const auto gap = [&](bool stream) {
    rig_.now_ms += rig_.step_ms;
    FakeClock::set_ms(rig_.now_ms);
    if (!stream) rig_.drain();
    for (int k = 0; stream && k < kCommandsAGap; ++k) {
      auto [tx, rx] = ::controller::cmd::reply::oneshot<::controller::cmd::pose::CartesianPose>();
      queries.push_back(std::move(rx));
      (void)rig_.send(cmd_of(mc::KinematicsForward{Rig::joint_pose(start), std::move(tx)}));
      EXPECT_EQ(rig_.ctl->try_wait(), std::optional<bool>(false));
    }
    rig_.sim.solve(rig_.ctx());
    keep_status_pace(*rig_.status);
    rig_.ctl->tick();
  };
  const auto decided = [&](bool stream, int most) {
    auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto circle = rig_.exec(turns_circle(rig_.ctx(), start, 30, std::move(tx)));
    int gaps = 0;
    while (circle.cur_state() == CmdState::init() && gaps < most) {
      gap(stream);
      ++gaps;
    }
    const CmdState s = circle.cur_state();
    EXPECT_TRUE(s.is_faild()) << text(s).view();
    if (s.is_faild()) {
      EXPECT_EQ(s.error().beyond.joint, 5u);
      EXPECT_EQ(s.error().beyond.limit, 2.03);
    }
    EXPECT_EQ(rig_.joints(), held);
    return gaps;
  };
  const int alone = decided(false, 5000);
  EXPECT_GT(alone, 10);
  using motion::Judging;
  const int most = static_cast<int>(alone * Judging::kBudgetNs / Judging::kShareNs) + 2;
  const int streamed = decided(true, most);
  EXPECT_GT(streamed, alone);  // the commands went first once the share was judged
  EXPECT_LE(streamed, most);
  ASSERT_EQ(queries.size(), static_cast<std::size_t>(streamed) * kCommandsAGap);
  for (auto& q : queries) EXPECT_TRUE(q.try_recv().has_value());
  ASSERT_TRUE(configured_limits_back());
}

// A move being judged that the generator drops by itself, at a new joint position (the simulated arm's pose messages
// set one, as the bus does, here the arm's own), fails Stopped when the controller next judges, and the joint move
// waiting behind it goes on: it is never left held, its command unanswered and every move behind it waiting for good.
TEST_F(MotionTest, AMoveBeingJudgedThatTheGeneratorDropsFailsAndTheMovesBehindItGoOn) {
  ASSERT_NO_FATAL_FAILURE(at_circle_start(2.1));
  auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto circle = rig_.exec(turns_circle(rig_.ctx(), kCircleStart, 30, std::move(tx)));
  std::vector<double> turned = kCircleStart;
  turned[5] += 0.1;
  auto behind = move(turned);
  rig_.cycle();
  ASSERT_EQ(circle.cur_state(), CmdState::init());
  ASSERT_EQ(behind.state.cur_state(), CmdState::init());
  ASSERT_TRUE(rig_.sim.get_ch().try_send(::controller::net::simulation::SimuField{rig_.st().joint_actual_pos}));
  ASSERT_TRUE(rig_.cycle_until([&] { return circle.cur_state().is_final(); }));
  EXPECT_EQ(circle.cur_state(), CmdState::faild(CmdError::Kind::Stopped));
  ASSERT_TRUE(rig_.cycle_until([&] { return behind.state.cur_state().is_final(); }));
  EXPECT_EQ(behind.state.cur_state(), CmdState::success());
  EXPECT_NEAR(rig_.joints()[5], turned[5], 1e-3);
  ASSERT_TRUE(configured_limits_back());
}

// The kinds of move whose path went unjudged are judged before they move: from [0, 0, 1.57, 0, 1.57, 0] with joint 3's
// maximum at 1.575, a singularity-robust line to the tool pose of joint 1 at 1.2 (whose elbow bends to about 1.71) is
// refused as it is queued (it ran into the joint-limit watch at 1.5845); the same line as a plain line queued behind
// an endless speed move is taken (its start is not known yet) and judged when it becomes the head, from where the arm
// then stands: refused there, its command and a wait for it fail in the same words, and the elbow never passes its
// limit (it ran past it within the watch's margin, and read as finished).
TEST_F(MotionTest, MovesWhoseStartIsNotKnownOrThatAreSingularityRobustAreJudgedBeforeTheyMove) {
  namespace m = ::controller::cmd::motion;
  namespace cp = ::controller::cmd::pose;
  auto& st = rig_.st();
  std::vector<orvik_rc_config::JointLimit> configured;
  cp::Pose to;
  ASSERT_NO_FATAL_FAILURE(elbow_at_its_limit(configured, to));
  const auto way = [&](const CmdState& s) {
    ASSERT_NO_FATAL_FAILURE(elbow_refused_on_the_way(s));
    EXPECT_NEAR(s.error().beyond.value, 1.71, 0.01);
  };

  use_group(SINGROBUST);
  auto [tx, rx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto hybrid = rig_.exec(cmd_of(m::mc::Move{mk::MoveHybrid{to}, m::MoveParam{0.1, 0.5, 0, 0}, std::move(tx)}));
  rig_.cycles(2);
  way(hybrid.cur_state());
  EXPECT_EQ(buffered(), 0);
  use_group(COMMON);

  auto [stx, srx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto speed = rig_.exec(cmd_of(m::mc::SpeedJoint{{0.05, 0, 0, 0, 0, 0}, m::SpeedParam{1.0, 0, false}, std::move(stx)}));
  auto [ltx, lrx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
  auto line = rig_.exec(cmd_of(m::mc::Move{mk::MoveL{to}, m::MoveParam{0.1, 0.5, 0, 0}, std::move(ltx)}));
  ASSERT_EQ(line.cur_state(), CmdState::running()) << text(line.cur_state()).view();
  const auto id = lrx.try_recv();
  ASSERT_TRUE(id.has_value());
  auto wait = rig_.exec(cmd_of(m::mc::WaitMove{*id}));
  double highest = 0;
  ASSERT_TRUE(rig_.cycle_until([&] {
    highest = std::max(highest, st.joint_actual_pos[2]);
    return line.cur_state().is_final();
  }));
  way(line.cur_state());
  rig_.cycles(2);
  EXPECT_EQ(wait.cur_state(), line.cur_state());
  EXPECT_LE(highest, 1.57 + 1e-6);
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  ASSERT_TRUE(set_limits(configured));
}

// A move refused when taken stays refused for every wait that comes later: from [0, 0, 1.57, 0, 1.57, 0] with joint
// 3's maximum at 1.575, a held speed move, a line whose elbow bends past it and a joint move behind the line, sent
// twice: each time the line is refused at its take and the joint move behind it fails as stopped. Waits sent after
// the second round for the first round's ids, and after a move that runs for both rounds' ids, fail the same way
// (the second refusal replaced the first, and the first round's waits read as done though nothing of it ran).
TEST_F(MotionTest, AMoveRefusedWhenTakenStaysRefusedForLaterWaits) {
  namespace m = ::controller::cmd::motion;
  namespace cp = ::controller::cmd::pose;
  auto& st = rig_.st();
  const std::vector<double> from{0, 0, 1.57, 0, 1.57, 0};
  std::vector<orvik_rc_config::JointLimit> configured;
  cp::Pose to;
  ASSERT_NO_FATAL_FAILURE(elbow_at_its_limit(configured, to));
  const auto way = elbow_refused_on_the_way;
  const CmdState stopped = CmdState::faild(CmdError::Kind::Stopped);
  struct Round {
    std::uint32_t line = 0;
    std::uint32_t behind = 0;
  };
  const auto round = [&]() -> Round {
    auto [stx, srx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto speed = rig_.exec(cmd_of(m::mc::SpeedJoint{{0.05, 0, 0, 0, 0, 0}, m::SpeedParam{1.0, 0.3, false}, std::move(stx)}));
    auto [ltx, lrx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto line = rig_.exec(cmd_of(m::mc::Move{mk::MoveL{to}, m::MoveParam{0.1, 0.5, 0, 0}, std::move(ltx)}));
    auto joint = move({0.3, 0, 1.5, 0, 1.57, 0});
    const auto id = lrx.try_recv();
    EXPECT_TRUE(id.has_value() && joint.id.has_value()) << text(line.cur_state()).view();
    if (!id || !joint.id) return {};
    auto wait_line = rig_.exec(cmd_of(m::mc::WaitMove{*id}));
    auto wait_joint = rig_.exec(cmd_of(m::mc::WaitMove{*joint.id}));
    EXPECT_TRUE(rig_.cycle_until([&] {
      return wait_line.cur_state().is_final() && wait_joint.cur_state().is_final() && !st.moving;
    }, 3000));
    way(line.cur_state());
    way(wait_line.cur_state());
    EXPECT_EQ(wait_joint.cur_state(), stopped);
    EXPECT_EQ(speed.cur_state(), CmdState::success());
    return {*id, *joint.id};
  };
  const auto still_refused = [&](const Round& r) {
    auto wait_line = rig_.exec(cmd_of(m::mc::WaitMove{r.line}));
    auto wait_joint = rig_.exec(cmd_of(m::mc::WaitMove{r.behind}));
    rig_.cycles(2);
    way(wait_line.cur_state());
    EXPECT_EQ(wait_joint.cur_state(), stopped);
  };

  const Round first = round();
  ASSERT_NE(first.line, 0u);
  const Round second = round();
  ASSERT_NE(second.line, 0u);
  {
    SCOPED_TRACE("the first round after the second");
    still_refused(first);
  }
  auto back = move(from);
  ASSERT_TRUE(rig_.cycle_until([&] { return back.state.cur_state().is_final(); }));
  EXPECT_EQ(back.state.cur_state(), CmdState::success());
  for (const Round& r : {first, second}) {
    SCOPED_TRACE("after a move that ran");
    still_refused(r);
  }
  EXPECT_LE(st.joint_actual_pos[2], 1.575);
  EXPECT_EQ(st.estop_reason, EstopReason::None);
  ASSERT_TRUE(set_limits(configured));
}

// A move refused when taken counts among the stops of all motion (Status::motion_stops), as a stop does: the generator
// dropped everything queued behind it, so the robot handle refuses a motion asked for before it that it still held
// (for the motion gate, or for the queue to empty before a switch of the trajectory group: the wait here). The count
// is in the snapshot published before that wait is answered. The same line cleared at its take counts nothing.
TEST_F(MotionTest, AMoveRefusedWhenTakenCountsAsAStopOfAllMotion) {
  namespace m = ::controller::cmd::motion;
  namespace cp = ::controller::cmd::pose;
  auto& st = rig_.st();
  std::vector<orvik_rc_config::JointLimit> configured;
  cp::Pose to;
  ASSERT_NO_FATAL_FAILURE(elbow_at_its_limit(configured, to));
  // The held speed move, the line behind it and the wait for the queue to empty; the line's final state and the
  // stops published when the wait was answered.
  const auto behind_speed_move = [&](std::uint32_t& published) {
    auto [stx, srx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    rig_.exec(cmd_of(m::mc::SpeedJoint{{0.05, 0, 0, 0, 0, 0}, m::SpeedParam{1.0, 0.3, false}, std::move(stx)}));
    auto [ltx, lrx] = ::controller::cmd::reply::oneshot<std::uint32_t>();
    auto line = rig_.exec(cmd_of(m::mc::Move{mk::MoveL{to}, m::MoveParam{0.1, 0.5, 0, 0}, std::move(ltx)}));
    EXPECT_EQ(line.cur_state(), CmdState::running()) << text(line.cur_state()).view();
    auto emptied = rig_.exec(cmd_of(m::mc::WaitMoveBufLen{0}));
    EXPECT_TRUE(rig_.cycle_until([&] { return emptied.cur_state().is_final(); }, 6000));
    EXPECT_EQ(emptied.cur_state(), CmdState::success()) << text(emptied.cur_state()).view();
    EXPECT_TRUE(test_support::eventually([&] {
      return rig_.status->get_status()->publication == rig_.status->sent();
    }));
    published = rig_.status->get_status()->motion_stops;
    EXPECT_TRUE(rig_.cycle_until([&] { return line.cur_state().is_final(); }));
    return line.cur_state();
  };

  const std::uint32_t before = st.motion_stops;
  std::uint32_t published = 0;
  const CmdState refused = behind_speed_move(published);
  elbow_refused_on_the_way(refused);
  EXPECT_EQ(published, before + 1);

  ASSERT_TRUE(set_limits(configured));
  const CmdState cleared = behind_speed_move(published);
  EXPECT_EQ(cleared, CmdState::success()) << text(cleared).view();
  EXPECT_EQ(published, before + 1);
  EXPECT_EQ(st.estop_reason, EstopReason::None);
}

// The cycle with a move running: every step that runs in it (recording, the collision and joint-limit watches,
// the generator step, the force-mode pass, the joint command, the motor step, the status snapshot) touches no
// heap and takes no lock. The work after each cycle (re-dispatch, playback) runs outside the measured span.
TEST_F(MotionTest, CyclesWithAMoveRunningNeitherAllocateNorFreeNorWait) {
  test_support::LogCapture log(rig_.root.path() / "log.txt");
  rig_.st().collision_action = 1;
  rig_.exec(cmd_of(::controller::cmd::motion::mc::StartRecordTrajectory{orvik::motion::PVAT, 0.02}));
  auto m = move({1.0, -0.5, 0.5, 0.2, 0.3, 0.4}, 1.0);
  auto w = rig_.exec(cmd_of(::controller::cmd::motion::mc::WaitMove{m.id.value_or(0)}));
  for (int i = 0; i < 32; ++i) {
    rig_.exec(::controller::cmd::CommonCmd{::controller::cmd::common::Sleep{std::chrono::seconds(60)}});
  }
  rig_.cycles(3);  // the move has started
  std::size_t cycles = 0;
  std::size_t dirty = 0;
  while (rig_.st().moving && cycles < 2000) {
    const auto touched = rig_.guarded_cycle();
    if (touched.total() != 0) {
      ++dirty;
      ADD_FAILURE() << "cycle " << cycles << ": " << touched.allocations << " allocations, " << touched.frees
                    << " frees, " << touched.waits << " waits";
    }
    ++cycles;
  }
  EXPECT_GT(cycles, 100u);
  EXPECT_EQ(dirty, 0u);
  rig_.cycles(2);
  EXPECT_EQ(m.state.cur_state(), CmdState::success());
  EXPECT_EQ(w.cur_state(), CmdState::success());
}

// A joint move's command, executed between cycles: its target is cached on plain records, its trajectory is
// queued in the storage a spent move left, and the client's pose is dropped after the next cycle, so executing it
// touches no heap and takes no lock. The first moves supply that storage; each measured one follows the work
// after a cycle, as a queued command does.
TEST_F(MotionTest, JointMovesExecuteWithoutTouchingTheHeapOrWaiting) {
  const std::vector<double> a{0.2, -0.3, 0.4, 0.1, 0.2, -0.1};
  const std::vector<double> b{-0.1, 0.2, -0.2, -0.1, -0.3, 0.2};
  for (int k = 0; k < 6; ++k) {
    const std::vector<double>& q = k % 2 == 0 ? a : b;
    ASSERT_EQ(rig_.ctl->try_wait(), std::nullopt);  // nothing queued yet: runs the work after the last cycle
    auto m = Rig::move_j(q);
    auto state = rig_.send(std::move(m.cmd));  // the client's side, outside the count
    std::size_t allocations = 0, frees = 0, waits = 0;
    {
      test_support::NoAllocScope alloc;
      test_support::NoWaitScope wait;
      const std::optional<bool> r = rig_.ctl->try_wait();  // executes the move
      allocations = alloc.allocations();
      frees = alloc.frees();
      waits = wait.waits();
      ASSERT_EQ(r, std::optional<bool>(false));
    }
    if (k >= 2) {
      EXPECT_EQ(allocations, 0u) << "move " << k;
      EXPECT_EQ(frees, 0u) << "move " << k;
      EXPECT_EQ(waits, 0u) << "move " << k;
    }
    EXPECT_EQ(state.cur_state(), CmdState::running()) << "move " << k;
    EXPECT_TRUE(m.id.try_recv().has_value());
    ASSERT_TRUE(rig_.cycle_until([&] { return state.cur_state() == CmdState::success(); })) << "move " << k;
    const auto& cached = rig_.st().joint_cached_pos;
    ASSERT_EQ(cached.size(), q.size());
    for (std::size_t j = 0; j < q.size(); ++j) {
      EXPECT_DOUBLE_EQ(cached[j], q[j]);
      EXPECT_NEAR(rig_.st().joint_actual_pos[j], q[j], 1e-3) << "move " << k << " joint " << j;
    }
  }
}

}  // namespace
}  // namespace file_motion_test
