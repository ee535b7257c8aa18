// The force commands and the external force sensor's polling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "controller/executor/force.hpp"
#include "peripheral_fixture.hpp"
#include "test_support/log_capture.hpp"

namespace file_force_test {
namespace {

using namespace controller_test;
using executor::force::ForceExecutor;
namespace force = ::controller::cmd::force;
namespace req = ::controller::net::modbus::req;

::controller::net::modbus::RegistersView view(const modbus_common::Response& r) {
  // Both value() and std::get throw on an answer that does not decode or is of another kind, so a
  // wrong answer ends the test instead of passing as empty registers.
  return std::get<::controller::net::modbus::rsp::ReadHoldingRegisters>(r.decode().value()).registers;
}

// Registers are unsigned on the wire: -100 goes out as 65436, and the scaling has to read it back
// as a signed number.
std::uint16_t s16(std::int16_t v) { return static_cast<std::uint16_t>(v); }

void expect_wrench(const vqz_wrench& w, std::array<double, 6> e) {
  EXPECT_NEAR(w.force.x, e[0], 1e-12);
  EXPECT_NEAR(w.force.y, e[1], 1e-12);
  EXPECT_NEAR(w.force.z, e[2], 1e-12);
  EXPECT_NEAR(w.torque.x, e[3], 1e-12);
  EXPECT_NEAR(w.torque.y, e[4], 1e-12);
  EXPECT_NEAR(w.torque.z, e[5], 1e-12);
}

TEST(ForceSensor, ScalingOfTheRegisterMaps) {
  // The force registers scale by 0.098 (100 gives 9.8, 980 gives 96.04) and the torque registers
  // by 0.0098 (10 gives 0.098).
  const auto torque6 = registers_answer({100, s16(-100), 980, 10, 0, s16(-10)});
  expect_wrench(executor::force::sensor_wrench(executor::force::Torque6, view(torque6)),
                {9.8, -9.8, 96.04, 0.098, 0, -0.098});
  // The second register alone counts, as force z: 500 * 0.0098 = 4.9. The -7 in the first leaves
  // no trace in the wrench.
  const auto weight1 = registers_answer({s16(-7), 500});
  expect_wrench(executor::force::sensor_wrench(executor::force::Weight1, view(weight1)), {0, 0, 4.9, 0, 0, 0});
  // Missing registers count as 0.
  const auto short_answer = registers_answer({100});
  expect_wrench(executor::force::sensor_wrench(executor::force::Torque6, view(short_answer)), {9.8, 0, 0, 0, 0, 0});
  expect_wrench(executor::force::sensor_wrench(executor::force::Weight1, view(short_answer)), {0, 0, 0, 0, 0, 0});
}

TEST(ForceSensor, TheWrenchIsRotatedIntoTheBaseFrameAndNeverShifted) {
  const vqz_wrench w{{1, 2, 3}, {0.1, 0.2, 0.3}};
  status::CartesianPose tcp;
  tcp.has_position = true;
  tcp.position = {0.5, -0.4, 0.9};  // never added
  // Without a rotation the components pass unchanged. Moving the point of reference would have
  // added r x F = (-3, -0.6, 1.4) to the torque.
  expect_wrench(executor::force::to_base(w, tcp), {1, 2, 3, 0.1, 0.2, 0.3});
  tcp.has_rotation = true;
  tcp.rotation = {std::numbers::pi / 2, 0, 0};  // 90° about z: x -> y, y -> -x
  expect_wrench(executor::force::to_base(w, tcp), {-2, 1, 3, -0.2, 0.1, 0.3});
  tcp.rotation = {0, 0, std::numbers::pi};  // half a turn about x
  expect_wrench(executor::force::to_base(w, tcp), {1, -2, -3, 0.1, -0.2, -0.3});
  expect_wrench(executor::force::to_base(vqz_wrench{}, tcp), {0, 0, 0, 0, 0, 0});
}

class ForceTest : public PeripheralTest {
 protected:
  void SetUp() override {
    PeripheralTest::SetUp();
    flange("3.1");
  }
  cmd::state::CmdStateReceiver exec(cmd::ForceCmd c) {
    // The lambda binds force_, so the kind, address and pending query left by one command are
    // still there for the next one and for step_at.
    return run(std::move(c), [this](auto c, auto& ctx, auto& m) { force_.exec(std::move(c), ctx, m); });
  }
  void step_at(std::uint64_t ms) {
    // The process clock and the status record's clock are set to the same time before the poll, so
    // that the two cannot disagree within a cycle.
    FakeClock::set_ms(ms);
    ctx_->st().clock_ms = ms;
    force_.check_modbus(*ctx_);
  }
  ForceExecutor force_;
};

TEST_F(ForceTest, SensorKindsAndTheirRefusals) {
  EXPECT_EQ(exec(force::SetForceKind{7, 1}).cur_state(), CmdState::faild(CmdError::Kind::InvalidData));
  auto ok = exec(force::SetForceKind{executor::force::Torque6, 9});
  EXPECT_EQ(force_.kind, executor::force::Torque6);
  EXPECT_EQ(force_.address, 9);
  // The wait before the first read counts from the command, here given at 1000 ms.
  EXPECT_EQ(force_.last_at, 1000u);
  check_at(1011);
  EXPECT_EQ(ok.cur_state(), CmdState::success());
  // Behind a flange without the tunnel: refused, the kind in force stays.
  flange("2.4");
  EXPECT_EQ(exec(force::SetForceKind{executor::force::Weight1, 3}).cur_state(),
            CmdState::faild(CmdError::Kind::NotSupport));
  EXPECT_EQ(force_.kind, executor::force::Torque6);
  // Switching the sensor off is accepted behind the same flange that just refused a weighing cell.
  EXPECT_EQ(exec(force::SetForceKind{executor::force::Disable, 0}).cur_state(), CmdState::running());
  EXPECT_EQ(force_.kind, executor::force::Disable);
  exec(force::SetForce{vqz_wrench{{1, 2, 3}, {4, 5, 6}}});
  EXPECT_EQ(ctx_->st().tcp_force.torque.y, 5.0);
  // A force that is not finite is refused and the one in force stays (it ended the next force mode).
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // The bad value sits once in the first component and once in the last, so a check of the force
    // or the torque alone would not pass.
    EXPECT_EQ(exec(force::SetForce{vqz_wrench{{bad, 0, 0}, {0, 0, 0}}}).cur_state(),
              CmdState::faild(CmdError::Kind::InvalidData));
    EXPECT_EQ(exec(force::SetForce{vqz_wrench{{0, 0, 0}, {0, 0, -bad}}}).cur_state(),
              CmdState::faild(CmdError::Kind::InvalidData));
  }
  EXPECT_EQ(ctx_->st().tcp_force.force.x, 1.0);
  EXPECT_EQ(ctx_->st().tcp_force.torque.y, 5.0);
}

TEST_F(ForceTest, OneReadInFlightEveryTwoHundredMilliseconds) {
  auto& st = ctx_->st();
  exec(force::SetForceKind{executor::force::Torque6, 170});
  st.tcp_pose.has_rotation = true;
  st.tcp_pose.rotation = {std::numbers::pi / 2, 0, 0};
  step_at(1200);  // not more than 200 ms since the kind was chosen
  EXPECT_FALSE(take());
  step_at(1201);
  auto r = take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, 170);
  EXPECT_EQ(r->timeout, 120u);
  EXPECT_EQ(r->retry, 1u);
  // 170 is both the device address and the start register here; six registers are one wrench.
  EXPECT_EQ(bytes(r->request), bytes(modbus_common::Request::encode(req::ReadHoldingRegisters{170, 6}).value()));
  step_at(1500);  // in flight: no second read
  EXPECT_FALSE(take());
  EXPECT_TRUE(r->rsp_ch.send(registers_answer({100, s16(-100), 980, 10, 0, s16(-10)})));
  // The next wait starts when the answer is taken, not when the read was sent: from 1510, 1710 is
  // exactly 200 ms and still too early, 1711 is due.
  step_at(1510);
  expect_wrench(st.tcp_force, {9.8, 9.8, 96.04, 0, 0.098, -0.098});  // rotated by the TCP's 90° about z
  step_at(1710);
  EXPECT_FALSE(take());
  step_at(1711);
  auto w = take();
  ASSERT_TRUE(w);

  // A weighing cell; an all-zero reading takes the same path.
  force_.kind = executor::force::Weight1;
  // This read went out for Torque6, but its answer is scaled by the kind in force when it arrives.
  // The zeros must replace the earlier 96.04.
  EXPECT_TRUE(w->rsp_ch.send(registers_answer({0, 0})));
  step_at(1720);
  expect_wrench(st.tcp_force, {0, 0, 0, 0, 0, 0});
  step_at(1921);
  auto weight = take();
  ASSERT_TRUE(weight);
  // A weighing cell is read from register 0, two registers long, although the address in force is
  // still 170.
  EXPECT_EQ(bytes(weight->request), bytes(modbus_common::Request::encode(req::ReadHoldingRegisters{0, 2}).value()));
}

TEST_F(ForceTest, FailedReadsAreLoggedAndRetriedAndAFullQueueWaits) {
  test_support::LogCapture log(root_.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  exec(force::SetForceKind{executor::force::Weight1, 170});
  auto& st = ctx_->st();
  // Starts from a wrench that is not zero, so that a failure which cleared or overwrote it would
  // show.
  st.tcp_force = vqz_wrench{{1, 1, 1}, {1, 1, 1}};
  step_at(1300);
  auto r = take();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->rsp_ch.send(std::unexpected(modbus_common::ErrorKind::Invalid)));
  step_at(1310);
  // A failure restarts the wait like an answer does: the error is taken at 1310, so 1511 is the
  // first step here past the 200 ms.
  step_at(1511);
  auto r2 = take();
  ASSERT_TRUE(r2);
  { auto gone = std::move(r2->rsp_ch); }
  // The sender was destroyed without an answer. The poll must notice this and give up the query,
  // or no further read would go out.
  step_at(1520);
  step_at(1721);
  auto r3 = take();
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->rsp_ch.send(answer({0x06, 0x00, 0x01, 0x00, 0x02})));  // not a registers answer
  step_at(1730);
  EXPECT_EQ(st.tcp_force.force.x, 1.0);  // unchanged by failures
  EXPECT_TRUE(log.wait_for("WARN controller::executor::force - force modbus recv err: Invalid"));
  EXPECT_TRUE(log.wait_for("WARN controller::executor::force - force modbus data expire"));
  EXPECT_TRUE(log.wait_for("WARN controller::executor::force - force modbus recv unknown data: [6, 0, 1, 0, 2]"));

  // With every slot taken, the read due at 2000 (270 ms after 1730) cannot be queued and no query
  // may be left pending.
  for (std::size_t i = 0; i < modbus_common::kQueueCapacity; ++i) {
    ASSERT_TRUE(ctx_->modbus.tx.send_unanswered(9, modbus_common::Request{}, 0, 0));
  }
  step_at(2000);
  EXPECT_FALSE(force_.query);
  (void)take();
  // Only 10 ms after the failed attempt: a full queue does not restart the 200 ms wait.
  step_at(2010);  // room again: the read goes out in the next cycle
  EXPECT_TRUE(force_.query);
}

}  // namespace
}  // namespace file_force_test
