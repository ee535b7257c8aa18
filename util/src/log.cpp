#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "log_core.hpp"
#include "util/atomic_log.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace util::log {
namespace detail {

Queue& queue() noexcept {
  // Never destroyed: the writer thread runs until the process ends.
  static Queue* const q = new Queue;
  return *q;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  const std::string_view name = level_name(level);
  std::string line;
  line.reserve(name.size() + 1 + target.size() + 3 + message.size() + 1);
  line.append(name).append(" ").append(target).append(" - ").append(message).push_back('\n');
  return line;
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
  std::string line;
  std::size_t lines = 0;
  // Gather what is queued now into one write; bounded so that a busy producer cannot keep us here.
  while (lines < kQueueLines && q.pop(line)) {
    scratch.append(line);
    ++lines;
  }
  if (lines == 0) return false;
  if (auto w = write_all(fd, scratch); !w) return std::unexpected(w.error());
  return true;
}

namespace {

std::atomic<std::uint8_t> g_max_level{0};
std::atomic<bool> g_installed{false};

[[noreturn]] void writer_loop() {
  std::string scratch;
  for (;;) {
    auto r = drain_once(queue(), STDOUT_FILENO, scratch);
    if (!r) util::panic(fmt::format("failed printing to stdout: {} (os error {})", r.error().message(), r.error().value()));
    if (!*r) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace
}  // namespace detail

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
  try {
    std::string line = detail::format_line(level, target, message);
    (void)detail::queue().push(line);  // full: the line is lost
  } catch (...) {
    // Out of memory while formatting: the record is lost, the caller carries on.
  }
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
