#pragma once
// Process-wide logging facade: one line per record, "LEVEL target - message".
// Records are formatted on the calling thread and queued without blocking; a writer thread prints them.
//   util::log::warn("kvdb", "write of {} failed: {}", key, ec.message());
// Nothing is printed until the logger is installed (atomic_log::init, see util/atomic_log.hpp).
#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace util::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// Targets that are never printed, at any level: the JSON-RPC server's per-connection logging and SQL query
/// logging. A record is dropped only when its target equals one of them exactly.
inline constexpr std::string_view kRpcConnectionTarget = "jsonrpc_server::connection";
inline constexpr std::string_view kSqlQueryTarget = "sql::query";

/// Printed name of a level: "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;

/// True when a record of this level and target would be queued (cheap; call before formatting).
bool enabled(Level level, std::string_view target) noexcept;

/// Queues one already formatted message. Never blocks; drops the line when the queue is full or the level or
/// target is filtered out.
void write(Level level, std::string_view target, std::string_view message) noexcept;

/// Formats and queues one record; never throws (a record that cannot be formatted is lost).
template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) noexcept {
  if (!enabled(level, target)) return;
  try {
    fmt::memory_buffer buf;  // formats on the stack for messages up to 500 bytes
    fmt::format_to(std::back_inserter(buf), f, std::forward<A>(args)...);
    write(level, target, std::string_view(buf.data(), buf.size()));
  } catch (...) {
  }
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
