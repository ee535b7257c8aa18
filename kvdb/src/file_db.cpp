#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "file_io.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/ops.hpp"
#include "kvdb/writers.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/will_exit.hpp"

namespace orvik_kvdb {

namespace {
constexpr std::string_view kTarget = "orvik_kvdb::file_db";

std::mutex g_registry_mutex;
std::vector<Writer*> g_registry;  // guarded by g_registry_mutex
int g_holds = 0;                  // guarded by g_registry_mutex: stop_all_writers calls not yet resumed

// Set once the exit's final flush has begun: a change made from then on is not acknowledged (see FileDb::set).
std::atomic<bool> g_exiting{false};

// The exit path's last step: the writers write every period, so changes acknowledged in the last one would
// otherwise be lost. The servers answer until the end, so the stores first stop acknowledging (a change made
// from now on holds its caller until the process ends), then write what they queued. Stores held by
// stop_all_writers stay as they are (a restart of the box is under way).
void flush_on_exit(std::chrono::milliseconds limit) {
  g_exiting.store(true);
  (void)flush_all(limit);
}

// The caller of a change made after the final flush began waits here for the end of the process, so that no
// answer says it is stored. Called outside every lock of the store.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace

/// The write-behind thread of one store and its queue.
class Writer {
 public:
  Writer(std::filesystem::path dir, std::chrono::milliseconds period) : dir_(std::move(dir)), period_(period) {}
  ~Writer() { stop(); }

  std::error_code start() {
    // Linux allows 15 characters in a thread name.
    std::string name = "db-" + dir_.string();
    if (name.size() > 15) name.resize(15);
    // A store opened while the writers are held is held as well: it writes once they are resumed.
    std::lock_guard registry(g_registry_mutex);
    {
      std::lock_guard lock(mutex_);
      holds_ = g_holds;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return e.code();
    }
    ::pthread_setname_np(thread_.native_handle(), name.c_str());
    g_registry.push_back(this);
    will_exit::set_final_flush(flush_on_exit);
    return {};
  }

  // Thread: any; never waits for the disk. A stopped writer drops the change; a held one keeps it queued.
  // False once the exit's final flush has begun: the change may not be written. Read under the same lock as the
  // queue, so a change taken by the final pass is never refused and a refused one is never acknowledged.
  [[nodiscard]] bool push(DbOp op) {
    std::lock_guard lock(mutex_);
    if (stop_) return true;
    queue_.push_back(std::move(op));
    return !g_exiting.load(std::memory_order_relaxed);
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
      std::lock_guard lock(g_registry_mutex);
      std::erase(g_registry, this);
    }
    halt();
  }

  // Flushes, then keeps the thread from writing until resume(): changes queue in memory. Returns once no pass
  // is under way, so nothing is written after the call. True when everything queued before it was written.
  bool hold(std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mutex_);
      if (holds_ > 0) {  // held already: nothing has been written since
        ++holds_;
        return queue_.empty() && all_written_;
      }
    }
    const bool written = flush(timeout);
    std::unique_lock lock(mutex_);
    ++holds_;
    cv_.wait(lock, [&] { return !passing_; });
    return written;
  }

  void resume() {
    {
      std::lock_guard lock(mutex_);
      if (holds_ > 0) --holds_;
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
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    auto next = std::chrono::steady_clock::now() + period_;
    for (;;) {
      cv_.wait_until(lock, next, [&] { return stop_ || (holds_ == 0 && flush_requested_ != flush_done_); });
      if (holds_ > 0) {
        if (stop_) break;
        cv_.wait(lock, [&] { return stop_ || holds_ == 0; });
        continue;  // the next pass comes at once: the period has passed
      }
      const bool stopping = stop_;
      const std::uint64_t requested = flush_requested_;
      std::vector<DbOp> ops = std::exchange(queue_, {});
      passing_ = true;
      lock.unlock();
      for (auto& op : ops) merger_.merge(std::move(op));
      ops.clear();
      if (!merger_.empty() || dir_unsynced_) write_pass();
      const bool ok = merger_.empty() && !dir_unsynced_ && lost_.empty();
      lock.lock();
      passing_ = false;
      all_written_ = ok;
      flush_done_ = requested;
      cv_.notify_all();
      if (stopping) break;
      next = std::chrono::steady_clock::now() + period_;
    }
    if (holds_ > 0) {
      for (auto& op : std::exchange(queue_, {})) merger_.merge(std::move(op));
      if (!merger_.empty()) {
        const DbOps left = std::move(merger_).into_ops();
        util::log::info(kTarget, "{} change(s) of {} made while the writers were held are not written",
                        left.sets.size() + left.deletes.size() + (left.clear ? 1 : 0), dir_.string());
      }
      return;
    }
    if (!merger_.empty()) {
      const DbOps left = std::move(merger_).into_ops();
      util::log::warn(kTarget, "{} change(s) of {} could not be written before closing",
                      left.sets.size() + left.deletes.size(), dir_.string());
    }
    if (dir_unsynced_) {
      util::log::warn(kTarget, "the last changes of {} may not survive a power loss: the directory is not synced",
                      dir_.string());
    }
  }

  // Applies the merged batch; what fails goes back into the merger for the next pass. Then syncs the directory
  // if anything in it changed since its last successful sync.
  void write_pass() {
    DbOps batch = std::move(merger_).into_ops();
    merger_ = DbOpMerger{};
    bool changed = false;
    if (batch.clear) {
      if (auto r = fsdb_exec(dir_, op::Clear{}); !r) {
        util::log::warn(kTarget, "clearing {} failed: {}", dir_.string(), r.error().message());
      }
    }
    detail::write_all(dir_, batch.sets, [&](const std::string& key, std::error_code ec) {
      if (!ec) {
        changed = true;
        recovered(key);
      } else if (failed(key, "write", ec)) {
        merger_.merge(op::Set{key, batch.sets.at(key)});
      }
    });
    for (auto& key : batch.deletes) {
      auto r = detail::remove_value(dir_, key_to_file_name(key));
      if (r) {
        changed = true;
        recovered(key);
      } else if (failed(key, "removal", r.error())) {
        merger_.merge(op::Delete{std::move(key)});
      }
    }
    dir_unsynced_ = dir_unsynced_ || changed;
    if (dir_unsynced_) sync_directory();
  }

  // A rename or removal is durable once its directory is synced; until a sync succeeds, every pass tries again.
  void sync_directory() {
    if (auto r = util::fs::sync_dir(dir_); !r) {
      if (r.error().value() != sync_errno_) {
        sync_errno_ = r.error().value();
        util::log::warn(kTarget, "syncing {} failed: {}; retrying", dir_.string(), r.error().message());
      }
      return;
    }
    if (sync_errno_ != 0) util::log::info(kTarget, "{} synced after retry", dir_.string());
    sync_errno_ = 0;
    dir_unsynced_ = false;
  }

  // Logs a failure once per key and error; true when the change should be retried.
  bool failed(const std::string& key, std::string_view what, std::error_code ec) {
    if (detail::is_permanent(ec)) {
      util::log::warn(kTarget, "{} of key {:?} in {} failed: {}; the key stays in memory only", what, key,
                      dir_.string(), ec.message());
      failing_.erase(key);
      lost_.insert(key);
      return false;
    }
    auto [it, inserted] = failing_.try_emplace(key, ec.value());
    if (inserted || it->second != ec.value()) {
      it->second = ec.value();
      util::log::warn(kTarget, "{} of key {:?} in {} failed: {}; retrying", what, key, dir_.string(), ec.message());
    }
    return true;
  }

  void recovered(const std::string& key) {
    if (!failing_.empty() && failing_.erase(key) > 0) {
      util::log::info(kTarget, "key {:?} in {} written after retry", key, dir_.string());
    }
    if (!lost_.empty()) lost_.erase(key);
  }

  const std::filesystem::path dir_;
  const std::chrono::milliseconds period_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DbOp> queue_;            // guarded by mutex_
  bool stop_ = false;                  // guarded by mutex_
  int holds_ = 0;                      // guarded by mutex_: hold() calls not yet resumed
  bool passing_ = false;               // guarded by mutex_: the thread is writing a batch
  std::uint64_t flush_requested_ = 0;  // guarded by mutex_
  std::uint64_t flush_done_ = 0;       // guarded by mutex_
  bool all_written_ = true;            // guarded by mutex_

  // Writer thread only:
  DbOpMerger merger_;
  KeyMap<int> failing_;  // key -> errno last logged
  // Keys whose last change failed for good (the file system refuses the name); no flush succeeds until they
  // change again.
  std::unordered_set<std::string> lost_;
  bool dir_unsynced_ = false;  // something changed in the directory since its last successful sync
  int sync_errno_ = 0;         // the error of the directory's last failed sync (logged), or 0
};

FileDb::Opened::Opened() = default;
FileDb::Opened::Opened(Opened&&) noexcept = default;
FileDb::Opened::~Opened() = default;

std::expected<FileDb::Opened, std::error_code> FileDb::open_parts(const std::filesystem::path& dir,
                                                                  std::chrono::milliseconds flush_period) {
  Opened o;
  o.dir = dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    const std::string name = it->path().filename().string();
    if (is_temp_file_name(name)) {
      // Left by a write that a crash interrupted; the value file still holds its previous content.
      std::filesystem::remove(it->path(), sec);
      continue;
    }
    std::optional<std::string> key = file_name_to_key(name);
    if (!key) continue;
    auto content = util::fs::read_file(it->path());
    if (!content) return std::unexpected(content.error());
    o.values.insert_or_assign(std::move(*key), Bytes::copy_of(*content));
  }
  if (ec) return std::unexpected(ec);
  o.writer = std::make_unique<Writer>(dir, flush_period);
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

void FileDb::set(std::string key, Bytes value) {
  bool queued = true;
  mem_.set_then(std::move(key), std::move(value),
                [&](const std::string& k, const Bytes& v) { queued = writer_->push(op::Set{k, v}); });
  if (!queued) wait_for_the_end();
}

void FileDb::remove(std::string_view key) {
  bool queued = true;
  mem_.remove_then(key, [&] { queued = writer_->push(op::Delete{std::string(key)}); });
  if (!queued) wait_for_the_end();
}

bool FileDb::flush(std::chrono::milliseconds timeout) { return writer_->flush(timeout); }

bool flush_all(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(g_registry_mutex);
  bool ok = true;
  for (Writer* w : g_registry) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ok = w->flush(std::max(left, std::chrono::milliseconds(0))) && ok;
  }
  return ok;
}

bool stop_all_writers(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(g_registry_mutex);
  ++g_holds;
  bool ok = true;
  for (Writer* w : g_registry) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ok = w->hold(std::max(left, std::chrono::milliseconds(0))) && ok;
  }
  if (!ok) util::log::warn(kTarget, "not every store was written before its writer stopped");
  util::log::info(kTarget, "store writers stopped: changes from now on stay in memory");
  return ok;
}

void resume_all_writers() {
  std::lock_guard lock(g_registry_mutex);
  if (g_holds == 0) return;
  --g_holds;
  for (Writer* w : g_registry) w->resume();
  util::log::info(kTarget, "store writers resumed: changes made meanwhile are written");
}

}  // namespace orvik_kvdb
