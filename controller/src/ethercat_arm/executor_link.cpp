// The CAN scheduler's link to the executors: each reading goes to the executor that owns it.
#include "controller/ethercat_arm/executor_link.hpp"

#include "controller/common/context.hpp"
#include "controller/executor/button.hpp"
#include "controller/executor/claw.hpp"
#include "controller/executor/faults.hpp"
#include "controller/executor/motion_ops.hpp"

namespace controller::ethercat_arm::can_exec {

namespace {

// Adapts the ExecutorLink interface to the free functions of the executor namespaces. Each
// override passes its arguments on unchanged and adds no check, lock or log, so range checks on
// joint, pin or amplitude have to happen in the caller or the function called.
class Executors final : public ExecutorLink {
 public:
  void joint_error(common::context::Context& ctx, std::size_t joint,
                   const joint::JointError& flags) noexcept override {
    executor::faults::joint_error(ctx, joint, flags);
  }
  void update_button(common::context::Context& ctx, std::int32_t device, std::uint32_t pin, bool pressed,
                     std::uint64_t elapsed_ms) noexcept override {
    executor::button::update_button(ctx, device, pin, pressed, elapsed_ms);
  }
  void set_button_state(common::context::Context& ctx, std::int32_t device, std::uint32_t pin,
                        common::buttons::ButtonState state, std::int32_t value) noexcept override {
    executor::button::set_button_state(ctx, device, pin, state, value);
  }
  void write_claw_amplitude(common::context::Context& ctx, double amplitude) noexcept override {
    executor::claw::write_claw_amplitude(ctx, amplitude);
  }
  // Only a view is passed on, so the caller's buffer must stay alive until this returns.
  void write_joint_pose_raw(common::context::Context& ctx, std::span<const std::uint16_t> raw) noexcept override {
    executor::motion::write_joint_pose_raw(ctx, raw);
  }
};

// The object has no data members, so sharing one instance adds no state of its own.
Executors executors;

}  // namespace

// Returns the same static object each time; the caller must not delete it.
ExecutorLink& executor_link() noexcept { return executors; }

}  // namespace controller::ethercat_arm::can_exec
