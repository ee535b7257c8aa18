/*
 * Advances a simulated upgrade by one cycle per call, with all its progress kept in the status.
 * Steps 1, 2 and 3 follow in order; a voice file then goes to 4, while other partitions pass
 * through 11 first. Any other step is left untouched.
 */
#include "board_upgrade.hpp"

#include <algorithm>
#include <cstdint>

namespace controller::net::simulation {

void board_upgrade(common::context::Context& ctx, std::size_t image_bytes) noexcept {
  auto& s = ctx.st();
  const bool voice = s.ota_partition.kind == status::ota::Partition::Kind::Voice;
  switch (s.update_step) {
    case 1:
      if (s.update_progress < 100) {
        s.update_progress = static_cast<std::uint8_t>(s.update_progress + 5);
      } else {
        s.ota_offset = 0;
        s.update_progress = 0;
        s.update_step = 2;
      }
      break;
    case 2: {
      const std::uint64_t n = image_bytes;
      // 1000 bytes take 11 cycles: the tenth reaches 960 (96 %), the eleventh is capped at 1000.
      // An empty image moves on at once, so the division below never sees n = 0.
      s.ota_offset = std::min<std::uint64_t>(s.ota_offset + 96, n);
      if (s.ota_offset >= n) {
        s.update_step = 3;
        s.update_progress = 0;
      } else {
        s.update_progress = static_cast<std::uint8_t>(s.ota_offset * 100 / n);
      }
      break;
    }
    case 3:
      s.update_progress = static_cast<std::uint8_t>(std::min(100, s.update_progress + 10));
      if (s.update_progress >= 100) {
        s.update_step = voice ? 4 : 11;
        // Step 11 reuses the offset as its cycle counter, so it has to start from 0.
        s.ota_offset = 0;
      }
      break;
    case 11:
      ++s.ota_offset;
      if (s.ota_offset >= 600) {
        ctx.disable_arm_power(true);
        s.arm_power = false;
        ctx.disable_arm_power_finish();
        s.update_step = 4;
      }
      break;
    default: break;
  }
}

}  // namespace controller::net::simulation
