/*
 * Translates 16-bit register words to and from joint poses, Cartesian poses and LED colours. The
 * pose encoders scale a value to register units and pass it through one of two saturating casts,
 * so out-of-range or NaN input still gives a defined word. The pose decoders undo the same scales,
 * and the LED pair packs and unpacks four nibbles. The functions keep no state, so calls need no
 * order.
 */
#include "orvik_modbus_server/op/convert.hpp"

#include <algorithm>
#include <cmath>

#include "proto/pose_math.hpp"

namespace orvik_modbus_server::op::convert {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kFractionUnit = 1.52587890625e-05;  // 1/65536
constexpr double kAngleUnit = 3.0517578125e-05;      // 1/32768

std::int16_t as_signed(std::uint16_t v) noexcept { return static_cast<std::int16_t>(v); }
}  // namespace

std::uint16_t saturate16(double v) noexcept {
  // NaN passes through std::clamp, and casting it to an integer is undefined, so it is caught
  // first.
  if (std::isnan(v)) return 0;
  const double c = std::trunc(std::clamp(v, -32768.0, 32767.0));
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(c));
}

std::uint16_t clamp_u16(double v) noexcept {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint16_t>(std::trunc(std::clamp(v, 0.0, 65535.0)));
}

namespace motion {

std::vector<double> reg2jpose(std::span<const std::uint16_t> regs) {
  std::vector<double> angles;
  angles.reserve(regs.size() / 2);
  // A pair is signed whole turns, then an unsigned fraction: {0xFFFF, 0xC000} is -1 + 0.75 turns,
  // or -pi/2. An odd last word is dropped.
  for (std::size_t i = 0; i + 1 < regs.size(); i += 2)
    angles.push_back((as_signed(regs[i]) + regs[i + 1] * kFractionUnit) * kTwoPi);
  return angles;
}

std::vector<std::uint16_t> jpose2reg(std::span<const double> angles) {
  std::vector<std::uint16_t> regs;
  regs.reserve(2 * angles.size());
  for (double a : angles) {
    const double t = a / kTwoPi;
    // Floor, not truncation: a negative angle is whole turns below it plus a positive fraction, and a whole
    // negative number of turns has fraction 0 (not the turn below with a full fraction).
    const double whole = std::floor(t);
    double turns = whole;
    // An infinite angle makes t - whole NaN; its fraction becomes 0 while the turns saturate.
    double frac = std::isnan(t - whole) ? 0.0 : (t - whole) * 65536.0;
    if (frac >= 65536.0) {  // t just below a whole number rounded up to it
      turns += 1.0;
      frac = 0.0;
    }
    regs.push_back(saturate16(turns));
    regs.push_back(clamp_u16(frac));
  }
  return regs;
}

::orvik::posture::CartesianPose reg2cpose(std::span<const std::uint16_t> regs) {
  // Registers beyond the end of a short span read as 0.
  const auto at = [&](std::size_t i) { return i < regs.size() ? as_signed(regs[i]) : std::int16_t{0}; };
  ::orvik::posture::CartesianPose pose;
  auto* p = pose.mutable_position();
  p->set_x(at(0) / 1000.0);
  p->set_y(at(1) / 1000.0);
  p->set_z(at(2) / 1000.0);
  ::orvik::posture::EulerZyx e;
  e.set_x(at(3) * kAngleUnit * kPi);
  e.set_y(at(4) * kAngleUnit * kPi);
  e.set_z(at(5) * kAngleUnit * kPi);
  *pose.mutable_rotation() = proto::pose::to_rotation(e);
  return pose;
}

std::vector<std::uint16_t> cpose2reg(const ::orvik::posture::CartesianPose& pose) {
  // The result has six words even for an empty pose; an absent part stays 0.
  std::vector<std::uint16_t> regs(6, 0);
  if (pose.has_position()) {
    regs[0] = saturate16(pose.position().x() * 1000.0);
    regs[1] = saturate16(pose.position().y() * 1000.0);
    regs[2] = saturate16(pose.position().z() * 1000.0);
  }
  if (pose.has_rotation()) {
    const auto e = proto::pose::into_euler(pose.rotation());
    // -pi fits exactly as 0x8000, but +pi scales to 32768 and saturates to 32767.
    regs[3] = saturate16(e.x() / kPi * 32768.0);
    regs[4] = saturate16(e.y() / kPi * 32768.0);
    regs[5] = saturate16(e.z() / kPi * 32768.0);
  }
  return regs;
}

}  // namespace motion

namespace led {

std::vector<std::uint32_t> reg2colors(std::uint16_t reg) {
  return {static_cast<std::uint32_t>(reg >> 12 & 0xF), static_cast<std::uint32_t>(reg >> 8 & 0xF),
          static_cast<std::uint32_t>(reg >> 4 & 0xF), static_cast<std::uint32_t>(reg & 0xF)};
}

std::uint16_t colors2reg(std::span<const std::uint32_t> colors) {
  std::uint16_t reg = 0;
  // The first colour takes the top nibble, so {15} gives 0xF000. A fifth would make the shift
  // count wrap below zero.
  for (std::size_t i = 0; i < colors.size() && i < 4; ++i)
    reg |= static_cast<std::uint16_t>((colors[i] & 0xF) << (12 - 4 * i));
  return reg;
}

}  // namespace led
}  // namespace orvik_modbus_server::op::convert
