// Cycle steps and executors that come with later features: until then they do nothing, and commands of their
// families are refused by the controller's dispatch.
#include "controller/executor/force.hpp"
#include "controller/executor/motion.hpp"
#include "controller/executor/motor.hpp"
#include "controller/executor/peripheral.hpp"

namespace controller::executor {

void force::ForceExecutor::check_modbus(common::context::Context&) noexcept {}
void led::LedExecutor::led_for_state(common::context::Context&, status::RobotState) noexcept {}
void button::ButtonExecutor::tick(common::context::Context&, common::monitor::Monitor&) noexcept {}
void claw::ClawExecutor::poll(common::context::Context&) noexcept {}

}  // namespace controller::executor
