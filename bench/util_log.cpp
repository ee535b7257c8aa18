// Cost of one log record on the emitting thread (claiming a queue slot, writing the prefix, formatting the
// message into the slot, committing it; the writer's dequeue is included so the queue never fills), beside a
// write(2) of the same line to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "log_core.hpp"

namespace {

using util::log::Level;
namespace d = util::log::detail;

void BM_LogRecordEnqueue(benchmark::State& state) {
  d::Queue q;
  std::uint64_t i = 0;
  std::size_t printed = 0;
  for (auto _ : state) {
    d::Queue::Claim c;
    if (!q.claim(c)) state.SkipWithError("queue full");
    const std::size_t prefix = d::write_prefix(c.text, Level::Warn, "controller::net");
    const auto r = fmt::format_to_n(c.text + prefix, util::log::kLineBytes - prefix - 1, "tick fail: {} at cycle {}",
                                    "No Waker", ++i);
    q.commit(c, d::finish_line(c.text, prefix, r.size));
    benchmark::DoNotOptimize(q.pop([&](std::string_view line) { printed += line.size(); }));
  }
  benchmark::DoNotOptimize(printed);
}
BENCHMARK(BM_LogRecordEnqueue);

void BM_Write2DevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string line = d::format_line(Level::Warn, "controller::net", "tick fail: No Waker at cycle 123456");
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_Write2DevNull);

}  // namespace
