// The 1 ms bus loop's own work per tick (::controller::ethercat_arm::bus::EtherCat::tick) on the simulated master in
// operation: receive and process, once per 10 ms window the hand-over of a changed input image and the take-over
// of the controller's next output image, queue and send. The controller's side (putting an output image,
// taking the inputs) and the board's answer are done outside the timed part: every tick is timed on its own
// (manual time), and the counters give the median and the 99th percentile per tick next to the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "controller/ethercat_arm/bus.hpp"
#include "controller/testing/sim_master.hpp"

namespace {

using namespace ::controller::ethercat_arm::bus;
namespace rtdm = ::controller::ethercat_arm::rtdm;

void no_reboot() noexcept {}

void BM_BusTick(benchmark::State& state) {
  rtdm::ManualClock clock(1'000'000'000);
  rtdm::SimMaster master;
  master.set_operational(true);
  auto bus = EtherCat::create(master, 0, clock.clock(), &no_reboot);
  if (!bus) {
    state.SkipWithError("master set-up failed");
    return;
  }
  auto ch = bus->take_channel();
  Image out{};
  std::vector<double> samples;
  samples.reserve(1 << 20);
  std::uint8_t n = 0;
  for (auto _ : state) {
    clock.advance(1'000'000);
    if (ch->tx.queued() == 0) {
      out[0] = ++n;
      (void)ch->tx.try_send(out);
    }
    master.slave_inputs()[0] = n;  // the board's answer changes every window
    while (ch->rx.try_recv()) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = bus->tick();
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
  state.counters["max_ns"] = samples.back();
}
BENCHMARK(BM_BusTick)->Iterations(200'000)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
