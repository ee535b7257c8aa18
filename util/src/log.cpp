#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <ctime>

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
bool begin_record(Level level, std::string_view target, Record& r, std::size_t keep_free) noexcept {
  Queue::Claim c;
  if (!queue().claim(c, keep_free)) return false;  // full: the record is lost
  const std::size_t prefix = write_prefix(c.text, level, target);
  r = Record{c.text + prefix, kLineBytes - prefix - 1, c.text, prefix, c.pos};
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
  q.commit(Queue::Claim{r.line, r.ticket}, length);
  if (q.backlog() < kWakeWriterAt) return;  // the writer's next pass is soon enough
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

std::expected<bool, std::error_code> drain_once(Queue& q, int fd, std::string& scratch) noexcept {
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
    auto r = drain_once(queue(), STDOUT_FILENO, scratch);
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

}  // namespace atomic_log

namespace tavrin::common::logger {
void init() { atomic_log::init(3); }
}  // namespace tavrin::common::logger
