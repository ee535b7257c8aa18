#pragma once
// The claw package (orvik.claw) and the checked conversion of a register number to an Address.
#include <cstdint>
#include <expected>

#include "orvik/claw.pb.h"
#include "proto/orvik.hpp"

namespace orvik::claw {

/// The register with this number: 0 to 10, 90 or 91; any other number is given back as the error.
inline std::expected<Address, std::int32_t> address_from(std::int32_t number) noexcept {
  if (!Address_IsValid(number)) return std::unexpected(number);
  return static_cast<Address>(number);
}

}  // namespace orvik::claw
