#pragma once
// The debug form of a duration, as the timing warnings print it: the largest unit that fits (s, ms, µs, ns) with
// its fraction and no trailing zeros ("1.52ms", "2ms", "1.000001s"). Never allocates.
#include <cstdint>

#include <fmt/format.h>

#include "controller/cmd/state.hpp"

namespace controller::controller::detail {

inline cmd::state::ShortText duration_text(std::uint64_t ns) noexcept {
  struct Unit {
    std::uint64_t div;
    int digits;
    const char* name;
  };
  const Unit unit = ns >= 1'000'000'000 ? Unit{1'000'000'000, 9, "s"}
                    : ns >= 1'000'000   ? Unit{1'000'000, 6, "ms"}
                    : ns >= 1'000       ? Unit{1'000, 3, "\xc2\xb5s"}
                                        : Unit{1, 0, "ns"};
  cmd::state::ShortText t;
  char* out = t.chars.data();
  const std::size_t room = t.chars.size();
  std::size_t n = fmt::format_to_n(out, room, "{}", ns / unit.div).size;
  std::uint64_t frac = ns % unit.div;
  if (frac != 0) {
    int digits = unit.digits;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    n += fmt::format_to_n(out + n, room - n, ".{:0{}}", frac, digits).size;
  }
  n += fmt::format_to_n(out + n, room - n, "{}", unit.name).size;
  t.len = n;
  return t;
}

}  // namespace controller::controller::detail
