#pragma once
// Names of the motion library's codes as the motion logs print them.
#include <cstdint>
#include <string_view>

namespace controller::executor::motion::names {

/// A vqz_tg_buffer_ret value ("BUFFER_RET_FULL", ...); "Unknown" for any other number.
constexpr std::string_view buffer_ret(std::int32_t code) noexcept {
  constexpr std::string_view kNames[] = {"BUFFER_RET_SUCCESS",
                                         "BUFFER_RET_FULL",
                                         "BUFFER_RET_IGNORE",
                                         "BUFFER_RET_INTERNAL_ERROR",
                                         "BUFFER_RET_COMPUTE_ERROR",
                                         "BUFFER_RET_CIRCLE_AFTER_UNDERMINIED_TRAJ",
                                         "BUFFER_RET_CIRCLE_COMPUTE_ERROR",
                                         "BUFFER_RET_UNTIL_BLEND_CONFLICT",
                                         "BUFFER_RET_TRAJ_IK_ERROR",
                                         "BUFFER_RET_MISMATCH_GROUP",
                                         "BUFFER_RET_VEL_EXCEED",
                                         "BUFFER_RET_PT_ERROR",
                                         "BUFFER_RET_PUSH_BUFFER_ERROR",
                                         "BUFFER_RET_INVALID_INPUT",
                                         "BUFFER_RET_POS_EXCEED",
                                         "BUFFER_RET_PATH_TOO_LONG"};
  return code >= 0 && code < static_cast<std::int32_t>(std::size(kNames)) ? kNames[code] : "Unknown";
}

/// A vqz_tg_update_error_code value ("UPDATE_RET_IK_ERROR", ...); "Unknown" for any other number.
constexpr std::string_view update_error(std::int32_t code) noexcept {
  switch (code) {
    case 0: return "UPDATE_RET_NO_ERROR";
    case -1: return "UPDATE_RET_IK_ERROR";
    case -2: return "UPDATE_RET_SINGULARITY_ERROR";
    case -3: return "UPDATE_RET_JOINT_POS_LOGIC_ERROR";
    case -4: return "UPDATE_INTERNAL_ERROR";
    default: return "Unknown";
  }
}

/// A vqz_tg_group_type value ("COMMON", ...); "Unknown" for any other number.
constexpr std::string_view group(std::int32_t g) noexcept {
  switch (g) {
    case 0: return "COMMON";
    case 1: return "PIECEWISE";
    case 2: return "TOWARD";
    case 3: return "SINGROBUST";
    default: return "Unknown";
  }
}

}  // namespace controller::executor::motion::names
