// Commands: serial numbers, text forms, the bounded command queue.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <limits>
#include <thread>

#include "controller/cmd/command.hpp"
#include "controller/cmd/command_async.hpp"
#include "controller/cmd/messages.hpp"
#include "orvik/io.pb.h"
#include "orvik/led.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/posture.pb.h"
#include "orvik/system.pb.h"
#include "proto/debug.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_command_test {
namespace {

using namespace ::controller::cmd;
using command::Command;
using state::CmdState;
using namespace std::chrono_literals;

// Each call builds a fresh Command, which takes the next serial number as it is constructed. Tests
// that only need something to queue use it as well, so no test may expect a fixed number unless it
// sets the counter first.
Command power_off() { return Command(cmd::Cmd{SystemCmd{system::PowerOff{}}}); }

TEST(CmdSn, RunsUpToTheLargestPositiveNumberThenStartsAtOne) {
  // The counter holds the number the next command will get. Starting at 2147483646 the calls yield
  // 2147483646, then 2147483647 (the largest signed 32-bit value), then 1, so the wrap skips 0.
  // The counter is shared by the whole process, which is why the test sets it itself.
  command::CMD_SN = 2147483646;
  EXPECT_EQ(power_off().sn(), 2147483646u);
  EXPECT_EQ(power_off().sn(), 2147483647u);
  EXPECT_EQ(power_off().sn(), 1u);
  EXPECT_EQ(power_off().sn(), 2u);
}

TEST(CmdText, FamilyThenSubCommand) {
  namespace mc = ::controller::cmd::motion::mc;
  namespace mo = ::controller::cmd::motor::mo;
  // Each row pairs a command with its exact text. Optional values print as Some(...) or None, a
  // whole double keeps its ".0", a reply channel shows only as "Sender { .. }" and bulk data is
  // shortened to "{ ... }".
  const struct {
    cmd::Cmd c;
    std::string_view text;
  } cases[] = {
      {MotionCmd{mc::StopMove{}}, "MotionCmd(StopMove)"},
      {MotionCmd{mc::SetVelScale{0.5}}, "MotionCmd(SetVelScale(0.5))"},
      {MotionCmd{mc::WaitMove{7}}, "MotionCmd(WaitMove { motion_id: 7 })"},
      {MotionCmd{mc::MoveTrajectory{}}, "MotionCmd(MoveTrajectory { trajectory: TrajectoryData { ... }, id_ch: Sender { .. } })"},
      {MotionCmd{mc::ForceModeSet{0.5, std::nullopt, std::nullopt, 2.0}},
       "MotionCmd(ForceModeSet { damping: Some(0.5), mass: None, force_threshold: None, torque_threshold: Some(2.0) })"},
      {SystemCmd{system::ArmPower{}}, "SystemCmd(ArmPower)"},
      {MotorCmd{mo::Enable{true}}, "MotorCmd(Enable(true))"},
      {CommonCmd{common::Sleep{std::chrono::milliseconds(1500)}}, "CommonCmd(Sleep(1500ms))"},
      {ClawCmd{claw::SetGripper{30.0, std::nullopt}}, "ClawCmd(SetGripper { amplitude: Some(30.0), force: None })"},
      {IoCmd{io::SetDo{1, 3, true}}, "IoCmd(SetDo { device: 1, pin: 3, val: true })"},
      {OtaCmd{ota::Start{8, {}, nullptr}}, "OtaCmd(Start { id: 8, partition: Firmware(0), data: OtaData { ... } })"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::text(c.c), c.text);
  // name() gives the sub-command without its fields, although KinematicsInverse carries several,
  // and family_name() gives only the outer part.
  EXPECT_EQ(cmd::name(cmd::Cmd{MotionCmd{mc::KinematicsInverse{}}}), "KinematicsInverse");
  EXPECT_EQ(cmd::family_name(cmd::Cmd{ForceCmd{force::SetForce{}}}), "ForceCmd");
}

// Commands carrying plain values print them as the message printer prints the API message they came from.
TEST(CmdText, PlainValuesPrintAsTheirMessages) {
  using orvik_proto::debug::to_string;
  // The expected text comes from the message printer instead of a literal, so a change in that
  // printer must be matched by the command texts. The quotes inside the name check that both
  // escape strings alike.
  orvik::system::RobotInfo info;
  info.set_name("arm \"7\"");
  info.set_box_model(orvik::system::BoxModel(3));
  info.set_arm_model(orvik::system::ArmModel(99));  // no name: printed as the number
  info.set_arm_sn("SN1");
  // The plain struct is filled by position; its two empty strings stand for the text fields that
  // info leaves unset.
  EXPECT_EQ(cmd::text(SystemCmd{system::InitRobot{{"arm \"7\"", "", 3, "", 99, "SN1"}}}),
            "SystemCmd(InitRobot(" + to_string(info) + "))");

  orvik::io::ButtonIndex b;
  b.set_device(orvik::io::IoDevice(12));
  b.set_pin(4);
  EXPECT_EQ(cmd::text(ButtonCmd{button::Disable{{12, 4}}}), "ButtonCmd(Disable(" + to_string(b) + "))");

  orvik::led::LedStyle with_led;
  with_led.mutable_led()->set_mode(orvik::led::LedMode(2));
  with_led.mutable_led()->add_colors(orvik::led::LedColor(3));
  with_led.mutable_led()->add_colors(orvik::led::LedColor(40));
  with_led.set_voice(orvik::led::VoiceKind(5));
  with_led.set_volume(orvik::led::Volume(1));
  // The leading flag records whether the led part is present: true matches the mutable_led() calls
  // above, false matches a message whose led part was never touched. A default-filled led part
  // would print differently from a missing one.
  const led::LedStyle plain_with_led{true, {2, 0, {3, 40}}, 5, 1};
  orvik::led::LedStyle without_led;
  without_led.set_volume(orvik::led::Volume(2));
  const led::LedStyle plain_without_led{false, {}, 0, 2};

  EXPECT_EQ(cmd::text(LedCmd{led::SetLed{plain_with_led.led}}),
            "LedCmd(SetLed { led: " + to_string(with_led.led()) + " })");
  EXPECT_EQ(cmd::text(LedCmd{led::SetLedStyle{::controller::status::RobotState::Idle, plain_without_led}}),
            "LedCmd(SetLedStyle(Idle, Some(" + to_string(without_led) + ")))");
  // A missing style prints as a bare None, while a present one wraps the message text in
  // Some(...).
  EXPECT_EQ(cmd::text(LedCmd{led::SetLedStyle{::controller::status::RobotState::Idle, std::nullopt}}),
            "LedCmd(SetLedStyle(Idle, None))");
  orvik::led::LedStyles one;
  (*one.mutable_styles())[7] = with_led;
  EXPECT_EQ(cmd::text(LedCmd{led::SetLedStyles{{{7, plain_with_led}}}}),
            "LedCmd(SetLedStyles(" + to_string(one) + "))");
}

// A pose the robot handle converts and the text shows: every present part stays present (even an empty one),
// every rotation form stays as given, the frame reference and unnamed kind numbers are kept.
orvik::posture::Pose full_pose() {
  orvik::posture::Pose p;
  p.set_kind(orvik::posture::Pose_Kind_CARTESIAN);
  // Calling a mutable_ accessor is what makes a part present, so position exists here with only y
  // set, and x and z stay at zero.
  p.mutable_cart()->mutable_position()->set_y(-0.25);
  auto* q = p.mutable_cart()->mutable_rotation()->mutable_quaternion();
  q->set_w(0.5);
  q->set_i(0.1);
  q->set_k(-0.3);
  p.mutable_cart_frame_index()->set_name("table");
  p.mutable_cart_frame_index()->set_dir("cell 2");
  auto* f = p.mutable_cart_frame();
  f->set_position_kind(orvik::posture::CartesianFrame_Kind(42));
  f->set_rotation_kind(orvik::posture::CartesianFrame_Kind_CUSTOM);
  auto* m = f->mutable_rotation()->mutable_matrix();
  m->set_m11(2.0);  // not a rotation: kept as sent
  m->set_m22(1.0);
  m->set_m33(0.1);
  f->mutable_rotation()->mutable_euler_zyx()->set_z(0.7);
  for (int i = 0; i < 10; ++i) p.mutable_joint()->add_joint(0.1 * i);  // more joints than any arm
  return p;
}

TEST(CmdText, PosesRoundTripAndPrintAsTheirMessages) {
  using orvik_proto::debug::to_string;
  namespace mc = ::controller::cmd::motion::mc;
  namespace mk = ::controller::cmd::motion::move_kind;
  // The five poses range from fully filled to completely empty, with parts that are present but
  // hold nothing in between.
  std::vector<orvik::posture::Pose> poses(5);
  poses[0] = full_pose();
  poses[1].set_kind(orvik::posture::Pose_Kind_JOINT);
  poses[1].mutable_joint();  // present, empty
  poses[2].mutable_cart()->mutable_rotation();  // an empty rotation: present, the identity
  poses[3].set_kind(orvik::posture::Pose_Kind(5));
  poses[3].mutable_cart_frame();
  // poses[4]: nothing at all
  for (const auto& m : poses) {
    const pose::Pose v = from_message(m);
    // Comparing the encoded bytes catches lost presence that a comparison of values would miss:
    // the empty joint part of poses[1] still encodes as a tag with length 0, whereas an absent
    // part encodes as nothing.
    EXPECT_EQ(to_message(v).SerializeAsString(), m.SerializeAsString()) << to_string(m);
    EXPECT_EQ(to_string(to_message(v)), to_string(m));
  }
  const pose::Pose full = from_message(poses[0]);
  EXPECT_EQ(full.joint->joint.size(), 10u);
  ASSERT_TRUE(full.cart && full.cart->rotation);
  // Only the quaternion was given for this rotation, so the conversion must leave the other two
  // forms absent rather than compute them.
  EXPECT_FALSE(full.cart->rotation->euler_zyx || full.cart->rotation->matrix);

  // The sender is moved into the command below. Its text reveals only that the field exists, so
  // the expected string needs nothing from the channel.
  auto [tx, rx] = reply::oneshot<std::uint32_t>();
  const motion::MoveParam param{0.5, 1.0, 0, 0};
  const std::string move =
      cmd::text(MotionCmd{mc::Move{mk::MoveC{full, from_message(poses[2]), 0.25}, param, std::move(tx)}});
  EXPECT_EQ(move, "MotionCmd(Move { kind: MoveC { pose_via: " + to_string(poses[0]) + ", pose: " +
                      to_string(poses[2]) + ", rad: 0.25 }, param: " + to_string(to_message(param)) +
                      ", id_ch: Sender { .. } })");
  // A default-made sender prints just like the connected one above. The optional joints come out
  // as Some(...) here and as None in the next check.
  const std::string inverse = cmd::text(MotionCmd{mc::KinematicsInverse{full, *full.joint, {}}});
  EXPECT_EQ(inverse, "MotionCmd(KinematicsInverse(" + to_string(poses[0]) + ", Some(" +
                         to_string(poses[0].joint()) + "), Sender { .. }))");
  EXPECT_EQ(cmd::text(MotionCmd{mc::KinematicsInverse{full, std::nullopt, {}}}),
            "MotionCmd(KinematicsInverse(" + to_string(poses[0]) + ", None, Sender { .. }))");
}

// The texts print the plain poses themselves, letter for letter as the message printer prints their messages:
// every kind by its name or number, strings with their escapes, every form of number.
TEST(CmdText, PlainPosesPrintAsTheirMessages) {
  using orvik_proto::debug::to_string;
  namespace mc = ::controller::cmd::motion::mc;
  namespace mo = ::controller::cmd::motor::mo;
  std::vector<orvik::posture::Pose> poses{full_pose()};
  // The values mix named kinds with numbers that may have no name, including a negative one. Taken
  // modulo 4 for the pose kind they give 0, 1, 2, 3, 0, 3, 3 and -1, because % keeps the sign of
  // the left operand.
  const int kinds[] = {0, 1, 2, 11, 12, 99, 3, -1};
  for (std::size_t n = 0; n < std::size(kinds); ++n) {
    orvik::posture::Pose p;
    p.set_kind(orvik::posture::Pose_Kind(kinds[n] % 4));
    auto* f = p.mutable_cart_frame();
    f->set_position_kind(orvik::posture::CartesianFrame_Kind(kinds[n]));
    // The rotation kind is the next entry, wrapping from the last to the first, so every value is
    // tried once in each position and the two kinds of a frame differ.
    f->set_rotation_kind(orvik::posture::CartesianFrame_Kind(kinds[(n + 1) % std::size(kinds)]));
    // Even rounds use NaN and minus infinity, odd rounds use negative zero and 1e-7, so both
    // printers must agree on special values, signs and exponents.
    f->mutable_position()->set_x(n % 2 ? -0.0 : std::numeric_limits<double>::quiet_NaN());
    f->mutable_position()->set_z(n % 2 ? 1e-7 : -std::numeric_limits<double>::infinity());
    auto* e = p.mutable_cart()->mutable_rotation()->mutable_euler_zyx();
    e->set_x(1e16 * n);
    e->set_y(123456.789);
    // The explicit length of 15 bytes is needed because the text contains a NUL, at which a plain
    // C string would end. The final é counts as two bytes in UTF-8.
    p.mutable_cart_frame_index()->set_name(std::string("a \"b\"\n\t\\ \x01\x7f\0 é", 15));
    poses.push_back(p);
  }
  for (const auto& m : poses) {
    const pose::Pose v = from_message(m);
    EXPECT_EQ(cmd::text(MotionCmd{mc::PoseDelta{v, true, {}}}),
              "MotionCmd(PoseDelta(" + to_string(m) + ", true, Sender { .. }))");
    // Dereferencing v.cart relies on every pose in the list having that part: full_pose() sets it,
    // and the loop above creates it through mutable_cart().
    EXPECT_EQ(cmd::text(MotionCmd{mc::ForceMode{*v.cart, {}}}),
              "MotionCmd(ForceMode { limit: " + to_string(m.cart()) + ", wrench: vqz_wrench { force: "
              "vqz_translation { x: 0.0, y: 0.0, z: 0.0 }, torque: vqz_translation { x: 0.0, y: 0.0, z: 0.0 } } })");
  }
  const std::vector<double> q{0.5, -0.0, 1e-300};
  orvik::posture::JointPose joints;
  for (const double j : q) joints.add_joint(j);
  EXPECT_EQ(cmd::text(MotionCmd{mc::ManipulationMeasure{pose::JointPose{q}, {}}}),
            "MotionCmd(ManipulationMeasure(" + to_string(joints) + ", Sender { .. }))");
  // SetZero holds a bare vector of doubles, yet its text must equal that of a JointPose message
  // with the same values.
  EXPECT_EQ(cmd::text(MotorCmd{mo::SetZero{q, {true, false}}}),
            "MotorCmd(SetZero(" + to_string(joints) + ", [true, false]))");
}

TEST(CmdQueue, TheSixtyFifthSendWaitsForTheController) {
  auto [tx, rx] = command::new_cmd_channel();
  // try_send() returns something true only when it hands the command back, so a false result means
  // the command was queued.
  for (std::size_t i = 0; i < command::kQueueCapacity; ++i) ASSERT_FALSE(tx.try_send(power_off()));
  EXPECT_TRUE(tx.try_send(power_off()));  // full: given back
  std::atomic<bool> sent{false};
  // The thread works on its own copy of the sender, captured as t. The flag is atomic because both
  // threads touch it.
  std::thread sender([&, t = tx]() mutable {
    t.send(power_off());
    sent = true;
  });
  // The pause gives the thread time to reach the full queue. A slow start cannot fail the next
  // check, since sent would still be false.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent);
  // Taking one command frees the slot that the waiting send() needs. This has to come before
  // join(), which would otherwise never return.
  ASSERT_TRUE(rx.try_recv());
  sender.join();
  EXPECT_TRUE(sent);
  // The waiting command took the freed slot, so the queue is full again.
  EXPECT_EQ(tx.queued(), command::kQueueCapacity);
}

TEST(CmdQueue, FifoAndClosedOnceEverySenderIsGone) {
  auto [tx, rx] = command::new_cmd_channel();
  Command a = power_off();
  Command b = power_off();
  // The numbers are read before the commands are moved into the queue, since a and b are not
  // usable for this afterwards.
  const auto sa = a.sn(), sb = b.sn();
  tx.send(std::move(a));
  tx.send(std::move(b));
  { auto gone = std::move(tx); }
  // Closing the queue does not discard its contents: both commands still arrive in sending order,
  // and only the third call reports Closed.
  EXPECT_EQ(rx.try_recv()->sn(), sa);
  EXPECT_EQ(rx.try_recv()->sn(), sb);
  EXPECT_EQ(rx.try_recv().error(), command::CmdReceiver::Empty::Closed);
}

TEST(CmdQueue, SendingToAGoneControllerIgnoresTheCommand) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  auto [tx, rx] = command::new_cmd_channel();
  { auto gone = std::move(rx); }
  Command c = power_off();
  // The state receiver must be taken before the move, because it is the only view of the command
  // left once the channel has it.
  auto state = c.get_state_receiver();
  tx.send(std::move(c));
  EXPECT_EQ(state.recv(), CmdState::ignored());
  EXPECT_TRUE(log.wait_for("Failed to send command."));
  EXPECT_TRUE(log.wait_for("WARN controller::cmd::state - CmdState Init droped"));
}

TEST(CmdQueue, DroppingTheControllerEndIgnoresQueuedCommands) {
  auto [tx, rx] = command::new_cmd_channel();
  Command c = power_off();
  auto state = c.get_state_receiver();
  tx.send(std::move(c));
  { auto gone = std::move(rx); }
  // The state is read without waiting, so the queued command must already be ignored when the
  // receiver's destructor returns, even though tx is still alive.
  EXPECT_EQ(state.cur_state(), CmdState::ignored());
}

TEST(CmdQueue, CoroutinesWaitForRoomWithoutBlockingTheirThread) {
  auto [tx, rx] = command::new_cmd_channel();
  for (std::size_t i = 0; i < command::kQueueCapacity; ++i) ASSERT_FALSE(tx.try_send(power_off()));
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, command::send(tx, power_off()), boost::asio::use_future);
  // co_spawn() only schedules the coroutine; it starts when this thread runs the io_context. run()
  // returns once the coroutine has finished, as no other work is left, so the later join() ends.
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(50ms);
  // A zero wait only polls the future: a timeout shows that the send is still waiting for room.
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(rx.try_recv());
  // get() waits for the coroutine and rethrows an exception that left it.
  fut.get();
  runner.join();
  EXPECT_EQ(tx.queued(), command::kQueueCapacity);
}

}  // namespace
}  // namespace file_command_test
