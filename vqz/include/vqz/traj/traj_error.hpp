#pragma once
// Why the planner refused a move. Planning refuses bad input instead of producing non-finite set-points.
#include <cstdint>
#include <string_view>

namespace orvik {

enum class TrajError : std::uint8_t {
  InvalidLimit = 1,  ///< a velocity, acceleration or ramp limit is not finite or not positive
  InvalidParam,      ///< a move parameter (scale, speed, duration, blend radius) is not finite or out of range
  IncompletePath,    ///< the move's start is not known yet
  UnknownKind,       ///< a trajectory kind this planner does not handle
};

constexpr std::string_view display(TrajError e) noexcept {
  switch (e) {
    case TrajError::InvalidLimit: return "invalid limit";
    case TrajError::InvalidParam: return "invalid move parameter";
    case TrajError::IncompletePath: return "path not complete";
    case TrajError::UnknownKind: return "unknown trajectory kind";
  }
  return "unknown";
}

}  // namespace orvik
