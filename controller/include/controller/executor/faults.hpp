#pragma once
// Hardware fault reports: the communication board's CAN fault code and a joint's fault flags become ErrDriver
// events and, where the fault is serious, an emergency stop (CanError or JointError). The callers report each
// fault once per change. Thread: the controller thread; never allocate, free or wait.
#include <cstddef>

#include "controller/common/context.hpp"
#include "controller/net/can/ids.hpp"
#include "controller/net/can/payload.hpp"

namespace controller::executor::faults {

/// The board's CAN fault code changed to `error`: Joint1..Joint7 raise ErrDriver(JointCanFail{j}), Flan
/// FlangeCanFail, Claw ClawCanFail, Lamp LedCanFail, each followed by an emergency stop with reason CanError;
/// any other code does nothing.
void can_error(common::context::Context& ctx, net::can::CanError error) noexcept;

/// Joint `joint` (its bus address, 1..7) reported `flags`: one ErrDriver event per set flag in field order
/// (JointHighTemp carries the joint's entry of joint_temp, NaN when the list does not reach it), then an
/// emergency stop with reason JointError. An unstable bus link alone (can_unstable with no other named fault)
/// does not stop the arm; a named fault does, whatever else the reply carries. Reserved bits alone stop the arm
/// without an event.
void joint_error(common::context::Context& ctx, std::size_t joint, const net::can::joint::JointError& flags) noexcept;

}  // namespace controller::executor::faults
