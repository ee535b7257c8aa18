#include "kvdb/reserve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "kvdb/kvdb.hpp"
#include "reserve_core.hpp"
#include "util/log.hpp"
#include "util/will_exit.hpp"

namespace orvik_kvdb {

namespace {
constexpr std::string_view kReserveTarget = "orvik_kvdb::reserve";

// The reserve of the process: one, since the stores share one disk. Never destroyed: a writer may still give it
// back while the static destructors run.
struct Reserve {
  std::mutex mutex;            // taken by whoever makes or gives back the file (its I/O), never by a change
  std::filesystem::path file;  // guarded by mutex
  int fd = -1;                 // guarded by mutex
  std::atomic<int> watched{-1};  // fd, for the checks of its room that take no lock (reserve_short)
  dev_t dev = 0;               // guarded by mutex: the file system it is on
  std::atomic<std::int64_t> bytes{0};  // 0: none kept
  std::atomic<bool> held{false};
  std::atomic<int> error{0};  // why it is missing
  std::atomic<std::int64_t> block{4096};  // the file system's block
  std::atomic<std::uint64_t> given_back{0};
  std::atomic<std::int64_t> last_try_ns{0};  // steady clock of the last attempt to make it again
};
Reserve& reserve() {
  static auto* r = new Reserve;
  return *r;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string mib(std::int64_t bytes) {
  return bytes % (1 << 20) == 0 ? fmt::format("{} MiB", bytes >> 20) : fmt::format("{} KiB", bytes >> 10);
}

// The room the reserve's file holds now: its allocated blocks. Another program may empty it (truncate it, punch
// holes in it) while the process counts on it, and a file that was allocated once is no promise. A file the
// stores cannot stat holds none.
std::int64_t allocated(int fd) noexcept {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// Under the reserve's mutex: allocates the whole file (its space taken from the disk, nothing written where the
// file system allocates without writing), also where another program emptied it. 0, or the failure's errno; a
// file system that says it allocated the file and shows less (one that compresses what it writes) gives ENOSPC:
// no room is counted on that the disk does not hold.
int allocate_locked(Reserve& r, std::int64_t bytes) {
  if (const int e = ::posix_fallocate(r.fd, 0, bytes); e != 0) return e;
  return allocated(r.fd) >= bytes ? 0 : ENOSPC;
}

bool is_space(std::error_code failure) noexcept {
  return failure.value() == ENOSPC || failure.value() == EDQUOT;
}
}  // namespace

std::error_code keep_reserve(const std::filesystem::path& file, std::int64_t bytes) {
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  r.watched.store(-1);
  if (r.fd >= 0) ::close(std::exchange(r.fd, -1));
  r.file = file;
  r.held.store(false);
  r.bytes.store(bytes);
  r.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  r.watched.store(r.fd);
  int e = r.fd < 0 ? errno : 0;
  if (e == 0) {
    struct statvfs fs {};
    struct stat st {};
    if (::fstatvfs(r.fd, &fs) == 0 && fs.f_frsize > 0) r.block.store(static_cast<std::int64_t>(fs.f_frsize));
    if (::fstat(r.fd, &st) == 0) r.dev = st.st_dev;
    e = allocate_locked(r, bytes);
  }
  r.error.store(e);
  if (e != 0) {
    util::log::error(kReserveTarget,
                     "the stores' reserve of {} cannot be made in {} ({}): every change is refused until it can",
                     mib(bytes), file.string(), std::generic_category().message(e));
    return {e, std::generic_category()};
  }
  r.held.store(true);
  util::log::info(kReserveTarget, "the stores keep a reserve of {} in {} for the changes they acknowledge",
                  mib(bytes), file.string());
  return {};
}

namespace detail {

void drop_reserve() noexcept {
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  r.bytes.store(0);
  r.held.store(false);
  r.error.store(0);
  r.watched.store(-1);
  if (r.fd >= 0) ::close(std::exchange(r.fd, -1));
}

std::int64_t reserve_bytes() noexcept { return reserve().bytes.load(std::memory_order_relaxed); }

bool reserve_missing() noexcept {
  const Reserve& r = reserve();
  return r.bytes.load(std::memory_order_relaxed) > 0 && !r.held.load(std::memory_order_acquire);
}

int reserve_errno() noexcept { return reserve_missing() ? reserve().error.load(std::memory_order_relaxed) : 0; }

std::int64_t disk_of(std::size_t bytes) noexcept {
  // The file's blocks (its last one partly used) and one more for the directory's entry and the file system's
  // own records.
  return static_cast<std::int64_t>(bytes) + 2 * reserve().block.load(std::memory_order_relaxed);
}

std::uint64_t reserve_given_back() noexcept { return reserve().given_back.load(std::memory_order_acquire); }

bool give_back_reserve(std::error_code failure) {
  if (!is_space(failure)) return false;
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  const std::int64_t bytes = r.bytes.load();
  if (bytes == 0 || !r.held.load() || r.fd < 0) return false;
  // Refused from now on: no change is taken that the reserve's room would not hold.
  r.held.store(false, std::memory_order_release);
  r.error.store(failure.value());
  // Only the room the file still holds can be given back: another program may have emptied it since the last
  // change counted on it.
  const std::int64_t had = std::min(allocated(r.fd), bytes);
  if (had == 0) {
    util::log::error(kReserveTarget,
                     "a store's write failed ({}): the stores' reserve of {} in {} holds nothing (another program "
                     "emptied it), so there is no room to write what they acknowledged; every change is refused "
                     "until it can be made again",
                     failure.message(), mib(bytes), r.file.string());
    return false;
  }
  // Emptied and synced: a journalling file system frees the blocks of a file once the removal is committed.
  const bool emptied = ::ftruncate(r.fd, 0) == 0;
  (void)::fsync(r.fd);
  r.given_back.fetch_add(1, std::memory_order_acq_rel);
  if (had == bytes) {
    util::log::warn(kReserveTarget,
                    "a store's write failed ({}): the stores give back their reserve of {} to write what they "
                    "acknowledged, and refuse every change until it can be made again",
                    failure.message(), mib(bytes));
  } else {
    util::log::warn(kReserveTarget,
                    "a store's write failed ({}): the stores give back what is left of their reserve of {}, {} KiB "
                    "(another program took the rest), to write what they acknowledged, and refuse every change "
                    "until it can be made again",
                    failure.message(), mib(bytes), had >> 10);
  }
  if (!emptied) {
    util::log::error(kReserveTarget, "the stores' reserve {} could not be emptied: {}", r.file.string(),
                     std::generic_category().message(errno));
  }
  return emptied;
}

bool reserve_short() noexcept {
  const Reserve& r = reserve();
  const std::int64_t bytes = r.bytes.load(std::memory_order_relaxed);
  if (bytes == 0 || !r.held.load(std::memory_order_acquire)) return false;
  return allocated(r.watched.load(std::memory_order_relaxed)) < bytes;
}

void make_reserve_whole() {
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  const std::int64_t bytes = r.bytes.load();
  if (bytes == 0 || !r.held.load() || r.fd < 0) return;
  const std::int64_t had = allocated(r.fd);
  if (had >= bytes) return;  // made whole by another caller meanwhile
  const int e = allocate_locked(r, bytes);
  if (e == 0) {
    util::log::warn(kReserveTarget,
                    "the stores' reserve of {} in {} held {} KiB (another program emptied it): it is made whole again",
                    mib(bytes), r.file.string(), had >> 10);
    return;
  }
  // Partly allocated, the file keeps what it took: the next attempt needs less.
  r.held.store(false, std::memory_order_release);
  r.error.store(e);
  util::log::error(kReserveTarget,
                   "the stores' reserve of {} in {} holds {} KiB (another program emptied it) and cannot be made "
                   "whole again ({}): every change is refused until it can",
                   mib(bytes), r.file.string(), had >> 10, std::generic_category().message(e));
}

void tend_reserve(bool disk_failing) {
  Reserve& r = reserve();
  // Counted on, but emptied by another program meanwhile: made whole again, or missing from now on.
  if (reserve_short()) make_reserve_whole();
  if (!reserve_missing() || disk_failing || will_exit::will_exit()) return;
  const std::int64_t now = now_ns();
  std::int64_t last = r.last_try_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(FileDb::kFlushPeriod).count()) return;
  if (!r.last_try_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  std::unique_lock lock(r.mutex, std::try_to_lock);
  if (!lock.owns_lock() || r.held.load() || r.bytes.load() == 0) return;
  if (r.fd < 0) {
    r.fd = ::open(r.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    r.watched.store(r.fd);
  }
  const int e = r.fd < 0 ? errno : allocate_locked(r, r.bytes.load());
  if (e != 0) {
    // Partly allocated, the file keeps what it took: the next attempt needs less.
    r.error.store(e);
    return;
  }
  r.held.store(true, std::memory_order_release);
  r.error.store(0);
  util::log::info(kReserveTarget, "the stores' reserve of {} is made again: changes are taken again",
                  mib(r.bytes.load()));
}

void check_reserve_device(const std::filesystem::path& dir) {
  Reserve& r = reserve();
  struct stat st {};
  if (r.bytes.load() == 0 || ::stat(dir.c_str(), &st) != 0) return;
  std::lock_guard lock(r.mutex);
  if (r.fd < 0 || st.st_dev == r.dev) return;
  util::log::warn(kReserveTarget,
                  "{} is not on the file system of the stores' reserve ({}): a disk that fills there may take "
                  "changes it acknowledged",
                  dir.string(), r.file.string());
}

}  // namespace detail
}  // namespace orvik_kvdb
