#pragma once
// Executors whose cycle steps come with their own features (LED ring, buttons, claw polling). Their states are
// held by the controller; until those features land their cycle steps do nothing.
#include <cstdint>

#include "controller/common/context.hpp"
#include "controller/common/monitor.hpp"
#include "controller/status/status.hpp"

namespace controller::executor {

namespace led {
struct LedExecutor {
  /// The robot state last displayed.
  status::RobotState led_state = status::RobotState::Disconnected;
  /// Shows the pattern of `state`. Never allocates, frees or waits.
  void led_for_state(common::context::Context& ctx, status::RobotState state) noexcept;
};
}  // namespace led

namespace button {
struct ButtonExecutor {
  /// Publishes the button gestures recognised since the last cycle. Never allocates, frees or waits.
  void tick(common::context::Context& ctx, common::monitor::Monitor& monitor) noexcept;
};
}  // namespace button

namespace claw {
struct ClawExecutor {
  std::uint8_t claw_address = 9;  ///< the gripper's Modbus device address
  bool claw_link_active = false;
  std::uint32_t claw_query = 0;
  std::uint64_t claw_queried_at = 0;
  std::uint32_t claw_failures = 0;
  /// The claw polling step of the cycle. Never allocates, frees or waits.
  void poll(common::context::Context& ctx) noexcept;
};
}  // namespace claw

}  // namespace controller::executor
