/*
 * Derives the flange's communication kind from the major number of its firmware version, and tells
 * callers whether it speaks Modbus.
 */
#include "controller/common/flange.hpp"

#include "util/log.hpp"

namespace controller::common::flange {

namespace {
constexpr std::string_view kTarget = "controller::common::flange";

// Spaces, control characters and bytes above 0x7E count as blank, and so does an empty string.
bool blank(std::string_view s) noexcept {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u <= 0x7E) return false;
  }
  return true;
}
}  // namespace

Kind kind_of(const ::controller::status::FirmwareInfo& fw) noexcept {
  if (blank(fw.version.view())) return Kind::Unread;
  switch (fw.major()) {
    case 1:
    case 2: return Kind::Can;
    case 3: return Kind::Modbus;
    default: return Kind::Unknown;
  }
}

bool Check::modbus(const ::controller::status::FirmwareInfo& fw) noexcept {
  const Kind k = kind_of(fw);
  // Only the last warned version is remembered, so polling one version logs once, but alternating
  // versions warn again.
  if (k == Kind::Unknown && !(has_warned_ && warned_ == fw.version)) {
    has_warned_ = true;
    warned_ = fw.version;
    util::log::warn(kTarget, "unknown flange firmware version: {}, treated as without Modbus", fw.version.view());
  }
  return k == Kind::Modbus;
}

}  // namespace controller::common::flange
