#pragma once
// The logger behind util::log: lines are formatted by the emitting thread, pushed onto a lock-free queue of
// 64 lines (a line that finds it full is lost) and printed on standard output by the thread "atomic_log",
// which sleeps up to 100 ms whenever the queue is empty: a line that leaves a quarter of the queue or more
// filled wakes it (one futex wake per sleep), so a burst is printed while the queue still has room for it, and
// only a flood faster than the printing loses lines (counted: lost_lines; a test that reads the log keeps them:
// KeepLines). Lines still queued when the process ends are lost.
#include <cstdint>
#include <string_view>

#include "util/log.hpp"

namespace atomic_log {

/// Installs the logger with a maximum level number (Off 0, Error 1, Warn 2, Info 3, Debug 4, Trace 5; larger
/// numbers act as Trace). Only the first call has an effect; later calls change nothing, not even the level.
/// Starts the detached writer thread; when it cannot be created the process takes the panic path.
/// Thread: any.
void init(std::uint8_t max_level);

/// The facade's logger. Every operation is cheap, non-blocking and callable from any thread.
class Logger {
 public:
  /// False for the dropped targets; else true when `level` is at most the maximum level.
  bool enabled(util::log::Level level, std::string_view target) const noexcept;
  /// Formats "LEVEL target - message" and queues it without waiting.
  void log(util::log::Level level, std::string_view target, std::string_view message) const noexcept;
  /// Does nothing: only the writer thread writes.
  void flush() const noexcept {}
};

/// The process logger.
const Logger& logger() noexcept;

/// Lines lost so far for want of room (a record that gives way included). Thread: any.
std::uint64_t lost_lines() noexcept;

/// For tests that read what the logger prints (test_support::LogCapture). While one is alive, a line that finds
/// the queue full, or a record that gives way and finds less than half of it free, waits in an overflow of 8192
/// lines instead of being lost; queuing one still neither waits nor allocates. Once the overflow holds lines, new
/// ones go behind them until the writer, which prints the queue first, has printed them: the lines of a thread
/// keep their order. The first one allocates the overflow (never freed). Thread: any.
class KeepLines {
 public:
  KeepLines();
  ~KeepLines();
  KeepLines(const KeepLines&) = delete;
  KeepLines& operator=(const KeepLines&) = delete;
};

}  // namespace atomic_log

namespace tavrin::common::logger {
/// atomic_log::init with the maximum level Info.
void init();
}  // namespace tavrin::common::logger
