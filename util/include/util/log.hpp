#pragma once
// Process-wide logging facade: one line per record, "LEVEL target - message".
// A record is formatted by the calling thread straight into a fixed slot of the logger's queue; a writer thread
// prints it. A log call never allocates and never waits, so realtime threads may log (arguments whose own
// formatter allocates excepted). A line longer than kLineBytes is cut and ends with kCutMarker.
//   util::log::warn("kvdb", "write of {} failed: {}", key, ec.message());
// Nothing is printed until the logger is installed (atomic_log::init, see util/atomic_log.hpp).
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace util::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// Targets that are never printed, at any level: the JSON-RPC server's per-connection logging and SQL query
/// logging. A record is dropped only when its target equals one of them exactly.
inline constexpr std::string_view kRpcConnectionTarget = "jsonrpc_server::connection";
inline constexpr std::string_view kSqlQueryTarget = "sql::query";

/// Bytes of one printed line, line break included.
inline constexpr std::size_t kLineBytes = 1024;
/// Ends a line whose message was cut to fit (before the line break).
inline constexpr std::string_view kCutMarker = " [truncated]";

/// Printed name of a level: "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;

/// True when a record of this level and target would be queued (cheap; call before formatting).
bool enabled(Level level, std::string_view target) noexcept;

/// Queues one already formatted message. Never blocks, never allocates; drops the line when the queue is full
/// or the level or target is filtered out.
void write(Level level, std::string_view target, std::string_view message) noexcept;

/// Prints one line in the log's form straight to standard output, past the queue and its filters: for the last
/// lines of the process's exit, which the logger thread no longer prints. Blocks on the write; may allocate.
void write_now(Level level, std::string_view target, std::string_view message) noexcept;

namespace detail {
/// A queue slot claimed for one record: the caller formats at most `room` bytes of message at `message`.
struct Record {
  char* message = nullptr;
  std::size_t room = 0;
  char* line = nullptr;
  std::size_t prefix = 0;
  std::size_t ticket = 0;
  bool overflow = false;  // the slot is the overflow's (atomic_log::KeepLines)
};
/// Claims a slot and writes the line's prefix into it; false when the queue is full (the record is lost).
bool begin_record(Level level, std::string_view target, Record& r) noexcept;
/// Hands the slot to the writer. `message_size` is the message's full size (more than `room`: the line is cut
/// and marked); kNoMessage drops the record.
inline constexpr std::size_t kNoMessage = static_cast<std::size_t>(-1);
void end_record(const Record& r, std::size_t message_size) noexcept;
}  // namespace detail

/// Formats and queues one record; never throws (a record that cannot be formatted is lost).
template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) noexcept {
  if (!enabled(level, target)) return;
  detail::Record r;
  if (!detail::begin_record(level, target, r)) return;
  std::size_t size = detail::kNoMessage;
  try {
    size = fmt::format_to_n(r.message, r.room, f, std::forward<A>(args)...).size;
  } catch (...) {
  }
  detail::end_record(r, size);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) noexcept {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) noexcept {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) noexcept {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) noexcept {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) noexcept {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace util::log
