#include "disk.hpp"

#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>

#include "file_io.hpp"
#include "kvdb/testing/disk.hpp"

namespace orvik_kvdb::detail {

namespace {

constexpr std::int64_t kPsPerMs = 1'000'000'000;
// However fast the disk seems, the backlog holds at most this much (memory, and a margin for a sudden stall).
constexpr std::int64_t kMaxBacklog = std::int64_t{16384} * Backlog::kKeyCost;

// The process's disk once made, for the fork handler below, which must not make it.
std::atomic<Disk*> g_made{nullptr};
// A forked child forgets its parent's crew, whose threads it does not have.
[[maybe_unused]] const int g_crew_fork = ::pthread_atfork(nullptr, nullptr, [] {
  if (Disk* d = g_made.load(std::memory_order_acquire)) d->forget_crew();
});

// A slower sample counts at once, a faster one by a quarter of the gap.
void follow(std::atomic<std::int64_t>& estimate, std::int64_t sample) noexcept {
  const std::int64_t est = estimate.load(std::memory_order_relaxed);
  estimate.store(sample >= est ? sample : est - (est - sample) / 4, std::memory_order_relaxed);
}

}  // namespace

Disk& Disk::process() {
  static Disk* const disk = [] {
    auto* d = new Disk;  // never destroyed
    g_made.store(d, std::memory_order_release);
    return d;
  }();
  return *disk;
}

SyncPool& Disk::crew() {
  SyncPool* crew = crew_.load(std::memory_order_acquire);
  if (crew != nullptr) return *crew;
  auto* made = new SyncPool(kSyncThreads);  // never destroyed
  if (crew_.compare_exchange_strong(crew, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made it first
  return *crew;
}

void Disk::end_crew_threads() noexcept {
  if (SyncPool* crew = crew_.load(std::memory_order_acquire)) crew->end_threads();
}

bool Disk::has_room_locked(std::int64_t need, std::int64_t bound, std::int64_t disk,
                           std::int64_t disk_bound) const noexcept {
  if (exiting.load(std::memory_order_relaxed)) return true;
  const bool cost_fits = need <= 0 || room.pending <= 0 || room.pending + need <= bound;
  const bool disk_fits =
      disk_bound <= 0 || disk <= 0 || room.pending_disk <= 0 || room.pending_disk + disk <= disk_bound;
  return cost_fits && disk_fits;
}

std::string Disk::refusal_text() const {
  const int e = reason.load(std::memory_order_relaxed);
  return fmt::format("the stores cannot write to the disk ({}): try again once they can",
                     e != 0 ? std::generic_category().message(e) : std::string("a write failed"));
}

std::int64_t Pace::bound_at(std::int64_t ps_per_unit, std::int64_t fixed_ns) noexcept {
  const std::int64_t budget = Backlog::kBacklogTime.count() * kPsPerMs - fixed_ns * 1000;
  return std::clamp<std::int64_t>(budget / std::max<std::int64_t>(ps_per_unit, 1), 0, kMaxBacklog);
}

std::int64_t Pace::ps_per_unit() const noexcept {
  return std::max(ps_per_unit_.load(std::memory_order_relaxed), live_ps_.load(std::memory_order_relaxed));
}

std::chrono::nanoseconds Pace::fixed() const noexcept {
  return std::chrono::nanoseconds(fixed_ns_.load(std::memory_order_relaxed));
}

std::int64_t Pace::bound() const noexcept { return bound_at(ps_per_unit(), fixed_ns_.load(std::memory_order_relaxed)); }

std::int64_t Pace::memory_bound() const noexcept {
  // Never below kPaceKeys keys' cost: a slow moment (a directory's sync that alone takes the backlog's time) sets
  // a bound of none, which says nothing of the memory the waiting calls may hold.
  return std::max(bound_at(ps_per_unit_.load(std::memory_order_relaxed), fixed_ns_.load(std::memory_order_relaxed)),
                  Backlog::kPaceKeys * Backlog::kKeyCost);
}

// A small pass overstates the cost per unit (its fixed part is less than what it measures), so it may lower the
// estimate but never raise it: otherwise a slow moment could set a cost per unit whose bound keeps every later pass
// small, and nothing would ever measure it again.
void Pace::measured(std::int64_t cost, std::chrono::steady_clock::duration took,
                    std::chrono::steady_clock::duration fixed) noexcept {
  if (cost <= 0 || fixed_by_test_.load(std::memory_order_relaxed)) return;
  const std::int64_t took_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  const std::int64_t fixed_ns =
      std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(fixed).count(), 0, took_ns);
  follow(fixed_ns_, fixed_ns);
  const std::int64_t sample = std::max<std::int64_t>((took_ns - fixed_ns) * 1000 / cost, 1);
  if (cost < Backlog::kPaceKeys * Backlog::kKeyCost && sample >= ps_per_unit_.load(std::memory_order_relaxed)) {
    return;
  }
  follow(ps_per_unit_, sample);
}

// No more is acknowledged meanwhile than the disk, as it is now, writes in the backlog's time.
void Pace::under_way(std::uint64_t writer, std::chrono::steady_clock::time_point began, std::int64_t cost) {
  if (cost <= 0 || fixed_by_test_.load(std::memory_order_relaxed)) return;
  const std::int64_t elapsed_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
  const std::int64_t beyond_fixed = elapsed_ns - fixed_ns_.load(std::memory_order_relaxed);
  if (beyond_fixed <= 0) return;
  const std::int64_t shown = beyond_fixed * 1000 / cost;  // no less than that: the pass is not over
  if (shown <= ps_per_unit()) return;
  std::lock_guard lock(live_mutex_);
  if (shown <= live_ps_.load(std::memory_order_relaxed)) return;
  live_ps_.store(shown, std::memory_order_relaxed);
  live_owner_ = writer;
}

void Pace::ended(std::uint64_t writer) {
  std::lock_guard lock(live_mutex_);
  if (live_owner_ != writer) return;
  live_owner_ = 0;
  live_ps_.store(0, std::memory_order_relaxed);
}

void Pace::fix(std::int64_t ps_per_unit) noexcept {
  fixed_by_test_.store(ps_per_unit > 0);
  ps_per_unit_.store(ps_per_unit > 0 ? ps_per_unit : kInitialPsPerUnit);
  fixed_ns_.store(0);
}

void Pace::assume(std::int64_t ps_per_unit) noexcept {
  fixed_by_test_.store(false);
  ps_per_unit_.store(ps_per_unit);
  fixed_ns_.store(0);
}

void Room::add(std::int64_t delta, std::int64_t disk) {
  std::lock_guard lock(mutex);
  pending += delta;
  pending_disk += disk;
  if (delta < 0 || disk < 0) wake_locked();
}

void Room::wake_locked() {
  cv.notify_all();
  for (auto& w : waiters) w.second();
  waiters.clear();
}

void Room::publish_locked(std::uint64_t writer, std::uint64_t frontier) {
  for (auto& e : frontiers) {
    if (e.writer != writer) continue;
    const bool raised = frontier > e.frontier;
    e.frontier = frontier;
    if (raised) wake_disk_locked();
    return;
  }
  frontiers.push_back(Frontier{writer, frontier, Failing::No, {}});
  wake_disk_locked();
}

void Room::forget_locked(std::uint64_t writer) {
  std::erase_if(frontiers, [&](const Frontier& e) { return e.writer == writer; });
  wake_disk_locked();
}

void Room::failing_locked(std::uint64_t writer, Failing failing, std::string text) {
  for (auto& e : frontiers) {
    if (e.writer != writer) continue;
    e.failing = failing;
    e.text = std::move(text);
    wake_disk_locked();
    return;
  }
}

void Room::wake_disk_locked() {
  for (auto& w : disk_waiters) w.second();
  disk_waiters.clear();
}

}  // namespace orvik_kvdb::detail

namespace orvik_kvdb::testing {

void fix_write_cost(std::int64_t ps_per_unit) noexcept { detail::Disk::process().pace.fix(ps_per_unit); }

void assume_write_cost(std::int64_t ps_per_unit) noexcept { detail::Disk::process().pace.assume(ps_per_unit); }

void hold_passes(bool held) noexcept { detail::Disk::process().passes_held.store(held); }

void end_sync_threads() noexcept { detail::Disk::process().end_crew_threads(); }

void drop_reserve() noexcept { detail::Disk::process().reserve.drop(); }

std::size_t room_waiters() noexcept {
  detail::Room& room = detail::Disk::process().room;
  std::lock_guard lock(room.mutex);
  return room.waiters.size();
}

}  // namespace orvik_kvdb::testing
