#pragma once
// Internals of the system-usage monitor, shared with its tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::sys::detail {

struct CpuTimes {
  std::string name;
  std::uint64_t work = 0;   // user + nice + system + irq + softirq + steal
  std::uint64_t total = 0;  // work + idle + iowait
};
struct MemInfo {
  double total = 0, free = 0, swap_total = 0, swap_free = 0;  // kB
};
struct NetCounters {
  std::string name;
  std::uint64_t rx = 0, tx = 0;  // bytes
};

/// Per-core lines of /proc/stat ("cpu0", "cpu1", ...), in file order.
std::vector<CpuTimes> parse_stat(std::string_view text);
MemInfo parse_meminfo(std::string_view text);
/// Interfaces of /proc/net/dev in file order.
std::vector<NetCounters> parse_net_dev(std::string_view text);
/// (sectors written, sectors read) over every line; nullopt when a line does not parse.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_diskstats(std::string_view text);
/// True when a mount table (/proc/self/mounts format) has a file system mounted exactly at "/".
bool has_root_mount(std::string_view mounts);

/// A number with two decimals; NaN prints as "NaN".
std::string fixed2(double v);

struct Sources {
  std::string stat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string net_dev = "/proc/net/dev";
  std::string diskstats = "/proc/diskstats";
  std::string mounts = "/proc/self/mounts";
};

struct Snapshot {
  std::vector<CpuTimes> cpus;
  MemInfo mem;
  std::vector<NetCounters> nets;
  std::pair<std::uint64_t, std::uint64_t> disk;  // (written, read) sectors
};
Snapshot take_snapshot(const Sources& s);

/// The burst of lines for a measurement window of `seconds`. `root_usage` is the root file system's usage in
/// percent, or nullopt when nothing is mounted at "/".
std::vector<std::string> usage_lines(const Snapshot& before, const Snapshot& after, std::optional<double> root_usage,
                                     double seconds);

/// A monitor thread fed by a request queue of capacity 1. The process-wide one logs through util::log.
class Monitor {
 public:
  using Sink = std::function<void(const std::string&)>;
  Monitor(Sources sources, std::chrono::milliseconds window, Sink sink);
  ~Monitor();  // closes the queue; the thread ends after its current measurement
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  /// Offers one request without waiting; dropped when one is already queued.
  void request() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace util::sys::detail
