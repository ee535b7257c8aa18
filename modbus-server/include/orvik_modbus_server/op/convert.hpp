#pragma once
// Register encodings: joint poses (two registers per joint), Cartesian poses (six registers) and LED colour
// lists (one register). Pure functions, any thread.
//
// Joint angle a (rad) <-> (turns, fraction): a = (turns as signed 16-bit + fraction / 65536) * 2*pi. Turns is the
// floor of a / 2*pi, so the fraction is always the positive part of a turn; whole negative turns give fraction 0.
// Cartesian pose <-> six signed 16-bit registers x, y, z (mm), rx, ry, rz (Euler Z-Y-X, units of pi/32768 rad).
// LED colours: four 4-bit colour indices, the first in the most significant nibble.
#include <cstdint>
#include <span>
#include <vector>

#include "proto/posture.hpp"

namespace orvik_modbus_server::op::convert {

/// Clamps to -32768..32767, truncates toward zero; NaN gives 0. The result as a two's-complement word.
std::uint16_t saturate16(double v) noexcept;
/// Clamps to 0..65535, truncates toward zero; NaN gives 0.
std::uint16_t clamp_u16(double v) noexcept;

}  // namespace orvik_modbus_server::op::convert

namespace orvik_modbus_server::op::convert::motion {

/// One angle per register pair; a trailing odd register is ignored.
std::vector<double> reg2jpose(std::span<const std::uint16_t> regs);
/// Two registers per angle.
std::vector<std::uint16_t> jpose2reg(std::span<const double> angles);
/// Six registers (more are ignored, missing ones count 0) to a pose with position and all rotation forms.
::orvik::posture::CartesianPose reg2cpose(std::span<const std::uint16_t> regs);
/// Six registers; a missing position or rotation gives zeros.
std::vector<std::uint16_t> cpose2reg(const ::orvik::posture::CartesianPose& pose);

}  // namespace orvik_modbus_server::op::convert::motion

namespace orvik_modbus_server::op::convert::led {

/// Exactly four colour indices.
std::vector<std::uint32_t> reg2colors(std::uint16_t reg);
/// The low four bits of the first four colours; missing colours give 0.
std::uint16_t colors2reg(std::span<const std::uint32_t> colors);

}  // namespace orvik_modbus_server::op::convert::led
