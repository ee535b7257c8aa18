#pragma once
// Captures the process logger's output (standard output) into a file while alive. Nothing logged meanwhile is
// lost for want of room in the logger's queue (atomic_log::KeepLines), so a line a test waits for is printed.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/atomic_log.hpp"
#include "util/fs.hpp"

namespace test_support {

class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& file) : file_(file) {
    atomic_log::init(3);
    keep_.emplace();
    lost_at_start_ = atomic_log::lost_lines();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    // Appending: settle() empties the file while the logger keeps writing to it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    // The cases of a suite share a process: what earlier cases left in the logger's queue is printed first. The
    // capture starts once that is behind it, empty.
    (void)settle();
  }
  ~LogCapture() {
    keep_.reset();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    // Show what was captured (test failures reported meanwhile included).
    const std::string captured = text();
    std::fwrite(captured.data(), 1, captured.size(), stdout);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Waits until the captured text holds `needle` (the logger prints from its own thread, which a loaded machine
  /// may hold up for seconds: the default wait is long, and costs nothing when the text comes).
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::minutes(1)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    if (const std::uint64_t n = lost(); n > 0) {
      std::fprintf(stderr, "the logger lost %llu line(s) during this capture\n", static_cast<unsigned long long>(n));
    }
    return false;
  }
  /// Lines the logger lost since the capture began (its overflow was full too; in this process, not only in it).
  std::uint64_t lost() const noexcept { return atomic_log::lost_lines() - lost_at_start_; }
  /// Waits until the logger has printed the lines queued before this call, then empties the capture: call this
  /// before the lines a test looks for are logged, so that what earlier tests of the process left queued is not
  /// taken for them. It logs a marker line ("test_support::log_capture - settled <n>", at Info or the most verbose
  /// level printed; another when one was lost) until one shows; the capture then starts empty. False when no
  /// marker shows within `timeout`.
  bool settle(std::chrono::milliseconds timeout = std::chrono::minutes(1)) const {
    static std::atomic<unsigned> serial{0};
    constexpr std::string_view target = "test_support::log_capture";
    // At Info, or at the most verbose level the logger prints.
    util::log::Level level = util::log::Level::Info;
    while (level != util::log::Level::Off && !util::log::enabled(level, target)) {
      level = static_cast<util::log::Level>(static_cast<int>(level) - 1);
    }
    if (level == util::log::Level::Off) return true;  // nothing is printed: nothing to wait for
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string marker;
    std::uint64_t lost_before = 0;
    do {
      if (marker.empty() || atomic_log::lost_lines() != lost_before) {
        lost_before = atomic_log::lost_lines();
        marker = "settled " + std::to_string(++serial) + "\n";
        util::log::write(level, target, std::string_view(marker).substr(0, marker.size() - 1));
      }
      if (text().find(marker) != std::string::npos) {
        std::filesystem::resize_file(file_, 0);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  std::string text() const { return util::fs::read_file(file_).value_or(""); }

 private:
  std::filesystem::path file_;
  std::optional<atomic_log::KeepLines> keep_;
  std::uint64_t lost_at_start_ = 0;
  int saved_ = -1;
};

}  // namespace test_support
