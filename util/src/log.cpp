#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "futex.hpp"
#include "log_core.hpp"
#include "util/atomic_log.hpp"
#include "util/log_yielding.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace util::log {
namespace detail {

Queue& queue() noexcept {
  // Never destroyed: the writer thread runs until the process ends.
  static Queue* const q = new Queue;
  return *q;
}

std::size_t write_prefix(char* line, Level level, std::string_view target) noexcept {
  const std::string_view name = level_name(level);
  constexpr std::string_view kDash = " - ";
  const std::size_t target_room = kLineBytes / 2 - name.size() - 1 - kDash.size();
  target = target.substr(0, std::min(target.size(), target_room));
  char* p = line;
  p = std::copy(name.begin(), name.end(), p);
  *p++ = ' ';
  p = std::copy(target.begin(), target.end(), p);
  p = std::copy(kDash.begin(), kDash.end(), p);
  return static_cast<std::size_t>(p - line);
}

std::size_t finish_line(char* line, std::size_t prefix, std::size_t message_size) noexcept {
  const std::size_t room = kLineBytes - prefix - 1;
  char* message = line + prefix;
  std::size_t kept = message_size;
  if (message_size > room) {
    kept = room - kCutMarker.size();
    // Never leave half of a UTF-8 sequence: drop the whole character that the cut falls into.
    while (kept > 0 && (static_cast<unsigned char>(message[kept]) & 0xC0) == 0x80) --kept;
    std::memcpy(message + kept, kCutMarker.data(), kCutMarker.size());
    kept += kCutMarker.size();
  }
  message[kept] = '\n';
  return prefix + kept + 1;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  std::string line(kLineBytes, '\0');
  const std::size_t prefix = write_prefix(line.data(), level, target);
  const std::string_view kept = message.substr(0, kLineBytes - prefix - 1);
  std::copy(kept.begin(), kept.end(), line.data() + prefix);
  line.resize(finish_line(line.data(), prefix, message.size()));
  return line;
}

namespace {
std::atomic<std::uint64_t> g_lost{0};
// The overflow once made (the writer drains it from then on), and the same while lines are kept, else nullptr.
std::atomic<Overflow*> g_overflow{nullptr};
std::atomic<Overflow*> g_keeping{nullptr};

bool begin_record(Level level, std::string_view target, Record& r, std::size_t keep_free) noexcept {
  // While the overflow holds lines, a new one goes behind them: the writer prints the queue's lines first.
  Overflow* const keeping = g_keeping.load(std::memory_order_acquire);
  Queue::Claim c;
  bool overflow = false;
  if (keeping == nullptr || keeping->empty()) {
    if (!queue().claim(c, keep_free)) overflow = keeping != nullptr;
  } else {
    overflow = true;
  }
  if (overflow) {
    Overflow::Claim o;
    if (keeping->claim(o)) c = Queue::Claim{o.text, o.pos};
  }
  if (c.text == nullptr) {  // full: the record is lost
    g_lost.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const std::size_t prefix = write_prefix(c.text, level, target);
  r = Record{c.text + prefix, kLineBytes - prefix - 1, c.text, prefix, c.pos, overflow};
  return true;
}
}  // namespace

bool begin_record(Level level, std::string_view target, Record& r) noexcept {
  return begin_record(level, target, r, 0);
}

bool begin_yielding_record(Level level, std::string_view target, Record& r) noexcept {
  return begin_record(level, target, r, kKeptForOthers);
}

namespace {
// 1 while the writer sleeps, or is about to, after finding nothing to print; a producer that takes it back to 0
// wakes the writer.
std::atomic<std::uint32_t> g_writer_asleep{0};
}  // namespace

void end_record(const Record& r, std::size_t message_size) noexcept {
  const std::size_t length = message_size == kNoMessage ? 0 : finish_line(r.line, r.prefix, message_size);
  Queue& q = queue();
  if (r.overflow) {
    // Made before the record began, never destroyed.
    g_overflow.load(std::memory_order_acquire)->commit(Overflow::Claim{r.line, r.ticket}, length);
  } else {
    q.commit(Queue::Claim{r.line, r.ticket}, length);
    if (q.backlog() < kWakeWriterAt) return;  // the writer's next pass is soon enough
  }
  // The commit before the look at the writer's state, as the writer announces its sleep before its last look at
  // the queue: either it sees this line or this producer sees it asleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (g_writer_asleep.load(std::memory_order_relaxed) == 1 && g_writer_asleep.exchange(0) == 1)
    util::detail::futex_wake(g_writer_asleep, 1);
}

bool is_dropped_target(std::string_view target) noexcept {
  return target == kRpcConnectionTarget || target == kSqlQueryTarget;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {
template <class Q>
std::expected<bool, std::error_code> drain_lines(Q& q, int fd, std::string& scratch) noexcept {
  scratch.clear();
  std::size_t lines = 0;
  // Gather what is queued now into one write; bounded so that a busy producer cannot keep us here. The scratch
  // buffer holds a full queue, so appending never reallocates once it has grown to that size.
  if (scratch.capacity() < kQueueLines * kLineBytes) {
    try {
      scratch.reserve(kQueueLines * kLineBytes);
    } catch (...) {
      return false;  // out of memory: try again on the next pass
    }
  }
  while (lines < kQueueLines && q.pop([&](std::string_view line) { scratch.append(line); })) ++lines;
  if (lines == 0) return false;
  if (auto w = write_all(fd, scratch); !w) return std::unexpected(w.error());
  return true;
}
}  // namespace

std::expected<bool, std::error_code> drain_once(Queue& q, int fd, std::string& scratch) noexcept {
  return drain_lines(q, fd, scratch);
}

std::expected<bool, std::error_code> drain_once(Overflow& q, int fd, std::string& scratch) noexcept {
  return drain_lines(q, fd, scratch);
}

std::expected<bool, std::error_code> drain_pass(int fd, std::string& scratch) noexcept {
  auto r = drain_once(queue(), fd, scratch);
  Overflow* const overflow = g_overflow.load(std::memory_order_acquire);
  if (!r || overflow == nullptr || !queue().empty()) return r;
  const auto more = drain_once(*overflow, fd, scratch);
  if (!more) return more;
  return *r || *more;
}

namespace {

std::atomic<std::uint8_t> g_max_level{0};
std::atomic<bool> g_installed{false};

// Sleeps until a producer rings (end_record) or kWriterPause has passed.
void writer_sleep() noexcept {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ns = std::chrono::nanoseconds(kWriterPause).count() + deadline.tv_nsec;
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  util::detail::futex_wait(g_writer_asleep, 1, &deadline);
}

[[noreturn]] void writer_loop() {
  std::string scratch;
  for (;;) {
    auto r = drain_pass(STDOUT_FILENO, scratch);
    if (!r) util::panic(fmt::format("failed printing to stdout: {} (os error {})", r.error().message(), r.error().value()));
    if (*r) {
      g_writer_asleep.store(0, std::memory_order_relaxed);
    } else if (g_writer_asleep.load(std::memory_order_relaxed) == 0) {
      // Nothing queued: announce the sleep, then look once more (a line committed before a producer could see
      // the announcement is printed now; any later one that fills the queue rings).
      g_writer_asleep.store(1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
    } else {
      writer_sleep();
      g_writer_asleep.store(0, std::memory_order_relaxed);
    }
  }
}

}  // namespace
}  // namespace detail

void write_now(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    std::string line;
    line.reserve(level_name(level).size() + target.size() + message.size() + 5);
    line.append(level_name(level)).append(" ").append(target).append(" - ").append(message).append("\n");
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
  }
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

bool enabled(Level level, std::string_view target) noexcept {
  const auto n = static_cast<std::uint8_t>(level);
  return n != 0 && n <= detail::g_max_level.load(std::memory_order_relaxed) && !detail::is_dropped_target(target);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (!enabled(level, target)) return;
  detail::Record r;
  if (!detail::begin_record(level, target, r)) return;
  const std::string_view kept = message.substr(0, r.room);
  std::copy(kept.begin(), kept.end(), r.message);
  detail::end_record(r, message.size());
}

}  // namespace util::log

namespace atomic_log {

void init(std::uint8_t max_level) {
  namespace d = util::log::detail;
  if (d::g_installed.exchange(true)) return;
  util::thread::new_thread("atomic_log", [] { d::writer_loop(); }).detach();
  (void)d::queue();
  d::g_max_level.store(std::min<std::uint8_t>(max_level, 5), std::memory_order_relaxed);
}

bool Logger::enabled(util::log::Level level, std::string_view target) const noexcept {
  return util::log::enabled(level, target);
}

void Logger::log(util::log::Level level, std::string_view target, std::string_view message) const noexcept {
  util::log::write(level, target, message);
}

const Logger& logger() noexcept {
  static constexpr Logger kLogger;
  return kLogger;
}

std::uint64_t lost_lines() noexcept { return util::log::detail::g_lost.load(std::memory_order_relaxed); }

namespace {
std::mutex g_keepers_mutex;
std::size_t g_keepers = 0;  // guarded by g_keepers_mutex
}  // namespace

KeepLines::KeepLines() {
  namespace d = util::log::detail;
  std::lock_guard lock(g_keepers_mutex);
  if (g_keepers++ > 0) return;
  d::Overflow* overflow = d::g_overflow.load(std::memory_order_relaxed);
  if (overflow == nullptr) {
    overflow = new d::Overflow;  // never destroyed: the writer may be printing it
    d::g_overflow.store(overflow, std::memory_order_release);
  }
  d::g_keeping.store(overflow, std::memory_order_release);
}

KeepLines::~KeepLines() {
  std::lock_guard lock(g_keepers_mutex);
  if (--g_keepers == 0) util::log::detail::g_keeping.store(nullptr, std::memory_order_release);
}

}  // namespace atomic_log

namespace tavrin::common::logger {
void init() { atomic_log::init(3); }
}  // namespace tavrin::common::logger
