#include "kvdb/ops.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "disk.hpp"
#include "file_io.hpp"
#include "util/fs.hpp"
#include "util/thread.hpp"

namespace orvik_kvdb {
namespace detail {
namespace {

// Temporary files are named "~tmp.", the writing process's id, "." and a number unique within that process:
// unique across the processes that write to one directory at the same time, and short whatever the key. Earlier
// versions used "~tmp." and the number alone (so two processes wrote each other's files), and before that the
// value file's name followed by "~tmp". The serializer never produces "~", so no form can be the file of a key.
constexpr std::string_view kTempPrefix = "~tmp.";
constexpr std::string_view kOldTempSuffix = "~tmp";

bool all_digits(std::string_view s) noexcept {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::atomic<std::uint64_t> g_temp_counter{0};

std::error_code last_error() { return {errno, std::generic_category()}; }

std::filesystem::path value_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / std::filesystem::path(std::string(name));
}

}  // namespace

StagedValue::StagedValue(const std::filesystem::path& dir)
    : path_(dir / (std::string(kTempPrefix) + std::to_string(::getpid()) + "." +
                   std::to_string(g_temp_counter.fetch_add(1)))) {}

StagedValue::StagedValue(const std::filesystem::path& dir, std::string_view name)
    : path_(dir / std::filesystem::path(std::string(name))) {}

StagedValue::~StagedValue() { discard(); }

std::expected<void, std::error_code> StagedValue::write(std::string_view head, std::string_view value) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return std::unexpected(last_error());
  pending_ = true;
  for (std::string_view part : {head, value}) {
    while (!part.empty()) {
      const ssize_t n = ::write(fd_, part.data(), part.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const std::error_code ec = last_error();
        discard();
        return std::unexpected(ec);
      }
      if (n == 0) {
        discard();
        return std::unexpected(std::make_error_code(std::errc::io_error));
      }
      part.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Starts the writeback of this file's pages now, so that the files of a batch are written together and each
  // sync finds its data on its way (a hint: where it is not supported, the sync does the whole work).
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return {};
}

std::expected<void, std::error_code> StagedValue::append(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      discard();
      return std::unexpected(ec);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> StagedValue::close() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::close(std::exchange(fd_, -1)) != 0) {
    const std::error_code ec = last_error();
    discard();
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::error_code> StagedValue::sync() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fdatasync(fd_) != 0) {
    const std::error_code ec = last_error();
    discard();
    return std::unexpected(ec);
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const std::error_code ec = last_error();
    discard();
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::error_code> StagedValue::commit(std::string_view name) {
  if (::rename(path_.c_str(), value_path(path_.parent_path(), name).c_str()) != 0) {
    const std::error_code ec = last_error();
    discard();
    return std::unexpected(ec);
  }
  pending_ = false;
  return {};
}

void StagedValue::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (pending_) ::unlink(path_.c_str());
  pending_ = false;
}

void SyncPool::grow_locked(std::size_t n) {
  while (threads_.size() < n) {
    auto thread = util::thread::detail::try_spawn(kSyncThreadName, [this] { work(); });
    if (!thread) {
      wanted_ = threads_.size();  // fewer threads: the same work, slower
      return;
    }
    ::pthread_setname_np(*thread, kSyncThreadName);  // the thread names itself too, but maybe later
    threads_.push_back(*thread);
  }
}

SyncPool::~SyncPool() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    threads = threads_;
  }
  work_cv_.notify_all();
  for (const pthread_t t : threads) util::thread::detail::join(t);
}

void SyncPool::end_threads() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  for (const pthread_t t : threads) util::thread::detail::join(t);
  std::lock_guard lock(mutex_);
  stop_ = false;
}

std::size_t SyncPool::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void SyncPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || !runs_.empty(); });
    if (stop_) return;
    // The run that has the fewest threads on it: a run posted while others keep the crew busy gets the next
    // thread that comes free.
    Run* run = *std::min_element(runs_.begin(), runs_.end(), [](const Run* a, const Run* b) { return a->busy < b->busy; });
    ++run->busy;
    lock.unlock();
    for (std::size_t i; (i = run->next.fetch_add(1)) < run->count;) (*run->job)(i);
    lock.lock();
    std::erase(runs_, run);  // every job of it is taken
    if (--run->busy == 0) idle_cv_.notify_all();
  }
}

void SyncPool::run(std::size_t n, const std::function<void(std::size_t)>& job,
                   const std::function<void()>& meanwhile) {
  Run run{&job, n};
  bool posted = false;
  std::size_t threads = 0;
  if (n > 0) {
    std::lock_guard lock(mutex_);
    jobs_ += n;
    // Enough threads for the jobs under way, of this run and the others.
    if (const std::size_t want = std::min(jobs_, wanted_); threads_.size() < want) grow_locked(want);
    threads = threads_.size();
    posted = threads > 0;
    if (posted) {
      runs_.push_back(&run);
    } else {
      jobs_ -= n;
    }
  }
  if (!posted) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    meanwhile();
    return;
  }
  if (n >= threads) {
    work_cv_.notify_all();
  } else {
    for (std::size_t i = 0; i < n; ++i) work_cv_.notify_one();
  }
  meanwhile();
  std::unique_lock lock(mutex_);
  // Every job has run (meanwhile saw them all): what is left is threads on their way out of the run. A thread
  // takes a run under the lock only, so none can reach it once it is out of the list.
  idle_cv_.wait(lock, [&] { return run.busy == 0; });
  std::erase(runs_, &run);
  jobs_ -= n;
}

void write_all(const std::filesystem::path& dir, const KeyMap<Bytes>& sets, SyncPool& pool,
               const std::function<void(const std::string&, std::error_code)>& done,
               const std::function<void()>& waiting) {
  struct Staged {
    const std::string* key;
    std::string name;
    StagedValue file;
  };
  std::vector<Staged> window;
  window.reserve(std::min(sets.size(), kSyncWindow));
  // The files of a window are synced by several threads at the same time (the file system makes one journal
  // commit and the block layer one cache flush for many of them); the calling thread renames each as soon as
  // it is synced, so whatever part of a batch is done is kept. Renames take the directory's lock: made by the
  // syncing threads between their syncs, they would slow every sync down.
  std::mutex mutex;
  std::condition_variable synced_cv;
  std::vector<std::pair<std::size_t, std::error_code>> synced;  // guarded by mutex: not yet renamed
  const std::function<void(std::size_t)> sync = [&](std::size_t i) {
    auto r = window[i].file.sync();
    std::lock_guard lock(mutex);
    synced.emplace_back(i, r ? std::error_code{} : r.error());
    synced_cv.notify_one();
  };
  const std::function<void()> rename_each = [&] {
    std::vector<std::pair<std::size_t, std::error_code>> ready;
    auto told = std::chrono::steady_clock::now();
    for (std::size_t reported = 0; reported < window.size();) {
      {
        std::unique_lock lock(mutex);
        while (synced.empty()) {
          synced_cv.wait_for(lock, kWaitTick);
          if (!waiting) continue;
          if (const auto now = std::chrono::steady_clock::now(); now - told >= kWaitTick) {
            told = now;
            lock.unlock();
            waiting();
            lock.lock();
          }
        }
        ready.swap(synced);
      }
      for (auto& [i, ec] : ready) {
        auto& [key, name, file] = window[i];
        if (!ec) {
          if (auto r = file.commit(name); !r) ec = r.error();
        }
        done(*key, ec);
        ++reported;
      }
      ready.clear();
    }
  };
  const auto finish = [&] {
    pool.run(window.size(), sync, rename_each);
    window.clear();
  };
  for (const auto& [key, value] : sets) {
    ValueFile vf = value_file(key);
    StagedValue file(dir);
    if (auto r = file.write(vf.head, value.view()); !r) {
      done(key, r.error());
      continue;
    }
    window.push_back({&key, std::move(vf.name), std::move(file)});
    if (window.size() == kSyncWindow) finish();
  }
  if (!window.empty()) finish();
}

std::expected<void, std::error_code> remove_value(const std::filesystem::path& dir, std::string_view name) {
  // A name too long for the file system is no file of it either.
  if (::unlink(value_path(dir, name).c_str()) != 0 && errno != ENOENT && errno != ENAMETOOLONG) {
    return std::unexpected(last_error());
  }
  return {};
}

bool is_permanent(std::error_code ec) noexcept {
  return ec == std::errc::filename_too_long || ec == std::errc::is_a_directory ||
         ec == std::errc::invalid_argument || ec == std::errc::device_or_resource_busy;
}

}  // namespace detail

void DbOpMerger::merge(DbOp op) {
  std::visit(
      [this](auto&& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::Set>) {
          pending_.insert_or_assign(std::move(o.key), std::optional<Bytes>(std::move(o.value)));
        } else if constexpr (std::is_same_v<T, op::SetMany>) {
          for (auto& [k, v] : o.values) pending_.insert_or_assign(k, std::optional<Bytes>(v));
        } else if constexpr (std::is_same_v<T, op::Delete>) {
          pending_.insert_or_assign(std::move(o.key), std::optional<Bytes>());
        } else if constexpr (std::is_same_v<T, op::DeleteMany>) {
          for (auto& k : o.keys) pending_.insert_or_assign(std::move(k), std::optional<Bytes>());
        } else {
          clear_ = true;
          pending_.clear();
        }
      },
      std::move(op));
}

DbOps DbOpMerger::into_ops() && {
  DbOps ops;
  ops.clear = clear_;
  for (auto& [k, v] : pending_) {
    if (v) {
      ops.sets.emplace(k, std::move(*v));
    } else {
      ops.deletes.push_back(k);
    }
  }
  pending_.clear();
  clear_ = false;
  return ops;
}

bool is_temp_file_name(std::string_view name) noexcept {
  if (name.ends_with(detail::kOldTempSuffix)) return true;
  if (!name.starts_with(detail::kTempPrefix)) return false;
  const std::string_view rest = name.substr(detail::kTempPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return detail::all_digits(rest);
  return detail::all_digits(rest.substr(0, dot)) && detail::all_digits(rest.substr(dot + 1));
}

namespace detail {
bool is_abandoned_temp_file(std::string_view name) noexcept {
  if (!is_temp_file_name(name)) return false;
  if (!name.starts_with(kTempPrefix)) return true;  // an earlier version's
  const std::string_view rest = name.substr(kTempPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return true;  // an earlier version's
  long long pid = 0;
  for (const char c : rest.substr(0, dot)) {
    pid = pid * 10 + (c - '0');
    if (pid > std::numeric_limits<pid_t>::max()) return true;  // no process has such an id
  }
  const auto writer = static_cast<pid_t>(pid);
  if (writer <= 0 || writer == ::getpid()) return true;
  // Another process that still runs may be writing it (EPERM: one that is not ours to signal).
  return ::kill(writer, 0) != 0 && errno == ESRCH;
}
}  // namespace detail

namespace {

// Lists the regular files of `dir` (symbolic links followed) by name.
template <class F>
std::expected<void, std::error_code> for_each_regular_file(const std::filesystem::path& dir, F&& f) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    f(it->path());
  }
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::expected<void, std::error_code> fsdb_exec(const std::filesystem::path& dir, const DbOp& op) {
  std::expected<void, std::error_code> result;
  bool changed = false;
  auto write_many = [&](const KeyMap<Bytes>& sets) {
    detail::write_all(dir, sets, detail::Disk::process().crew(), [&](const std::string&, std::error_code ec) {
      if (ec && result) result = std::unexpected(ec);
      changed = changed || !ec;
    });
  };
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::Set>) {
          write_many(KeyMap<Bytes>{{o.key, o.value}});
        } else if constexpr (std::is_same_v<T, op::SetMany>) {
          write_many(o.values);
        } else if constexpr (std::is_same_v<T, op::Delete>) {
          changed = detail::remove_value(dir, file_name_of(o.key)).has_value();
        } else if constexpr (std::is_same_v<T, op::DeleteMany>) {
          for (const auto& k : o.keys) changed = detail::remove_value(dir, file_name_of(k)).has_value() || changed;
        } else {
          result = for_each_regular_file(dir, [&](const std::filesystem::path& p) {
            changed = (::unlink(p.c_str()) == 0) || changed;
          });
        }
      },
      op);
  if (changed) {
    if (auto s = util::fs::sync_dir(dir); !s && result) result = std::unexpected(s.error());
  }
  return result;
}

}  // namespace orvik_kvdb
