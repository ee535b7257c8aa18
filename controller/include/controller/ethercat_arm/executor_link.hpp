#pragma once
// What the CAN scheduler hands on to the controller's executors: the joints' faults and raw positions, button
// samples and gestures, the claw's opening. The scheduler reads these from the bus and calls one ExecutorLink;
// executor_link() is the link to the executors themselves (executor_link.cpp), tests may pass their own.
//
// Thread: the real arm's controller thread only (the drive loop). Every call must not allocate, free or wait.
#include <cstddef>
#include <cstdint>
#include <span>

#include "controller/common/buttons.hpp"
#include "controller/net/can/payload.hpp"

namespace controller::common::context {
struct Context;
}  // namespace controller::common::context

namespace controller::ethercat_arm::can_exec {

// The scheduler speaks the CAN framing of net/can.
using namespace ::controller::net::can;

class ExecutorLink {
 public:
  /// Fault flags a joint reported, when they differ from its last report and some flag is set (joint numbered
  /// from 1).
  virtual void joint_error(common::context::Context& ctx, std::size_t joint,
                           const joint::JointError& flags) noexcept = 0;
  /// A raw sample of a button input; `elapsed_ms` since the input's previous sample.
  virtual void update_button(common::context::Context& ctx, std::int32_t device, std::uint32_t pin, bool pressed,
                             std::uint64_t elapsed_ms) noexcept = 0;
  /// A gesture the device recognised itself.
  virtual void set_button_state(common::context::Context& ctx, std::int32_t device, std::uint32_t pin,
                                common::buttons::ButtonState state, std::int32_t value) noexcept = 0;
  /// The claw's measured opening.
  virtual void write_claw_amplitude(common::context::Context& ctx, double amplitude) noexcept = 0;
  /// The joints' raw positions, once per interpreted input image.
  virtual void write_joint_pose_raw(common::context::Context& ctx, std::span<const std::uint16_t> raw) noexcept = 0;

 protected:
  ExecutorLink() = default;
  ExecutorLink(const ExecutorLink&) = default;
  ExecutorLink& operator=(const ExecutorLink&) = default;
  ~ExecutorLink() = default;
};

/// The link to the controller's executors (one shared instance without state).
ExecutorLink& executor_link() noexcept;

}  // namespace controller::ethercat_arm::can_exec
