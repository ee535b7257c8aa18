// The stores' disk (disk.hpp): the process's one, its crew of sync threads, the backlog's accounting (a change
// taken, the backlog's growth and shrinking, the frontiers the waits for the disk read, the writers' failures) and
// the writers' pace. The registry of writers is writer.cpp's, the final write final_write.cpp's, the waits of
// coroutines room.cpp's and the reserve reserve.cpp's.
#include "disk.hpp"

#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>

#include "file_io.hpp"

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

Disk::Disk() = default;

Disk::~Disk() { delete crew_.load(std::memory_order_acquire); }

SyncPool& Disk::crew() {
  SyncPool* crew = crew_.load(std::memory_order_acquire);
  if (crew != nullptr) return *crew;
  auto* made = new SyncPool(kSyncThreads);  // the process's is never destroyed
  if (crew_.compare_exchange_strong(crew, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made it first
  return *crew;
}

void Disk::end_crew_threads() noexcept {
  if (SyncPool* crew = crew_.load(std::memory_order_acquire)) crew->end_threads();
}

bool Disk::has_room_locked(std::int64_t need, std::int64_t bound, std::int64_t disk,
                           std::int64_t disk_bound) const noexcept {
  if (exiting_.load(std::memory_order_relaxed)) return true;
  const bool cost_fits = need <= 0 || room_.pending <= 0 || room_.pending + need <= bound;
  const bool disk_fits =
      disk_bound <= 0 || disk <= 0 || room_.pending_disk <= 0 || room_.pending_disk + disk <= disk_bound;
  return cost_fits && disk_fits;
}

std::string Disk::refusal_text() const {
  const int e = reason_.load(std::memory_order_relaxed);
  return fmt::format("the stores cannot write to the disk ({}): try again once they can",
                     e != 0 ? std::generic_category().message(e) : std::string("a write failed"));
}

Disk::Take Disk::take(std::uint64_t writer, std::int64_t need, std::int64_t disk, std::uint64_t durable,
                      bool all_written) {
  std::lock_guard lock(room_.mutex);
  // A key queued already is written once: its change costs only the bytes it adds.
  if ((need > 0 || disk > 0) && !has_room_locked(need, pace_.bound(), disk, disk_bound())) return {};
  room_.pending += need;
  room_.pending_disk += disk;
  pending_seen_.store(room_.pending, std::memory_order_release);
  Take t{true, room_.pending > urgent_level(), ++room_.taken};
  // Numbered for the callers waiting for the disk (on_disk): the writer is no longer all written.
  if (all_written) publish_locked(writer, durable);
  return t;
}

void Disk::add_backlog(std::int64_t delta, std::int64_t disk) {
  std::lock_guard lock(room_.mutex);
  room_.pending += delta;
  room_.pending_disk += disk;
  pending_seen_.store(room_.pending, std::memory_order_release);
  if (delta < 0 || disk < 0) wake_locked();
}

std::int64_t Disk::pending() {
  std::lock_guard lock(room_.mutex);
  return room_.pending;
}

void Disk::publish(std::uint64_t writer, std::uint64_t frontier) {
  std::lock_guard lock(room_.mutex);
  publish_locked(writer, frontier);
}

void Disk::publish_locked(std::uint64_t writer, std::uint64_t frontier) {
  for (auto& e : room_.frontiers) {
    if (e.writer != writer) continue;
    const bool raised = frontier > e.frontier;
    e.frontier = frontier;
    if (raised) wake_disk_locked();
    return;
  }
  room_.frontiers.push_back(Room::Frontier{writer, frontier, Failing::No, {}});
  wake_disk_locked();
}

void Disk::forget(std::uint64_t writer) {
  std::lock_guard lock(room_.mutex);
  std::erase_if(room_.frontiers, [&](const Room::Frontier& e) { return e.writer == writer; });
  wake_disk_locked();
}

void Disk::failing(std::uint64_t writer, Failing failing, std::string text) {
  std::lock_guard lock(room_.mutex);
  for (auto& e : room_.frontiers) {
    if (e.writer != writer) continue;
    e.failing = failing;
    e.text = std::move(text);
    break;
  }
  wake_disk_locked();
  // Callers waiting for room learn it at once: they are refused.
  if (failing != Failing::No) wake_locked();
}

bool Disk::wait_for_room(std::int64_t need, std::int64_t on_disk, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(room_.mutex);
  return room_.cv.wait_until(lock, deadline, [&] {
    return has_room_locked(need, pace_.bound(), on_disk, disk_bound()) || refuses();
  });
}

Backlog Disk::backlog() {
  Backlog b;
  b.ps_per_unit = pace_.ps_per_unit();
  b.fixed = pace_.fixed();
  b.bound = pace_.bound();
  b.reserve = reserve_.holds();
  std::lock_guard lock(room_.mutex);
  b.pending = room_.pending;
  b.disk = room_.pending_disk;
  b.waiting = room_.waiting;
  return b;
}

std::size_t Disk::room_waiters() {
  std::lock_guard lock(room_.mutex);
  return room_.waiters.size();
}

void Disk::wake_locked() {
  room_.cv.notify_all();
  for (auto& w : room_.waiters) w.second();
  room_.waiters.clear();
}

void Disk::wake_disk_locked() {
  for (auto& w : room_.disk_waiters) w.second();
  room_.disk_waiters.clear();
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

}  // namespace orvik_kvdb::detail
