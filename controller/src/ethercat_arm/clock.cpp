/*
 * Builds a Clock whose callback ignores its context pointer and returns clock_source::now().
 */
#include "controller/ethercat_arm/clock.hpp"

#include "util/clock.hpp"

namespace controller::ethercat_arm::rtdm {

Clock Clock::process() noexcept {
  return Clock([](const void*) noexcept { return clock_source::now(); }, nullptr);
}

}  // namespace controller::ethercat_arm::rtdm
