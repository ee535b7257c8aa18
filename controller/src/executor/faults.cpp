/*
 * Translates CAN failures and joint fault flags into driver fault events, followed by an emergency
 * stop where the fault calls for one. Events go out before the stop, so the cause is announced
 * first.
 */
#include "controller/executor/faults.hpp"

#include <limits>

namespace controller::executor::faults {

using common::context::Context;
using net::can::CanError;
using status::EstopReason;
namespace fault = event::fault;

namespace {
void raise(Context& ctx, const event::DriverFault& f) noexcept { ctx.eventer.send(event::ev::ErrDriver{f}); }
}  // namespace

void can_error(Context& ctx, CanError error) noexcept {
  const auto code = static_cast<std::uint8_t>(error);
  // Relies on Joint1 to Joint7 being consecutive, and passes the enumerator's own value on as the
  // joint number.
  if (code >= static_cast<std::uint8_t>(CanError::Joint1) && code <= static_cast<std::uint8_t>(CanError::Joint7)) {
    raise(ctx, fault::JointCanFail{code});
  } else if (error == CanError::Flan) {
    raise(ctx, fault::FlangeCanFail{});
  } else if (error == CanError::Claw) {
    raise(ctx, fault::ClawCanFail{});
  } else if (error == CanError::Lamp) {
    raise(ctx, fault::LedCanFail{});
  } else {
    // Other errors raise no event and do not stop the arm.
    return;
  }
  ctx.estop(EstopReason::CanError);
}

// Flags are tested independently, so one reply can raise several events. Call this only for a
// reply with a fault: with no flag set it still stops the arm.
void joint_error(Context& ctx, std::size_t joint, const net::can::joint::JointError& f) noexcept {
  const std::uint64_t j = joint;
  if (f.can_unstable) raise(ctx, fault::JointCanUnstable{j});
  if (f.voltage_low) raise(ctx, fault::JointLowVoltage{j});
  if (f.voltage_exceed) raise(ctx, fault::JointHighVoltage{j});
  if (f.motor_stop) raise(ctx, fault::JointMotorStop{j});
  if (f.short_circuit) raise(ctx, fault::JointShortCircuit{j});
  if (f.temperature) {
    const auto& temp = ctx.st().joint_temp;
    // Joints count from 1, so joint 3 reads temp[2]; a number outside the table gives NaN instead
    // of reading out of bounds.
    const double t = joint >= 1 && joint <= temp.size() ? temp[joint - 1] : std::numeric_limits<double>::quiet_NaN();
    raise(ctx, fault::JointHighTemp{j, t});
  }
  if (f.motor_encoder_error) raise(ctx, fault::JointMotorEncodefailed{j});
  if (f.joint_encoder_error) raise(ctx, fault::JointEncodefailed{j});
  if (f.ics_error) raise(ctx, fault::JointIcsError{j});
  if (f.pos_cmd_diff_exceed) raise(ctx, fault::JointPosCmdDiffExceed{j});
  // A new fault flag belongs in this list as well as above, or together with can_unstable it would
  // not stop the arm.
  const bool named = f.voltage_low || f.voltage_exceed || f.motor_stop || f.short_circuit || f.temperature ||
                     f.motor_encoder_error || f.joint_encoder_error || f.ics_error || f.pos_cmd_diff_exceed;
  // An unstable link may garble the rest of the reply, but a named fault is never ignored.
  if (f.can_unstable && !named) return;
  ctx.estop(EstopReason::JointError);
}

}  // namespace controller::executor::faults
