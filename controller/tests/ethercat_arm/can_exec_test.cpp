// The CAN scheduler: start-up scan and identification, parameter sequences, status rotation, control values,
// slot 6 rotation with the Modbus tunnel, and the reading of the incoming slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "controller/ethercat_arm/can_scheduler.hpp"
#include "controller/executor/button.hpp"
#include "fixture.hpp"
#include "guards.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/log.hpp"

namespace file_can_exec_test {
namespace {

/// The captured log with the checks these tests make; it starts without the lines earlier tests left queued.
class Logs {
 public:
  Logs() : cap_(root_.path() / "log.txt") { EXPECT_TRUE(cap_.settle()); }
  bool contains(std::string_view needle) { return cap_.wait_for(needle); }
  /// Occurrences of `needle` among the lines logged so far.
  std::size_t count(std::string_view needle) {
    // The number makes each marker line new, so the wait cannot be met by the marker of an earlier
    // call. Once it appears, the lines logged before it can be counted. The wait's result is
    // dropped: after a time-out the count covers whatever has arrived.
    util::log::warn("test", "logs flushed {}", ++marks_);
    (void)cap_.wait_for(fmt::format("logs flushed {}", marks_));
    const std::string text = cap_.text();
    std::size_t n = 0;
    // The search goes on one character after the start of a hit, so overlapping occurrences count
    // as well.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  // Must stay above cap_, whose initialiser takes the path from it. Members are built in order of
  // declaration and destroyed in reverse, so the directory also outlives the capture.
  test_support::TempRoot root_;
  test_support::LogCapture cap_;
  int marks_ = 0;
};

using namespace controller;
namespace can = net::can;
namespace st = common::state::st;
using can::Address;
using can::RealCtrlCmd;
using can::RealQueryCmd;
using ::controller::ethercat_arm::can_exec::Can;
using ::controller::ethercat_arm::can_exec::fix_param;

// Drives the scheduler one cycle at a time: a test puts the context in a state, calls send() or
// receive(), then reads back the frame, the state and the status. No real time passes for the
// scheduler's clock, which stands at 1000 ms until a test moves it.
class CanExec : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_->st().clock_ms = 1000;
    // The receiving end of the Modbus queue moves out of the context into the scheduler. The
    // sending end stays in the context, where the tunnel tests use it to queue requests.
    can_.emplace(std::move(ctx_->modbus.rx));
  }
  status::Status& s() { return ctx_->st(); }
  common::context::Context& ctx() { return *ctx_; }
  // Each call starts from a fresh frame, so nothing from the previous cycle can show up in the
  // result.
  can::CanSendFrame send() {
    can::CanSendFrame f;
    can_->send(*ctx_, f);
    return f;
  }
  void receive(const can::CanRecvFrame& f) { can_->receive(*ctx_, f); }
  /// Ready to run: powered, initialised, enabled and released, state Running.
  void running() {
    controller_test::make_ready(s());
    // Empty puts the status rotation at its start: the first cycle sends no query and leaves Error
    // as the next one.
    ctx_->set_state(st::Running{RealQueryCmd::Empty});
  }
  // Gathers at most n events and stops at the first wait that brings none, so the list may be
  // shorter than asked for and callers check its size. With a short wait it also serves to show
  // that no event is pending.
  std::vector<event::Event> events(std::size_t n, std::uint64_t wait_ms = 1000) {
    std::vector<event::Event> out;
    while (out.size() < n) {
      auto e = rx_.recv_for(wait_ms);
      if (!e) break;
      out.push_back(**e);
    }
    return out;
  }
  // Builds the answer of joint j, counted from 1, to query q. In d the first number is the raw
  // torque, the second the raw speed, and the last two are the data bytes of the query, low byte
  // first.
  static can::CanRecv joint_answer(std::size_t j, RealQueryCmd q, can::joint::JointRecvData d = {}) {
    can::CanRecv r;
    r.extid.address = can::joint_address(j);
    r.extid.real_query_cmd = q;
    r.data = d;
    return r;
  }

  test_support::TempRoot root_;
  // Comes before rx_ and ctx_, which are both initialised from it.
  event::Eventer eventer_ = event::Eventer::create();
  event::EventReceiver rx_ = eventer_.get_receiver();
  std::unique_ptr<common::context::Context> ctx_ = controller_test::make_context(eventer_);
  // Optional so that SetUp can build it once the context exists, and a test can replace it with
  // one built from other arguments. As the last member it is destroyed before the context.
  std::optional<Can> can_;
};

// ---- start-up ----

TEST_F(CanExec, InitCountsTwentyFourCyclesThenReadsTheBoard) {
  // The count is tested before it is raised: 23 becomes 24 and the state stays, and the cycle that
  // finds 24 moves on.
  ctx().set_state(st::Init{23});
  send();
  ASSERT_TRUE(std::holds_alternative<st::Init>(ctx().state));
  EXPECT_EQ(std::get<st::Init>(ctx().state).cycles, 24);
  send();
  EXPECT_TRUE(std::holds_alternative<st::ReadComboard>(ctx().state));
}

TEST_F(CanExec, TheScanAddressesEachDeviceTenCyclesThenReadsIdentities) {
  ctx().set_state(st::ConnectDevice{Address::Flange, 10});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(send().can[6].extid.address, Address::Flange) << i;
  }
  // The tenth cycle still addresses the flange, and only then is the state set to the next device
  // with a full count of 10.
  ASSERT_TRUE(std::holds_alternative<st::ConnectDevice>(ctx().state));
  EXPECT_EQ(std::get<st::ConnectDevice>(ctx().state).device, Address::Claw);
  EXPECT_EQ(std::get<st::ConnectDevice>(ctx().state).retry, 10);

  // A count of 0 still addresses the device once and then moves on, so the counter does not run
  // below zero.
  ctx().set_state(st::ConnectDevice{Address::Led, 0});
  EXPECT_EQ(send().can[6].extid.address, Address::Led);
  EXPECT_EQ(std::get<st::ConnectDevice>(ctx().state).device, Address::Dial);

  // Answers are collected once each, joints apart from the other devices.
  can::CanRecvFrame in;
  // Address::Empty marks a slot without an answer, which leaves just the slots filled below to be
  // collected.
  for (auto& slot : in.can) slot.extid.address = Address::Empty;
  in.can[1] = joint_answer(2, RealQueryCmd::Empty);
  in.can[6].extid.address = Address::Flange;
  // The flange now stands in two slots and the frame is received twice, so four sightings must
  // give a single entry in the device list.
  in.can[5].extid.address = Address::Flange;
  receive(in);
  receive(in);
  EXPECT_EQ(can_->joints.size(), 1u);
  EXPECT_EQ(can_->devices.size(), 1u);

  Logs logs;
  ctx().set_state(st::ConnectDevice{Address::TestBoard, 1});
  // TestBoard ends the scan, and the same cycle already addresses the flange: the change of state
  // takes effect before slot 6 is filled.
  EXPECT_EQ(send().can[6].extid.address, Address::Flange);
  ASSERT_TRUE(std::holds_alternative<st::ReadDevice>(ctx().state));
  const auto rd = std::get<st::ReadDevice>(ctx().state);
  EXPECT_EQ(rd.other_device, (std::pair{Address::Flange, RealQueryCmd::CheckPartition}));
  // Joint 1 did not answer the scan, yet its identity queries start at CheckPartition too.
  EXPECT_EQ(rd.joints[0], RealQueryCmd::CheckPartition);
  EXPECT_TRUE(logs.contains("joints: [Joint2]"));
  EXPECT_TRUE(logs.contains("devices: [Flange]"));
}

TEST_F(CanExec, AllJointsAnsweringInTheirSlotsStartTheScan) {
  ctx().set_state(st::ArmPower{});
  s().arm_power = true;
  auto [tx, rx] = modbus_common::reply_channel();
  // Stands for a requester still waiting when the scan starts. It has to be answered with
  // Disconnected, or it would wait for a reply that no longer comes.
  can_->modbus_rsp_ch.emplace(std::move(tx));
  can::CanRecvFrame in;
  for (std::size_t i = 0; i < 6; ++i) in.can[i] = joint_answer(i + 1, RealQueryCmd::Empty);
  // Six joints' slots are filled, but slot 3 holds joint 5 instead of joint 4. An answer counts
  // only in the slot of its own joint, so the state must stay ArmPower.
  in.can[3] = joint_answer(5, RealQueryCmd::Empty);
  receive(in);
  EXPECT_TRUE(std::holds_alternative<st::ArmPower>(ctx().state));
  in.can[3] = joint_answer(4, RealQueryCmd::Empty);
  receive(in);
  ASSERT_TRUE(std::holds_alternative<st::ConnectDevice>(ctx().state));
  EXPECT_EQ(std::get<st::ConnectDevice>(ctx().state).device, Address::Flange);
  EXPECT_EQ(std::get<st::ConnectDevice>(ctx().state).retry, 10);
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::unexpected(modbus_common::ErrorKind::Disconnected));
}

TEST_F(CanExec, IdentitiesAreReadPairByPair) {
  st::ReadDevice rd;
  rd.joints.fill(RealQueryCmd::CheckPartition);
  rd.other_device = {Address::Flange, RealQueryCmd::CheckPartition};
  ctx().set_state(rd);
  can::CanRecvFrame in;
  in.can[0] = joint_answer(1, RealQueryCmd::CheckPartition, {0, 0, 0, 0x0C, 0});
  in.can[1] = joint_answer(2, RealQueryCmd::CheckPartition, {0, 0, 0, 0x0E, 0});
  // The pair Version4_5 fills characters 4 and 5 of the version. The places not yet read show as
  // '*', which gives "****3.".
  in.can[2] = joint_answer(3, RealQueryCmd::Version4_5, {0, 0, 0, '3', '.'});
  receive(in);
  EXPECT_EQ(s().joints_firmware[0].partition, 2u);
  EXPECT_EQ(s().joints_firmware[1].partition, 3u);
  EXPECT_EQ(s().joints_firmware[2].version, "****3.");
  auto now = std::get<st::ReadDevice>(ctx().state);
  // Each joint moves on by itself: joint 1 goes from the partition to the first version pair while
  // joint 3 goes from pair 4_5 to 6_7.
  EXPECT_EQ(now.joints[0], RealQueryCmd::Version0_1);
  EXPECT_EQ(now.joints[2], RealQueryCmd::Version6_7);

  // The flange's last serial pair hands over to the LED ring; the ring's ends the start-up at once.
  can::CanRecvFrame fl;
  fl.can[6].extid.address = Address::Flange;
  fl.can[6].extid.real_query_cmd = RealQueryCmd::SN12_13;
  fl.can[6].data = can::flange::FlangeRecvData{0, {0, 0, 0, 0, 0, 0, 'Z', ' '}};
  receive(fl);
  EXPECT_EQ(std::get<st::ReadDevice>(ctx().state).other_device,
            (std::pair{Address::Led, RealQueryCmd::CheckPartition}));
  // Characters 12 and 13 were 'Z' and a space. Twelve unread places stay '*', and the trailing
  // space is not kept.
  EXPECT_EQ(s().flange_firmware.sn, "************Z");
  can::CanRecvFrame led;
  led.can[6].extid.address = Address::Led;
  led.can[6].extid.real_query_cmd = RealQueryCmd::SN12_13;
  led.can[6].data = can::led::LedRecvData{};
  receive(led);
  // The joints still have version queries open here, so the end of the start-up depends on the LED
  // ring and does not wait for them.
  EXPECT_TRUE(std::holds_alternative<st::Running>(ctx().state));
  EXPECT_TRUE(s().arm_initialised);
  // Running begins with a parameter request already pending, with one flag for each joint of the
  // arm.
  ASSERT_TRUE(s().servo_send.has_value());
  EXPECT_EQ(s().servo_send->size(), ctx().joint_count);
}

TEST_F(CanExec, SilentFlangeAndLedAreGivenUpAfterATimeOut) {
  st::ReadDevice rd;
  rd.joints.fill(RealQueryCmd::Empty);
  rd.other_device = {Address::Flange, RealQueryCmd::CheckPartition};
  ctx().set_state(rd);
  Logs logs;
  for (std::uint32_t i = 0; i < ::controller::ethercat_arm::can_exec::kIdentifyCycles; ++i) send();
  // The full number of cycles passes with the flange still being asked. The next cycle gives it up
  // and addresses the LED ring at once, so no cycle is lost between them.
  EXPECT_EQ(std::get<st::ReadDevice>(ctx().state).other_device.first, Address::Flange);
  EXPECT_EQ(send().can[6].extid.address, Address::Led);
  EXPECT_TRUE(logs.contains("flange did not tell its identity"));
  for (std::uint32_t i = 0; i < ::controller::ethercat_arm::can_exec::kIdentifyCycles; ++i) send();
  // The cycle that switched to the ring is not charged to it: the ring gets the same number of
  // further cycles before the next one ends the start-up.
  EXPECT_TRUE(std::holds_alternative<st::ReadDevice>(ctx().state));
  send();
  EXPECT_TRUE(std::holds_alternative<st::Running>(ctx().state));
  EXPECT_TRUE(s().arm_initialised);
  // One event per silent device, in the order they were given up. Neither failure keeps the arm
  // from being marked initialised.
  const auto ev = events(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(event::debug_text(ev[0]).view(), "ErrDriver(FlangeCanFail)");
  EXPECT_EQ(event::debug_text(ev[1]).view(), "ErrDriver(LedCanFail)");
}

// ---- operation: sending ----

TEST_F(CanExec, AParameterSequenceWritesOneCommandPerCycleThenHoldsTwo) {
  running();
  s().servo_params.target = s().servo_params.actual;
  s().servo_params.target[0].position_kp = 12.5;
  s().servo_send = status::JointFlags(6, true);
  const std::vector<RealQueryCmd> expected{RealQueryCmd::PositionKp, RealQueryCmd::SpeedKp, RealQueryCmd::SpeedIt,
                                           RealQueryCmd::TorqueCmdFilter, RealQueryCmd::ServoSend};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto f = send();
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f.can[i].extid.real_query_cmd, expected[k]) << k << " " << i;
    if (k == 0) {
      const auto& d = std::get<can::joint::JointSendData>(f.can[0].data);
      // Gains travel as hundredths, split over two bytes with the low one first: 12.5 becomes
      // 1250, sent as 0xE2 and 0x04.
      EXPECT_EQ(d.arg1 | d.arg2 << 8, 1250);
    }
    // No status query runs meanwhile; control values go on.
    EXPECT_EQ(f.can[0].extid.real_ctrl_cmd, RealCtrlCmd::Position);
    EXPECT_EQ(std::get<st::Running>(ctx().state).joints, RealQueryCmd::Empty);
  }
  // Five commands are out. The first holding cycle keeps the request, the second clears it, and by
  // then the target values have been taken over as the actual ones.
  send();
  EXPECT_TRUE(s().servo_send.has_value());
  send();
  EXPECT_FALSE(s().servo_send.has_value());
  EXPECT_EQ(s().servo_params.actual[0].position_kp, 12.5);
  // The next request starts in the following cycle.
  s().joint_enable_cmd.assign(6, true);
  s().joint_enable_send = status::JointFlags(6, true);
  const auto f = send();
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(f.can[i].extid.real_query_cmd, RealQueryCmd::Enable);
    // With the enable command true, the argument byte sent is 0.
    EXPECT_EQ(std::get<can::joint::JointSendData>(f.can[i].data).arg1, 0);
  }
}

TEST_F(CanExec, MisfitRequestsAreDroppedAndPartialFlagsLeaveJointsOut) {
  running();
  // Five flags do not fit six joints. The request is thrown away whole rather than applied to the
  // first five, and the cycle goes on as if it had not been made.
  s().joint_brake_send = status::JointFlags(5, true);
  EXPECT_EQ(send().can[0].extid.real_query_cmd, RealQueryCmd::Empty);  // dropped: the status rotation starts
  EXPECT_EQ(std::get<st::Running>(ctx().state).joints, RealQueryCmd::Error);
  EXPECT_FALSE(s().joint_brake_send.has_value());
  status::JointFlags flags(6, false);
  flags[1] = true;
  s().joint_init_send = flags;
  const auto f = send();
  EXPECT_EQ(f.can[0].extid.real_query_cmd, RealQueryCmd::Empty);
  // Only joint 2 is flagged. The others get an empty query in that cycle, not the next status
  // query.
  EXPECT_EQ(f.can[1].extid.real_query_cmd, RealQueryCmd::Init);
}

TEST_F(CanExec, TheStatusRotationCyclesSevenQueries) {
  running();
  std::vector<RealQueryCmd> seen;
  for (int i = 0; i < 9; ++i) {
    const auto f = send();
    seen.push_back(f.can[0].extid.real_query_cmd);
    if (f.can[0].extid.real_query_cmd != RealQueryCmd::Empty) {
      EXPECT_EQ(std::get<can::joint::JointSendData>(f.can[0].data).arg1, 0x0F);
    }
  }
  // Nine cycles show the start value Empty once, the seven queries, and Error again. Empty is not
  // part of the repeating cycle.
  EXPECT_EQ(seen, (std::vector<RealQueryCmd>{RealQueryCmd::Empty, RealQueryCmd::Error, RealQueryCmd::Temperature,
                                             RealQueryCmd::Voltage, RealQueryCmd::Dccurrent, RealQueryCmd::RefeEn,
                                             RealQueryCmd::RefeBrake, RealQueryCmd::RefeInit, RealQueryCmd::Error}));
}

TEST_F(CanExec, ZeroSettingAndPartitionSwitchEndTheCycle) {
  running();
  status::JointFlags flags(6, false);
  flags[0] = true;
  s().set_zero_flags = flags;
  s().set_zero_values = status::JointList(6, 0.0);
  (*s().set_zero_values)[0] = std::numbers::pi / 2;
  auto f = send();
  EXPECT_EQ(f.can[0].extid.real_query_cmd, RealQueryCmd::SetZero);
  EXPECT_EQ(f.can[1].extid.real_query_cmd, RealQueryCmd::Empty);
  const auto& d = std::get<can::joint::JointSendData>(f.can[0].data);
  // A full turn is 65536 steps, so pi / 2 gives 16384, which is 0x00 in the low byte and 0x40 in
  // the high one.
  EXPECT_EQ(d.arg1 | d.arg2 << 8, 16384);
  // No position command goes out with the new zero, although the arm is running. The flags are
  // cleared in the same cycle, so the zero is set once.
  EXPECT_EQ(f.can[0].extid.real_ctrl_cmd, RealCtrlCmd::Empty);
  EXPECT_FALSE(s().set_zero_flags.has_value());

  s().switch_partition = {8, 1};
  f = send();
  EXPECT_EQ(f.can[6].extid.address, Address::Flange);
  EXPECT_EQ(f.can[6].extid.real_query_cmd, RealQueryCmd::SwitchPartition);
  EXPECT_EQ(can::degrade(f.can[6].data)[2], 0xFB);
  EXPECT_FALSE(s().switch_partition.pending());
}

TEST_F(CanExec, TeachModeSendsClampedTorques) {
  running();
  s().motion_mode = 1;
  s().joint_cmd_torque.assign(6, 1200.0);
  Logs logs;
  const auto f = send();
  EXPECT_EQ(f.can[0].extid.real_ctrl_cmd, RealCtrlCmd::Torque);
  // One raw step is 0.042, so 1200 / 0.042 = 28571.4 is cut to 28571. Joint 4 has another scale,
  // on which 1200 exceeds the 16-bit range; it is held at 32767 and logged instead of wrapping to
  // a negative torque.
  EXPECT_EQ(std::get<can::joint::JointSendData>(f.can[0].data).torque, 28571);
  EXPECT_EQ(std::get<can::joint::JointSendData>(f.can[3].data).torque, 32767);
  EXPECT_TRUE(logs.contains("torque too large"));
}

TEST_F(CanExec, NotReadyTheResetFrameGoesOutAndTheRotationStays) {
  running();
  s().arm_power_wanted = false;
  const auto f = send();
  EXPECT_EQ(f.can[0].extid.real_ctrl_cmd, RealCtrlCmd::Empty);
  EXPECT_EQ(f.can[6].extid.address, Address::Led);
  // In a ready cycle the rotation would have moved on to Error. It stays put, so no status query
  // is skipped while the arm is not ready.
  EXPECT_EQ(std::get<st::Running>(ctx().state).joints, RealQueryCmd::Empty);
}

TEST_F(CanExec, SlotSixTakesTurnsAndLedSettingsGoOutOnce) {
  running();
  // The slot still gets a real address here, since address 0 would reach every device on the bus.
  EXPECT_EQ(send().can[6].extid.address, Address::Joint1);  // no device found
  can_->devices.push_back(Address::Flange);
  can_->devices.push_back(Address::Led);
  s().flange_firmware.version.assign("2.0.0");
  s().pending_led = status::LedData{2, 1, {3}};
  std::vector<Address> seen;
  std::vector<can::CanSendFrame> frames;
  for (int i = 0; i < 4; ++i) {
    frames.push_back(send());
    seen.push_back(frames.back().can[6].extid.address);
  }
  EXPECT_EQ(seen, (std::vector<Address>{Address::Led, Address::Flange, Address::Led, Address::Flange}));
  // The LED ring has slot 6 in frames 0 and 2. The first carries the pending settings, with 0 for
  // the second colour because one was given; the later one is back to the default data.
  const auto first = std::get<can::led::LedSendData>(frames[0].can[6].data);
  EXPECT_EQ(first.mode, 2);
  EXPECT_EQ(first.speed, 1);
  EXPECT_EQ(first.color1, 3);
  EXPECT_EQ(first.color2, 0);
  EXPECT_EQ(std::get<can::led::LedSendData>(frames[2].can[6].data), can::led::LedSendData{});
  EXPECT_EQ(s().current_led, (status::LedData{2, 1, {3}}));
}

// ---- the Modbus tunnel ----

class Tunnel : public CanExec {
 protected:
  void SetUp() override {
    // Has to run first because it creates the scheduler that the lines below add a device to. The
    // flange is the sole device found, so slot 6 is not shared.
    CanExec::SetUp();
    running();
    s().flange_firmware.version.assign("3.1.0");
    can_->devices.push_back(Address::Flange);
  }
  // Queues a read of two registers for slave 1 and returns the receiver on which the outcome
  // arrives. The timeout is in milliseconds, and retry is the number of further tries after the
  // first.
  modbus_common::ReplyReceiver queue(std::uint64_t timeout, std::uint32_t retry) {
    auto req = modbus_common::Request::encode(net::modbus::req::ReadHoldingRegisters{0x10, 2});
    auto rx = ctx().modbus.tx.send(1, *req, timeout, retry);
    EXPECT_TRUE(rx);
    return std::move(*rx);
  }
  /// A flange answer in slot 6 with the given control and bytes.
  static can::CanRecvFrame answer(RealCtrlCmd c, can::PayloadBytes bytes) {
    can::CanRecvFrame in;
    in.can[6].extid.address = Address::Flange;
    in.can[6].extid.real_ctrl_cmd = c;
    in.can[6].data = can::flange::FlangeRecvData{0, bytes};
    return in;
  }
};

TEST_F(Tunnel, ReplyWindowsAreHeldWithinTheirBounds) {
  struct Case {
    std::uint64_t timeout, window;
  };
  // Windows are held between 100 and 600 ms: 50 is raised to 100, 1000 is cut to 600 and 250
  // passes unchanged. A timeout of 0 gets the longest window, not the shortest.
  for (const Case c : {Case{50, 100}, Case{0, 600}, Case{1000, 600}, Case{250, 250}}) {
    auto rx = queue(c.timeout, 0);
    (void)send();
    EXPECT_EQ(can_->modbus_deadline, s().clock_ms + c.window) << c.timeout;
    // No answer comes in this test, so the transfer is cleared by hand to let the next case's
    // request start in its first cycle.
    can_->modbus_sent = false;
    can_->modbus_send = {};
  }
}

TEST_F(Tunnel, AResendGetsAFreshDeadline) {
  auto rx = queue(100, 1);
  // Six bytes (slave address and the request): the length byte and five bytes, then the sixth.
  auto f = send();
  EXPECT_EQ(f.can[6].extid.real_ctrl_cmd, RealCtrlCmd::Start485);
  // Set only when the last chunk is out. Until then the scheduler goes on sending the rest of the
  // request.
  EXPECT_FALSE(can_->modbus_sent);
  EXPECT_EQ(send().can[6].extid.real_ctrl_cmd, RealCtrlCmd::Running485);
  EXPECT_TRUE(can_->modbus_sent);
  // 1000 + 100, within the permitted window.
  EXPECT_EQ(can_->modbus_deadline, 1100u);
  // No answer: the deadline passes, the request is sent again with a window of its own.
  s().clock_ms = 1101;
  // An empty flange answer is enough to have the deadline checked. At 1101 it has passed, and with
  // one retry left the request is marked unsent while the requester keeps waiting.
  receive(answer(RealCtrlCmd::Empty, {}));
  EXPECT_FALSE(can_->modbus_sent);
  EXPECT_FALSE(rx.ready());
  s().clock_ms = 1150;
  EXPECT_EQ(send().can[6].extid.real_ctrl_cmd, RealCtrlCmd::Start485);
  // The window runs from the cycle that sends again, 1150 + 100, not from the moment the old
  // deadline passed.
  EXPECT_EQ(can_->modbus_deadline, 1250u);
  (void)send();
  EXPECT_TRUE(can_->modbus_sent);
  // Still in the retry's window at 1200: the answer is taken.
  s().clock_ms = 1200;
  receive(answer(RealCtrlCmd::Empty, {}));
  EXPECT_TRUE(can_->modbus_sent);
  // The length 8 counts itself, so seven bytes are due. The first chunk brings 1, 3, 4, 0, 7 and
  // the second 0, 9, which makes two registers holding 7 and 9. The last two bytes of the frame
  // are not part of the chunk.
  receive(answer(RealCtrlCmd::Start485, {8, 1, 3, 4, 0, 7, 0, 0}));
  receive(answer(RealCtrlCmd::Running485, {0, 9, 0, 0, 0, 0, 0, 0}));
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply);
  auto decoded = (*reply)->decode();
  ASSERT_TRUE(decoded);
  const auto* regs = std::get_if<net::modbus::rsp::ReadHoldingRegisters>(&*decoded);
  ASSERT_NE(regs, nullptr);
  EXPECT_EQ(regs->registers.size(), 2u);
}

TEST_F(Tunnel, AnAnswerOfOneChunkCompletesAtOnce) {
  auto rx = queue(0, 0);
  (void)send();
  (void)send();
  // Length 6: five bytes, all in the first chunk (address 1, Write Single Coil echo cut short: Invalid decode).
  receive(answer(RealCtrlCmd::Start485, {6, 1, 0x83, 2, 0, 0, 0, 0}));
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(can_->modbus_sent);
  // The requester's channel is given up with the reply, so a later request finds none waiting.
  EXPECT_FALSE(can_->modbus_rsp_ch.has_value());
}

TEST_F(Tunnel, AnUnansweredLastTryTimesOutOrIsInvalid) {
  struct Case {
    can::PayloadBytes chunk;
    modbus_common::ErrorKind kind;
  };
  for (const Case c : {Case{{20, 1, 3, 4, 0, 0, 0, 0}, modbus_common::ErrorKind::Invalid},
                       Case{{2, 0, 0, 0, 0, 0, 0, 0}, modbus_common::ErrorKind::Timeout}}) {
    auto rx = queue(100, 0);
    // Set before sending, so the deadline is 2100 and 2101 lies just past it. With no retry left
    // the requester is answered instead of the request being sent again.
    s().clock_ms = 2000;
    (void)send();
    (void)send();
    if (c.kind == modbus_common::ErrorKind::Invalid) {
      receive(answer(RealCtrlCmd::Start485, c.chunk));  // 5 of 19 bytes
    } else {
      // The receive state is set by hand because a first chunk of length 20 would bring five bytes
      // at once. This shows that a single byte still counts as no answer, while five count as an
      // invalid one.
      can_->modbus_recv.expected = 20;  // one byte of 19 came
      can_->modbus_recv.buf.push_back(1);
    }
    s().clock_ms = 2101;
    Logs logs;
    receive(answer(RealCtrlCmd::Empty, {}));
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::unexpected(c.kind));
    if (c.kind == modbus_common::ErrorKind::Invalid) {
      EXPECT_TRUE(logs.contains("Invalid data: "));
    }
  }
}

TEST_F(Tunnel, ANewRequestReplacesAWaitingOne) {
  auto first = queue(0, 0);
  (void)send();
  (void)send();
  can_->modbus_sent = false;  // as after a resolved transfer whose requester was kept
  can_->modbus_send.retry = 0;
  auto second = queue(0, 0);
  (void)send();
  auto reply = first.try_recv();
  // Taking up the second request answers the first with Timeout, so its requester is not left
  // hanging, and the second stays open.
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::unexpected(modbus_common::ErrorKind::Timeout));
  EXPECT_FALSE(second.ready());
}

// ---- operation: receiving ----

TEST(FixParam, AnswersAreReadAsAnswersToWhatWasSent) {
  can::CanSendFrame sent;
  can::CanRecvFrame got;
  for (std::size_t i = 0; i < can::kSlots; ++i) {
    // Both frames start out equal in every slot, so each line expected in the log comes from the
    // slots changed below.
    sent.can[i].extid.address = Address::Led;
    got.can[i].extid.address = Address::Led;
  }
  // Same address, different query: the received query is replaced by the one that was sent, so the
  // data is read as the answer to Error.
  sent.can[2].extid.address = Address::Joint3;
  sent.can[2].extid.real_query_cmd = RealQueryCmd::Error;
  got.can[2].extid.address = Address::Joint3;
  got.can[2].extid.real_query_cmd = RealQueryCmd::Temperature;
  // Here the answer comes from another joint. The mismatch is logged, but the received query is
  // left as it was.
  sent.can[3].extid.address = Address::Joint3;
  sent.can[3].extid.real_query_cmd = RealQueryCmd::Error;
  got.can[3].extid.address = Address::Joint4;
  got.can[3].extid.real_query_cmd = RealQueryCmd::Temperature;
  sent.can[5].extid.address = Address::Empty;
  Logs logs;
  fix_param(got, sent);
  EXPECT_EQ(got.can[2].extid.real_query_cmd, RealQueryCmd::Error);
  EXPECT_EQ(got.can[3].extid.real_query_cmd, RealQueryCmd::Temperature);
  EXPECT_TRUE(logs.contains("can2 send: Joint3(Error), recv: Joint3(Temperature)."));
  EXPECT_TRUE(logs.contains("can3 send: Joint3(Error), recv: Joint4(Temperature)."));
  // Only slot 5 was sent to Address::Empty, so the broadcast warning must appear once and not once
  // per slot.
  EXPECT_EQ(logs.count("can send to address 0, it will broadcast"), 1u);
}

TEST_F(CanExec, JointAnswersBecomeMeasuredValues) {
  running();
  can::CanRecvFrame in;
  in.can[0] = joint_answer(1, RealQueryCmd::Temperature, {1000, 0, 0, 0x39, 0x0C});  // 3129 -> 31.29
  in.can[4] = joint_answer(5, RealQueryCmd::RefeEn, {0, 0, 0, 0, 0});
  receive(in);
  EXPECT_DOUBLE_EQ(s().joint_temp[0], 31.29);
  // Raw torque 1000 times 0.042. Torque is read from the answer whatever its query was, here a
  // temperature.
  EXPECT_DOUBLE_EQ(s().joint_actual_torque[0], 42.0);
  // The joints were set up as enabled, so the false comes from the zero in this answer.
  EXPECT_FALSE(s().joint_enabled[4]);

  // A speed rising by 10 raw steps per cycle (10 * pi / 32768 * 100 rad/s each 0.01 s) has a constant
  // acceleration once five samples exist; the history is cut and the estimate goes on. A constant speed has none.
  const double acc = 10 * std::numbers::pi / 32768 * 100 / 0.01;
  for (int k = 0; k < 20; ++k) {
    can::CanRecvFrame f;
    // The cast is required: inside braces an int that is not a constant may not narrow to 16 bits.
    f.can[1] = joint_answer(2, RealQueryCmd::Empty, {0, static_cast<std::int16_t>(1000 + 10 * k), 0, 0, 0});
    f.can[2] = joint_answer(3, RealQueryCmd::Empty, {0, 500, 0, 0, 0});
    receive(f);
    // The fifth sample arrives at k = 4, the first point at which an estimate is expected. For
    // joint 2 it is about 9.59 rad/s² from there on.
    if (k >= 4) {
      EXPECT_NEAR(s().joint_actual_acc[1], acc, 1e-6) << k;
      EXPECT_NEAR(s().joint_actual_acc[2], 0.0, 1e-6) << k;
    }
  }
  // Twenty samples went in, so the history has to be trimmed along the way. The checks above cover
  // those cycles too, so trimming must not disturb the estimate.
  EXPECT_LT(can_->speed_history[1].size(), 15u);
}

TEST_F(CanExec, JointErrorsAreReportedOncePerChange) {
  running();
  auto error = [&](std::uint16_t bits) {
    can::CanRecvFrame f;
    f.can[0] = joint_answer(1, RealQueryCmd::Error,
                            {0, 0, 0, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8)});
    receive(f);
  };
  Logs logs;
  error(0x0001);
  error(0x0001);
  error(0x0000);
  // The three answers hold two changes, 0 to 1 and 1 to 0. The repeated 1 is not logged, while the
  // clearing is.
  EXPECT_EQ(logs.count("joint[0] error: "), 2u);
  const auto ev = events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(event::debug_text(ev[0]).view(), "ErrDriver(JointCanUnstable { j: 1 })");
  // The clearing raised no event of its own. The log counts joints from 0 and the event from 1, so
  // joint[0] and j: 1 are the same joint.
  EXPECT_TRUE(events(1, 50).empty());
}

TEST_F(CanExec, FlangeInputsButtonsVoltageAndDials) {
  running();
  s().flange_firmware.version.assign("3.0.0");
  can::CanRecvFrame in;
  in.can[6].extid.address = Address::Flange;
  // Inputs from bits 2-7 of byte 6, buttons from bits 0-1 (0 = pressed); 24.50 V.
  in.can[6].data = can::flange::FlangeRecvData{0, {0, 0, 0, 0, 0x92, 0x09, 0b0000'0110, 0}};
  in.can[5].extid.address = Address::Dial;
  in.can[5].data = can::dial::DialRecvData{{1500, 0, 0, 0}};
  receive(in);
  ASSERT_GE(s().flange_di.size(), 1u);
  EXPECT_TRUE(s().flange_di[0]);
  EXPECT_TRUE(s().flange_btn[0]);
  EXPECT_FALSE(s().flange_btn[1]);
  // The two voltage bytes come low first: 0x0992 is 2450 hundredths of a volt.
  EXPECT_DOUBLE_EQ(s().flange_voltage, 24.5);
  EXPECT_DOUBLE_EQ(s().dial_values[0], 1.5);

  // The major version decides how the flange's bytes are read. The same frame under an unknown one
  // gives a warning that names just the major number.
  s().flange_firmware.version.assign("7.0");
  Logs logs;
  receive(in);
  EXPECT_TRUE(logs.contains("unknown flange version: 7"));
}

TEST_F(CanExec, ClawOpeningsMarkMovements) {
  running();
  s().claw_amplitude = 37;
  s().claw_amplitude_ref = 37;
  s().claw_settled = true;
  auto claw = [&](std::uint8_t a) {
    can::CanRecvFrame f;
    f.can[6].extid.address = Address::Claw;
    f.can[6].data = can::claw::ClawRecvData{{}, a, 0, 0, 0};
    receive(f);
  };
  // 39 is two away from the reference 37 and still counts as at rest. 40 is three away and marks a
  // movement, with the clock stored as the time of the change.
  claw(39);
  EXPECT_TRUE(s().claw_settled);
  claw(40);
  EXPECT_FALSE(s().claw_settled);
  EXPECT_EQ(s().claw_changed_at, s().clock_ms);
}

/// What the scheduler hands on to the executors, recorded in order.
class RecordingLink final : public ::controller::ethercat_arm::can_exec::ExecutorLink {
 public:
  // Comparable by value, so a test can look for one sample among those recorded.
  struct Sample {
    std::int32_t device;
    std::uint32_t pin;
    bool pressed;
    bool operator==(const Sample&) const = default;
  };
  void joint_error(common::context::Context&, std::size_t joint,
                   const can::joint::JointError& flags) noexcept override {
    errors.emplace_back(joint, flags);
  }
  void update_button(common::context::Context&, std::int32_t device, std::uint32_t pin, bool pressed,
                     std::uint64_t) noexcept override {
    samples.push_back({device, pin, pressed});
  }
  void set_button_state(common::context::Context&, std::int32_t device, std::uint32_t pin,
                        common::buttons::ButtonState, std::int32_t) noexcept override {
    // The gesture itself is not kept; pressed is always true here and says nothing about it.
    gestures.push_back({device, pin, true});
  }
  void write_claw_amplitude(common::context::Context&, double amplitude) noexcept override {
    claw.push_back(amplitude);
  }
  void write_joint_pose_raw(common::context::Context&, std::span<const std::uint16_t> raw) noexcept override {
    // The span does not own its values, so they are copied to remain valid after the call.
    poses.emplace_back(raw.begin(), raw.end());
  }

  std::vector<std::pair<std::size_t, can::joint::JointError>> errors;
  std::vector<Sample> samples;
  std::vector<Sample> gestures;
  std::vector<double> claw;
  std::vector<std::vector<std::uint16_t>> poses;
};

TEST_F(CanExec, ReadingsReachTheExecutorsThroughTheLink) {
  RecordingLink link;
  // Replaces the scheduler from SetUp with one that reports to the recorder. It gets no Modbus
  // receiver, as this test sends no requests.
  can_.emplace(std::nullopt, link);
  running();
  s().flange_firmware.version.assign("3.0.0");

  can::CanRecvFrame in;
  in.can[0] = joint_answer(1, RealQueryCmd::Error, {0, 0, 0, 0x01, 0x00});
  in.can[6].extid.address = Address::Flange;
  // Input 0 set (bit 2 of byte 6), button 0 pressed and button 1 released (bits 0-1, 0 = pressed).
  in.can[6].data = can::flange::FlangeRecvData{0, {0, 0, 0, 0, 0x92, 0x09, 0b0000'0110, 0}};
  receive(in);
  ASSERT_EQ(link.errors.size(), 1u);
  EXPECT_EQ(link.errors[0].first, 1u);  // joints are numbered from 1
  EXPECT_TRUE(link.errors[0].second == can::joint::JointError::from_bits(0x0001));
  using S = RecordingLink::Sample;
  // Inputs are reported under device 1 and buttons under device 12, both with pins from 0. The
  // samples are searched because one image yields several.
  EXPECT_NE(std::ranges::find(link.samples, S{1, 0, true}), link.samples.end());
  EXPECT_NE(std::ranges::find(link.samples, S{12, 0, true}), link.samples.end());
  EXPECT_NE(std::ranges::find(link.samples, S{12, 1, false}), link.samples.end());
  EXPECT_TRUE(link.gestures.empty());  // a version 3 flange leaves the gestures to the button executor
  ASSERT_EQ(link.poses.size(), 1u);    // the raw positions once per image
  EXPECT_TRUE(std::ranges::equal(link.poses[0], can_->raw_position));

  can::CanRecvFrame f;
  f.can[6].extid.address = Address::Claw;
  f.can[6].data = can::claw::ClawRecvData{{}, 40, 0, 0, 0};
  receive(f);
  EXPECT_EQ(link.claw, std::vector<double>{40.0});
  // This image held a claw and no joint answer, yet the raw positions were handed on again.
  EXPECT_EQ(link.poses.size(), 2u);
}

}  // namespace
}  // namespace file_can_exec_test
