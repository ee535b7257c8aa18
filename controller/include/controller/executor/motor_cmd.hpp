#pragma once
// The motor commands under the executor's names (they are defined in controller/cmd/motor.hpp).
#include "controller/cmd/motor.hpp"

namespace controller::executor::motor {
namespace mo = ::controller::cmd::motor::mo;
using ::controller::cmd::motor::MotorCmd;
}  // namespace controller::executor::motor
