#include "controller/ethercat_arm/clock.hpp"

#include "util/clock.hpp"

namespace orvik_rc_net_ethercat::rtdm {

Clock Clock::process() noexcept {
  return Clock([](const void*) noexcept { return clock_source::now(); }, nullptr);
}

}  // namespace orvik_rc_net_ethercat::rtdm
