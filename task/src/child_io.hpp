#pragma once
// Output and end of the programs the services start (plugin executables, the upgrade's tar and deploy script):
// reading their pipes, turning the bytes into text, awaiting their end without holding a thread, and stopping
// a process group step by step.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/process.hpp"

namespace velmar::tool::child {

/// The most bytes a watcher takes from one stream per cycle.
inline constexpr std::size_t kChunk = 4096;
/// The most bytes taken from one stream once the program has ended (a full pipe holds 64 KiB).
inline constexpr std::size_t kDrain = 64 * 1024;
/// The code recorded for a program ended by a signal, not started or whose end could not be checked.
inline constexpr std::int32_t kNoCode = -999;
/// Collected output kept per text: the most recent bytes.
inline constexpr std::size_t kOutputCap = 1024 * 1024;

/// What the non-blocking `fd` holds now, at most `max` bytes; empty when nothing is there, at its end, on an
/// error or for fd -1.
std::string read_available(int fd, std::size_t max);
/// Appends `more` to `text` and keeps at most kOutputCap bytes, dropping whole characters from the front.
void append_capped(std::string& text, std::string_view more);

/// The code recorded for an end: the exit status, or kNoCode for a signal or a failed wait.
std::int32_t exit_code(const util::process::Exit& e) noexcept;
/// True for the mark util::process leaves when waiting for the child failed (no status, no signal).
bool wait_failed(const util::process::Exit& e) noexcept;
/// "exit status: N" or "signal: N".
std::string status_text(const util::process::Exit& e);
/// The system's text for a start or file error, "No such file or directory (os error 2)".
std::string error_text(const std::error_code& ec);

/// Output and end of a program run to completion.
struct Finished {
  std::string out;
  std::string err;
  util::process::Exit exit;
};

/// Reads both captured pipes to their end (through stream descriptors on the caller's executor), then awaits
/// the child's end. No time limit; each text keeps its most recent kOutputCap bytes.
boost::asio::awaitable<Finished> run_to_end(util::process::Child child);

/// Awaits the child's end and reaps it, polling with a pause that grows to 50 ms; no thread is held.
boost::asio::awaitable<util::process::Exit> wait_exit(util::process::Child& child);

/// Stops the child's group: SIGHUP; SIGTERM when it is still there after `grace`; SIGKILL after another
/// `grace`. Returns once the child has been reaped.
boost::asio::awaitable<util::process::Exit> stop(util::process::Child& child, std::chrono::milliseconds grace);

}  // namespace velmar::tool::child
