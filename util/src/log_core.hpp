#pragma once
// Internals of the logger shared with its tests and benchmarks.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "line_queue.hpp"
#include "util/log.hpp"

namespace util::log::detail {

inline constexpr std::size_t kQueueLines = 64;
/// The slots a record that gives way leaves free for the others.
inline constexpr std::size_t kKeptForOthers = kQueueLines / 2;
using Queue = LineQueue<kQueueLines, kLineBytes>;
/// The writer sleeps up to kWriterPause while the queue is empty; a record that leaves kWakeWriterAt lines or
/// more queued wakes it, so that a burst is printed while the queue still has room for it.
inline constexpr std::chrono::milliseconds kWriterPause{100};
inline constexpr std::size_t kWakeWriterAt = kQueueLines / 4;

/// The process-wide line queue (created on first use, never destroyed).
Queue& queue() noexcept;

/// The lines kept beyond the queue while a test keeps them (atomic_log::KeepLines).
inline constexpr std::size_t kOverflowLines = 8192;
using Overflow = LineQueue<kOverflowLines, kLineBytes>;

/// Writes "LEVEL target - " at the start of `line` (kLineBytes long) and returns its length. A target that would
/// leave less than half of the line for the message is cut.
std::size_t write_prefix(char* line, Level level, std::string_view target) noexcept;

/// Ends a line that holds `prefix` bytes of prefix followed by the first min(message_size, room) bytes of a
/// message of `message_size` bytes, room being kLineBytes - prefix - 1. A message that did not fit is cut at a
/// character boundary and followed by kCutMarker. Appends the line break; returns the line's length.
std::size_t finish_line(char* line, std::size_t prefix, std::size_t message_size) noexcept;

/// "LEVEL target - message\n": the line as printed, line break included (cut as above).
std::string format_line(Level level, std::string_view target, std::string_view message);

bool is_dropped_target(std::string_view target) noexcept;

/// Writes all of `data`, continuing after partial writes and EINTR.
std::expected<void, std::error_code> write_all(int fd, std::string_view data) noexcept;

/// One pass of the writer: prints every queued line on `fd`; false when the queue was empty.
std::expected<bool, std::error_code> drain_once(Queue& q, int fd, std::string& scratch) noexcept;
/// As drain_once, for the overflow.
std::expected<bool, std::error_code> drain_once(Overflow& q, int fd, std::string& scratch) noexcept;
/// The writer's pass: drain_once of the queue, then of the overflow once the queue is empty (a line goes to the
/// overflow only while the queue is full or the overflow holds lines, so what the queue holds was logged first).
std::expected<bool, std::error_code> drain_pass(int fd, std::string& scratch) noexcept;

}  // namespace util::log::detail
