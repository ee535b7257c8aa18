// Status queries, system and task control, signals, chain parameters, fine tuning, kinematics, stored items,
// LED ring and Lua state, and IO of the public robot service, on the robot handle's fake controller: the commands
// each request sends (those of the handle's operation with the expected arguments), the task requests it makes,
// and how failures are answered.
#include <gtest/gtest.h>

#include <cmath>
#include <expected>
#include <functional>
#include <limits>
#include <numbers>
#include <set>
#include <utility>

#include <google/protobuf/text_format.h>

#include "controller/cmd/messages.hpp"
#include "proto/pose_math.hpp"
#include "fake_arms.hpp"
#include "public_state_ops.hpp"
#include "rc/task/event.hpp"
#include "rc/testing/fake_robot.hpp"
#include "rc/velmar.hpp"
#include "task/signal.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/run_coro.hpp"
#include "test_support/temp_root.hpp"

namespace file_public_state_test {
namespace {

namespace ops = orvik_grpc;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using controller::status::RobotState;
using google::protobuf::Empty;
using test_support::run;

// The refusal most failure tests hand to the fake controller. In a reply or a log line it reads
// "Cmd(Faild(PowerOff))", so a change of kind here must be followed in the texts those tests
// compare.
CmdState power_off_state() { return CmdState::faild(CmdError::Kind::PowerOff); }

// Copies the list into a vector so that a single EXPECT_EQ compares length and every element
// exactly, and prints both sides when they differ.
std::vector<double> values(const google::protobuf::RepeatedField<double>& r) { return {r.begin(), r.end()}; }

/// Four pins on every IO list: writers check pins against the snapshot.
void with_io(controller::status::Status& s) {
  // Each statement gives one list to several fields, so those fields have equal lengths. The
  // digital input lists are not touched here: a test that reads inputs fills them itself.
  s.robot_do = s.flange_do = s.extra_do = {false, false, false, false};
  s.robot_dio_dir = s.extra_dio_dir = s.flange_dio_dir = {0, 0, 0, 0};
  s.robot_ai = s.robot_ao = s.extra_ai = s.extra_ao = {0, 0, 0, 0};
  s.robot_ai_mode = s.robot_ao_mode = s.extra_ai_mode = s.extra_ao_mode = {0, 0, 0, 0};
}

// The robot of the real side's slot (the fake controller behind it) and the snapshot tests publish. The task table
// is the process's: each test starts, and leaves it, without an unfinished task (so without a main task).
struct OnSlot : ::testing::Test {
  OnSlot() { rc_test::tool().task.clear_all_tasks(); }
  ~OnSlot() override { rc_test::tool().task.clear_all_tasks(); }

  // The flag false selects the real side here, in server() and in publish(), matching
  // is_simu(false) of the main task below. All of them must name the same side, or the service
  // would read one robot while the test watches another.
  rc_test::FakeRobot& arm = grpc_test::arm(false);
  ops::GRpcServer srv = grpc_test::server(false);
  // Edited field by field and sent out by publish(). Fields keep their values between publishes of
  // one test, so a table-driven case has to set everything that an earlier case changed.
  controller::status::Status snap;
  void publish() { grpc_test::publish(false, snap); }
  // Overwrites the output, direction, analog and mode lists of `snap` first. A test that needs its
  // own values there sets them and calls publish() instead.
  void publish_io() {
    with_io(snap);
    publish();
  }
  /// A waiting main task of the real side in the process's task table; its id.
  static std::uint32_t add_main_task() {
    orvik::task::Task t;
    // A waiting task is unfinished, which is what makes it count as the side's main task until it
    // is stopped or the fixture clears the table.
    t.set_state(orvik::task::WAIT);
    t.set_kind(orvik::task::APP);
    t.set_is_simu(false);
    return rc_test::tool().task.new_task(std::move(t), false);
  }
  /// The commands (their texts) the controller receives while `call` runs.
  std::vector<std::string> sent_by(const std::function<void()>& call) { return grpc_test::sent_by(arm, call); }
};

/// The states (and task ids) requested of the task table since `events` was made or last drained.
std::vector<std::pair<orvik::task::TaskState, std::uint32_t>> requested(::task::event::Receiver& events) {
  // Drains the receiver without waiting. Events other than state changes are taken out and dropped
  // too, so a second call returns just what came after the first.
  std::vector<std::pair<orvik::task::TaskState, std::uint32_t>> out;
  while (auto e = events.try_recv()) {
    if (const auto* c = std::get_if<::task::event::ev::StateChange>(e->get())) out.emplace_back(c->state, c->id);
  }
  return out;
}

/// Takes the process's signal table away for the rest of a scope: the task operations then find no services.
struct NoServices {
  // The exchange leaves a null pointer in the process's services and keeps the old one here. The
  // destructor puts it back even when an ASSERT leaves the test early, so later tests find the
  // table again.
  std::shared_ptr<velmar::tool::signal::Signal> kept = std::exchange(rc_test::tool().signal, nullptr);
  ~NoServices() { rc_test::tool().signal = std::move(kept); }
};

// ---- Status queries ---------------------------------------------------------------------------------------------

using StatusQueries = OnSlot;

// Idle is reported as 5 without a main task and as 7, the number for Moving, with one. Paused (6)
// and Estop (1) keep their own numbers although a main task exists. The robot data reply must
// carry the same mode as the mode query.
TEST_F(StatusQueries, IdleReadsMovingWhileTheSideHasAMainTask) {
  struct Case {
    RobotState state;
    bool main_task;
    std::int32_t mode;
  };
  // Without a main task first: once made, the side's main task stays.
  const Case cases[] = {
      {RobotState::Idle, false, 5},  {RobotState::Moving, false, 7}, {RobotState::Idle, true, 7},
      {RobotState::Paused, true, 6}, {RobotState::Estop, true, 1},
  };
  bool has_main = false;
  for (const auto& c : cases) {
    snap.robot_state = c.state;
    publish();
    // Adds the task once, at the first case that wants it. The cases after it rely on the same
    // task still being there.
    if (c.main_task && !has_main) {
      add_main_task();
      has_main = true;
    }
    auto mode = run(ops::get_robot_mode(srv, Empty{}));
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->mode(), c.mode) << static_cast<int>(c.state) << " " << c.main_task;
    auto data = run(ops::get_robot_data(srv, Empty{}));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->robot_mode().mode(), c.mode);
  }
}

// Every field gets numbers of its own, so a reply that mixes up actual and target, or speed and
// torque, fails on the line of that field.
TEST_F(StatusQueries, RobotDataOfOneSnapshot) {
  snap.robot_state = RobotState::Idle;
  // The snapshot holds a fraction and the reply a percentage: 0.5 is answered as 50.
  snap.vel_scale = 0.5;
  snap.joint_actual_pos = {0.1, 0.2};
  snap.joint_cmd_pos = {0.3, 0.4};
  snap.joint_actual_vel = {1, 2};
  snap.joint_cmd_vel = {3, 4};
  snap.joint_temp = {30, 31};
  snap.joint_actual_torque = {5, 6};
  snap.joint_cmd_torque = {7, 8};
  snap.joint_actual_acc = {9, 10};
  snap.joint_cmd_acc = {11, 12};
  // Each flag says whether the part after it is present. The rotation is stored as angles about z,
  // y, x, and the reply lists position and then rotation in that stored order: 0.4, 0.5, 0.6, 0.3,
  // 0.2, 0.1.
  snap.tcp_pose = {true, {0.4, 0.5, 0.6}, true, {0.3, 0.2, 0.1}};
  snap.robot_di = {true, false};
  publish();
  auto d = run(ops::get_robot_data(srv, Empty{}));
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(d->velocity_factor(), 50.0);
  EXPECT_EQ(values(d->actual_joint_pose().joints()), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(values(d->target_joint_pose().joints()), (std::vector<double>{0.3, 0.4}));
  EXPECT_EQ(values(d->actual_joint_speed().joints()), (std::vector<double>{1, 2}));
  EXPECT_EQ(values(d->target_joint_speed().joints()), (std::vector<double>{3, 4}));
  EXPECT_EQ(values(d->joint_temp().joints()), (std::vector<double>{30, 31}));
  EXPECT_EQ(values(d->actual_joint_torque().joints()), (std::vector<double>{5, 6}));
  EXPECT_EQ(values(d->target_joint_torque().joints()), (std::vector<double>{7, 8}));
  EXPECT_EQ(values(d->actual_joint_acc().joints()), (std::vector<double>{9, 10}));
  EXPECT_EQ(values(d->target_joint_acc().joints()), (std::vector<double>{11, 12}));
  EXPECT_EQ(values(d->actual_tcp_pose().vector()), (std::vector<double>{0.4, 0.5, 0.6, 0.3, 0.2, 0.1}));
  // A pose without parts: six zeros, still present.
  EXPECT_EQ(values(d->target_tcp_pose().vector()), (std::vector<double>(6, 0.0)));
  EXPECT_EQ(d->io().robot_di_size(), 2);
  EXPECT_TRUE(d->has_io());
  // These fields stay unset whatever the snapshot holds, so a client can tell them from fields
  // that are present but zero.
  EXPECT_FALSE(d->has_spare_vector_8() || d->has_spare_vector_10() || d->has_spare_pair() || d->has_claw());
  EXPECT_EQ(d->spare_codes_size(), 0);
}

TEST_F(StatusQueries, PosesAndFixedAnswers) {
  // The position is present and the rotation is not, so the reply still has six values, with zeros
  // in the last three places.
  snap.flange_pose = {true, {1, 2, 3}, false, {}};
  publish();
  auto flange = run(ops::get_actual_flange_pose(srv, Empty{}));
  ASSERT_TRUE(flange);
  EXPECT_EQ(values(flange->vector()), (std::vector<double>{1, 2, 3, 0, 0, 0}));
  // These queries succeed with empty replies. ByteSizeLong() of 0 means that no field differs from
  // its default.
  EXPECT_EQ(run(ops::get_actual_tcp_speed(srv, Empty{}))->vector_size(), 0);
  EXPECT_EQ(run(ops::get_target_tcp_speed(srv, Empty{}))->vector_size(), 0);
  EXPECT_EQ(run(ops::get_controller_temp(srv, Empty{}))->ByteSizeLong(), 0u);
  // 12 is gRPC's UNIMPLEMENTED, the one query here that answers with an error instead of an empty
  // reply.
  EXPECT_EQ(run(ops::get_tool_current(srv, Empty{})).error(), (ops::Status{12, "TODO"}));
  EXPECT_TRUE(arm.controller.names().empty());
}

// The index counts from zero: 2 selects the third joint, 32.5. A negative index, the list's own
// length (3) and anything above it give status 3, INVALID_ARGUMENT, instead of a temperature.
TEST_F(StatusQueries, JointTemperatureByIndex) {
  snap.joint_temp = {30.5, 31.5, 32.5};
  publish();
  robotc::IntRequest req;
  req.set_index(2);
  EXPECT_DOUBLE_EQ(run(ops::get_joint_temp(srv, req))->temperature(), 32.5);
  for (const int bad : {-1, 3, 1000}) {
    req.set_index(bad);
    EXPECT_EQ(run(ops::get_joint_temp(srv, req)).error(), (ops::Status{3, "index"})) << bad;
  }
}

// ---- System and task control --------------------------------------------------------------------------------------

using Control = OnSlot;

// Runs one table over all the control methods. For each it compares the commands with those of the
// handle's operation and the task requests with the listed states, so a method that sends too much
// fails as well as one that sends too little.
TEST_F(Control, EachMethodCallsItsOperations) {
  const auto robot = *srv.robot();
  // The task is made before subscribing, so the receiver starts after its creation. Its id is kept
  // because each expected request must name exactly this task.
  const std::uint32_t main = add_main_task();
  auto events = rc_test::tool().task.subscribe();
  using orvik::task::TaskState;
  struct Case {
    const char* what;
    // All the methods share this signature, which lets the table hold plain function pointers.
    // None of the replies carries data.
    ops::AsyncReply<robotc::CmdId> (*op)(ops::GRpcServer, Empty);
    std::function<void()> expected;  // the handle's operations that send the same commands; none: no command
    std::vector<TaskState> requests;  // of the side's main task
  };
  // The stop last: it ends the waiting main task.
  const Case cases[] = {
      {"StartSys", &ops::start_sys, [&] { (void)run(robot.start_sys()); }, {}},
      {"StopSys", &ops::stop_sys, [&] { (void)run(robot.stop_joint()); }, {}},
      {"EStop", &ops::e_stop, [&] { (void)run(robot.off()); }, {}},
      {"Pause", &ops::pause, nullptr, {orvik::task::PAUSE}},
      {"Resume", &ops::resume, nullptr, {orvik::task::RUNNING}},
      {"StopFineTuning", &ops::stop_fine_tuning, [&] { (void)run(robot.stop_move()); }, {}},
      {"Stop", &ops::stop, [&] { (void)run(robot.stop_move()); }, {orvik::task::INTERRUPTING}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    // Where no operation is given, `want` stays empty and the comparison below demands that
    // nothing is sent. Where one is given, it must really send something, or two empty lists would
    // compare equal and prove nothing.
    if (c.expected) {
      want = sent_by(c.expected);
      ASSERT_FALSE(want.empty()) << c.what;
    }
    (void)requested(events);
    // An ASSERT inside this lambda leaves the lambda and not the test, so the comparisons after it
    // still run.
    const auto sent = sent_by([&] {
      auto r = run(c.op(srv, Empty{}));
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->ByteSizeLong(), 0u) << c.what;
    });
    EXPECT_EQ(sent, want) << c.what;
    std::vector<std::pair<TaskState, std::uint32_t>> want_requests;
    // Stop and StopFineTuning send the same commands and differ here: only Stop also asks the main
    // task to end, with INTERRUPTING. For StopFineTuning this list is empty, so any request fails
    // the case.
    for (const TaskState t : c.requests) want_requests.emplace_back(t, main);
    EXPECT_EQ(requested(events), want_requests) << c.what;
  }
}

// A refused command reaches the client as status 10, ABORTED, with the error's debug form as its
// text. No main task exists here, and Stop still sends StopMove and passes on its refusal.
TEST_F(Control, FailuresAreAbortedWithTheErrorsDebugForm) {
  grpc_test::refuse(arm, "ArmPower", power_off_state());
  EXPECT_EQ(run(ops::start_sys(srv, Empty{})).error(), (ops::Status{10, "Cmd(Faild(PowerOff))"}));
  grpc_test::refuse(arm, "StopMove", CmdState::ignored());
  EXPECT_EQ(run(ops::stop(srv, Empty{})).error(), (ops::Status{10, "Cmd(Ignored)"}));
  // A task that cannot be resolved: the motion is not stopped.
  NoServices none;
  // Stop has to resolve the task before it sends StopMove. With the signal table gone it fails at
  // that step, and the empty command list shows that the order is kept.
  const auto sent = sent_by([&] {
    EXPECT_EQ(run(ops::stop(srv, Empty{})).error(), (ops::Status{10, "Custom(\"services not ready\")"}));
    EXPECT_EQ(run(ops::pause(srv, Empty{})).error().code, 10);
    EXPECT_EQ(run(ops::resume(srv, Empty{})).error().code, 10);
  });
  EXPECT_TRUE(sent.empty());
}

// The links hold eight different numbers, so a swap of a, alpha, d and theta, or of the two links,
// shows up when the second link is read.
TEST_F(Control, ChainParametersAndFixedReplies) {
  const std::vector<vqz_link_dh_config> links = {{0.1, 0.2, 0.3, 0.4}, {1.1, 1.2, 1.3, 1.4}};
  arm.controller.set_handler(rc_test::answer_kdl(links));
  const auto robot = *srv.robot();
  const auto want = sent_by([&] { ASSERT_TRUE(run(robot.get_kdl())); });
  // Declared outside the lambda because sent_by returns the commands, while the reply has to be
  // kept for the checks that follow.
  std::expected<robotc::KdParam, ops::Status> kdl;
  EXPECT_EQ(sent_by([&] { kdl = run(ops::get_kdl(srv, Empty{})); }), want);
  ASSERT_TRUE(kdl);
  ASSERT_EQ(kdl->links_size(), 2);
  const vqz_link_dh_config& l = links[1];
  EXPECT_EQ(kdl->links(1).a(), l.a);
  EXPECT_EQ(kdl->links(1).alpha(), l.alpha);
  EXPECT_EQ(kdl->links(1).d(), l.d);
  EXPECT_EQ(kdl->links(1).theta(), l.theta);
  // Refused, or answered with nothing: no links.
  for (const CmdState state : {power_off_state(), CmdState::success()}) {
    // Both outcomes give a successful reply with an empty list. A client cannot tell a refusal
    // from a chain without links by the status.
    grpc_test::refuse(arm, "GetKdl", state);
    auto failed = run(ops::get_kdl(srv, Empty{}));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->links_size(), 0);
  }
  // Drops the GetKdl commands recorded so far, so the final check covers the three fixed replies
  // alone.
  arm.controller.clear();
  robotc::CmdId id;
  // A non-zero id shows that the reply stays empty whatever command is asked about.
  id.set_id(42);
  EXPECT_EQ(run(ops::get_cmd_exec_status(srv, id))->ByteSizeLong(), 0u);
  EXPECT_EQ(run(ops::get_logs(srv, Empty{}))->ByteSizeLong(), 0u);
  EXPECT_EQ(run(ops::get_current_cmd(srv, Empty{}))->ByteSizeLong(), 0u);
  EXPECT_TRUE(arm.controller.names().empty());
}

// ---- Signals ----------------------------------------------------------------------------------------------------------

// The process-wide table behind the slots' robots; the slots used here are cleared first.
struct Signals : ::testing::Test {
  rc_test::FakeRobot& arm = grpc_test::arm(false);
  ops::GRpcServer srv = grpc_test::server(false);
  velmar::tool::signal::Signal& table = *velmar::get_tool()->signal;
  void SetUp() override {
    // The slots that the test's indexes reach: 257 falls on 1, 7 stays 7 and -1 falls on 255. The
    // table lives as long as the process, so values left by an earlier test would change the sums.
    for (const std::uint8_t slot : {1, 7, 255}) table.set_signal(slot, 0);
  }
};

TEST_F(Signals, IndexesSelectTheirLowEightBitsAndRepliesRepeatThem) {
  robotc::SignalValue v;
  // 257 is 0x101, whose low eight bits are 1. The value lands in slot 1, while the reply repeats
  // 257 as it was sent.
  v.set_index(257);
  v.set_value(9);
  auto set = run(ops::set_signal(srv, v));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->index(), 257);
  EXPECT_EQ(set->value(), 9);
  EXPECT_TRUE(set->ok());
  EXPECT_EQ(table.get_signal(1), 9);
  // All bits of -1 are set, so its low eight bits give slot 255.
  v.set_index(-1);
  v.set_value(5);
  ASSERT_TRUE(run(ops::set_signal(srv, v)));
  EXPECT_EQ(table.get_signal(255), 5);
  // The index is still -1, so this adds to slot 255: 5 + (-3) = 2. The reply carries the sum and
  // not the amount added.
  v.set_value(-3);
  auto added = run(ops::add_signal(srv, v));
  EXPECT_EQ(added->value(), 2);
  EXPECT_EQ(added->index(), -1);
  v.set_index(7);
  // A get must ignore the value in the request: 100 is sent and the slot's 0 comes back.
  v.set_value(100);
  auto got = run(ops::get_signal(srv, v));
  EXPECT_EQ(got->value(), 0);  // never written
  // Adding past the largest 32-bit value wraps round to the smallest: 2147483647 + 1 is answered
  // as -2147483648, with no error.
  table.set_signal(7, std::numeric_limits<std::int32_t>::max());
  v.set_value(1);
  EXPECT_EQ(run(ops::add_signal(srv, v))->value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_TRUE(arm.controller.names().empty());  // the table is not the controller's
}

// ---- Fine tuning --------------------------------------------------------------------------------------------------------

/// The real side with a six-joint snapshot.
struct FineTuning : OnSlot {
  // Six joints make 0 to 5 the valid jog targets. It must be published before a jog is started,
  // since the joint tests below take 6 as the first target the arm does not have.
  void SetUp() override {
    snap.joint_actual_pos = {0, 0, 0, 0, 0, 0};
    publish();
  }
  // A copy of the handle, used to produce the expected commands. The base fixture is constructed
  // first, so `srv` is ready when this is initialised.
  const velmar::cmd::Robot robot = *srv.robot();
};

/// The speed parameters of every jog.
orvik::motion::SpeedParam jog_param() {
  // Must match what the service attaches to a jog: the commands are compared as texts, so a
  // different acceleration or a missing constrained flag fails every jog comparison.
  orvik::motion::SpeedParam param;
  param.set_acc(1.0);
  param.set_constrained(true);
  return param;
}

robotc::FineTuning jog(int mode, int base, int target, int direction) {
  robotc::FineTuning f;
  f.set_mode(mode);
  f.set_base(base);
  f.set_target(target);
  f.set_direction(direction);
  return f;
}

TEST_F(FineTuning, JointJogIsOneSpeedAtItsJoint) {
  orvik::posture::JointPose want;
  // Written as 3 * 0.1 and not 0.3, because the two differ in the last bit of a double and the
  // expected speed has to come from the same product as the service's. The request below is joint
  // 2 with direction 3.
  for (const double v : {0.0, 0.0, 3 * 0.1, 0.0, 0.0, 0.0}) want.add_joint(v);  // every joint of the arm
  const auto expected = sent_by([&] { ASSERT_TRUE(run(robot.speedj(want, jog_param()))); });
  ASSERT_FALSE(expected.empty());
  const auto sent = sent_by([&] {
    auto r = run(ops::start_fine_tuning(srv, jog(2, 0, 2, 3)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ByteSizeLong(), 0u);
  });
  EXPECT_EQ(sent, expected);
  // A joint the arm does not have is refused and nothing is sent.
  const auto refused = sent_by([&] {
    // One below the range, the first index after the six joints, and a huge number that must be
    // refused before a joint list of that length is built. Status 3 is INVALID_ARGUMENT.
    for (const int target : {-1, 6, 1 << 30}) {
      EXPECT_EQ(run(ops::start_fine_tuning(srv, jog(2, 0, target, 1))).error(), (ops::Status{3, "target"}));
    }
  });
  EXPECT_TRUE(refused.empty());
}

// Targets 0 to 2 move along x, y, z and 3 to 5 turn, in the order of the pose list, so target 3 is
// about z and target 5 about x. The speed is direction times 0.1: target 3 with direction 2 gives
// 0.2 in component 3.
TEST_F(FineTuning, CartesianJogComponents) {
  struct Case {
    int base, target, direction;
    bool flipped_tcp;  // TCP turned 180 degrees about the base x axis
    std::array<double, 6> want;
  };
  // Base 1 is the base frame and base 2 the TCP's own. In the second case the TCP is turned by 180
  // degrees about x, so its z axis points along base -z and a jog of +0.1 becomes -0.1 in
  // component 2. Target 7 names no component, and all six stay zero.
  const Case cases[] = {
      {1, 0, -1, false, {-0.1, 0, 0, 0, 0, 0}},
      {2, 2, 1, true, {0, 0, -0.1, 0, 0, 0}},
      {1, 2, 1, true, {0, 0, 0.1, 0, 0, 0}},  // base frame: the TCP's orientation is not used
      {1, 3, 2, false, {0, 0, 0, 0.2, 0, 0}},
      {1, 5, 2, false, {0, 0, 0, 0, 0, 0.2}},
      {1, 4, -1, false, {0, 0, 0, 0, -0.1, 0}},
      {1, 7, 3, false, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The angles are in the order z, y, x, so pi in the last place turns about x.
    controller::status::CartesianPose tcp{true, {0, 0, 0}, true, {0, 0, c.flipped_tcp ? std::numbers::pi : 0.0}};
    const auto got = ops::jog_cartesian_speed(jog(1, c.base, c.target, c.direction), &tcp);
    // Compared with a tolerance because sine and cosine of a double pi are not exact, which leaves
    // tiny remainders in the turned components.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-12) << c.target << " component " << i;
  }
  // Through the operation: the speed goes to speedl in the base frame (no frame).
  orvik::posture::CartesianPose speed;
  *speed.mutable_position() = grpc_test::position(0, 0, 0);
  orvik::posture::EulerZyx about;
  // Target 3 with direction 2 turns about z at 0.2, which is why the angle goes into z although 3
  // is the first rotational target.
  about.set_z(0.2);
  *speed.mutable_rotation() = proto::pose::to_rotation(about);
  const auto expected = sent_by([&] { ASSERT_TRUE(run(robot.speedl(speed, std::nullopt, jog_param()))); });
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(sent_by([&] { ASSERT_TRUE(run(ops::start_fine_tuning(srv, jog(1, 1, 3, 2)))); }), expected);
}

TEST_F(FineTuning, OtherModesSendNothingAndFailuresAreAborted) {
  // Mode 0 is answered with success and no command at all, so a client gets no error for it.
  EXPECT_TRUE(sent_by([&] { EXPECT_TRUE(run(ops::start_fine_tuning(srv, jog(0, 0, 0, 1)))); }).empty());
  for (const char* refused : {"SpeedLine", "SpeedJoint"}) {
    grpc_test::refuse(arm, refused, power_off_state());
    // Mode 1 ends in a SpeedLine command and mode 2 in a SpeedJoint, so each refusal is met by the
    // mode that sends it. The string_view makes this a comparison of text and not of pointers.
    const int mode = std::string_view(refused) == "SpeedLine" ? 1 : 2;
    EXPECT_EQ(run(ops::start_fine_tuning(srv, jog(mode, 1, 0, 1))).error(), (ops::Status{10, "Cmd(Faild(PowerOff))"}))
        << refused;
  }
}

// ---- Kinematics ----------------------------------------------------------------------------------------------------------

using Kinematics = OnSlot;

// A failed calculation is a successful reply with an empty list, both for forward and for inverse.
// Callers have to look at the length and not at the status.
TEST_F(Kinematics, ForwardAndInverseAnswerEmptyListsOnFailure) {
  const auto robot = *srv.robot();
  orvik::posture::EulerZyx e;
  e.set_x(0.1);
  e.set_y(0.2);
  e.set_z(0.3);
  orvik::posture::CartesianPose forward;
  *forward.mutable_rotation() = proto::pose::to_rotation(e);
  forward.mutable_position()->set_x(0.5);
  // The fake answers with this pose whatever joints it is asked for, so the test checks the
  // request's text and the conversion of the answer, not any kinematics.
  arm.controller.set_handler(rc_test::answer_forward(controller::cmd::from_message(forward)));
  robotc::Joint joints;
  orvik::posture::Pose at;
  at.set_kind(orvik::posture::Pose_Kind_JOINT);
  // The same values fill the service's request and the handle's pose. The two that are not zero
  // differ, so a reversed joint order changes the command text.
  for (const double q : {0.7, 0.0, 0.0, 0.0, 0.0, 0.1}) {
    joints.add_joints(q);
    at.mutable_joint()->add_joint(q);
  }
  const auto want = sent_by([&] { ASSERT_TRUE(run(robot.kinematics_forward(at))); });
  ASSERT_FALSE(want.empty());
  std::expected<robotc::Vector, ops::Status> fk;
  EXPECT_EQ(sent_by([&] { fk = run(ops::kinematics_forward(srv, joints)); }), want);
  ASSERT_TRUE(fk);
  const auto v = values(fk->vector());
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], 0.5);
  // The reply lists the rotation about z, y, x: e.z = 0.3 comes at index 3 and e.x = 0.1 at index
  // 5. The angles go through a rotation and back, hence the tolerance, while the position is
  // compared exactly.
  EXPECT_NEAR(v[3], 0.3, 1e-12);  // about z first
  EXPECT_NEAR(v[5], 0.1, 1e-12);
  grpc_test::refuse(arm, "KinematicsForward", CmdState::faild(CmdError::Kind::Timeout));
  auto failed = run(ops::kinematics_forward(srv, joints));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->vector_size(), 0);
  // A joint list of another length than the arm's is refused by the robot before anything is sent.
  robotc::Joint short_list;
  short_list.add_joints(0.7);
  std::expected<robotc::Vector, ops::Status> refused;
  EXPECT_TRUE(sent_by([&] { refused = run(ops::kinematics_forward(srv, short_list)); }).empty());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->vector_size(), 0);

  // A short Cartesian list: the missing values are 0, the rotation the identity.
  arm.controller.set_handler(rc_test::answer_inverse({{1.0, 2.0}}));
  robotc::Vector target;
  // Three values are position only. The expected pose below spells out all six, and equal commands
  // show that the short list was padded with zeros.
  for (const double x : {0.3, 0.2, 0.1}) target.add_vector(x);
  orvik::posture::Pose sent;
  sent.set_kind(orvik::posture::Pose_Kind_CARTESIAN);
  *sent.mutable_cart() = proto::pose::from_list(std::vector<double>{0.3, 0.2, 0.1, 0, 0, 0});
  const auto want_ik = sent_by([&] { ASSERT_TRUE(run(robot.kinematics_inverse(sent, std::nullopt))); });
  ASSERT_FALSE(want_ik.empty());
  std::expected<robotc::Joint, ops::Status> ik;
  EXPECT_EQ(sent_by([&] { ik = run(ops::kinematics_inverse(srv, target)); }), want_ik);
  ASSERT_TRUE(ik);
  // The fake's joints are passed on as they come: two values are returned although this arm takes
  // six.
  EXPECT_EQ(values(ik->joints()), (std::vector<double>{1.0, 2.0}));
  grpc_test::refuse(arm, "KinematicsInverse", CmdState::ignored());
  EXPECT_EQ(run(ops::kinematics_inverse(srv, target))->joints_size(), 0);
}

TEST_F(Kinematics, TcpTranslationNeedsFourPosesWithinTheTolerance) {
  // Flange poses turning about a tool tip at (0, 0, 0.1) in the flange frame, held at (0.4, 0, 0.3).
  const double tip[3] = {0.4, 0.0, 0.3};
  robotc::CalcTcpParam param;
  // Angles about x, y and z. The first three poses each stand alone as no turn, a turn about x and
  // a turn about y, and the last two mix the axes, so the tip is well determined.
  const double angles[][3] = {{0, 0, 0}, {0.3, 0, 0}, {0, 0.3, 0}, {0.2, 0.1, 0.4}, {-0.2, 0.2, 0.1}};
  for (const auto& a : angles) {
    const auto r = proto::rotation::matrix_of_euler({a[0], a[1], a[2]});
    // p = tip - R · t, t = (0, 0, 0.1)
    robotc::Vector* v = param.add_poses();
    // The matrix is stored row by row, so element 3 * i + 2 is row i of the third column, the
    // flange's z axis in the base frame. With no rotation that gives (0.4, 0, 0.3 - 0.1) = (0.4,
    // 0, 0.2).
    for (int i = 0; i < 3; ++i) v->add_vector(tip[i] - r[static_cast<std::size_t>(3 * i + 2)] * 0.1);
    // The angles are added in reverse because a pose list carries the rotation as z, y, x while
    // `a` holds x, y, z.
    v->add_vector(a[2]);
    v->add_vector(a[1]);
    v->add_vector(a[0]);
  }
  auto t = run(ops::calc_tcp_translation(srv, param));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->vector_size(), 3);
  EXPECT_NEAR(t->vector(2), 0.1, 1e-9);
  EXPECT_NEAR(t->vector(0), 0.0, 1e-9);

  robotc::CalcTcpParam three = param;
  // Removes the poses at indexes 3 and 4 and leaves three, one fewer than needed. The reply is
  // then an empty vector and not an error status.
  three.mutable_poses()->DeleteSubrange(3, 2);
  EXPECT_EQ(run(ops::calc_tcp_translation(srv, three))->vector_size(), 0);

  // A scattered point: refused under a tight tolerance, answered without one.
  robotc::CalcTcpParam scattered = param;
  // Moves the last pose by 0.05 along x, fifty times the tolerance of 0.001 set next, so the poses
  // no longer agree on one tip.
  scattered.mutable_poses(4)->set_vector(0, scattered.poses(4).vector(0) + 0.05);
  scattered.set_tol(0.001);
  EXPECT_EQ(run(ops::calc_tcp_translation(srv, scattered))->vector_size(), 0);
  // A tolerance of 0 turns the check off instead of demanding a perfect fit, so the same scattered
  // poses now get three values.
  scattered.set_tol(0);
  EXPECT_EQ(run(ops::calc_tcp_translation(srv, scattered))->vector_size(), 3);
  EXPECT_TRUE(arm.controller.names().empty());
}

// ---- Stored items ---------------------------------------------------------------------------------------------------------

using Items = OnSlot;

// "ba" contains an "a" but does not start with one, so it must be missing from the prefix result,
// while "a" itself belongs to it. Nothing stored here is removed, so another test in this process
// that stores a key starting with "a" would break the comparison.
TEST_F(Items, SetGetAndPrefix) {
  for (const char* key : {"a", "ab", "a.b", "ba"}) {
    robotc::StorageItem item;
    item.set_key(key);
    // The quote and the line break check that a value comes back unchanged, even with characters
    // that a text encoding would have to escape.
    item.set_value(std::string("v") + key + "\"\n");
    auto r = run(ops::set_storage_item(srv, item));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ByteSizeLong(), 0u);
  }
  robotc::StorageItemIndex index;
  index.set_key("ab");
  EXPECT_EQ(run(ops::get_storage_item(srv, index))->value(), "vab\"\n");
  index.set_key("zz");
  // A key that was never stored is no error: the reply repeats the key with an empty value, the
  // same as for a stored empty string.
  auto absent = run(ops::get_storage_item(srv, index));
  EXPECT_EQ(absent->key(), "zz");
  EXPECT_EQ(absent->value(), "");
  robotc::GetStorageItemsRequest prefix;
  prefix.set_prefix("a");
  auto items = run(ops::get_storage_items(srv, prefix));
  // Collected in a set, so the order in which the store lists its items does not matter.
  std::set<std::string> keys;
  for (const auto& i : items->items()) keys.insert(i.key());
  EXPECT_EQ(keys, (std::set<std::string>{"a", "ab", "a.b"}));
  EXPECT_TRUE(arm.controller.names().empty());  // the store is not the controller's
}

TEST_F(Items, OverLongKeysAreRefusedAndStoreErrorsAborted) {
  robotc::StorageItem item;
  // The limit is inclusive: a key of exactly kMaxItemKey characters is stored, and one character
  // more gives status 3. The listing that follows proves that the longer key was not stored in a
  // shortened form either.
  item.set_key(std::string(ops::kMaxItemKey, 'k'));
  EXPECT_TRUE(run(ops::set_storage_item(srv, item)));
  item.set_key(std::string(ops::kMaxItemKey + 1, 'k'));
  EXPECT_EQ(run(ops::set_storage_item(srv, item)).error(), (ops::Status{3, "key"}));
  robotc::GetStorageItemsRequest prefix;
  prefix.set_prefix("k");
  auto stored = run(ops::get_storage_items(srv, prefix));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->items_size(), 1);  // only the key that fits
  EXPECT_EQ(stored->items(0).key().size(), ops::kMaxItemKey);
  // Without a user data store.
  auto& services = rc_test::tool();
  // The store is put back by hand at the end, so only EXPECT may be used in between. An ASSERT
  // that failed would leave the test early and the rest of the process without a store.
  auto kvdb = std::exchange(services.kvdb, nullptr);
  item.set_key("a");
  EXPECT_EQ(run(ops::set_storage_item(srv, item)).error(), (ops::Status{10, "Custom(\"non dir\")"}));
  EXPECT_EQ(run(ops::get_storage_items(srv, {})).error().code, 10);
  services.kvdb = std::move(kvdb);
}

// ---- LED ring, voice, fan, lamp status, Lua state -------------------------------------------------------------------

using Lamp = OnSlot;

TEST_F(Lamp, VoiceAndFanCodesOutsideTheirSetsBecomeZero) {
  const auto robot = *srv.robot();
  struct Voice {
    int voice, volume;
    orvik::led::VoiceKind kind;
    orvik::led::Volume level;
  };
  // Each code is judged alone: 16 and -1 are no voices and become 0, while volume 2 beside the -1
  // is kept; in the last row voice 1 is kept and volume -4 becomes 0. Voice 15 and volume 3 pass
  // unchanged.
  const Voice voices[] = {{16, 7, orvik::led::VoiceKind(0), orvik::led::Volume(0)},
                          {-1, 2, orvik::led::VoiceKind(0), orvik::led::Volume(2)},
                          {15, 3, orvik::led::VoiceKind(15), orvik::led::Volume(3)},
                          {1, -4, orvik::led::VoiceKind(1), orvik::led::Volume(0)}};
  for (const auto& c : voices) {
    robotc::VoiceStatus v;
    v.set_voice(c.voice);
    v.set_volume(c.volume);
    const auto sent = grpc_test::sent_by(arm, [&] { ASSERT_TRUE(run(ops::set_voice(srv, v))); });
    const auto want = grpc_test::sent_by(arm, [&] { ASSERT_TRUE(run(robot.set_voice(c.kind, c.level))); });
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(sent, want) << c.voice << " " << c.volume;
  }
  // Pairs of the requested code and the mode expected in the command: 0, 1 and 2 pass, 3 and -5
  // become 0. A command is sent in every case, so an unknown code sets mode 0 and is not refused.
  for (const auto& [fan, mode] : std::vector<std::pair<int, int>>{{0, 0}, {3, 0}, {-5, 0}, {1, 1}, {2, 2}}) {
    robotc::FanStatus f;
    f.set_fan(fan);
    const auto sent = grpc_test::sent_by(arm, [&] { ASSERT_TRUE(run(ops::set_fan(srv, f))); });
    const auto want = grpc_test::sent_by(arm, [&] { ASSERT_TRUE(run(robot.set_fan(orvik::led::FanMode(mode)))); });
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(sent, want) << fan;
  }
}

TEST_F(Lamp, LedPassesEveryColourAndRefusalsAreAborted) {
  const auto robot = *srv.robot();
  robotc::LedStatus led;
  led.set_mode(3);
  led.set_speed(1);
  // The colours reach the command in this order, and 99 goes through as a plain number. This
  // differs from voice and fan, where unknown codes become 0.
  for (const int c : {0, 2, 4, 6, 99}) led.add_color(c);
  orvik::led::LedData data;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "mode: BREATH speed: FAST colors: RED colors: BLUE colors: YELLOW colors: GRAY colors: 99", &data));
  const auto sent = grpc_test::sent_by(arm, [&] { ASSERT_TRUE(run(ops::set_led(srv, led))); });
  const auto want = grpc_test::sent_by(arm, [&] { ASSERT_TRUE(run(robot.set_led(data))); });
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(sent, want);
  // Sends the command once through the handle to learn its name from the record, so the refusal
  // hits the right command without naming it here. The record is cleared first because the name is
  // read from its first entry.
  arm.controller.clear();
  ASSERT_TRUE(run(robot.set_led(data)));
  grpc_test::refuse(arm, arm.controller.names().at(0), power_off_state());
  EXPECT_EQ(run(ops::set_led(srv, led)).error(), (ops::Status{10, "Cmd(Faild(PowerOff))"}));
}

TEST_F(Lamp, LampStatusReadsTheSnapshot) {
  snap.current_led.mode = 2;
  snap.current_led.speed = 3;
  snap.current_led.colors = {1, 5};
  snap.current_fan = 2;
  snap.current_voice = 4;
  publish();
  auto l = run(ops::get_lamp_status(srv, Empty{}));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->led().mode(), 2);
  EXPECT_EQ(l->led().speed(), 3);
  EXPECT_EQ(std::vector<int>(l->led().color().begin(), l->led().color().end()), (std::vector<int>{1, 5}));
  // The voice part is present but empty although the snapshot has voice 4, so the current voice
  // cannot be read from this reply. LED and fan do come from the snapshot.
  EXPECT_TRUE(l->has_voice());
  EXPECT_EQ(l->voice().ByteSizeLong(), 0u);
  EXPECT_EQ(l->fan().fan(), 2);
  EXPECT_TRUE(arm.controller.names().empty());
}

// The rules are tried in the order paused (2), emergency stop (3), arm stopped (4), main task (1),
// otherwise 0. The second case has all four conditions and must give 2. Each case after it drops
// the condition that decided, so the next rule shows.
TEST_F(Lamp, LuaStateFirstRuleThatHolds) {
  struct Case {
    bool paused;
    controller::status::EstopReason estop;
    bool stopped;
    bool main_task;
    std::int32_t state;
  };
  using R = controller::status::EstopReason;
  // Without a main task first: once made, the side's main task stays.
  const Case cases[] = {
      {false, R::None, false, false, 0}, {true, R::Manual, true, true, 2}, {false, R::Manual, true, true, 3},
      {false, R::None, true, true, 4},   {false, R::None, false, true, 1},
  };
  // The rotation is stored as z, y, x, so the reply's r is the last number, 0.4, and its y is the
  // first, 0.6.
  snap.tcp_pose = {true, {0.1, 0.2, 0.3}, true, {0.6, 0.5, 0.4}};
  snap.joint_actual_pos = {1, 2, 3};
  bool has_main = false;
  for (const auto& c : cases) {
    snap.paused = c.paused;
    snap.estop_reason = c.estop;
    snap.arm_stopped = c.stopped;
    publish();
    if (c.main_task && !has_main) {
      add_main_task();
      has_main = true;
    }
    auto s = run(ops::get_lua_state(srv, Empty{}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state(), c.state);
    EXPECT_EQ(s->pose().rotation().r(), 0.4);  // about x
    EXPECT_EQ(s->pose().rotation().y(), 0.6);  // about z
    EXPECT_EQ(s->pose().position().z(), 0.3);
    EXPECT_EQ(values(s->joint_pose().joints()), (std::vector<double>{1, 2, 3}));
  }
}

// ---- IO ---------------------------------------------------------------------------------------------------------------------

using Io = OnSlot;

// Six calls lead to four commands, since the two with pins outside the range send nothing. All six
// still answer with success, so the reply never tells a client that an output was not set.
TEST_F(Io, SettersRefusePinsOutside16BitsAndAnswerZeroWhateverTheOutcome) {
  publish_io();
  const auto robot = *srv.robot();
  const auto sent = grpc_test::sent_by(arm, [&] {
    robotc::Dio d;
    d.set_pin(2);
    // Any value other than zero switches the output on: 5 becomes true in the expected command.
    d.set_value(5);
    ASSERT_TRUE(run(ops::set_dio(srv, d)));
    d.set_pin(65536);
    d.set_value(0);
    ASSERT_TRUE(run(ops::set_tcp_dio(srv, d)));
    d.set_pin(-1);
    d.set_mode(7);
    ASSERT_TRUE(run(ops::set_dio_mode(srv, d)));
    robotc::Aio a;
    a.set_pin(1);
    // Far below what 16 bits can hold, so it is limited to -32768 and does not wrap. Mode 9 is
    // likewise turned into 1, while mode 0 stays 0.
    a.set_value(-1e6);
    a.set_mode(9);
    ASSERT_TRUE(run(ops::set_extra_aio(srv, a)));
    ASSERT_TRUE(run(ops::set_a_in_mode(srv, a)));
    a.set_mode(0);
    ASSERT_TRUE(run(ops::set_extra_a_out_mode(srv, a)));
  });
  // Pins 65536 and -1 name no pin: refused (logged), never wrapped onto pins 0 and 65535.
  const auto want = grpc_test::sent_by(arm, [&] {
    ASSERT_TRUE(run(robot.set_do(orvik::io::ROBOT, 2, true)));
    ASSERT_TRUE(run(robot.set_ao(orvik::io::EXTRA, 1, -32768)));
    ASSERT_TRUE(run(robot.set_ai_mode(orvik::io::ROBOT, 1, 1)));
    ASSERT_TRUE(run(robot.set_ao_mode(orvik::io::EXTRA, 1, 0)));
  });
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(sent, want);
  arm.controller.clear();
  // Sends the command that a default request amounts to, pin 0 and value 0, so that its name can
  // be read from the record and refused. The service's own call then fails, and its reply is still
  // empty and successful.
  ASSERT_TRUE(run(robot.set_do(orvik::io::EXTRA, 0, false)));
  grpc_test::refuse(arm, arm.controller.names().at(0), power_off_state());
  robotc::Dio d;
  auto r = run(ops::set_extra_dio(srv, d));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ByteSizeLong(), 0u);
}

TEST_F(Io, GettersReadValueAndModeSeparately) {
  snap.robot_di = {true, false, true, true};
  snap.robot_do = {false, false, false, false};
  // Direction 1 marks pin 3 as an output. Its input value is true and its output value false, so
  // the reply shows which of the two lists was read.
  snap.robot_dio_dir = {0, 0, 0, 1};
  // Analog values are hundredths in 16 bits and are read as signed: 123 is 1.23, and -50, stored
  // as 65486, must come back as -0.5. The mode list is shorter than the value list on purpose.
  snap.robot_ai = {123, static_cast<std::uint16_t>(-50)};
  snap.robot_ai_mode = {1};
  snap.robot_ao = {399};
  snap.robot_ao_mode = {0, 1};
  snap.extra_di = {false, true};
  publish();
  robotc::IoPin pin;
  pin.set_pin(-1);
  // A pin that does not exist is answered with its own number and zeros, not with an error, so it
  // looks the same as an input that is off.
  auto none = run(ops::get_dio(srv, pin));
  EXPECT_EQ(none->pin(), -1);
  EXPECT_EQ(none->value(), 0);
  EXPECT_EQ(none->mode(), 0);
  pin.set_pin(3);
  auto out = run(ops::get_dio_mode(srv, pin));  // an output: its input value with mode 1
  EXPECT_EQ(out->value(), 1);
  EXPECT_EQ(out->mode(), 1);
  // The value query leaves the mode at 0 even for this output pin. Only the mode query reports the
  // direction.
  EXPECT_EQ(run(ops::get_dio(srv, pin))->mode(), 0);
  pin.set_pin(1);
  EXPECT_EQ(run(ops::get_extra_dio(srv, pin))->value(), 1);
  // No flange inputs were put in the snapshot, so pin 1 lies beyond an empty list and reads 0.
  EXPECT_EQ(run(ops::get_tcp_dio(srv, pin))->value(), 0);
  auto ai = run(ops::get_aio(srv, pin));
  EXPECT_DOUBLE_EQ(ai->value(), -0.5);
  EXPECT_EQ(ai->mode(), 0);  // beyond the mode list
  pin.set_pin(0);
  EXPECT_DOUBLE_EQ(run(ops::get_aio(srv, pin))->value(), 1.23);
  EXPECT_EQ(run(ops::get_aio(srv, pin))->mode(), 1);
  auto ao = run(ops::get_a_out_mode(srv, pin));
  EXPECT_DOUBLE_EQ(ao->value(), 3.99);
  pin.set_pin(1);
  auto ao1 = run(ops::get_a_out_mode(srv, pin));  // value list shorter than the mode list
  EXPECT_EQ(ao1->value(), 0.0);
  EXPECT_EQ(ao1->mode(), 1);
  EXPECT_TRUE(arm.controller.names().empty());
}

}  // namespace
}  // namespace file_public_state_test

namespace file_public_state_test {
namespace {

// The replies hide these failures, so the log is where they can be seen. The test fixes the exact
// texts, including the method name and the error's debug form.
TEST(DroppedErrors, AreLoggedAtWarn) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  auto& arm = grpc_test::arm(false);
  ASSERT_TRUE(log.settle());
  controller::status::Status io;
  with_io(io);
  // No fixture is used here, so the test publishes its own snapshot. Without the IO lists pin 0
  // would not exist, and the write would fail before the controller could refuse it.
  grpc_test::publish(false, io);
  const auto handle = *grpc_test::server(false).robot();
  ASSERT_TRUE(run(handle.set_do(orvik::io::EXTRA, 0, false)));
  grpc_test::refuse(arm, arm.controller.names().at(0), power_off_state());
  EXPECT_TRUE(run(ops::set_extra_dio(grpc_test::server(false), robotc::Dio{})));
  grpc_test::refuse(arm, "KinematicsForward", CmdState::ignored());
  robotc::Joint joints;
  // Six values, one for each joint. A list of another length is refused by the robot before
  // anything is sent, and the log would then not show the controller's Ignored.
  for (int i = 0; i < 6; ++i) joints.add_joints(0);
  EXPECT_EQ(run(ops::kinematics_forward(grpc_test::server(false), joints))->vector_size(), 0);
  EXPECT_TRUE(log.wait_for("WARN grpc::rcs - SetExtraDIO: Cmd(Faild(PowerOff))"));
  EXPECT_TRUE(log.wait_for("WARN grpc::rcs - KinematicsForward answers no pose: Cmd(Ignored)"));
}

}  // namespace
}  // namespace file_public_state_test
