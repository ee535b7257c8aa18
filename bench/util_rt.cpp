// Period jitter of a realtime thread: SCHED_FIFO priority 80, 1 ms period, 10 s. Lateness is the time between
// a period's deadline and the moment wait_period returned.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "util/rt_thread.hpp"

namespace {

// The seconds are widened before the multiplication, so the product is computed in 64 bits: 2 s
// and 5 ns give 2,000,000,005.
std::int64_t ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

void BM_RtPeriodJitter(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for SCHED_FIFO");
    return;
  }
  constexpr int kPeriods = 10'000;  // 10 s at 1 ms
  std::vector<std::int64_t> late;
  int policy = -1;
  // Reserved up front so that push_back does not allocate inside the realtime loop.
  late.reserve(kPeriods);
  for (auto _ : state) {
    // The realtime set-up is done on a thread of its own, leaving the benchmark's thread as it
    // was. The join makes late and policy readable afterwards.
    std::thread([&] {
      auto rt = rt_thread::RtThread::create(80);
      // An early return leaves late empty, which is reported as an error after the loop.
      if (!rt) return;
      sched_param param{};
      ::pthread_getschedparam(::pthread_self(), &policy, &param);
      (void)rt->start(std::chrono::milliseconds(1));
      for (int i = 0; i < kPeriods; ++i) {
        (void)rt->wait_period();
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        late.push_back(ns(now) - ns(rt->deadline()));
      }
    }).join();
  }
  if (late.empty()) {
    state.SkipWithError("no realtime thread");
    return;
  }
  std::sort(late.begin(), late.end());
  // Nearest lower rank without interpolation: for 10,000 samples 0.99 * 9999 = 9899.01 reads index
  // 9899. Needs late sorted and not empty.
  auto pct = [&](double p) { return static_cast<double>(late[static_cast<std::size_t>(p * (late.size() - 1))]) / 1000.0; };
  state.counters["late_p50_us"] = pct(0.50);
  state.counters["late_p99_us"] = pct(0.99);
  state.counters["sched_fifo"] = policy == SCHED_FIFO ? 1 : 0;
  state.counters["late_max_us"] = static_cast<double>(late.back()) / 1000.0;
}
BENCHMARK(BM_RtPeriodJitter)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
