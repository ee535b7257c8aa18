#pragma once
// Records that give way to the others: a record of a kind that may come in floods from outside (refused
// connections, say) is queued only while half of the logger's queue is free, so that such a flood never takes
// the room of the other records.
//   util::log::yielding(util::log::Level::Warn, "modbus", "client from {} refused", peer);
#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "util/log.hpp"

namespace util::log {

namespace detail {
/// As begin_record; false as well when less than half of the queue is free.
bool begin_yielding_record(Level level, std::string_view target, Record& r) noexcept;
}  // namespace detail

/// As log, for a record that gives way to the others: lost unless half of the queue is free.
template <class... A>
void yielding(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) noexcept {
  if (!enabled(level, target)) return;
  detail::Record r;
  if (!detail::begin_yielding_record(level, target, r)) return;
  std::size_t size = detail::kNoMessage;
  try {
    size = fmt::format_to_n(r.message, r.room, f, std::forward<A>(args)...).size;
  } catch (...) {
  }
  detail::end_record(r, size);
}

}  // namespace util::log
