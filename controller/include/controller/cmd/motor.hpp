#pragma once
// The motor command family: joint enable and disable, zero finding and setting, servo parameters.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controller/status/status.hpp"

namespace controller::cmd::motor {

namespace mo {
struct Enable {
  bool enable = false;  ///< true: enable the joints (start sequence), false: disable them (stop sequence)
};
struct FindZero {};
struct SetZero {
  std::vector<double> pose;  ///< the new zero positions, joint 1 first
  std::vector<bool> flags;   ///< joints concerned
};
struct SetServo {
  std::vector<status::ServoParam> params;  ///< one per joint
};
struct SetExtraServoParams {
  std::vector<status::ExtraServoParam> params;
  std::vector<bool> flags;
};
struct ResetExtraServoParams {
  std::vector<bool> flags;
};
}  // namespace mo

using MotorCmd = std::variant<mo::Enable, mo::FindZero, mo::SetZero, mo::SetServo, mo::SetExtraServoParams,
                              mo::ResetExtraServoParams>;

std::string_view name(const MotorCmd& c) noexcept;
void append_text(std::string& out, const MotorCmd& c);

}  // namespace controller::cmd::motor
