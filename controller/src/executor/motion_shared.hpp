#pragma once
// What the motion executor's sources share: their log target, the margin of the joint-limit checks and the time a
// setting takes to report success.
#include <cstdint>
#include <numbers>
#include <string_view>

namespace controller::executor::motion::shared {

inline constexpr std::string_view kTarget = "controller::executor::motion";
/// Margin of the joint-limit checks: 91 counts of the joint encoder (about 0.5 degrees).
inline constexpr double kLimitMargin = 91.0 * std::numbers::pi / 32768.0;
inline constexpr std::uint64_t kSettled = 10;  ///< ms before a setting reports success

}  // namespace controller::executor::motion::shared
