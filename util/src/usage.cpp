/*
 * Measures processor, memory, disk and network use from /proc text and reports it as lines. The
 * parsers turn whole files into plain records, take_snapshot gathers them, and usage_lines
 * compares two snapshots taken one window apart. A detached thread does this work for each request
 * it picks up; request() only sets a flag and wakes it. The monitor and its thread share ownership
 * of the state, so either may go first.
 */
#include <sys/statvfs.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "futex.hpp"
#include "usage.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"
#include "util/thread.hpp"

namespace util::sys {
namespace detail {
namespace {

// The returned views point into line and are valid only as long as its text. A run of blanks
// counts as one separator.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  // A last line without a newline is still passed on, and a final newline adds no empty line after
  // it.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The whole token must be a number that fits: "12kB" gives false, although out has then already
// been set to 12. Callers must use out only after true.
bool to_u64(std::string_view s, std::uint64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A file that cannot be read becomes empty text, which the parsers turn into empty or zero
// results.
std::string read_or_empty(const std::string& path) {
  auto r = util::fs::read_file(path);
  return r ? std::move(*r) : std::string();
}

std::optional<double> root_usage(const Sources& s) {
  if (!has_root_mount(read_or_empty(s.mounts))) return std::nullopt;
  struct statvfs st {};
  if (::statvfs("/", &st) != 0) return std::nullopt;
  const double total = static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize);
  const double avail = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  // f_bavail leaves out blocks reserved for privileged users, so those count as used. With 1000
  // blocks and 250 available the result is 75.
  return (total - avail) / total * 100.0;
}

}  // namespace

std::vector<CpuTimes> parse_stat(std::string_view text) {
  std::vector<CpuTimes> out;
  for_each_line(text, [&](std::string_view line) {
    const auto f = split_ws(line);
    // Per-core lines only: "cpu" followed by a number; the aggregate "cpu" line is skipped.
    if (f.size() < 5 || f[0].size() <= 3 || f[0].substr(0, 3) != "cpu") return;
    // Older formats with fewer columns leave the rest at zero. Columns after the eighth are guest
    // times, which the kernel already counts in user and nice.
    std::uint64_t v[8] = {};
    for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
      if (!to_u64(f[i], v[i - 1])) return;
    }
    // user nice system idle iowait irq softirq steal
    const std::uint64_t work = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    // For "cpu0 10 0 5 80 5" work is 15, and idle and iowait bring the total to 100.
    out.push_back({std::string(f[0]), work, work + v[3] + v[4]});
  });
  return out;
}

MemInfo parse_meminfo(std::string_view text) {
  MemInfo m;
  for_each_line(text, [&](std::string_view line) {
    const auto f = split_ws(line);
    if (f.size() < 2) return;
    std::uint64_t v = 0;
    // Keys without a numeric second field are skipped, and a key that never appears leaves its
    // field at 0.
    if (!to_u64(f[1], v)) return;
    const auto d = static_cast<double>(v);
    if (f[0] == "MemTotal:") m.total = d;
    else if (f[0] == "MemFree:") m.free = d;
    else if (f[0] == "SwapTotal:") m.swap_total = d;
    else if (f[0] == "SwapFree:") m.swap_free = d;
  });
  return m;
}

std::vector<NetCounters> parse_net_dev(std::string_view text) {
  std::vector<NetCounters> out;
  for_each_line(text, [&](std::string_view line) {
    // Splitting at the colon first also handles a counter that follows it without a space, as in
    // "eth0:123".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    const auto name = split_ws(line.substr(0, colon));
    const auto f = split_ws(line.substr(colon + 1));
    NetCounters n;
    // Eight receive columns come first, so field 0 is received bytes and field 8 is transmitted
    // bytes.
    if (name.size() != 1 || f.size() < 9 || !to_u64(f[0], n.rx) || !to_u64(f[8], n.tx)) return;
    n.name = std::string(name[0]);
    out.push_back(std::move(n));
  });
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_diskstats(std::string_view text) {
  std::uint64_t written = 0, read = 0;
  bool ok = true;
  for_each_line(text, [&](std::string_view line) {
    const auto f = split_ws(line);
    if (f.empty()) return;
    std::uint64_t r = 0, w = 0;
    // After the two device numbers and the name, field 5 is sectors read and field 9 is sectors
    // written. One bad line rejects the whole reading rather than giving a partial sum; blank
    // lines do not count as bad.
    if (f.size() < 10 || !to_u64(f[5], r) || !to_u64(f[9], w)) {
      ok = false;
      return;
    }
    read += r;
    written += w;
  });
  if (!ok) return std::nullopt;
  return std::make_pair(written, read);
}

bool has_root_mount(std::string_view mounts) {
  bool found = false;
  for_each_line(mounts, [&](std::string_view line) {
    const auto f = split_ws(line);
    if (f.size() >= 2 && f[1] == "/") found = true;
  });
  return found;
}

// NaN and infinities are spelled out here, so the text does not depend on the formatter's own
// spelling.
std::string fixed2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.2f}", v);
}

Snapshot take_snapshot(const Sources& s) {
  Snapshot snap;
  snap.cpus = parse_stat(read_or_empty(s.stat));
  snap.mem = parse_meminfo(read_or_empty(s.meminfo));
  snap.nets = parse_net_dev(read_or_empty(s.net_dev));
  // If the file cannot be read, the pair keeps its initial zeros.
  if (auto r = util::fs::read_file(s.diskstats)) snap.disk = parse_diskstats(*r).value_or(std::make_pair(0ull, 0ull));
  return snap;
}

std::vector<std::string> usage_lines(const Snapshot& before, const Snapshot& after, std::optional<double> root_usage,
                                     double seconds) {
  // A counter that went down (a device removed, a failed reading) shows as no traffic.
  auto delta = [](std::uint64_t a, std::uint64_t b) { return b > a ? static_cast<double>(b - a) : 0.0; };
  std::vector<std::string> lines;
  // The later snapshot decides which cores are listed; a core missing from the earlier one shows
  // 0.00%.
  for (const CpuTimes& c : after.cpus) {
    double usage = 0.0;
    for (const CpuTimes& b : before.cpus) {
      if (b.name != c.name) continue;
      const double total = delta(b.total, c.total);
      // Work going from 100 to 150 while the total goes from 1000 to 1200 gives 50 / 200, or 25%.
      // The test avoids dividing by zero when the counters did not move.
      if (total > 0) usage = delta(b.work, c.work) / total * 100.0;
    }
    lines.push_back(fmt::format("cpu {} usage: {}%", c.name, fixed2(usage)));
  }
  // Memory figures are levels, not counters, so one snapshot is enough. A total of 0, as on a
  // machine without swap, gives 0 / 0 and prints as NaN%.
  const MemInfo& m = before.mem;
  lines.push_back(fmt::format("memory usage: {}%", fixed2((m.total - m.free) / m.total * 100.0)));
  lines.push_back(fmt::format("swap usage: {}%", fixed2((m.swap_total - m.swap_free) / m.swap_total * 100.0)));
  if (root_usage) lines.push_back(fmt::format("disk usage: {}%", fixed2(*root_usage)));
  // The kernel counts sectors of 512 bytes: 4096 sectors over 2 seconds are 2048 kB, or
  // 1024.00kB/s. The division is exact enough because delta already returns a double.
  const double written = delta(before.disk.first, after.disk.first) * 512 / 1024 / seconds;
  const double read = delta(before.disk.second, after.disk.second) * 512 / 1024 / seconds;
  lines.push_back(fmt::format("disk tx({}kB/s) rx({}kB/s)", fixed2(written), fixed2(read)));
  for (const NetCounters& n : after.nets) {
    double tx = 0, rx = 0;
    for (const NetCounters& b : before.nets) {
      if (b.name != n.name) continue;
      tx = delta(b.tx, n.tx) / 1024 / seconds;
      rx = delta(b.rx, n.rx) / 1024 / seconds;
    }
    lines.push_back(fmt::format("net {} tx({}kB/s) rx({}kB/s)", n.name, fixed2(tx), fixed2(rx)));
  }
  return lines;
}

struct Monitor::State {
  Sources sources;
  std::chrono::milliseconds window;
  Sink sink;
  std::atomic<std::uint32_t> pending{0};  // the queue of capacity 1
  std::atomic<bool> closed{false};

  void run() {
    for (;;) {
      // Taking the request resets the flag before measuring, so a request made during a
      // measurement leads to one more burst, and further ones merge into it.
      while (pending.exchange(0, std::memory_order_acq_rel) == 0) {
        if (closed.load(std::memory_order_acquire)) return;
        // The wait sleeps only while pending is still 0, so a request made after the exchange is
        // not missed. The loop tests again after each return.
        util::detail::futex_wait(pending, 0, nullptr);
      }
      // Closing also sets pending to get the thread out of its wait, so a taken request may really
      // be the close.
      if (closed.load(std::memory_order_acquire)) return;
      const Snapshot before = take_snapshot(sources);
      // Closing does not cut this sleep short; a measurement under way is finished and its lines
      // still reach the sink.
      std::this_thread::sleep_for(window);
      const Snapshot after = take_snapshot(sources);
      const double seconds = std::chrono::duration<double>(window).count();
      try {
        for (const std::string& line : usage_lines(before, after, root_usage(sources), seconds)) sink(line);
      } catch (...) {
        // Out of memory while formatting: this burst is lost.
      }
    }
  }
};

Monitor::Monitor(Sources sources, std::chrono::milliseconds window, Sink sink)
    : state_(std::make_shared<State>(std::move(sources), window, std::move(sink))) {
  // The thread is never joined. Its copy of the state pointer keeps the sources and the sink alive
  // after the monitor is destroyed, so the sink may run later than the destructor and must not
  // depend on anything that ends with the monitor.
  util::thread::new_thread("log_usage", [s = state_] { s->run(); }).detach();
}

Monitor::~Monitor() {
  // closed must be stored before pending: a thread that takes this 1 then also sees closed and
  // ends instead of measuring.
  state_->closed.store(true, std::memory_order_release);
  state_->pending.store(1, std::memory_order_release);
  util::detail::futex_wake(state_->pending);
}

void Monitor::request() noexcept {
  // Only the caller that changes 0 to 1 wakes the thread; the others find a request already queued
  // and leave.
  if (state_->pending.exchange(1, std::memory_order_acq_rel) == 0) util::detail::futex_wake(state_->pending, 1);
}

}  // namespace detail

void log_usage() noexcept {
  // Created on first use and kept for the life of the process.
  static detail::Monitor* const monitor = [] {
    try {
      return new detail::Monitor(detail::Sources{}, std::chrono::seconds(2),
                                 [](const std::string& line) { util::log::info("util::sys", "{}", line); });
    } catch (...) {
      // The null is kept like a monitor would be: after a failed creation, later calls do nothing
      // and do not try again.
      return static_cast<detail::Monitor*>(nullptr);
    }
  }();
  if (monitor != nullptr) monitor->request();
}

// Returns sectors written first, then sectors read. Any failure gives (0, 0), which callers cannot
// tell from a system without disk traffic.
std::pair<std::uint64_t, std::uint64_t> diskstats() noexcept {
  try {
    auto text = util::fs::read_file("/proc/diskstats");
    if (!text) return {0, 0};
    return detail::parse_diskstats(*text).value_or(std::make_pair(0ull, 0ull));
  } catch (...) {
    return {0, 0};
  }
}

}  // namespace util::sys
