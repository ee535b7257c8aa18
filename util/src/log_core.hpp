#pragma once
// Internals of the logger shared with its tests and benchmarks.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "line_queue.hpp"
#include "util/log.hpp"

namespace util::log::detail {

inline constexpr std::size_t kQueueLines = 64;
using Queue = LineQueue<kQueueLines>;

/// The process-wide line queue (created on first use, never destroyed).
Queue& queue() noexcept;

/// "LEVEL target - message\n": the line as printed, line break included.
std::string format_line(Level level, std::string_view target, std::string_view message);

bool is_dropped_target(std::string_view target) noexcept;

/// Writes all of `data`, continuing after partial writes and EINTR.
std::expected<void, std::error_code> write_all(int fd, std::string_view data) noexcept;

/// One pass of the writer: prints every queued line on `fd`; false when the queue was empty.
std::expected<bool, std::error_code> drain_once(Queue& q, int fd, std::string& scratch) noexcept;

}  // namespace util::log::detail
