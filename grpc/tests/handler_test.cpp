// The conventions every robot service operation follows: the IO block conversion, the error mapping, finding the
// robot of the side, the CmdId reply, the settings gate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "handler.hpp"
#include "fake_arms.hpp"
#include "orvik/posture.pb.h"
#include "test_support/run_coro.hpp"

namespace file_handler_test {
namespace {

using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;

// The list of values sets how many entries come out, and the mode list may be shorter. With four
// values and two modes, pins 2 and 3 still appear, with mode 0, and no mode is read past the end
// of its list.
TEST(GetIo, AnalogPinsBeyondTheirModeListGetModeZero) {
  controller::status::Status s;
  // Analog values are 16-bit words in hundredths whose sign must survive the unsigned storage:
  // -1234 is held as 64302 and has to come out as -12.34, not 643.02.
  s.robot_ai = {static_cast<std::uint16_t>(-1234), 500, 1, 0};
  s.robot_ai_mode = {1, 1};
  const robotc::Io io = orvik_grpc::get_io(s);
  // Fatal on purpose: the indexed reads below would run past the end of a shorter list.
  ASSERT_EQ(io.robot_ai_size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(io.robot_ai(i).pin(), i);
  EXPECT_EQ(io.robot_ai(0).mode(), 1);
  EXPECT_EQ(io.robot_ai(1).mode(), 1);
  EXPECT_EQ(io.robot_ai(2).mode(), 0);
  EXPECT_EQ(io.robot_ai(3).mode(), 0);
  EXPECT_DOUBLE_EQ(io.robot_ai(0).value(), -12.34);
  EXPECT_DOUBLE_EQ(io.robot_ai(1).value(), 5.0);
  EXPECT_DOUBLE_EQ(io.robot_ai(2).value(), 0.01);
}

// The six digital lists differ in length, values or mode, so a list filled from the wrong source
// fails. The closest pair is flange_di and extra_do, both a single true, which the modes 0 and 1
// tell apart.
TEST(GetIo, EachListFromItsSourceWithDirectionModes) {
  controller::status::Status s;
  s.robot_di = {true, false};
  s.robot_do = {false, true, true};
  s.robot_ao = {250};
  s.robot_ao_mode = {1};
  s.flange_di = {true};
  s.flange_do = {false, true};
  s.extra_di = {false, false, true};
  s.extra_do = {true};
  // Both sides of the sign bit: 65535 reads as -1 and gives -0.01, while 32767, the largest
  // positive value, gives 327.67.
  s.extra_ai = {static_cast<std::uint16_t>(-1), 32767};
  s.extra_ai_mode = {0, 1};
  s.extra_ao = {100};
  const robotc::Io io = orvik_grpc::get_io(s);

  struct Digital {
    // Refers into `io` instead of copying the list, so `io` has to outlive the table.
    const google::protobuf::RepeatedPtrField<robotc::Dio>& list;
    std::vector<int> values;
    // 0 for an input list, 1 for an output list; digital pins have no mode list in the snapshot,
    // so the direction alone decides.
    int mode;
  };
  const Digital digital[] = {{io.robot_di(), {1, 0}, 0},  {io.robot_do(), {0, 1, 1}, 1}, {io.tcp_di(), {1}, 0},
                             {io.tcp_do(), {0, 1}, 1},    {io.extra_di(), {0, 0, 1}, 0}, {io.extra_do(), {1}, 1}};
  for (const auto& d : digital) {
    ASSERT_EQ(d.list.size(), static_cast<int>(d.values.size()));
    for (int i = 0; i < d.list.size(); ++i) {
      EXPECT_EQ(d.list.Get(i).pin(), i);
      EXPECT_EQ(d.list.Get(i).value(), d.values[static_cast<std::size_t>(i)]);
      EXPECT_EQ(d.list.Get(i).mode(), d.mode);
    }
  }
  // The snapshot left robot_ai unset, so the neighbouring lists must not leak into it.
  EXPECT_EQ(io.robot_ai_size(), 0);
  ASSERT_EQ(io.robot_ao_size(), 1);
  EXPECT_EQ(io.robot_ao(0).mode(), 1);
  EXPECT_DOUBLE_EQ(io.robot_ao(0).value(), 2.5);
  ASSERT_EQ(io.extra_ai_size(), 2);
  EXPECT_DOUBLE_EQ(io.extra_ai(0).value(), -0.01);
  EXPECT_DOUBLE_EQ(io.extra_ai(1).value(), 327.67);
  EXPECT_EQ(io.extra_ai(1).mode(), 1);
  ASSERT_EQ(io.extra_ao_size(), 1);
  // extra_ao has a value but no mode list at all, which again reads as mode 0.
  EXPECT_EQ(io.extra_ao(0).mode(), 0);
  EXPECT_EQ(io.spare_pairs_size(), 0);
}

TEST(GetIo, EmptySnapshotGivesEmptyLists) {
  const robotc::Io io = orvik_grpc::get_io(controller::status::Status{});
  // A serialized size of 0 covers all the lists in one check: a single entry in one of them would
  // add bytes.
  EXPECT_EQ(io.ByteSizeLong(), 0u);
}

// Code and text are compared together: 10 is gRPC's ABORTED, and the message is the error's debug
// form, quotes included for a custom text.
TEST(MapErr, AbortedWithTheDebugForm) {
  struct Case {
    velmar::Error error;
    std::string message;
  };
  const Case cases[] = {
      {velmar::Error::cmd(CmdState::faild(CmdError::Kind::Moving)), "Cmd(Faild(Moving))"},
      {velmar::Error::cmd(CmdState::ignored()), "Cmd(Ignored)"},
      {velmar::Error::custom("non dir"), "Custom(\"non dir\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvik_grpc::map_err(c.error), (orvik_grpc::Status{10, c.message}));
  }
  // 3 is gRPC's INVALID_ARGUMENT; its message is the bare text given, here the name of the
  // offending field.
  EXPECT_EQ(orvik_grpc::invalid_argument("cog"), (orvik_grpc::Status{3, "cog"}));
}

TEST(Cmd, FindsTheRobotOfItsSide) {
  for (bool simu : {false, true}) {
    (void)grpc_test::arm(simu);
    auto robot = grpc_test::server(simu).robot();
    ASSERT_TRUE(robot);
    // Addresses are compared, not contents: the handle has to refer to the very robot held in the
    // slot of that side, since two robots could look alike.
    EXPECT_EQ(&robot->rc, (simu ? velmar::RC_SIMU : velmar::RC_REAL).get()) << simu;
    EXPECT_EQ(robot->task_id, 0u);
  }
}

TEST(Cmd, MissingRobotIsAnError) {
  // Slots are never cleared, and earlier tests of this process may have filled them: the check runs in a fresh
  // execution of this program (the death-test child), where no robot slot is filled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An assertion that fails in the child would not count in the parent, so the verdict travels as
  // the exit code and the reasons go to stderr. The empty pattern accepts whatever was printed
  // there.
  EXPECT_EXIT(
      {
        bool ok = true;
        for (bool simu : {false, true}) {
          auto robot = orvik_grpc::GRpcServer::of_side(simu).robot();
          if (robot) {
            std::fprintf(stderr, "side %d: a robot was found\n", simu);
            ok = false;
          } else if (robot.error().debug() != "Custom(\"robot not found\")") {
            std::fprintf(stderr, "side %d: %s\n", simu, robot.error().debug().c_str());
            ok = false;
          }
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Acted, SuccessIsAnEmptyCmdIdAndFailureTheMappedError) {
  auto& arm = grpc_test::arm(true);
  const auto robot = grpc_test::server(true).robot();
  ASSERT_TRUE(robot);
  // Success is checked on the whole message: zero bytes means that no field carries a value.
  auto ok = test_support::run(orvik_grpc::acted(robot->sync()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ByteSizeLong(), 0u);

  orvik::posture::Pose pose;
  pose.set_kind(orvik::posture::Pose::JOINT);
  for (int j = 0; j < 6; ++j) pose.mutable_joint()->add_joint(0.0);
  // The refusal stays in force until the handler is replaced, which is why it is cleared before
  // the last move of this test.
  grpc_test::refuse(arm, "Move", CmdState::faild(CmdError::Kind::TgGroup));
  auto bad = test_support::run(orvik_grpc::acted(robot->movej(pose, {})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (orvik_grpc::Status{10, "Cmd(Faild(TgGroup))"}));
  // The motion id (the command's serial number) is not passed on.
  arm.controller.set_handler({});
  // The same pose as the refused move, so the removed handler is the one difference between the
  // two answers.
  auto moved = test_support::run(orvik_grpc::acted(robot->movej(pose, {})));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id(), 0);
}

TEST(SettingsGate, OneHolderAtATimePerSide) {
  const auto a = orvik_grpc::GRpcServer::of_side(false);
  const auto b = orvik_grpc::GRpcServer::of_side(false);
  const auto other = orvik_grpc::GRpcServer::of_side(true);
  // Two server handles of one side share a gate by pointer; separate gates would let two calls
  // change the settings of one robot at the same time.
  EXPECT_EQ(a.settings_gate, b.settings_gate);
  EXPECT_NE(a.settings_gate, other.settings_gate);
  {
    // `held` owns the gate's one permit until the inner block ends. The count drops to 0 on this
    // side, stays 1 on the other, and is back at 1 once `held` is destroyed.
    auto held = test_support::run(orvik_grpc::hold_settings(a));
    EXPECT_EQ(a.settings_gate->available_permits(), 0u);
    EXPECT_EQ(other.settings_gate->available_permits(), 1u);
  }
  EXPECT_EQ(a.settings_gate->available_permits(), 1u);
}

}  // namespace
}  // namespace file_handler_test
