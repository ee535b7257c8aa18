// Hand-off latency from a plain thread to a waiter that is asleep: the tick and the value cell waking a
// coroutine on an io_context thread, beside a std::condition_variable waking a thread. Each round the producer
// waits until the consumer has gone to sleep, stamps the clock and fires; the consumer measures on waking.
// BM_HandoffInterleaved does one hand-off of every kind per round, so that all of them meet the same load on a
// shared machine; compare its counters with each other rather than across runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/channel.hpp"
#include "util/tick.hpp"
#include "util/tick_async.hpp"
#include "util/watch.hpp"
#include "util/watch_async.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5000;

// Shared by one producer and one consumer thread. The consumer announces a round in ready, the
// producer stamps t0 and fires, and the consumer appends the latency and raises done. Only the
// consumer's thread touches lat_us while rounds run, so the vector needs no lock; the statistics
// are read after that thread has been joined.
struct Rounds {
  std::atomic<int> ready{-1};    // round the consumer is waiting for
  std::atomic<std::int64_t> t0{0};
  std::vector<double> lat_us;
  // Room for one full iteration, so with Iterations(1) no push_back reallocates between rounds.
  Rounds() { lat_us.reserve(kRounds); }

  std::atomic<int> done{0};     // rounds recorded

  std::int64_t now() const { return Clock::now().time_since_epoch().count(); }
  // Runs on the woken thread. The clock is read before the push, so storing a sample adds nothing
  // to that sample. Dividing by 1000 takes a clock tick as one nanosecond: 12,500 ticks become
  // 12.5 us.
  void record() {
    lat_us.push_back(static_cast<double>(now() - t0.load()) / 1000.0);
    // Raised after the push, so a producer that sees done above r knows that round r is stored and
    // its t0 is no longer needed.
    done.fetch_add(1);
  }
  // Producer side: wait until round r has been recorded.
  void await_record(int r) const {
    while (done.load() <= r) std::this_thread::yield();
  }
  // Sorts in place, which loses the order of the rounds. Needs at least one sample and p below
  // 100: with 5000 samples p = 90 reads index 4500, while p = 100 would read one past the end.
  double percentile(int p) {
    std::sort(lat_us.begin(), lat_us.end());
    return lat_us[lat_us.size() * static_cast<std::size_t>(p) / 100];
  }
  // Producer side: wait until the consumer waits for round r and has had time to fall asleep.
  void await_sleeper(int r) {
    while (ready.load() != r) std::this_thread::yield();
    // The consumer stores ready just before it blocks, so seeing r only shows that it is about to
    // sleep. The pause covers the remaining steps; without it some rounds would measure a consumer
    // that is still awake.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Stamped after the pause and directly before the caller fires, so that the pause is not part
    // of the latency.
    t0.store(now());
  }
  // Call after the consumer has been joined, with at least one sample. For 5000 samples the
  // indices are 2500 and 4950.
  void report(benchmark::State& state) {
    std::sort(lat_us.begin(), lat_us.end());
    state.counters["p50_us"] = lat_us[lat_us.size() / 2];
    state.counters["p99_us"] = lat_us[lat_us.size() * 99 / 100];
  }
};

void BM_HandoffTickToCoroutine(benchmark::State& state) {
  Rounds rounds;
  for (auto _ : state) {
    asio::io_context io;
    util::tick::Tick tick;
    util::tick::AsyncTick waiter(tick, io.get_executor());
    // Spawned before the thread starts, so run() finds work at once and returns by itself when the
    // coroutine ends; no work guard is needed. The coroutine refers to locals of this loop body,
    // which the join below keeps alive long enough.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            rounds.ready.store(r);
            auto s = co_await waiter.wait();
            if (!s) co_return;
            rounds.record();
          }
        },
        asio::detached);
    std::thread consumer([&] { io.run(); });
    // Each tick waits for the coroutine to announce the round, which it does only after recording
    // the one before, so two ticks never fall into one wait.
    for (int r = 0; r < kRounds; ++r) {
      rounds.await_sleeper(r);
      (void)tick.tick(static_cast<std::uint64_t>(r) + 1);
    }
    consumer.join();
  }
  rounds.report(state);
}
// One iteration already holds all 5000 rounds. Their 50 us pauses alone add up to at least 250 ms,
// so the reported time is mostly pacing and the result is in the counters.
BENCHMARK(BM_HandoffTickToCoroutine)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HandoffWatchToCoroutine(benchmark::State& state) {
  Rounds rounds;
  for (auto _ : state) {
    asio::io_context io;
    util::watch::Watch<int> cell(0);
    auto sub = cell.subscribe();
    // Takes the initial value as seen before the first wait, so that round 0 is woken by a send
    // and not by what the cell held at the start.
    sub.borrow_and_update();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            rounds.ready.store(r);
            auto c = co_await util::watch::changed(sub);
            if (!c) co_return;
            rounds.record();
          }
        },
        asio::detached);
    std::thread consumer([&] { io.run(); });
    for (int r = 0; r < kRounds; ++r) {
      rounds.await_sleeper(r);
      // Round 0 sends 0, the value the cell already holds, so this loop relies on send waking the
      // subscriber even when the value is equal.
      cell.send(r);
    }
    consumer.join();
  }
  rounds.report(state);
}
BENCHMARK(BM_HandoffWatchToCoroutine)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Asio's own floor: a handler posted from a plain thread to an idle io_context (allocates on the producer).
void BM_HandoffAsioPost(benchmark::State& state) {
  Rounds rounds;
  for (auto _ : state) {
    asio::io_context io;
    // Nothing is queued when the thread starts; without the guard run() would return at once and
    // no posted handler would run.
    auto work = asio::make_work_guard(io);
    std::thread consumer([&] { io.run(); });
    for (int r = 0; r < kRounds; ++r) {
      // No consumer code runs between handlers, so the producer sets ready itself. The loop in
      // await_sleeper then passes immediately, and its pause alone gives the io thread time to go
      // idle.
      rounds.ready.store(r);
      rounds.await_sleeper(r);
      asio::post(io, [&] { rounds.record(); });
    }
    // With the guard gone, run() still executes the handlers already posted and then returns, so
    // the join comes after the last record.
    work.reset();
    consumer.join();
  }
  rounds.report(state);
}
BENCHMARK(BM_HandoffAsioPost)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The controller's wake path: a sent command wakes a plain thread asleep on the channel's doorbell.
void BM_HandoffChannelToDoorbell(benchmark::State& state) {
  Rounds rounds;
  for (auto _ : state) {
    auto [tx, rx] = util::channel::bounded<int>(64);
    std::thread consumer([&, rx = std::move(rx)]() mutable {
      const auto& bell = rx.bell();
      for (int r = 0; r < kRounds; ++r) {
        for (;;) {
          // The mark is taken before the queue is checked. A send that lands between an empty
          // try_recv and the wait then shows as a changed mark, where a mark taken later would
          // already include it and the thread could sleep on a full queue.
          const std::uint32_t mark = bell->mark();
          rounds.ready.store(r);
          if (rx.try_recv()) break;
          // A return from wait is only a hint: the loop takes a new mark and looks at the queue
          // again. It may store the same ready value twice, which the producer, already past that
          // round, ignores.
          bell->wait(mark);
        }
        rounds.record();
      }
    });
    // Round r is announced only after value r - 1 was received, so at most one value is queued and
    // the 64 slots cannot fill; that is why the result of try_send can be dropped.
    for (int r = 0; r < kRounds; ++r) {
      rounds.await_sleeper(r);
      (void)tx.try_send(int{r});
    }
    consumer.join();
  }
  rounds.report(state);
}
BENCHMARK(BM_HandoffChannelToDoorbell)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HandoffConditionVariable(benchmark::State& state) {
  Rounds rounds;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int published = -1;
    std::thread consumer([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::unique_lock l(m);
        // Stored with the mutex held. The producer cannot publish until cv.wait has released the
        // mutex, so the notification cannot slip in before the wait.
        rounds.ready.store(r);
        // The predicate covers spurious wake-ups. The wait returns with the mutex locked again, so
        // that locking is part of the measured latency.
        cv.wait(l, [&] { return published >= r; });
        rounds.record();
      }
    });
    for (int r = 0; r < kRounds; ++r) {
      rounds.await_sleeper(r);
      {
        std::lock_guard l(m);
        published = r;
      }
      // Notified after the lock is released, so the woken thread does not run straight into a
      // mutex the producer still holds.
      cv.notify_one();
    }
    consumer.join();
  }
  rounds.report(state);
}
BENCHMARK(BM_HandoffConditionVariable)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HandoffInterleaved(benchmark::State& state) {
  Rounds tick_r, watch_r, bell_r, cv_r;
  for (auto _ : state) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    util::tick::Tick tick;
    util::tick::AsyncTick waiter(tick, io.get_executor());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            tick_r.ready.store(r);
            if (!co_await waiter.wait()) co_return;
            tick_r.record();
          }
        },
        asio::detached);
    util::watch::Watch<int> cell(0);
    auto sub = cell.subscribe();
    sub.borrow_and_update();
    // Both coroutines run on the single io thread. They do not delay each other's samples, because
    // the producer fires one kind at a time.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            watch_r.ready.store(r);
            if (!co_await util::watch::changed(sub)) co_return;
            watch_r.record();
          }
        },
        asio::detached);
    std::thread io_thread([&] { io.run(); });

    auto [tx, rx] = util::channel::bounded<int>(64);
    std::thread bell_consumer([&, rx = std::move(rx)]() mutable {
      const auto& bell = rx.bell();
      for (int r = 0; r < kRounds; ++r) {
        for (;;) {
          const std::uint32_t mark = bell->mark();
          bell_r.ready.store(r);
          if (rx.try_recv()) break;
          bell->wait(mark);
        }
        bell_r.record();
      }
    });

    std::mutex m;
    std::condition_variable cv;
    int published = -1;
    std::thread cv_consumer([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::unique_lock l(m);
        cv_r.ready.store(r);
        cv.wait(l, [&] { return published >= r; });
        cv_r.record();
      }
    });

    // One hand-off is in flight at a time: await_record holds the producer until the sample is
    // stored, so the next kind starts with the previous consumer finished measuring.
    for (int r = 0; r < kRounds; ++r) {
      tick_r.await_sleeper(r);
      (void)tick.tick(static_cast<std::uint64_t>(r) + 1);
      tick_r.await_record(r);

      watch_r.await_sleeper(r);
      cell.send(r);
      watch_r.await_record(r);

      bell_r.await_sleeper(r);
      (void)tx.try_send(int{r});
      bell_r.await_record(r);

      cv_r.await_sleeper(r);
      {
        std::lock_guard l(m);
        published = r;
      }
      cv.notify_one();
      cv_r.await_record(r);
    }
    bell_consumer.join();
    cv_consumer.join();
    work.reset();
    io_thread.join();
  }
  // Read only after all three consumer threads have been joined, since percentile sorts the
  // vectors they filled.
  for (auto [name, rounds] : {std::pair{"tick", &tick_r}, {"watch", &watch_r}, {"bell", &bell_r}, {"cv", &cv_r}}) {
    state.counters[std::string(name) + "_p10_us"] = rounds->percentile(10);
    state.counters[std::string(name) + "_p50_us"] = rounds->percentile(50);
    state.counters[std::string(name) + "_p90_us"] = rounds->percentile(90);
  }
}
BENCHMARK(BM_HandoffInterleaved)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
