#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "file_io.hpp"
#include "disk.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/ops.hpp"
#include "kvdb/writers.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/will_exit.hpp"

namespace orvik_kvdb {

using detail::Disk;

namespace {
constexpr std::string_view kFileDbTarget = "orvik_kvdb::file_db";

// The cost of one queued change: a file to replace (or remove) and its bytes.
std::int64_t cost_of(const std::optional<Bytes>& v) noexcept {
  return Backlog::kKeyCost + (v ? static_cast<std::int64_t>(v->size()) : 0);
}

// What a pass left to write again: its cost and what it may take on the disk.
struct Left {
  std::int64_t cost = 0;
  std::int64_t disk = 0;
};

// A failure of the disk (every store's), not of one store's own directory (gone, or not ours to write).
bool the_disks(std::error_code failure) noexcept {
  const int e = failure.value();
  return !(e == ENOENT || e == ENOTDIR || e == EACCES || e == EPERM);
}

constexpr std::string_view kRestoringText = "the stores are being restored: try again after the restart";
constexpr std::string_view kBusyText = "the stores could not write the earlier changes in time: try again later";
constexpr std::string_view kStoreUnwritableText = "a store cannot write to its directory: try again once it can";

// A store's own failure, naming it: its directory, and the system's reason.
std::string store_unwritable_text(const std::filesystem::path& dir, int e) {
  return fmt::format("the store {} cannot write to its directory ({}): try again once it can", dir.string(),
                     e != 0 ? std::generic_category().message(e) : std::string("a write failed"));
}
}  // namespace

std::string display(Refusal r) {
  switch (r) {
    case Refusal::Restoring: return std::string(kRestoringText);
    case Refusal::Busy: return std::string(kBusyText);
    case Refusal::Unwritable: return Disk::process().refusal_text();
    case Refusal::StoreUnwritable: return std::string(kStoreUnwritableText);
  }
  return "the store refused the change";
}

Backlog backlog() noexcept {
  Disk& disk = Disk::process();
  Backlog b;
  b.ps_per_unit = disk.pace.ps_per_unit();
  b.fixed = disk.pace.fixed();
  b.bound = disk.pace.bound();
  b.reserve = disk.reserve.holds();
  std::lock_guard lock(disk.room.mutex);
  b.pending = disk.room.pending;
  b.disk = disk.room.pending_disk;
  b.waiting = disk.room.waiting;
  return b;
}

namespace {
// Keeps at most this much of the final write's limit for its report.
constexpr std::chrono::milliseconds kExitReport{100};

// What the stores hold unwritten. A change is acknowledged when its caller was answered that it is taken: one taken
// before the exit's signal; from the signal on, callers answer a change once it is on disk (on_disk), so one
// not written was not answered. A key counts once however often it changed, as acknowledged when any of its
// changes since its last write was.
struct Unwritten {
  std::size_t changes = 0;
  std::size_t stores = 0;
  std::size_t writing = 0;  // of the changes, those of stores that can write (their last pass did not fail)
  std::size_t acknowledged = 0;  // of the changes, those acknowledged
  std::size_t acknowledged_stores = 0;
};
Unwritten unwritten_changes();

// The exit path's last step: the writers write every period, so changes acknowledged in the last one would
// otherwise be lost. The servers answer until the end, so the stores first stop acknowledging (a change made
// from now on holds its caller until the process ends), then write what they queued; the backlog's bound keeps
// that within the limit. Stores held by stop_all_writers stay as they are (a restart of the box is under way).
void flush_on_exit(std::chrono::milliseconds limit) {
  Disk& disk = Disk::process();
  disk.exiting.store(true);
  {
    // Callers waiting for room stop waiting: they are not acknowledged either.
    std::lock_guard lock(disk.room.mutex);
    disk.room.wake_locked();
  }
  // Whether the process may stay for what is still being written is decided at once, before this thread could
  // wait long for its turn on a loaded machine (the limit would pass meanwhile, and with it what the stores
  // acknowledged); why it stays is said once half the limit has passed with the write unfinished. The end of the
  // limit is kept for saying what was not written, so that it is said before the process ends.
  const auto began = std::chrono::steady_clock::now();
  std::chrono::milliseconds report = std::min(limit / 5, kExitReport);
  if (unwritten_changes().writing > 0) will_exit::may_stay();
  if (flush_all(limit / 2)) return;
  Unwritten left = unwritten_changes();
  if (left.changes == 0) return;  // held stores only, or a directory sync that failed (logged by its writer)
  if (left.writing == 0) {
    // No store that can write holds a change: what is left is given the rest of the limit all the same.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (limit > spent + report && flush_all(limit - spent - report)) return;
    left = unwritten_changes();
    if (left.changes == 0) return;
  }
  // What the stores acknowledged is still being written (a disk that another program slowed until the signal):
  // the process stays for it, up to the exit's bound, and so it does for the changes whose callers wait for
  // their answer. Stores that cannot write are not waited for.
  if (left.writing > 0) {
    const std::string why =
        left.acknowledged > 0
            ? fmt::format("{} acknowledged change(s) of {} store(s) are still being written", left.acknowledged,
                          left.acknowledged_stores)
            : fmt::format("{} change(s) of {} store(s) whose callers wait for their answer are still being written",
                          left.changes, left.stores);
    const std::chrono::milliseconds longer = will_exit::stay_for(
        fmt::format("the stores' final write did not end within the exit's grace: {}, and the process stays until "
                    "they are, at most {} ms",
                    why, will_exit::kFinalWriteBound.count()));
    report = std::min(longer / 5, kExitReport);
    if (longer > report && flush_all(longer - report)) return;
    left = unwritten_changes();
    if (left.changes == 0) return;
  }
  // The logger's queue is not printed once the process ends, and these lines come at its very end.
  if (left.acknowledged > 0) {
    util::log::write_now(util::log::Level::Error, kFileDbTarget,
                         fmt::format("the stores' final write did not finish: {} acknowledged change(s) of {} "
                                     "store(s) are not written",
                                     left.acknowledged, left.acknowledged_stores));
  }
  if (left.changes > left.acknowledged) {
    util::log::write_now(util::log::Level::Warn, kFileDbTarget,
                         fmt::format("the stores' final write left {} change(s) taken since the exit's signal "
                                     "unwritten; their callers were not answered",
                                     left.changes - left.acknowledged));
  }
}

// The caller of a change made after the final flush began waits here for the end of the process, so that no
// answer says it is stored. Called outside every lock of the store.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// What a writer says of a change offered to its queue.
struct Offer {
  enum Kind : std::uint8_t { Queued, Exiting, Held, Unwritable, StoreUnwritable, Full } kind = Queued;
  std::int64_t need = 0;  // Full: the cost the change would add to the backlog
  std::int64_t disk = 0;  // Full: what it would add on the disk
  Taken taken_as{};       // Queued: the change as the writer took it
  bool taken() const noexcept { return kind == Queued || kind == Exiting; }
};
}  // namespace

/// The write-behind thread of one store and its queue.
class Writer {
 public:
  Writer(Disk& disk, std::filesystem::path dir, std::chrono::milliseconds period)
      : disk_(disk), id_(disk.writer_id()), dir_(std::move(dir)), period_(period) {}
  ~Writer() { stop(); }

  std::error_code start() {
    // Linux allows 15 characters in a thread name.
    std::string name = "db-" + dir_.string();
    if (name.size() > 15) name.resize(15);
    // A store opened while the writers are held is held as well: it refuses changes until they are resumed.
    std::lock_guard registry(disk_.registry_mutex);
    {
      std::lock_guard lock(mutex_);
      holds_ = disk_.holds;
      closed_ = disk_.holds;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return e.code();
    }
    ::pthread_setname_np(thread_.native_handle(), name.c_str());
    {
      std::lock_guard room(disk_.room.mutex);
      disk_.room.publish_locked(id_, detail::Room::kAllWritten);
    }
    disk_.writers.push_back(this);
    if (!will_exit::add_exit_step(flush_on_exit)) {
      util::log::error(kFileDbTarget, "the stores' final write could not be registered: the exit may lose changes");
    }
    return {};
  }

  // Offers one change (a value, or none for a removal) to the queue. Thread: any; never waits (the caller
  // waits for room, outside the store's locks, when the backlog is full). A stopped writer drops the change.
  // Exiting once the exit's final flush has begun: the change may not be written. Read under the same lock as
  // the queue, so a change taken by the final pass is never refused and a refused one is never acknowledged.
  /// What offer() would refuse now whatever the room: held, or unable to write; none when it would take a change.
  std::optional<Refusal> refusal_now() {
    std::lock_guard lock(mutex_);
    if (stop_) return std::nullopt;
    if (closed_ > 0) return Refusal::Restoring;
    if (disk_.refuses()) return Refusal::Unwritable;
    if (unwritable_.load(std::memory_order_relaxed)) {
      return own_failure_.load(std::memory_order_relaxed) ? Refusal::StoreUnwritable : Refusal::Unwritable;
    }
    return std::nullopt;
  }

  Offer offer(std::string_view key, const std::optional<Bytes>& value) {
    std::lock_guard lock(mutex_);
    if (stop_) return {};
    if (closed_ > 0) return {Offer::Held};
    // Nothing is taken that could not be written: the acknowledged changes wait for the disk as they are.
    if (disk_.refuses()) return {Offer::Unwritable};
    if (unwritable_.load(std::memory_order_relaxed)) {
      return {own_failure_.load(std::memory_order_relaxed) ? Offer::StoreUnwritable : Offer::Unwritable};
    }
    auto it = queued_.find(key);
    const std::int64_t need = cost_of(value) - (it != queued_.end() ? cost_of(it->second.value) : 0);
    const std::int64_t disk = disk_of(key, value) - (it != queued_.end() ? disk_of(key, it->second.value) : 0);
    bool pressing = false;
    {
      std::lock_guard room(disk_.room.mutex);
      // A key queued already is written once: its change costs only the bytes it adds.
      if ((need > 0 || disk > 0) && !disk_.has_room_locked(need, disk_.pace.bound(), disk, disk_.disk_bound())) {
        return {Offer::Full, need, disk};
      }
      disk_.room.pending += need;
      disk_.room.pending_disk += disk;
      pressing = disk_.room.pending > disk_.urgent_level();
      // Numbered for the callers waiting for the disk (on_disk): this writer is no longer all written.
      const bool all_written = last_taken_ <= durable_;
      last_taken_ = ++disk_.room.taken;
      if (all_written) disk_.room.publish_locked(id_, durable_);
    }
    // From the exit's signal on a caller answers a change once it is on disk: until then it is not acknowledged.
    const bool exiting = will_exit::will_exit();
    if (it != queued_.end()) {
      it->second.value = value;
      if (!exiting && !it->second.acknowledged) {
        it->second.acknowledged = true;
        --queued_unanswered_;
      }
    } else {
      queued_.emplace(std::string(key), Queued{value, !exiting});
      if (exiting) ++queued_unanswered_;
    }
    queued_cost_ += need;
    queued_disk_ += disk;
    // Much is waiting: write it now rather than at the end of the period. This comes well below the level
    // where coroutines wait for room (soft_bound): callers kept at that level by their wait never reach a level
    // above it, and would otherwise wait for the period at every pass. From the exit's signal on, callers wait
    // for their change to be written before they answer: every change is written at once.
    if ((pressing || exiting) && !urgent_) {
      urgent_ = true;
      cv_.notify_all();
    }
    return {disk_.exiting.load(std::memory_order_relaxed) ? Offer::Exiting : Offer::Queued, 0, 0, {id_, last_taken_}};
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() || stop_ || holds_ > 0) return false;
    const std::uint64_t mine = ++flush_requested_;
    cv_.notify_all();
    const bool done = cv_.wait_for(lock, timeout, [&] { return flush_done_ >= mine; });
    return done && all_written_;
  }

  void stop() {
    {
      std::lock_guard lock(disk_.registry_mutex);
      std::erase(disk_.writers, this);
    }
    halt();
  }

  // Refuses changes from now on, until resume().
  void close() {
    std::lock_guard lock(mutex_);
    ++closed_;
  }

  // After close(): flushes, then keeps the thread from writing until resume(). Returns once no pass is under
  // way, so nothing is written after the call. True when everything queued before it was written.
  bool hold(std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mutex_);
      if (holds_ > 0) {  // held already: nothing has been written since, and nothing queued
        ++holds_;
        return queued_.empty() && passing_cost_ == 0 && all_written_;
      }
    }
    const bool written = flush(timeout);
    std::unique_lock lock(mutex_);
    if (++holds_ == 1) {
      disk_.room.add(-(queued_cost_ + passing_cost_), -(queued_disk_ + passing_disk_));  // never written
      publish_frontier_locked();
    }
    cv_.wait(lock, [&] { return !passing_; });
    return written;
  }

  // Held, with everything it took written: its memory may be read again from its directory (FileDb::reload).
  bool held_and_written() {
    std::lock_guard lock(mutex_);
    return holds_ > 0 && !passing_ && queued_.empty() && passing_cost_ == 0 && all_written_ &&
           pass_left_.load(std::memory_order_relaxed) == 0;
  }

  // The changes taken and not yet on disk: queued, in the pass under way, waiting for a retry, or kept in memory
  // only; and of them, those acknowledged. None for a held store (its changes are refused; a restart is under
  // way).
  struct Pending {
    std::size_t changes = 0;
    std::size_t acknowledged = 0;
  };
  Pending unwritten() {
    std::lock_guard lock(mutex_);
    if (holds_ > 0) return {};
    const std::size_t changes = queued_.size() + pass_left_.load(std::memory_order_relaxed);
    const std::size_t unanswered = queued_unanswered_ + unanswered_left_n_.load(std::memory_order_relaxed);
    return {changes, changes > unanswered ? changes - unanswered : 0};
  }

  // The last pass did not fail.
  bool can_write() const noexcept { return !unwritable_.load(std::memory_order_relaxed); }

  // The disk it writes to, which it shares with every store.
  Disk& disk() const noexcept { return disk_; }

  void resume() {
    {
      std::lock_guard lock(mutex_);
      if (holds_ > 0 && --holds_ == 0) {
        disk_.room.add(queued_cost_ + passing_cost_, queued_disk_ + passing_disk_);
        publish_frontier_locked();
      }
      if (closed_ > 0) --closed_;
    }
    cv_.notify_all();
  }

  // Stops the thread after its last pass; the caller has taken the writer out of the registry. A held writer
  // writes nothing more: what it queued is dropped.
  void halt() {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    // What was not written is no longer anyone's backlog, and nobody waits for it.
    if (holds_ == 0) disk_.room.add(-(queued_cost_ + passing_cost_), -(queued_disk_ + passing_disk_));
    queued_cost_ = 0;
    passing_cost_ = 0;
    queued_disk_ = 0;
    passing_disk_ = 0;
    {
      std::lock_guard room(disk_.room.mutex);
      disk_.room.forget_locked(id_);
    }
    if (unwritable_.exchange(false)) (unwritable_disk_ ? disk_.unwritable : disk_.stuck).fetch_sub(1);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    auto next = std::chrono::steady_clock::now() + period_;
    for (;;) {
      cv_.wait_until(lock, next, [&] {
        return stop_ || (holds_ == 0 && !disk_.passes_held.load() && (flush_requested_ != flush_done_ || urgent_));
      });
      if (holds_ > 0) {
        if (stop_) break;
        cv_.wait(lock, [&] { return stop_ || holds_ == 0; });
        continue;  // the next pass comes at once: the period has passed
      }
      if (!stop_ && disk_.passes_held.load()) {
        next = std::chrono::steady_clock::now() + period_;
        continue;
      }
      const bool stopping = stop_;
      const std::uint64_t requested = flush_requested_;
      const std::uint64_t taking = last_taken_;  // every change of this writer up to it is in this pass
      urgent_ = false;
      KeyMap<Queued> taken = std::exchange(queued_, {});
      queued_unanswered_ = 0;
      passing_cost_ += std::exchange(queued_cost_, 0);  // still the backlog until written
      passing_disk_ += std::exchange(queued_disk_, 0);
      passing_ = true;
      pass_left_.fetch_add(taken.size(), std::memory_order_relaxed);
      lock.unlock();
      while (!taken.empty()) {
        auto node = taken.extract(taken.begin());
        // Before the exit's signal every change is acknowledged, and nothing is noted.
        if (!node.mapped().acknowledged) {
          unanswered_left_.insert(node.key());
        } else if (!unanswered_left_.empty()) {
          unanswered_left_.erase(node.key());
        }
        if (node.mapped().value) {
          merger_.merge(op::Set{std::move(node.key()), std::move(*node.mapped().value)});
        } else {
          merger_.merge(op::Delete{std::move(node.key())});
        }
      }
      unanswered_left_n_.store(unanswered_left_.size(), std::memory_order_relaxed);
      Left left;
      if (!merger_.empty() || dir_unsynced_) left = write_pass();
      disk_.reserve.tend(disk_.unwritable.load(std::memory_order_relaxed) > 0);
      const bool ok = merger_.empty() && !dir_unsynced_ && lost_.empty();
      lock.lock();
      passing_ = false;
      pass_left_.store(merger_.size() + lost_.size(), std::memory_order_relaxed);
      const std::int64_t done = passing_cost_ - left.cost;
      const std::int64_t done_disk = passing_disk_ - left.disk;
      passing_cost_ = left.cost;
      passing_disk_ = left.disk;
      if (holds_ == 0 && (done != 0 || done_disk != 0)) disk_.room.add(-done, -done_disk);
      // A key that can never be written (lost_) stays in memory only: nobody waits for it.
      if (merger_.empty() && !dir_unsynced_) durable_ = std::max(durable_, taking);
      publish_frontier_locked();
      all_written_ = ok;
      flush_done_ = requested;
      cv_.notify_all();
      if (stopping) break;
      next = std::chrono::steady_clock::now() + period_;
      // Callers may be waiting for room: while much is queued, the next pass comes at once.
      if (!queued_.empty() && pending() > disk_.urgent_level()) urgent_ = true;
    }
    if (holds_ > 0) {
      for (auto& [key, queued] : std::exchange(queued_, {})) {
        merger_.merge(queued.value ? DbOp{op::Set{key, *queued.value}} : DbOp{op::Delete{key}});
      }
      if (!merger_.empty()) {
        const DbOps left = std::move(merger_).into_ops();
        util::log::info(kFileDbTarget, "{} change(s) of {} made while the writers were held are not written",
                        left.sets.size() + left.deletes.size() + (left.clear ? 1 : 0), dir_.string());
      }
      return;
    }
    if (!merger_.empty()) {
      const DbOps left = std::move(merger_).into_ops();
      util::log::warn(kFileDbTarget, "{} change(s) of {} could not be written before closing",
                      left.sets.size() + left.deletes.size(), dir_.string());
    }
    if (dir_unsynced_) {
      util::log::warn(kFileDbTarget, "the last changes of {} may not survive a power loss: the directory is not synced",
                      dir_.string());
    }
  }

  // Applies the merged batch; what fails goes back into the merger for the next pass. Then syncs the directory
  // if anything in it changed since its last successful sync. Measures the pass for the backlog's bound. The
  // files written leave the backlog (passing_cost_) during the pass. A pass that failed for want of space once
  // the stores' reserve was given back for it (kvdb/reserve.hpp) is made again at once. Returns what went back
  // into the merger.
  Left write_pass() {
    const auto began = std::chrono::steady_clock::now();
    const std::uint64_t given_back = disk_.reserve.given_back();
    DbOps batch = std::move(merger_).into_ops();
    merger_ = DbOpMerger{};
    std::int64_t cost = (batch.clear ? Backlog::kKeyCost : 0) +
                        static_cast<std::int64_t>(batch.deletes.size()) * Backlog::kKeyCost;
    for (const auto& [key, value] : batch.sets) cost += Backlog::kKeyCost + static_cast<std::int64_t>(value.size());
    Left left;
    bool changed = false;
    std::error_code failure;  // the last failure a retry may mend: the writer cannot write
    bool failed_any = false;  // a write or sync failed, for whatever reason: the pass measures nothing
    if (batch.clear) {
      if (auto r = fsdb_exec(dir_, op::Clear{}); !r) {
        util::log::warn(kFileDbTarget, "clearing {} failed: {}", dir_.string(), r.error().message());
        failed_any = true;
      }
    }
    const auto one_done = [&] {
      if (pass_left_.load(std::memory_order_relaxed) > 0) pass_left_.fetch_sub(1, std::memory_order_relaxed);
    };
    // The files written leave the backlog while the pass goes on, a few at a time, so that callers waiting for
    // room queue the next pass's changes meanwhile.
    std::int64_t written = 0;
    std::int64_t written_disk = 0;
    const auto release = [&] {
      std::lock_guard lock(mutex_);
      passing_cost_ -= written;
      passing_disk_ -= written_disk;
      if (holds_ == 0) disk_.room.add(-written, -written_disk);
      written = 0;
      written_disk = 0;
    };
    detail::write_all(
        dir_, batch.sets, disk_.crew(),
        [&](const std::string& key, std::error_code ec) {
          one_done();
          if (!ec) {
            changed = true;
            recovered(key);
            const Bytes& value = batch.sets.at(key);
            written += Backlog::kKeyCost + static_cast<std::int64_t>(value.size());
            written_disk += disk_.reserve.disk_of(key.size() + value.size());
            if (written >= disk_.pace.bound() / 8) release();
            return;
          }
          failed_any = true;
          if (failed(key, "write", ec)) {
            failure = ec;
            const Bytes& value = batch.sets.at(key);
            left.cost += Backlog::kKeyCost + static_cast<std::int64_t>(value.size());
            left.disk += disk_.reserve.disk_of(key.size() + value.size());
            merger_.merge(op::Set{key, value});
          }
        },
        [&] { disk_.pace.under_way(id_, began, cost); });
    for (auto& key : batch.deletes) {
      one_done();
      auto r = detail::remove_value(dir_, file_name_of(key));
      if (r) {
        changed = true;
        recovered(key);
        continue;
      }
      failed_any = true;
      if (failed(key, "removal", r.error())) {
        failure = r.error();
        left.cost += Backlog::kKeyCost;
        merger_.merge(op::Delete{std::move(key)});
      }
    }
    if (written > 0) release();
    dir_unsynced_ = dir_unsynced_ || changed;
    // The part of the pass that does not grow with its size: the directory's sync.
    std::chrono::steady_clock::duration fixed{};
    if (dir_unsynced_) {
      const auto dir_began = std::chrono::steady_clock::now();
      if (auto e = sync_directory()) {
        failure = e;
        failed_any = true;
      }
      fixed = std::chrono::steady_clock::now() - dir_began;
    }
    // A failed pass teaches nothing of the disk's pace: a full disk fails fast, and its passes would raise the
    // bound toward its cap.
    if (!failed_any) disk_.pace.measured(cost, std::chrono::steady_clock::now() - began, fixed);
    disk_.pace.ended(id_);
    // Out of space: the stores' reserve is given back (by this pass, or by another writer's meanwhile), and what
    // failed is written at once in its room. Once only: the next pass that fails finds it given back already.
    if (failure && !merger_.empty() &&
        (disk_.reserve.give_back(failure) || disk_.reserve.given_back() != given_back)) {
      return write_pass();
    }
    can_write(failure, merger_.empty() && !dir_unsynced_);
    return left;
  }

  // After a pass: `failure`, the last failure a retry may mend (none when the pass wrote or could not write only
  // keys whose names the file system refuses); `all_done`, nothing left to retry. From a failure on, the store
  // refuses changes (Refusal::Unwritable), every store when the failure is the disk's (the_disks), and the
  // callers waiting for room or for the disk learn it at once; a pass that leaves nothing to retry takes the
  // refusal back.
  void can_write(std::error_code failure, bool all_done) {
    if (failure) {
      const bool disk = the_disks(failure);
      // The disk's reason is every store's, and their refusals give it; a store's own is its alone.
      if (disk) {
        disk_.reason.store(failure.value(), std::memory_order_relaxed);
      } else {
        own_errno_.store(failure.value(), std::memory_order_relaxed);
      }
      if (unwritable_.load(std::memory_order_relaxed) && disk != unwritable_disk_) {
        (unwritable_disk_ ? disk_.unwritable : disk_.stuck).fetch_sub(1);
        unwritable_.store(false, std::memory_order_relaxed);
      }
      if (!unwritable_.load(std::memory_order_relaxed)) {
        unwritable_disk_ = disk;
        own_failure_.store(!disk, std::memory_order_relaxed);
        (disk ? disk_.unwritable : disk_.stuck).fetch_add(1);
        unwritable_.store(true, std::memory_order_relaxed);
        util::log::warn(kFileDbTarget, "{} cannot be written ({}): {} refused until it can", dir_.string(),
                        failure.message(), disk ? "every store's changes are" : "its changes are");
      }
      const std::string text = disk ? disk_.refusal_text() : store_unwritable_text(dir_, failure.value());
      std::lock_guard room(disk_.room.mutex);
      disk_.room.failing_locked(id_, disk ? detail::Failing::Disk : detail::Failing::OwnDirectory, text);
      disk_.room.wake_locked();
      return;
    }
    if (unwritable_.load(std::memory_order_relaxed) && all_done) {
      unwritable_.store(false, std::memory_order_relaxed);
      own_failure_.store(false, std::memory_order_relaxed);
      (unwritable_disk_ ? disk_.unwritable : disk_.stuck).fetch_sub(1);
      {
        std::lock_guard room(disk_.room.mutex);
        disk_.room.failing_locked(id_, detail::Failing::No, {});
      }
      util::log::info(kFileDbTarget, "{} is written again: changes are taken again", dir_.string());
    }
  }

 public:
  // The text of this store's own failure (Refusal::StoreUnwritable): its directory and the system's reason.
  std::string own_failure_text() const { return store_unwritable_text(dir_, own_errno_.load(std::memory_order_relaxed)); }

 private:

  // A rename or removal is durable once its directory is synced; until a sync succeeds, every pass tries again.
  // The sync's failure, or none.
  std::error_code sync_directory() {
    if (auto r = util::fs::sync_dir(dir_); !r) {
      if (r.error().value() != sync_errno_) {
        sync_errno_ = r.error().value();
        util::log::warn(kFileDbTarget, "syncing {} failed: {}; retrying", dir_.string(), r.error().message());
      }
      return r.error();
    }
    if (sync_errno_ != 0) util::log::info(kFileDbTarget, "{} synced after retry", dir_.string());
    sync_errno_ = 0;
    dir_unsynced_ = false;
    return {};
  }

  // Under mutex_: tells the callers waiting for the disk how far this writer's changes are on disk.
  void publish_frontier_locked() {
    const std::uint64_t frontier =
        holds_ > 0 || last_taken_ <= durable_ ? detail::Room::kAllWritten : durable_;  // held: never written
    std::lock_guard room(disk_.room.mutex);
    disk_.room.publish_locked(id_, frontier);
  }

  // Logs a failure once per key and error; true when the change should be retried.
  bool failed(const std::string& key, std::string_view what, std::error_code ec) {
    if (detail::is_permanent(ec)) {
      util::log::warn(kFileDbTarget, "{} of key {:?} in {} failed: {}; the key stays in memory only", what, key,
                      dir_.string(), ec.message());
      failing_.erase(key);
      lost_.insert(key);
      return false;
    }
    auto [it, inserted] = failing_.try_emplace(key, ec.value());
    if (inserted || it->second != ec.value()) {
      it->second = ec.value();
      util::log::warn(kFileDbTarget, "{} of key {:?} in {} failed: {}; retrying", what, key, dir_.string(), ec.message());
    }
    return true;
  }

  // After a key's file is written or removed: its change is on disk.
  void recovered(const std::string& key) {
    if (!unanswered_left_.empty() && unanswered_left_.erase(key) > 0) {
      unanswered_left_n_.store(unanswered_left_.size(), std::memory_order_relaxed);
    }
    if (!failing_.empty() && failing_.erase(key) > 0) {
      util::log::info(kFileDbTarget, "key {:?} in {} written after retry", key, dir_.string());
    }
    if (!lost_.empty()) lost_.erase(key);
  }

  // What a change may take on the disk until it is written (a long key's file holds its key too); a removal
  // takes none.
  std::int64_t disk_of(std::string_view key, const std::optional<Bytes>& v) const noexcept {
    return v ? disk_.reserve.disk_of(key.size() + v->size()) : 0;
  }

  // The backlog of the stores now.
  std::int64_t pending() {
    std::lock_guard room(disk_.room.mutex);
    return disk_.room.pending;
  }

  Disk& disk_;
  const std::uint64_t id_;  // this writer's number among the disk's, in its changes' Taken
  const std::filesystem::path dir_;
  const std::chrono::milliseconds period_;
  std::thread thread_;

  std::mutex mutex_;  // taken before the disk's room.mutex
  std::condition_variable cv_;
  // A key's last change (a value, or none for a removal), and whether a change of it since its last write was
  // acknowledged (Unwritten).
  struct Queued {
    std::optional<Bytes> value;
    bool acknowledged = false;
  };
  KeyMap<Queued> queued_;                // guarded by mutex_
  std::size_t queued_unanswered_ = 0;    // guarded by mutex_: the keys of queued_ not acknowledged
  std::int64_t queued_cost_ = 0;       // guarded by mutex_: the cost of queued_
  std::int64_t passing_cost_ = 0;      // guarded by mutex_: of what the thread took and has not written yet
  std::int64_t queued_disk_ = 0;       // guarded by mutex_: what queued_ may take on the disk
  std::int64_t passing_disk_ = 0;      // guarded by mutex_: and what the thread took
  bool urgent_ = false;                // guarded by mutex_: the next pass comes at once
  bool stop_ = false;                  // guarded by mutex_
  int closed_ = 0;                     // guarded by mutex_: hold() calls begun and not yet resumed: refusing
  int holds_ = 0;                      // guarded by mutex_: hold() calls not yet resumed
  bool passing_ = false;               // guarded by mutex_: the thread is writing a batch
  std::uint64_t flush_requested_ = 0;  // guarded by mutex_
  std::uint64_t flush_done_ = 0;       // guarded by mutex_
  bool all_written_ = true;            // guarded by mutex_
  // Written by the writer thread, read by unwritten(): the changes of the pass under way not yet done, and
  // between passes those left for the next (retried or kept in memory only).
  std::atomic<std::size_t> pass_left_{0};
  // Writer thread only: the keys taken by a pass with no acknowledged change (all made since the exit's signal) and
  // not written since (in the pass under way, left for a retry, or kept in memory only); their count, read by
  // unwritten().
  std::unordered_set<std::string> unanswered_left_;
  std::atomic<std::size_t> unanswered_left_n_{0};
  std::uint64_t last_taken_ = 0;  // guarded by mutex_: the number of the last change taken (Room::taken)
  std::uint64_t durable_ = 0;     // guarded by mutex_: every change taken up to this number is on disk

  // Writer thread only:
  DbOpMerger merger_;
  KeyMap<int> failing_;  // key -> errno last logged
  // Keys whose last change failed for good (the file system refuses the name); no flush succeeds until they
  // change again.
  std::unordered_set<std::string> lost_;
  bool dir_unsynced_ = false;  // something changed in the directory since its last successful sync
  int sync_errno_ = 0;         // the error of the directory's last failed sync (logged), or 0
  // The last pass failed: counted in the disk's unwritable (its failure, unwritable_disk_) or stuck (halt takes
  // it back). Written by the writer thread (and halt), read by offer.
  std::atomic<bool> unwritable_{false};
  bool unwritable_disk_ = false;
  // Read by offer and the refusals' text: the failure is the store's own directory's (not the disk's), and the
  // system's reason of the last one.
  std::atomic<bool> own_failure_{false};
  std::atomic<int> own_errno_{0};
};

FileDb::Opened::Opened() = default;
FileDb::Opened::Opened(Opened&&) noexcept = default;
FileDb::Opened::~Opened() = default;

namespace {
// Every key and value the directory holds: one key per regular file (a long key's file holds its key); temporary
// files are removed.
std::expected<KeyMap<Bytes>, std::error_code> read_values(const std::filesystem::path& dir) {
  KeyMap<Bytes> values;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    const std::string name = it->path().filename().string();
    if (is_temp_file_name(name)) {
      // Left by a write that a crash interrupted (the value file still holds its previous content), unless
      // another process that runs is writing it.
      if (detail::is_abandoned_temp_file(name)) std::filesystem::remove(it->path(), sec);
      continue;
    }
    std::optional<std::string> key = file_name_to_key(name);  // none only for names of "&" alone
    if (!key) continue;
    auto content = util::fs::read_file(it->path());
    if (!content) return std::unexpected(content.error());
    if (auto long_key = detail::read_long_key_file(name, *content)) {
      values.insert_or_assign(std::move(long_key->first), Bytes::copy_of(long_key->second));
      continue;
    }
    values.insert_or_assign(std::move(*key), Bytes::copy_of(*content));
  }
  if (ec) return std::unexpected(ec);
  return values;
}
}  // namespace

std::expected<FileDb::Opened, std::error_code> FileDb::open_parts(const std::filesystem::path& dir,
                                                                  std::chrono::milliseconds flush_period) {
  Opened o;
  o.dir = dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  // The process's one disk: its stores share it (and its exit).
  Disk& disk = Disk::process();
  disk.reserve.check_device(dir);
  auto values = read_values(dir);
  if (!values) return std::unexpected(values.error());
  o.values = std::move(*values);
  o.writer = std::make_unique<Writer>(disk, dir, flush_period);
  if (auto sec = o.writer->start()) return std::unexpected(sec);
  return o;
}

std::expected<std::unique_ptr<FileDb>, std::error_code> FileDb::open(const std::filesystem::path& dir,
                                                                     std::chrono::milliseconds flush_period) {
  auto o = open_parts(dir, flush_period);
  if (!o) return std::unexpected(o.error());
  return std::unique_ptr<FileDb>(new FileDb(std::move(*o)));
}

FileDb::FileDb(Opened&& o) : dir_(std::move(o.dir)), mem_(std::move(o.values)), writer_(std::move(o.writer)) {}

FileDb::~FileDb() {
  if (writer_) writer_->stop();
}

std::vector<std::string> FileDb::scan_keys(const std::function<bool(std::string_view)>& pred) const {
  return mem_.scan_keys(pred);
}

std::optional<Bytes> FileDb::get(std::string_view key) const { return mem_.get(key); }

KeyMap<Bytes> FileDb::get_many(std::span<const std::string> keys) const { return mem_.get_many(keys); }

namespace {
// Waits, outside every lock of the store, until a change of cost `need` fits in the backlog; false when
// `deadline` passes first.
// A writer that cannot write ends the wait too: the change is refused then.
bool wait_for_room(Disk& disk, std::int64_t need, std::int64_t on_disk,
                   std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(disk.room.mutex);
  return disk.room.cv.wait_until(lock, deadline, [&] {
    return disk.has_room_locked(need, disk.pace.bound(), on_disk, disk.disk_bound()) || disk.refuses();
  });
}

// Offers a change until it is taken or refused: a full backlog is waited for (at most FileDb::kRoomWait).
template <class F>
Changed change(Disk& disk, F&& offer) {
  const auto deadline = std::chrono::steady_clock::now() + FileDb::kRoomWait;
  for (;;) {
    // The room the change counts on is really there: a reserve another program emptied is made whole again first,
    // or, when the disk has no room for it, the change is refused as every change is without a reserve.
    if (disk.reserve.short_of_room()) disk.reserve.make_whole();
    const Offer o = offer();
    switch (o.kind) {
      case Offer::Queued: return o.taken_as;
      case Offer::Exiting: wait_for_the_end();
      case Offer::Held: return std::unexpected(Refusal::Restoring);
      case Offer::Unwritable: return std::unexpected(Refusal::Unwritable);
      case Offer::StoreUnwritable: return std::unexpected(Refusal::StoreUnwritable);
      case Offer::Full: break;
    }
    if (!wait_for_room(disk, o.need, o.disk, deadline)) {
      util::log::warn(kFileDbTarget, "a change was refused: the stores' backlog stayed full for {} ms",
                      FileDb::kRoomWait.count());
      return std::unexpected(Refusal::Busy);
    }
  }
}
}  // namespace

Changed FileDb::set(std::string key, Bytes value) {
  return change(writer_->disk(), [&] {
    Offer o;
    mem_.set_if(key, value, [&](std::string_view k, const Bytes& v) {
      o = writer_->offer(k, std::optional<Bytes>(v));
      return o.taken();
    });
    return o;
  });
}

Changed FileDb::remove(std::string_view key) {
  return change(writer_->disk(), [&] {
    Offer o;
    mem_.remove_if(key, [&] {
      o = writer_->offer(key, std::nullopt);
      return o.taken();
    });
    return o;
  });
}

bool FileDb::flush(std::chrono::milliseconds timeout) { return writer_->flush(timeout); }

Changed FileDb::takes_changes() const {
  if (const auto r = writer_->refusal_now()) return std::unexpected(*r);
  return {};
}

std::string FileDb::explain(Refusal r) const {
  if (r == Refusal::StoreUnwritable) return writer_->own_failure_text();
  return display(r);
}

std::expected<void, std::error_code> FileDb::reload() {
  // Held and all written: nothing is queued, and nothing is taken until the hold ends.
  if (!writer_->held_and_written()) {
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  }
  auto values = read_values(dir_);
  if (!values) return std::unexpected(values.error());
  mem_.replace(std::move(*values));
  return {};
}

bool flush_all(std::chrono::milliseconds timeout) {
  Disk& disk = Disk::process();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(disk.registry_mutex);
  bool ok = true;
  for (Writer* w : disk.writers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ok = w->flush(std::max(left, std::chrono::milliseconds(0))) && ok;
  }
  return ok;
}

namespace {
Unwritten unwritten_changes() {
  Disk& disk = Disk::process();
  Unwritten u;
  std::lock_guard lock(disk.registry_mutex);
  for (Writer* w : disk.writers) {
    const Writer::Pending n = w->unwritten();
    u.changes += n.changes;
    u.stores += n.changes > 0 ? 1 : 0;
    u.acknowledged += n.acknowledged;
    u.acknowledged_stores += n.acknowledged > 0 ? 1 : 0;
    if (w->can_write()) u.writing += n.changes;
  }
  return u;
}
}  // namespace

bool stop_all_writers(std::chrono::milliseconds timeout) {
  Disk& disk = Disk::process();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(disk.registry_mutex);
  ++disk.holds;
  // Every store refuses changes before any is written for the last time, so none is acknowledged and then
  // left unwritten.
  for (Writer* w : disk.writers) w->close();
  bool ok = true;
  for (Writer* w : disk.writers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ok = w->hold(std::max(left, std::chrono::milliseconds(0))) && ok;
  }
  if (!ok) util::log::warn(kFileDbTarget, "not every store was written before its writer stopped");
  util::log::info(kFileDbTarget, "store writers stopped: changes are refused until they write again");
  return ok;
}

void resume_all_writers() {
  Disk& disk = Disk::process();
  std::lock_guard lock(disk.registry_mutex);
  if (disk.holds == 0) return;
  --disk.holds;
  for (Writer* w : disk.writers) w->resume();
  util::log::info(kFileDbTarget, "store writers resumed: changes are taken and written again");
}

}  // namespace orvik_kvdb
