#pragma once
// Names of the motion library's codes as the motion logs print them.
#include <cstdint>
#include <string_view>

#include "vqz/vqz_tg.h"

namespace controller::executor::motion::names {

/// A vqz_tg_buffer_ret value ("BUFFER_RET_FULL", ...); "Unknown" for any other number: the motion library's own
/// table of its codes, so that no code it answers is logged without its name.
inline std::string_view buffer_ret(std::int32_t code) noexcept { return vqz_tg_buffer_ret_name(code); }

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
