#pragma once
// The key-value store interface and its two implementations: the in-memory store and the file store.
//
// A file store is one directory with one file per key. The directory is read once, completely, when the store
// is opened; afterwards every read is served from memory. Every change is applied to memory first and then
// queued; one writer thread per store wakes once per flush period, collapses what was queued to the last
// operation per key and mirrors it into the directory. Each file is replaced atomically (temporary file,
// data sync, rename, directory sync), so after a crash every file holds a complete old or new value.
//
// Thread: every operation may be called from any thread or task at the same time. The map's lock is held only
// for the map operation itself (never across I/O), so a call never waits for the disk; callers on the
// asynchronous runtime may call these directly.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "kvdb/bytes.hpp"
#include "kvdb/rw_spin_lock.hpp"

namespace orvik_kvdb {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

/// Map from key to value with lookups by `std::string_view`.
template <class V>
using KeyMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

/// The store interface. Keys are any text (the empty string included); values are shared immutable bytes.
/// No operation reports an error: disk failures stay inside the store and are logged by its writer.
class Kvdb {
 public:
  virtual ~Kvdb() = default;

  /// The keys for which `pred` returns true; `pred` is called once per key. Order unspecified.
  virtual std::vector<std::string> scan_keys(const std::function<bool(std::string_view)>& pred) const = 0;
  /// The key's value (another reference to the same bytes), or none when the key is absent.
  virtual std::optional<Bytes> get(std::string_view key) const = 0;
  /// The requested keys that exist, each once.
  virtual KeyMap<Bytes> get_many(std::span<const std::string> keys) const = 0;
  /// Creates or replaces the key; visible to reads at once.
  virtual void set(std::string key, Bytes value) = 0;
  /// Removes the key; removing an absent key is no error. (The interface's `delete`.)
  virtual void remove(std::string_view key) = 0;
};

/// The resident map: a hash map behind a readers-writer lock held only for the map operation (never across
/// I/O or queueing), so a caller waits at most for another caller's map operation.
class MenoryDb final : public Kvdb {
 public:
  MenoryDb() = default;
  explicit MenoryDb(KeyMap<Bytes> initial) : map_(std::move(initial)) {}

  std::vector<std::string> scan_keys(const std::function<bool(std::string_view)>& pred) const override;
  std::optional<Bytes> get(std::string_view key) const override;
  KeyMap<Bytes> get_many(std::span<const std::string> keys) const override;
  void set(std::string key, Bytes value) override;
  void remove(std::string_view key) override;

  /// Runs `then` while still holding the exclusive lock after the update, so that queueing the change
  /// happens in the same order as the memory updates.
  template <class F>
  void set_then(std::string key, Bytes value, F&& then) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      it = map_.emplace(std::move(key), std::move(value)).first;
    } else {
      it->second = std::move(value);
    }
    then(it->first, it->second);
  }
  template <class F>
  void remove_then(std::string_view key, F&& then) {
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
    then();
  }
  std::size_t size() const;

 private:
  mutable RwSpinLock mutex_;
  KeyMap<Bytes> map_;  // guarded by mutex_
};

class Writer;  // the write-behind thread of one file store (kvdb/src)

/// The file store. Opened once; its writer thread runs until the store is destroyed, which writes every
/// pending change first. The process's exit path (util/will_exit.hpp) writes what every open store holds at the
/// end of the grace period; a change made once that final write has begun never returns: its caller waits for
/// the end of the process, so no answer says it is stored.
class FileDb : public Kvdb {
 public:
  /// Every caller in the system passes this flush period.
  static constexpr std::chrono::milliseconds kFlushPeriod{300};

  /// Opens the database in `dir`: creates the directory (and its parents, mode 0777 less the umask), loads every
  /// regular file in it as one key, and starts the writer thread named "db-" + `dir` (cut to 15 characters).
  /// Errors: the first I/O error met (creating or listing the directory, reading a file, starting the thread);
  /// nothing stays open then.
  /// Thread: any; blocking I/O (reads the whole directory).
  static std::expected<std::unique_ptr<FileDb>, std::error_code> open(const std::filesystem::path& dir,
                                                                      std::chrono::milliseconds flush_period);

  ~FileDb() override;
  FileDb(const FileDb&) = delete;
  FileDb& operator=(const FileDb&) = delete;

  std::vector<std::string> scan_keys(const std::function<bool(std::string_view)>& pred) const override;
  std::optional<Bytes> get(std::string_view key) const override;
  KeyMap<Bytes> get_many(std::span<const std::string> keys) const override;
  /// Memory first, then one `Set` queued (under the same lock, so the directory ends with the last value).
  void set(std::string key, Bytes value) override;
  /// Memory first, then one `Delete` queued.
  void remove(std::string_view key) override;

  /// Wakes the writer and waits until everything queued before the call has been written, or `timeout`
  /// passed. True when every change made before the call is durable in the directory (written, renamed and the
  /// directory synced); false on timeout, when a write or the directory's sync failed (both are retried at the
  /// next pass), and while a key's last change can never be written (a file name the file system refuses; the
  /// key stays in memory only until it changes again).
  /// Thread: any but the writer; blocks.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  /// The directory as passed to `open`.
  const std::filesystem::path& dir() const noexcept { return dir_; }

 protected:
  struct Opened;
  explicit FileDb(Opened&& o);
  static std::expected<Opened, std::error_code> open_parts(const std::filesystem::path& dir,
                                                           std::chrono::milliseconds flush_period);

 private:
  std::filesystem::path dir_;
  MenoryDb mem_;
  std::unique_ptr<Writer> writer_;
};

struct FileDb::Opened {
  std::filesystem::path dir;
  KeyMap<Bytes> values;
  std::unique_ptr<Writer> writer;
  Opened();
  Opened(Opened&&) noexcept;
  ~Opened();
};

/// Flushes every open file store (for the exit path): waits up to `timeout` in total. True when every store
/// wrote everything queued before the call.
/// Thread: any; blocks.
bool flush_all(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace orvik_kvdb
