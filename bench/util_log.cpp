// Cost of one log record on the emitting thread (message formatting, line assembly, lock-free enqueue; the
// writer's dequeue is included so the queue never fills), beside a write(2) of the same line to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <iterator>

#include "log_core.hpp"

namespace {

using util::log::Level;

void BM_LogRecordEnqueue(benchmark::State& state) {
  util::log::detail::Queue q;
  std::string out;
  std::uint64_t i = 0;
  for (auto _ : state) {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), "tick fail: {} at cycle {}", "No Waker", ++i);
    std::string line = util::log::detail::format_line(Level::Warn, "controller::net", std::string_view(buf.data(), buf.size()));
    benchmark::DoNotOptimize(q.push(line));
    benchmark::DoNotOptimize(q.pop(out));
  }
}
BENCHMARK(BM_LogRecordEnqueue);

void BM_Write2DevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string line = util::log::detail::format_line(Level::Warn, "controller::net", "tick fail: No Waker at cycle 123456");
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_Write2DevNull);

}  // namespace
