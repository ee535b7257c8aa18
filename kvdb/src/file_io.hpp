#pragma once
// Directory I/O of the file store's writer: atomic replacement of value files and their removal.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kvdb/kvdb.hpp"

namespace orvik_kvdb::detail {

/// One value written to a temporary file of a database directory, waiting to be renamed over its value file.
/// The temporary file's name is short whatever the key ("~tmp.", the process's id, "." and a number unique within
/// the process), so every value file name the file system accepts can be written, and unique among the processes
/// that write to the directory at once. The file is removed unless committed.
class StagedValue {
 public:
  explicit StagedValue(const std::filesystem::path& dir);
  /// The temporary file `name` of `dir` (a name is_temp_file_name accepts), chosen by the caller.
  StagedValue(const std::filesystem::path& dir, std::string_view name);
  ~StagedValue();
  StagedValue(StagedValue&& o) noexcept
      : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), pending_(std::exchange(o.pending_, false)) {}
  StagedValue& operator=(StagedValue&&) = delete;

  /// Creates the temporary file (mode 0666 less the umask) holding `head` then `value`, and hands its data to
  /// the disk without waiting for it (the file stays open until sync). On failure nothing is left.
  std::expected<void, std::error_code> write(std::string_view head, std::string_view value);
  /// After write: appends `bytes` to the open file. On failure nothing is left.
  std::expected<void, std::error_code> append(std::string_view bytes);
  /// Waits until the file's data is on stable storage (fdatasync of this file alone) and closes it. On failure
  /// the temporary file is removed.
  std::expected<void, std::error_code> sync();
  /// Closes the file without waiting for its data: the caller makes it durable before commit (a sync of its
  /// whole file system, for many files at once). On failure the temporary file is removed.
  std::expected<void, std::error_code> close();
  /// Renames the temporary file over the value file `name` of the directory. On failure the temporary file is
  /// removed and the value file keeps its previous content.
  std::expected<void, std::error_code> commit(std::string_view name);
  /// Removes the temporary file (if it is still there).
  void discard();
  /// The temporary file.
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;           // open from write until sync
  bool pending_ = false;  // the temporary file exists
};

/// How many files of a batch are written before the first of them is synced: their data goes to the disk
/// together, and no more descriptors than this are open at once.
inline constexpr std::size_t kSyncWindow = 64;
/// How many threads sync the files of windows together (the calling threads rename them), in the whole process.
inline constexpr std::size_t kSyncThreads = 16;
/// The name of those threads.
inline constexpr char kSyncThreadName[] = "orvik-db-sync";

/// Threads that sync the files of windows, kept once started. The writers of every store share one such crew
/// (Disk::crew, kvdb/src/disk.hpp): the syncs go to one disk, and a crew of each store's own held up to kSyncThreads threads per store
/// for the process's life once the store had written that many files at once. Several callers may run at once:
/// their jobs share the threads, each thread taking the run that has the fewest threads on it. A run starts the
/// threads that the jobs under way need beyond those the crew has, at most `threads` in all, so a crew that has
/// synced a file at a time holds one. Fewer threads than asked when the system refuses more (then it asks no
/// more); with none, the calling thread does the work.
/// Thread: any; run may be called by several threads at once.
class SyncPool {
 public:
  /// A crew of at most `threads` threads named kSyncThreadName, none started yet.
  explicit SyncPool(std::size_t threads) : wanted_(threads) {}
  /// Stops the threads and waits for their end (none is in a run then).
  ~SyncPool();
  SyncPool(const SyncPool&) = delete;
  SyncPool& operator=(const SyncPool&) = delete;

  /// Calls `job(i)` once for every i below `n`, on the crew's threads (started here, named when they take a job),
  /// while the calling thread runs `meanwhile` (which returns once it has seen every job's outcome, through the
  /// jobs' own hand-over, and may watch the time they take); returns once no thread holds `job` any more. A crew
  /// without threads runs the jobs on the calling thread before `meanwhile`.
  void run(std::size_t n, const std::function<void(std::size_t)>& job, const std::function<void()>& meanwhile);

  /// The threads the crew has.
  std::size_t size() const;

  /// Ends every thread of the crew and waits for their end; a later run starts them again. Called while no run
  /// is under way.
  void end_threads();

 private:
  struct Run {
    const std::function<void(std::size_t)>* job;
    std::size_t count;
    std::atomic<std::size_t> next{0};  // the next job to take
    std::size_t busy = 0;              // guarded by mutex_: threads on it
  };
  void work();
  /// Under mutex_: starts threads until the crew has `n`, or as many as the system gives.
  void grow_locked(std::size_t n);

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;  // a new run, or the end
  std::condition_variable idle_cv_;  // a thread left a run
  std::vector<Run*> runs_;           // guarded by mutex_: runs with jobs not yet taken
  std::size_t jobs_ = 0;             // guarded by mutex_: the jobs of the runs under way
  bool stop_ = false;                // guarded by mutex_
  std::size_t wanted_;               // guarded by mutex_: the most threads to start
  std::vector<pthread_t> threads_;   // guarded by mutex_
};

/// How often, at most, a caller waiting for a window's syncs is told that it still waits (write_all's
/// `waiting`).
inline constexpr std::chrono::milliseconds kWaitTick{10};

/// Writes every entry of `sets` to the file file_name_of gives its key: each is staged, its data synced (that
/// file's own, never the file system's: other programs' data does not hold up the store), and renamed over its
/// value file as soon as it is synced, so whatever part of a batch is done is kept. The files of a window are
/// synced by the threads of `pool` at once (the disk's crew), and renamed by the calling thread. Reports each key's outcome
/// through `done(key, error)` (no error: written) from the calling thread, every call before the return, and
/// calls `waiting()` (when given) from the calling thread every kWaitTick while it waits for a sync. The
/// directory itself is not synced (the caller syncs it once per batch).
void write_all(const std::filesystem::path& dir, const KeyMap<Bytes>& sets, SyncPool& pool,
               const std::function<void(const std::string&, std::error_code)>& done,
               const std::function<void()>& waiting = {});

/// True for a temporary file (is_temp_file_name) that no other running process may be writing: one of an earlier
/// version's forms, one of this process, or one of a process that has ended. A store removes them when it opens.
bool is_abandoned_temp_file(std::string_view name) noexcept;

/// Removes dir/name; a missing file (a name too long for the file system included) is success.
std::expected<void, std::error_code> remove_value(const std::filesystem::path& dir, std::string_view name);

/// Errors that retrying cannot mend (the name can never be a file of this directory).
bool is_permanent(std::error_code ec) noexcept;

/// What a key's file is: its name (file_name_of) and what its content starts with before the value (empty but
/// for a long key's file).
struct ValueFile {
  std::string name;
  std::string head;
};
ValueFile value_file(std::string_view key);

/// The key and value held by the file `name` with `content` when it is a long key's file (its name the one
/// file_name_of gives the key it holds); none for every other file.
std::optional<std::pair<std::string, std::string_view>> read_long_key_file(std::string_view name,
                                                                          std::string_view content);

}  // namespace orvik_kvdb::detail
