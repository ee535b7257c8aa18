// Placeholder back end until the queued logger lands: prints synchronously at Info and above.
#include "util/log.hpp"

#include <cstdio>

namespace util::log {

bool enabled(Level level, std::string_view) noexcept { return level != Level::Off && level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) noexcept {
  static constexpr const char* kNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::printf("%s %.*s - %.*s\n", kNames[static_cast<int>(level)], static_cast<int>(target.size()), target.data(),
              static_cast<int>(message.size()), message.data());
}

}  // namespace util::log
