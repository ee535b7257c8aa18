// The write-behind thread of one file store (writer.hpp): what it takes from the store, its passes over the
// directory and what they tell the disk (the backlog written, the pace, a failure and its end), its holds for a
// restore or wipe; and the disk's registry of the open writers (flush_all, stop_all_writers, resume_all_writers).
#include "writer.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "file_io.hpp"
#include "kvdb/writers.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/will_exit.hpp"

namespace orvik_kvdb {

using detail::Disk;

namespace {

// The cost of one queued change: a file to replace (or remove) and its bytes.
std::int64_t cost_of(const std::optional<Bytes>& v) noexcept {
  return Backlog::kKeyCost + (v ? static_cast<std::int64_t>(v->size()) : 0);
}

// A failure of the disk (every store's), not of one store's own directory (gone, or not ours to write).
bool the_disks(std::error_code failure) noexcept {
  const int e = failure.value();
  return !(e == ENOENT || e == ENOTDIR || e == EACCES || e == EPERM);
}

// A store's own failure, naming it: its directory, and the system's reason.
std::string store_unwritable_text(const std::filesystem::path& dir, int e) {
  return fmt::format("the store {} cannot write to its directory ({}): try again once it can", dir.string(),
                     e != 0 ? std::generic_category().message(e) : std::string("a write failed"));
}

}  // namespace

std::error_code Writer::start() {
  // Linux allows 15 characters in a thread name.
  std::string name = "db-" + dir_.string();
  if (name.size() > 15) name.resize(15);
  // A store opened while the writers are held is held as well: it refuses changes until they are resumed.
  const std::error_code started = disk_.add_writer(*this, [&](int holds) -> std::error_code {
    {
      std::lock_guard lock(mutex_);
      holds_ = holds;
      closed_ = holds;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return e.code();
    }
    ::pthread_setname_np(thread_.native_handle(), name.c_str());
    disk_.publish(id_, Disk::kAllWritten);
    return {};
  });
  if (started) return started;
  // The exit's final write is the process's disk's.
  if (&disk_ == &Disk::process()) {
    if (!will_exit::add_exit_step(detail::flush_on_exit)) {
      util::log::error(kFileDbTarget, "the stores' final write could not be registered: the exit may lose changes");
    }
    // What the stores hold unwritten keeps the process for their final write however late its thread begins.
    will_exit::stay_while(disk_.pending_seen());
  }
  return {};
}

std::optional<Refusal> Writer::refusal_now() {
  std::lock_guard lock(mutex_);
  if (stop_) return std::nullopt;
  if (closed_ > 0) return Refusal::Restoring;
  if (disk_.refuses()) return Refusal::Unwritable;
  if (unwritable_.load(std::memory_order_relaxed)) {
    return own_failure_.load(std::memory_order_relaxed) ? Refusal::StoreUnwritable : Refusal::Unwritable;
  }
  return std::nullopt;
}

Offer Writer::offer(std::string_view key, const std::optional<Bytes>& value) {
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
  const Disk::Take took = disk_.take(id_, need, disk, durable_, last_taken_ <= durable_);
  if (!took.taken) return {Offer::Full, need, disk};
  last_taken_ = took.number;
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
  if ((took.pressing || exiting) && !urgent_) {
    urgent_ = true;
    cv_.notify_all();
  }
  return {disk_.final_write_begun() ? Offer::Exiting : Offer::Queued, 0, 0, {&disk_, id_, last_taken_}};
}

bool Writer::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable() || stop_ || holds_ > 0) return false;
  const std::uint64_t mine = ++flush_requested_;
  cv_.notify_all();
  const bool done = cv_.wait_for(lock, timeout, [&] { return flush_done_ >= mine; });
  return done && all_written_;
}

void Writer::stop() {
  disk_.remove_writer(*this);
  halt();
}

void Writer::close() {
  std::lock_guard lock(mutex_);
  ++closed_;
}

bool Writer::hold(std::chrono::milliseconds timeout) {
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
    disk_.add_backlog(-(queued_cost_ + passing_cost_), -(queued_disk_ + passing_disk_));  // never written
    publish_frontier_locked();
  }
  cv_.wait(lock, [&] { return !passing_; });
  return written;
}

void Writer::resume() {
  {
    std::lock_guard lock(mutex_);
    if (holds_ > 0 && --holds_ == 0) {
      disk_.add_backlog(queued_cost_ + passing_cost_, queued_disk_ + passing_disk_);
      publish_frontier_locked();
    }
    if (closed_ > 0) --closed_;
  }
  cv_.notify_all();
}

bool Writer::held_and_written() {
  std::lock_guard lock(mutex_);
  return holds_ > 0 && !passing_ && queued_.empty() && passing_cost_ == 0 && all_written_ &&
         pass_left_.load(std::memory_order_relaxed) == 0;
}

Writer::Pending Writer::unwritten() {
  std::lock_guard lock(mutex_);
  if (holds_ > 0) return {};
  const std::size_t changes = queued_.size() + pass_left_.load(std::memory_order_relaxed);
  const std::size_t unanswered = queued_unanswered_ + unanswered_left_n_.load(std::memory_order_relaxed);
  return {changes, changes > unanswered ? changes - unanswered : 0};
}

std::string Writer::own_failure_text() const {
  return store_unwritable_text(dir_, own_errno_.load(std::memory_order_relaxed));
}

void Writer::halt() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  // What was not written is no longer anyone's backlog, and nobody waits for it.
  if (holds_ == 0) disk_.add_backlog(-(queued_cost_ + passing_cost_), -(queued_disk_ + passing_disk_));
  queued_cost_ = 0;
  passing_cost_ = 0;
  queued_disk_ = 0;
  passing_disk_ = 0;
  disk_.forget(id_);
  if (unwritable_.exchange(false)) disk_.writer_recovers(unwritable_disk_);
}

void Writer::run() {
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now() + period_;
  for (;;) {
    cv_.wait_until(lock, next, [&] {
      return stop_ || (holds_ == 0 && !disk_.passes_held() && (flush_requested_ != flush_done_ || urgent_));
    });
    if (holds_ > 0) {
      if (stop_) break;
      cv_.wait(lock, [&] { return stop_ || holds_ == 0; });
      continue;  // the next pass comes at once: the period has passed
    }
    if (!stop_ && disk_.passes_held()) {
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
    disk_.tend_reserve();
    const bool ok = merger_.empty() && !dir_unsynced_ && lost_.empty();
    lock.lock();
    passing_ = false;
    pass_left_.store(merger_.size() + lost_.size(), std::memory_order_relaxed);
    const std::int64_t done = passing_cost_ - left.cost;
    const std::int64_t done_disk = passing_disk_ - left.disk;
    passing_cost_ = left.cost;
    passing_disk_ = left.disk;
    if (holds_ == 0 && (done != 0 || done_disk != 0)) disk_.add_backlog(-done, -done_disk);
    // A key that can never be written (lost_) stays in memory only: nobody waits for it.
    if (merger_.empty() && !dir_unsynced_) durable_ = std::max(durable_, taking);
    publish_frontier_locked();
    all_written_ = ok;
    flush_done_ = requested;
    cv_.notify_all();
    if (stopping) break;
    next = std::chrono::steady_clock::now() + period_;
    // Callers may be waiting for room: while much is queued, the next pass comes at once.
    if (!queued_.empty() && disk_.pending() > disk_.urgent_level()) urgent_ = true;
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

// Applies the merged batch; what fails goes back into the merger for the next pass. Then syncs the directory if
// anything in it changed since its last successful sync. Measures the pass for the backlog's bound. The files
// written leave the backlog (passing_cost_) during the pass. A pass that failed for want of space once the stores'
// reserve was given back for it (kvdb/reserve.hpp) is made again at once. Returns what went back into the merger.
Writer::Left Writer::write_pass() {
  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t given_back = disk_.given_back();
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
    if (holds_ == 0) disk_.add_backlog(-written, -written_disk);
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
          written_disk += disk_.disk_of(key.size() + value.size());
          if (written >= disk_.bound() / 8) release();
          return;
        }
        failed_any = true;
        if (failed(key, "write", ec)) {
          failure = ec;
          const Bytes& value = batch.sets.at(key);
          left.cost += Backlog::kKeyCost + static_cast<std::int64_t>(value.size());
          left.disk += disk_.disk_of(key.size() + value.size());
          merger_.merge(op::Set{key, value});
        }
      },
      [&] { disk_.pass_under_way(id_, began, cost); });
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
  if (!failed_any) disk_.pass_measured(cost, std::chrono::steady_clock::now() - began, fixed);
  disk_.pass_ended(id_);
  // Out of space: the stores' reserve is given back (by this pass, or by another writer's meanwhile), and what
  // failed is written at once in its room. Once only: the next pass that fails finds it given back already.
  if (failure && !merger_.empty() && (disk_.give_back(failure) || disk_.given_back() != given_back)) {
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
void Writer::can_write(std::error_code failure, bool all_done) {
  if (failure) {
    const bool disk = the_disks(failure);
    // The disk's reason is every store's, and their refusals give it; a store's own is its alone.
    if (disk) {
      disk_.fails_for(failure.value());
    } else {
      own_errno_.store(failure.value(), std::memory_order_relaxed);
    }
    if (unwritable_.load(std::memory_order_relaxed) && disk != unwritable_disk_) {
      disk_.writer_recovers(unwritable_disk_);
      unwritable_.store(false, std::memory_order_relaxed);
    }
    if (!unwritable_.load(std::memory_order_relaxed)) {
      unwritable_disk_ = disk;
      own_failure_.store(!disk, std::memory_order_relaxed);
      disk_.writer_fails(disk);
      unwritable_.store(true, std::memory_order_relaxed);
      util::log::warn(kFileDbTarget, "{} cannot be written ({}): {} refused until it can", dir_.string(),
                      failure.message(), disk ? "every store's changes are" : "its changes are");
    }
    disk_.failing(id_, disk ? detail::Failing::Disk : detail::Failing::OwnDirectory,
                  disk ? disk_.refusal_text() : store_unwritable_text(dir_, failure.value()));
    return;
  }
  if (unwritable_.load(std::memory_order_relaxed) && all_done) {
    unwritable_.store(false, std::memory_order_relaxed);
    own_failure_.store(false, std::memory_order_relaxed);
    disk_.writer_recovers(unwritable_disk_);
    disk_.failing(id_, detail::Failing::No, {});
    util::log::info(kFileDbTarget, "{} is written again: changes are taken again", dir_.string());
  }
}

// A rename or removal is durable once its directory is synced; until a sync succeeds, every pass tries again.
// The sync's failure, or none.
std::error_code Writer::sync_directory() {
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
void Writer::publish_frontier_locked() {
  // Held: never written.
  disk_.publish(id_, holds_ > 0 || last_taken_ <= durable_ ? Disk::kAllWritten : durable_);
}

// Logs a failure once per key and error; true when the change should be retried.
bool Writer::failed(const std::string& key, std::string_view what, std::error_code ec) {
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
void Writer::recovered(const std::string& key) {
  if (!unanswered_left_.empty() && unanswered_left_.erase(key) > 0) {
    unanswered_left_n_.store(unanswered_left_.size(), std::memory_order_relaxed);
  }
  if (!failing_.empty() && failing_.erase(key) > 0) {
    util::log::info(kFileDbTarget, "key {:?} in {} written after retry", key, dir_.string());
  }
  if (!lost_.empty()) lost_.erase(key);
}

namespace detail {

std::error_code Disk::add_writer(Writer& writer, const std::function<std::error_code(int holds)>& before) {
  std::lock_guard lock(registry_mutex_);
  if (auto e = before(holds_)) return e;
  writers_.push_back(&writer);
  return {};
}

void Disk::remove_writer(Writer& writer) {
  std::lock_guard lock(registry_mutex_);
  std::erase(writers_, &writer);
}

bool Disk::flush_writers(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(registry_mutex_);
  bool ok = true;
  for (Writer* w : writers_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ok = w->flush(std::max(left, std::chrono::milliseconds(0))) && ok;
  }
  return ok;
}

bool Disk::stop_writers(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(registry_mutex_);
  ++holds_;
  // Every store refuses changes before any is written for the last time, so none is acknowledged and then
  // left unwritten.
  for (Writer* w : writers_) w->close();
  bool ok = true;
  for (Writer* w : writers_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ok = w->hold(std::max(left, std::chrono::milliseconds(0))) && ok;
  }
  if (!ok) util::log::warn(kFileDbTarget, "not every store was written before its writer stopped");
  util::log::info(kFileDbTarget, "store writers stopped: changes are refused until they write again");
  return ok;
}

void Disk::resume_writers() {
  std::lock_guard lock(registry_mutex_);
  if (holds_ == 0) return;
  --holds_;
  for (Writer* w : writers_) w->resume();
  util::log::info(kFileDbTarget, "store writers resumed: changes are taken and written again");
}

}  // namespace detail

bool flush_all(std::chrono::milliseconds timeout) { return Disk::process().flush_writers(timeout); }

bool stop_all_writers(std::chrono::milliseconds timeout) { return Disk::process().stop_writers(timeout); }

void resume_all_writers() { Disk::process().resume_writers(); }

}  // namespace orvik_kvdb
