// Joint and bus faults: driver-fault events and emergency stops.
#include <gtest/gtest.h>

#include <cmath>

#include "controller/executor/faults.hpp"
#include "peripheral_fixture.hpp"

namespace file_faults_test {
namespace {

using namespace controller_test;
using ::controller::net::can::CanError;
using ::controller::net::can::joint::JointError;
using status::EstopReason;
namespace fault = ::controller::event::fault;

// Checks how bus and joint faults turn into events and into an emergency stop. A handler gets the
// context and a fault, queues the driver events that name it, and, if the fault demands a stop,
// adds the estop and stop events and changes the shared status. The tests take events off in
// order, so those left over from one call must be consumed before the next call is checked.
class FaultsTest : public PeripheralTest {
 protected:
  /// The events as their debug forms.
  std::vector<std::string> texts(std::size_t n) {
    std::vector<std::string> out;
    // Copies the text into an owned string while the temporary that the view points into is still
    // alive.
    for (const auto& e : events(n)) out.emplace_back(event::debug_text(e).view());
    return out;
  }
};

TEST_F(FaultsTest, ABusDeviceFailureStopsTheArm) {
  executor::faults::can_error(*ctx_, CanError::Claw);
  EXPECT_EQ(texts(3), (std::vector<std::string>{"ErrDriver(ClawCanFail)", "Estop(CanError)", "Stop { is_sys: true }"}));
  // The stop shows in the status as well as in the events: arm power is no longer wanted, motion
  // is stopped and the reason is recorded.
  EXPECT_FALSE(ctx_->st().arm_power_wanted);
  EXPECT_TRUE(ctx_->st().stop_motion);
  EXPECT_EQ(ctx_->st().estop_reason, EstopReason::CanError);
  executor::faults::can_error(*ctx_, CanError::Joint4);
  // A second fault on an already stopped arm still reports itself. This takes its driver event;
  // the line below discards the estop and stop that follow it.
  EXPECT_EQ(std::get<fault::JointCanFail>(std::get<event::ev::ErrDriver>(events(1)[0]).fault).j, 4u);
  (void)events(2);
  executor::faults::can_error(*ctx_, CanError::Flan);
  executor::faults::can_error(*ctx_, CanError::Lamp);
  // Two faults with three events each, so the driver events sit at positions 0 and 3.
  const auto t = texts(6);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], "ErrDriver(FlangeCanFail)");
  EXPECT_EQ(t[3], "ErrDriver(LedCanFail)");
}

TEST_F(FaultsTest, EmptyAndUndefinedCodesDoNothing) {
  executor::faults::can_error(*ctx_, CanError::Empty);
  // A value outside the named codes, as a raw number cast to the enum could be; it must change
  // nothing.
  executor::faults::can_error(*ctx_, static_cast<CanError>(11));
  EXPECT_TRUE(no_more_events());
  EXPECT_TRUE(ctx_->st().arm_power_wanted);
  EXPECT_EQ(ctx_->st().estop_reason, EstopReason::None);
}

TEST_F(FaultsTest, JointFlagsInFieldOrderThenTheStop) {
  // Joints are numbered from 1 and the temperatures from 0, so index 2 belongs to joint 3.
  ctx_->st().joint_temp[2] = 81.5;
  JointError e;
  // The temperature flag is set first, yet the motor stop is reported first: the order of events
  // does not depend on the order of setting.
  e.temperature = true;
  e.motor_stop = true;
  executor::faults::joint_error(*ctx_, 3, e);
  EXPECT_EQ(texts(4), (std::vector<std::string>{"ErrDriver(JointMotorStop { j: 3 })",
                                                "ErrDriver(JointHighTemp { j: 3, temperature: 81.5 })",
                                                "Estop(JointError)", "Stop { is_sys: true }"}));
  EXPECT_EQ(ctx_->st().estop_reason, EstopReason::JointError);
}

TEST_F(FaultsTest, AnUnstableLinkAloneDoesNotStopButANamedFaultAlwaysDoes) {
  JointError unstable;
  unstable.can_unstable = true;
  // A reserved bit set beside the unstable link does not bring the stop either, and it gets no
  // event of its own.
  unstable.reserved[2] = true;
  executor::faults::joint_error(*ctx_, 2, unstable);
  EXPECT_EQ(texts(1), (std::vector<std::string>{"ErrDriver(JointCanUnstable { j: 2 })"}));
  EXPECT_TRUE(no_more_events());
  EXPECT_TRUE(ctx_->st().arm_power_wanted);

  // The copy keeps the unstable flag, so both faults are reported, followed by a single estop and
  // stop.
  JointError shorted = unstable;
  shorted.short_circuit = true;
  executor::faults::joint_error(*ctx_, 2, shorted);
  EXPECT_EQ(texts(4), (std::vector<std::string>{"ErrDriver(JointCanUnstable { j: 2 })",
                                                "ErrDriver(JointShortCircuit { j: 2 })", "Estop(JointError)",
                                                "Stop { is_sys: true }"}));
  EXPECT_FALSE(ctx_->st().arm_power_wanted);
}

TEST_F(FaultsTest, ReservedBitsStopWithoutAnEventAndAJointBeyondTheListHasNoTemperature) {
  JointError reserved;
  // With no named flag set, a reserved bit does stop the arm, and only the estop and stop events
  // tell of it.
  reserved.reserved[0] = true;
  executor::faults::joint_error(*ctx_, 1, reserved);
  EXPECT_EQ(texts(2), (std::vector<std::string>{"Estop(JointError)", "Stop { is_sys: true }"}));
  JointError hot;
  hot.temperature = true;
  executor::faults::joint_error(*ctx_, 7, hot);  // six joints
  const auto ev = events(1);
  ASSERT_EQ(ev.size(), 1u);
  // The fault is still reported, with NaN in place of a reading. NaN never equals itself, so an
  // equality check could not test for it.
  EXPECT_TRUE(std::isnan(std::get<fault::JointHighTemp>(std::get<event::ev::ErrDriver>(ev[0]).fault).temperature));
}

TEST_F(FaultsTest, FaultHandlingNeitherAllocatesNorFreesNorWaits) {
  JointError e;
  e.voltage_exceed = true;
  e.ics_error = true;
  // Opened after the error is prepared, so that only the two handler calls are measured.
  test_support::NoAllocScope alloc;
  test_support::NoWaitScope wait;
  executor::faults::joint_error(*ctx_, 5, e);
  executor::faults::can_error(*ctx_, CanError::Joint2);
  EXPECT_TRUE(alloc.clean()) << alloc.allocations() << " " << alloc.frees();
  EXPECT_EQ(wait.waits(), 0u);
}

}  // namespace
}  // namespace file_faults_test
