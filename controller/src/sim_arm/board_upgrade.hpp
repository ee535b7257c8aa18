#pragma once
// The boards' side of an upgrade on the simulated arm.
#include <cstddef>

#include "controller/common/context.hpp"

namespace controller::net::simulation {

/// One control cycle of a running upgrade of `image_bytes` bytes, paced as the real boards pace it: preparing
/// (5 % a cycle), taking 96 bytes a cycle, writing (10 % a cycle); a voice file is then finished, a firmware
/// image holds the arm for 600 cycles of reboot and is finished with the arm unpowered. Nothing while no upgrade
/// runs. Thread: the controller thread; never allocates.
void board_upgrade(common::context::Context& ctx, std::size_t image_bytes) noexcept;

}  // namespace controller::net::simulation
