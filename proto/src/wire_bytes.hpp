#pragma once
// Walking bytes that the generated encoder wrote: reading varints and stepping over values.
// Callers check what they read; these only refuse to run past `end`.
#include <cstdint>

namespace orvik_proto::wire_bytes {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Groups nest at most this deep in what the generated encoder writes back of undeclared fields
// (the parser's own recursion limit).
inline constexpr int kGroupDepth = 100;

inline bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) noexcept {
  if (p != end && *p < 0x80) {
    v = *p++;
    return true;
  }
  v = 0;
  for (int shift = 0; shift < 64 && p != end; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// Skips the value of field `number` of wire type `wt`. Groups occur only among undeclared fields
// that a parser kept.
inline bool skip_value(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t wt, std::uint64_t number,
                       int depth = kGroupDepth) noexcept {
  std::uint64_t v;
  switch (wt) {
    case kStartGroup:
      if (depth == 0) return false;
      for (;;) {
        std::uint64_t key;
        if (!read_varint(p, end, key)) return false;
        if ((key & 7) == kEndGroup) return key >> 3 == number;
        if (!skip_value(p, end, static_cast<std::uint32_t>(key & 7), key >> 3, depth - 1)) return false;
      }
    case kVarint: return read_varint(p, end, v);
    case kFixed64:
      if (end - p < 8) return false;
      p += 8;
      return true;
    case kFixed32:
      if (end - p < 4) return false;
      p += 4;
      return true;
    case kLen:
      if (!read_varint(p, end, v) || v > static_cast<std::uint64_t>(end - p)) return false;
      p += v;
      return true;
    default: return false;
  }
}

}  // namespace orvik_proto::wire_bytes
