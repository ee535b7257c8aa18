#pragma once
// Formatting into a ShortText: fixed storage, cut when the text does not fit, never allocates or throws.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "controller/cmd/state.hpp"

namespace controller::cmd::state {

template <class... A>
ShortText format_short(fmt::format_string<A...> f, A&&... args) noexcept {
  ShortText t;
  try {
    const auto r = fmt::format_to_n(t.chars.data(), t.chars.size(), f, std::forward<A>(args)...);
    t.len = std::min(r.size, t.chars.size());
  } catch (...) {
  }
  return t;
}

}  // namespace controller::cmd::state
