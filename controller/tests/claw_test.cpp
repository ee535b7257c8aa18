// The claw: commands, the settle detection, the Modbus writes and the polling step.
#include <gtest/gtest.h>

#include "controller/executor/claw.hpp"
#include "peripheral_fixture.hpp"
#include "test_support/log_capture.hpp"

namespace file_claw_test {
namespace {

using namespace controller_test;
using executor::claw::ClawExecutor;
namespace claw = ::controller::cmd::claw;
namespace req = ::controller::net::modbus::req;

std::vector<std::uint8_t> pdu_of(const ::controller::net::modbus::Request& r) {
  return bytes(modbus_common::Request::encode(r).value());
}

class ClawTest : public PeripheralTest {
 protected:
  void SetUp() override {
    PeripheralTest::SetUp();
    flange("3.0.2");
  }
  cmd::state::CmdStateReceiver exec(cmd::ClawCmd c) {
    return run(std::move(c), [this](auto c, auto& ctx, auto& m) { claw_.exec(std::move(c), ctx, m); });
  }
  /// One polling step at `ms`.
  void poll_at(std::uint64_t ms) {
    FakeClock::set_ms(ms);
    ctx_->st().clock_ms = ms;
    claw_.poll(*ctx_);
  }
  /// The next queued request: its PDU (and checks the claw's address, time-out and retries).
  std::optional<modbus_common::RequestData> next() {
    auto d = take();
    if (d) {
      EXPECT_EQ(d->address, 1);
      EXPECT_EQ(d->timeout, 110u);
      EXPECT_EQ(d->retry, 2u);
    }
    return d;
  }
  ClawExecutor claw_;
};

TEST_F(ClawTest, ModbusFlangeGetsOneWriteOfOpeningAndForce) {
  auto& st = ctx_->st();
  st.claw_inited = true;
  auto rx = exec(claw::SetGripper{50.0, 30.0});
  EXPECT_EQ(rx.cur_state(), CmdState::running());
  auto w = next();
  ASSERT_TRUE(w);
  const std::uint16_t values[] = {50, 30};
  EXPECT_EQ(bytes(w->request), pdu_of(req::WriteMultipleRegisters{40000, values}));
  EXPECT_FALSE(w->rsp_ch.is_open());  // nobody waits for the acknowledgement
  EXPECT_FALSE(take());
  EXPECT_EQ(st.claw_force_sent, 30.0);
  EXPECT_FALSE(st.claw_settled);
  EXPECT_EQ(st.claw_changed_at, 1000u);
  // The opening arrives: done.
  st.clock_ms = 1200;
  executor::claw::write_claw_amplitude(*ctx_, 49.0);
  check_at(1210);
  EXPECT_EQ(rx.cur_state(), CmdState::success());

  // Values beyond a register are held within it and truncated.
  st.claw_amplitude = st.claw_amplitude_cmd = 70000.0;
  auto r2 = exec(claw::SetGripper{std::nullopt, -3.9});
  auto w2 = next();
  ASSERT_TRUE(w2);
  const std::uint16_t held[] = {65535, 0};
  EXPECT_EQ(bytes(w2->request), pdu_of(req::WriteMultipleRegisters{40000, held}));
}

TEST_F(ClawTest, CanClawAndUnknownFlangesQueueNothing) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  auto& st = ctx_->st();
  st.claw_inited = true;
  for (const char* version : {"2.9.1", "1.0", "", "4.1", "4.1", "x.1"}) {
    flange(version);
    st.claw_amplitude_cmd += 10;
    auto rx = exec(claw::WriteGripper{executor::claw::Amplitude, st.claw_amplitude_cmd});
    EXPECT_EQ(rx.cur_state(), CmdState::running()) << version;
    EXPECT_FALSE(take()) << version;
  }
  // The wanted values changed (the CAN claw takes them from the status record).
  EXPECT_EQ(st.claw_amplitude_cmd, 60.0);
  // An unknown major is reported once per version text.
  EXPECT_TRUE(log.wait_for("unknown flange firmware version: x.1"));
  const std::string text = log.text();
  std::size_t n = 0;
  for (auto at = text.find("unknown flange firmware version: 4.1"); at != std::string::npos;
       at = text.find("unknown flange firmware version: 4.1", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u);
}

TEST_F(ClawTest, CommandRefusals) {
  auto& st = ctx_->st();
  EXPECT_EQ(exec(claw::SetGripper{10.0, 10.0}).cur_state(), CmdState::faild(CmdError::Kind::ClawUninit));
  EXPECT_EQ(exec(claw::WriteGripper{2, 1.0}).cur_state(), CmdState::faild(CmdError::Kind::ClawUninit));
  EXPECT_EQ(exec(claw::WriteGripper{50, 1.0}).cur_state(), CmdState::faild(CmdError::Kind::InvalidData));
  EXPECT_EQ(exec(claw::SetGripper{std::nan(""), std::nullopt}).cur_state(),
            CmdState::faild(CmdError::Kind::InvalidData));
  st.claw_inited = true;
  st.arm_power = false;
  EXPECT_EQ(exec(claw::SetGripper{10.0, 10.0}).cur_state(), CmdState::faild(CmdError::Kind::PowerOff));
  EXPECT_EQ(exec(claw::WriteGripper{executor::claw::Force, 20.0}).cur_state(),
            CmdState::faild(CmdError::Kind::PowerOff));
  st.arm_power = true;
  for (std::size_t i = 0; i < modbus_common::kQueueCapacity; ++i) {
    ASSERT_TRUE(ctx_->modbus.tx.send_unanswered(9, modbus_common::Request{}, 0, 0));
  }
  // A full queue: the write is not sent, and the command says so.
  const double force_sent = st.claw_force_sent;
  EXPECT_EQ(exec(claw::SetGripper{10.0, 10.0}).cur_state(), CmdState::faild(CmdError::Kind::ChClose));
  EXPECT_EQ(st.claw_force_sent, force_sent);
  EXPECT_EQ(exec(claw::WriteGripper{executor::claw::SaveTravel, 1.0}).cur_state(),
            CmdState::faild(CmdError::Kind::ChClose));
  EXPECT_EQ(exec(claw::Init{true}).cur_state(), CmdState::faild(CmdError::Kind::ChClose));
}

TEST_F(ClawTest, OtherRegistersGetTheGivenValue) {
  ctx_->st().claw_inited = true;
  const std::pair<std::uint32_t, double> writes[] = {{2, 12.7}, {91, 0.0}, {90, 1.0}, {4, 70000.0}};
  for (auto [reg, value] : writes) {
    auto rx = exec(claw::WriteGripper{reg, value});
    auto w = next();
    ASSERT_TRUE(w) << reg;
    EXPECT_EQ(bytes(w->request),
              pdu_of(req::WriteSingleRegister{static_cast<std::uint16_t>(40000 + reg),
                                              static_cast<std::uint16_t>(std::min(value, 65535.0))}))
        << reg;
    check_at(FakeClock::ms() + 100);
    EXPECT_EQ(rx.cur_state(), CmdState::running());
    check_at(FakeClock::ms() + 1);
    EXPECT_EQ(rx.cur_state(), CmdState::success());
  }
}

TEST_F(ClawTest, TheOpeningSettlesBetweenHalfASecondAndEightTenths) {
  auto& st = ctx_->st();
  const auto sample = [&](std::uint64_t ms, double a) {
    st.clock_ms = ms;
    executor::claw::write_claw_amplitude(*ctx_, a);
  };
  sample(1000, 37.0);  // a change of more than 2
  EXPECT_EQ(st.claw_changed_at, 1000u);
  EXPECT_FALSE(st.claw_settled);
  sample(1300, 39.0);  // 2 from the last significant change: no restart
  EXPECT_EQ(st.claw_changed_at, 1000u);
  sample(1500, 39.0);  // 500 ms: not yet
  EXPECT_FALSE(st.claw_settled);
  sample(1510, 39.0);
  EXPECT_TRUE(st.claw_settled);
  sample(1600, 42.0);  // 5 from 37: moving again
  EXPECT_FALSE(st.claw_settled);
  EXPECT_EQ(st.claw_amplitude_ref, 42.0);
  sample(2500, 42.0);  // no sample in the window: the wait starts again
  EXPECT_FALSE(st.claw_settled);
  EXPECT_EQ(st.claw_changed_at, 2500u);
  sample(3100, 42.0);
  EXPECT_TRUE(st.claw_settled);
}

TEST_F(ClawTest, PollingInitialisesThenReadsTheOpening) {
  auto& st = ctx_->st();
  poll_at(1000);  // the period starts (auto_init_claw set: no DisableInit)
  auto flags = next();
  ASSERT_TRUE(flags);
  EXPECT_EQ(bytes(flags->request), pdu_of(req::ReadHoldingRegisters{40009, 3}));
  poll_at(1010);  // waiting for the answer
  EXPECT_FALSE(take());
  EXPECT_TRUE(flags->rsp_ch.send(registers_answer({1, 0, 0})));  // bit 0 set: not initialised
  poll_at(1020);
  EXPECT_FALSE(st.claw_inited);
  poll_at(1510);  // less than 500 ms since the answer
  EXPECT_FALSE(take());
  poll_at(1520);
  auto again = next();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->rsp_ch.send(registers_answer({0, 0, 0})));
  poll_at(1530);
  EXPECT_TRUE(st.claw_inited);

  // Initialised: the actual opening and force.
  st.claw_amplitude_cmd = 40.0;
  poll_at(2030);
  auto data = next();
  ASSERT_TRUE(data);
  EXPECT_EQ(bytes(data->request), pdu_of(req::ReadHoldingRegisters{40005, 2}));
  EXPECT_TRUE(data->rsp_ch.send(registers_answer({40, 100})));
  poll_at(2040);
  EXPECT_EQ(st.claw_amplitude, 40.0);
  // Settled at the wanted opening: no more polls.
  st.claw_settled = true;
  poll_at(3000);
  EXPECT_FALSE(take());

  // The exception "illegal data address" to the flags read: a claw without flags, initialised.
  st.claw_inited = false;
  poll_at(3600);
  auto f = next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->rsp_ch.send(answer({0x83, 0x02})));
  poll_at(3610);
  EXPECT_TRUE(st.claw_inited);
}

TEST_F(ClawTest, SevenFailedPollsStopThePollingUntilACommand) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  std::uint64_t t = 1000;
  for (int i = 0; i < 7; ++i) {
    poll_at(t);
    auto d = next();
    ASSERT_TRUE(d) << i;
    if (i % 2 == 0) {
      EXPECT_TRUE(d->rsp_ch.send(std::unexpected(modbus_common::ErrorKind::Timeout)));
    } else {
      auto gone = std::move(d->rsp_ch);  // closed without an answer
    }
    poll_at(t + 10);
    t += 510;
  }
  EXPECT_EQ(claw_.claw_failures, 7u);
  poll_at(t + 5000);
  EXPECT_FALSE(take());
  EXPECT_TRUE(log.wait_for("WARN controller::executor::claw - claw modbus recv err: Timeout"));
  EXPECT_TRUE(log.wait_for("WARN controller::executor::claw - claw modbus data expire"));

  // Init resets the count: polling resumes (after the init write).
  auto init = exec(claw::Init{false});
  EXPECT_EQ(claw_.claw_failures, 0u);
  auto w = next();
  ASSERT_TRUE(w);
  EXPECT_EQ(bytes(w->request), pdu_of(req::WriteSingleRegister{40008, 1}));
  poll_at(t + 5010);
  auto flags = next();
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->rsp_ch.send(registers_answer({0, 0, 0})));
  poll_at(t + 5020);
  check_at(t + 5030);
  EXPECT_EQ(init.cur_state(), CmdState::success());
}

TEST_F(ClawTest, ThePeriodEndsWithTheArmAndStartsByDisablingTheClawsOwnInit) {
  auto& st = ctx_->st();
  ctx_->config.cfg.auto_init_claw = false;
  poll_at(1000);
  auto disable = next();
  ASSERT_TRUE(disable);
  EXPECT_EQ(bytes(disable->request), pdu_of(req::WriteSingleRegister{40090, 1}));
  EXPECT_TRUE(claw_.claw_link_active);
  (void)take();  // the flags read
  st.claw_inited = true;
  st.claw_amplitude = st.claw_amplitude_cmd = 30.0;
  st.claw_force_sent = st.claw_force_cmd = 20.0;
  st.arm_power = false;  // the arm is no longer ready
  poll_at(1010);
  EXPECT_FALSE(claw_.claw_link_active);
  EXPECT_FALSE(st.claw_inited);
  EXPECT_EQ(st.claw_amplitude, 0.0);
  EXPECT_EQ(st.claw_amplitude_cmd, 0.0);
  EXPECT_EQ(st.claw_force_sent, 100.0);
  EXPECT_EQ(st.claw_force_cmd, 100.0);
  // A CAN claw: no DisableInit at the next start.
  flange("2.1");
  st.arm_power = true;
  poll_at(1020);
  EXPECT_TRUE(claw_.claw_link_active);
  EXPECT_FALSE(take());
}

TEST_F(ClawTest, PollingNeitherAllocatesNorFreesNorWaits) {
  auto& st = ctx_->st();
  poll_at(1000);  // warm-up: the first request through the queue's slots
  (void)next()->rsp_ch.send(registers_answer({0, 0, 0}));
  poll_at(1010);
  st.claw_amplitude_cmd = 50;
  std::vector<modbus_common::Response> answers;
  for (std::uint16_t a = 0; a < 60; ++a) answers.push_back(registers_answer({a, 100}));
  test_support::NoAllocScope alloc;
  test_support::NoWaitScope wait;
  std::size_t polls = 0;
  for (std::uint64_t t = 1020; t < 10000; t += 10) {
    poll_at(t);
    if (auto d = take()) {
      ++polls;
      (void)d->rsp_ch.send(answers[t / 100 % 60]);
    }
  }
  EXPECT_GT(polls, 10u);
  EXPECT_TRUE(alloc.clean()) << alloc.allocations() << " " << alloc.frees();
  EXPECT_EQ(wait.waits(), 0u);
}

}  // namespace
}  // namespace file_claw_test
