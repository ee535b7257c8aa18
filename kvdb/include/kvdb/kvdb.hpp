#pragma once
// The key-value store interface and its two implementations: the in-memory store and the file store.
//
// A file store is one directory with one file per key. The directory is read once, completely, when the store
// is opened; afterwards every read is served from memory. Every change is applied to memory and queued; one
// writer thread per store wakes once per flush period (sooner when much is queued), takes what was queued, the
// last operation per key, and mirrors it into the directory. Each file is replaced atomically (temporary file,
// data sync, rename, directory sync), so after a crash every file holds a complete old or new value. Only the
// store's own files and directory are synced, never the whole file system, so other programs' unwritten data
// never holds up a write; the files of a pass are synced many at once, a window at a time, by the sync threads
// of the process (one crew shared by every store's writer, since they share the disk; a journalling file system
// serves them with few commits), and renamed in by the writer. While a writer cannot write (a failed pass),
// every change is refused with the system's reason until a pass succeeds. A file is named after its key
// (file_name_of, kvdb/ops.hpp): a key whose name would pass the file systems' 255 bytes has a short name of its
// own and its file holds the key.
//
// Back-pressure: what the file stores have acknowledged but not yet written (their backlog, each key counted
// once however often it changed, until its file is written) is bounded by what their writers can write within
// the exit's final write (will_exit::kFinalFlushLimit), as measured from their own recent passes and from the pass
// under way. A change that would pass the bound waits for room before it is acknowledged; coroutines wait for room
// first, without holding their thread (kvdb/room.hpp), so the store's own wait is short and rare for them.
//
// Thread: every operation may be called from any thread or task at the same time. The map's lock is held only
// for the map operation itself (never across I/O or a wait). A change of a file store may wait for the writer
// while the backlog is full: never call one from a realtime thread.
#include <chrono>
#include <cstddef>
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

/// Why a file store did not take a change; the display texts go to the client unchanged.
enum class Refusal : std::uint8_t {
  /// The stores are held for a restore or wipe, which a restart follows: a change now would live in memory
  /// only. "the stores are being restored: try again after the restart"
  Restoring,
  /// The backlog stayed full for FileDb::kRoomWait (the disk does not take the earlier changes), or, for a
  /// call waiting for room on the runtime (room.hpp), the calls waiting already hold what the bound allows.
  /// "the stores could not write the earlier changes in time: try again later"
  Busy,
  /// A store's writer cannot write (no space, no quota, an I/O error, its directory gone): its last pass failed,
  /// and until a pass succeeds no change is taken, since none could be written; or the stores hold no reserve of
  /// room on the disk (kvdb/reserve.hpp: given back when the disk filled, or not made), and none is taken until
  /// it is made. What was acknowledged before
  /// stays queued and is written once the disk takes it. "the stores cannot write to the disk (<the system's
  /// reason of the last failure, e.g. No space left on device>): try again once they can"
  Unwritable,
  /// The store's own directory cannot be written (gone, replaced by a file, not ours to write): its last pass
  /// failed there, and until a pass succeeds this store takes no change; the other stores, which share the disk
  /// but not the directory, take theirs. What it acknowledged before stays queued. The store's text
  /// (Kvdb::explain) names it: "the store <its directory> cannot write to its directory (<the system's reason,
  /// e.g. No such file or directory>): try again once it can".
  StoreUnwritable,
};
/// The refusal's text for the client, without the store's name (Kvdb::explain gives it with the name).
std::string display(Refusal r);

class Writer;  // the write-behind thread of one file store (kvdb/src)
namespace detail {
class Disk;  // the disk the file stores share (kvdb/src/disk.hpp)
}  // namespace detail

/// A change a file store took: the disk its store writes to, its writer and the change's place in the order that
/// disk's writers take changes, what a caller waits for when it answers the change once it is on disk (on_disk,
/// kvdb/room.hpp, waits on that disk). None (writer 0, no disk) for a change that no writer takes (the in-memory
/// store's). Of two changes of one store, the later stands for both: a writer writes its changes in the order it
/// took them. The disk is the process's, which lives for ever, or one a test made, which outlives its stores and
/// what they gave.
struct Taken {
  detail::Disk* disk = nullptr;
  std::uint64_t writer = 0;
  std::uint64_t number = 0;
  /// This change and `later`, made after it in the same store (a record written as two changes): what waiting for
  /// both means.
  Taken then(Taken later) const noexcept { return later.writer != 0 ? later : *this; }
  bool operator==(const Taken&) const = default;
};

/// A change's outcome: taken (visible to reads at once, and written by the exit's final write at the latest) or
/// refused (nothing changed).
using Changed = std::expected<Taken, Refusal>;

/// The store interface. Keys are any text (the empty string included); values are shared immutable bytes.
/// Only a change can fail, and only in a file store (Refusal); disk failures are logged by the writer, and while
/// it cannot write they refuse the changes that follow (Refusal::Unwritable).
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
  virtual Changed set(std::string key, Bytes value) = 0;
  /// Removes the key; removing an absent key is no error. (The interface's `delete`.)
  virtual Changed remove(std::string_view key) = 0;
  /// The text of a refusal this store gave, for the client: display(r), naming the store where the refusal is
  /// its own (Refusal::StoreUnwritable).
  virtual std::string explain(Refusal r) const { return display(r); }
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
  Changed set(std::string key, Bytes value) override;
  Changed remove(std::string_view key) override;

  /// Runs `admit(key, value)` under the exclusive lock and applies the update only when it returns true, so
  /// that queueing a change happens in the same order as the memory updates and a refused change leaves
  /// memory as it was. `key` and `value` are moved from only when admitted. `admit` must not wait.
  template <class F>
  bool set_if(std::string& key, Bytes& value, F&& admit) {
    std::unique_lock lock(mutex_);
    if (!admit(std::string_view(key), static_cast<const Bytes&>(value))) return false;
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(std::move(key), std::move(value));
    } else {
      it->second = std::move(value);
    }
    return true;
  }
  template <class F>
  bool remove_if(std::string_view key, F&& admit) {
    std::unique_lock lock(mutex_);
    if (!admit()) return false;
    if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
    return true;
  }
  /// Replaces every key and value at once: a reader sees the old map or the new one, never a mix.
  void replace(KeyMap<Bytes> all);
  std::size_t size() const;

 private:
  mutable RwSpinLock mutex_;
  KeyMap<Bytes> map_;  // guarded by mutex_
};

/// The file store. Opened once; its writer thread runs until the store is destroyed, which writes every
/// pending change first. The process's exit path (util/will_exit.hpp) writes what every open store holds at the
/// end of the grace period; a change made once that final write has begun never returns: its caller waits for
/// the end of the process, so no answer says it is stored.
///
/// What an acknowledgement promises: a change that returned success is in memory at once and on disk at the
/// writer's next pass, at a clean close, or at the final write of a SIGINT, SIGTERM or SIGQUIT exit (or a
/// panic) at the latest, whatever the load, since the backlog never holds more than that write can take at the
/// pace the writers see now (a pass slower than the pace promised lowers the bound while it runs). A change
/// made while the stores are held for a restore or wipe is refused (Refusal::Restoring), and one made while a
/// writer cannot write is refused (Refusal::Unwritable), never acknowledged and then dropped. A change taken
/// from the exit's signal on is answered by the callers on the runtime only once it is on disk (on_disk of the
/// Taken it gave, kvdb/room.hpp), so another writer that slows the disk at the end cannot take it; until then it
/// is not acknowledged (the exit counts it apart). A power loss may still take
/// the changes of the last period, and a disk that fails for good takes what it had not written; one that fills
/// takes nothing acknowledged while the process keeps a reserve of room for it (kvdb/reserve.hpp: no more is
/// acknowledged than the reserve holds, and it is given back to write them), and what it had not written
/// otherwise.
class FileDb : public Kvdb {
 public:
  /// Every caller in the system passes this flush period.
  static constexpr std::chrono::milliseconds kFlushPeriod{300};
  /// The longest a change waits for room in a full backlog before it is refused (Refusal::Busy).
  static constexpr std::chrono::milliseconds kRoomWait{10'000};

  /// Opens the database in `dir`: creates the directory (and its parents, mode 0777 less the umask), holds it
  /// (util::paths::hold_directory: no other process opens it while the store is open, whatever path reaches it),
  /// loads every regular file in it as one key (the key of its name, or the one a long key's file holds), and
  /// starts the writer thread named "db-" + `dir` (cut to 15 characters).
  /// Errors: EBUSY when another process holds the directory (logged at Error, naming the process: "the store <dir>
  /// is not opened: the directory <dir> is held by process <id>"; nothing in it is read or removed); the first I/O
  /// error met (creating, locking or listing the directory, reading a file, starting the thread); nothing stays
  /// open then.
  /// Thread: any; blocking I/O (reads the whole directory).
  static std::expected<std::unique_ptr<FileDb>, std::error_code> open(const std::filesystem::path& dir,
                                                                      std::chrono::milliseconds flush_period);
  /// As open, writing to `disk` instead of the process's one disk (tests hand in a disk of their own; the
  /// exit's final write and the functions of this library that take no disk are the process's disk's). The
  /// store closes before `disk` ends.
  static std::expected<std::unique_ptr<FileDb>, std::error_code> open(const std::filesystem::path& dir,
                                                                      std::chrono::milliseconds flush_period,
                                                                      detail::Disk& disk);

  ~FileDb() override;
  FileDb(const FileDb&) = delete;
  FileDb& operator=(const FileDb&) = delete;

  std::vector<std::string> scan_keys(const std::function<bool(std::string_view)>& pred) const override;
  std::optional<Bytes> get(std::string_view key) const override;
  KeyMap<Bytes> get_many(std::span<const std::string> keys) const override;
  /// Memory and the writer's queue under the same lock (so the directory ends with the last value). When the
  /// backlog is full, first waits for room (blocking the caller, at most kRoomWait). Gives the change as its
  /// writer took it (Taken). Errors: Restoring while the stores are held (stop_all_writers), Unwritable while a
  /// store's writer cannot write, Busy after kRoomWait; memory is unchanged then.
  /// Thread: any but a realtime one.
  Changed set(std::string key, Bytes value) override;
  /// As set, for the removal.
  Changed remove(std::string_view key) override;

  /// Whether this store would take a change now as far as its own state goes, changing nothing: Restoring while
  /// the stores are held, Unwritable or StoreUnwritable while it cannot write (room is room_for's). For a caller
  /// that must not act before a change it will store is sure to be taken; the state may change right after.
  Changed takes_changes() const;

  /// Wakes the writer and waits until everything queued before the call has been written, or `timeout`
  /// passed. True when every change made before the call is durable in the directory (written, renamed and the
  /// directory synced); false on timeout, when a write or the directory's sync failed (both are retried at the
  /// next pass), and while a key's last change can never be written (a name the file system refuses, or a
  /// directory in its place; the key stays in memory only until it changes again).
  /// Thread: any but the writer; blocks.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  /// Reads the directory again, as `open` does, and serves what it holds from then on: for a restore or wipe
  /// that changed the directory while the stores were held (stop_all_writers) and no restart followed, so that
  /// the store never answers a value its directory no longer holds. Errors: EBUSY when the store is not held or
  /// has changes it took and did not write (memory would lose them); the directory's read error. Memory stays as
  /// it was then.
  /// Thread: any but the writer; blocking I/O.
  std::expected<void, std::error_code> reload();

  /// The directory as passed to `open`.
  const std::filesystem::path& dir() const noexcept { return dir_; }
  /// The disk it writes to (the process's, unless `open` was handed another): what a wait for room for its
  /// changes waits on (room_for, kvdb/room.hpp).
  detail::Disk& disk() const noexcept;

  /// StoreUnwritable names this store's directory and the system's reason of its last failure there.
  std::string explain(Refusal r) const override;

 protected:
  struct Opened;
  explicit FileDb(Opened&& o);
  static std::expected<Opened, std::error_code> open_parts(const std::filesystem::path& dir,
                                                           std::chrono::milliseconds flush_period);
  static std::expected<Opened, std::error_code> open_parts(const std::filesystem::path& dir,
                                                           std::chrono::milliseconds flush_period,
                                                           detail::Disk& disk);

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

/// The file stores' backlog, in cost units: a change costs kKeyCost plus its value's bytes, each key counted
/// once however often it changed before the writer took it, and it leaves the backlog once its file is written.
/// A writer's pass takes `fixed` whatever its size (the directory's sync) plus `ps_per_unit` picoseconds per
/// unit it writes, as measured in the writers' recent passes (each figure rises at once with a slower pass and
/// falls by a quarter of the gap with each faster one; the cost per unit is raised only by passes of at least
/// kPaceKeys keys, where it outweighs the noise of the fixed part; a smaller pass may lower it, so that a bound
/// below kPaceKeys keys does not keep it high for good; a pass in which a write or sync failed is not measured).
/// While a pass runs longer than that pace promised (another program slows the disk), the pace it has shown so
/// far counts until it ends (`ps_per_unit` then includes it). `bound` is what one pass writes in kBacklogTime at
/// that pace: none once `fixed` takes all of it.
struct Backlog {
  static constexpr std::int64_t kKeyCost = 64 * 1024;
  /// The time the backlog may take to write: the bound's share of the final write's limit (the rest is the
  /// margin for a slower disk at that moment).
  static constexpr std::chrono::milliseconds kBacklogTime{300};
  /// The smallest pass whose time per unit is measured.
  static constexpr std::int64_t kPaceKeys = 16;
  std::int64_t pending = 0;      ///< acknowledged, not yet written, of the stores that are not held
  std::int64_t disk = 0;         ///< what those may take on the disk, in bytes (kvdb/reserve.hpp)
  std::int64_t reserve = 0;      ///< the reserve the stores hold now, in bytes (0: none kept, or given back)
  std::int64_t waiting = 0;      ///< bytes the calls waiting for room hold (room_for), at most `bound` of them
  std::int64_t bound = 0;        ///< a change that would pass it waits (unless nothing is pending)
  std::int64_t ps_per_unit = 0;  ///< the measured write cost of one more unit in a pass
  std::chrono::nanoseconds fixed{0};  ///< the measured time of a pass whatever its size
};
Backlog backlog() noexcept;

/// Flushes every open file store (for the exit path): waits up to `timeout` in total. True when every store
/// wrote everything queued before the call. The exit's final write, when it does not finish, says in the log
/// how many acknowledged changes it left ("the stores' final write did not finish: <n> acknowledged change(s)
/// of <m> store(s) are not written"): those taken before the exit's signal, since from the signal on a change is
/// answered only once it is on disk; it counts the others apart ("the stores' final write left <n> change(s)
/// taken since the exit's signal unwritten; their callers were not answered").
/// Thread: any; blocks.
bool flush_all(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace orvik_kvdb
