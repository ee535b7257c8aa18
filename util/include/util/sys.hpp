#pragma once
// The system-usage monitor: on request, the thread "log_usage" measures the machine's load over 2 seconds
// (each CPU core, memory, swap, the root file system, disk and network throughput) and logs one burst of lines
// at Info, target "util::sys". It never samples on its own.
#include <cstdint>
#include <utility>

namespace util::sys {

/// Requests one measurement. The first call creates the request queue (capacity 1) and the monitor thread;
/// afterwards a request is one lock-free attempt: dropped when a request is already waiting. Never blocks,
/// never fails. Thread: any, realtime threads included (after the first call, which start-up makes).
void log_usage() noexcept;

/// (sectors written, sectors read), each summed over every line of /proc/diskstats; (0, 0) when the file
/// cannot be read or parsed. A sector counts 512 bytes.
std::pair<std::uint64_t, std::uint64_t> diskstats() noexcept;

}  // namespace util::sys
