#include "kvdb/reserve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Under the reserve's mutex: allocates the whole file (its space taken from the disk, nothing written where the
// file system allocates without writing). 0, or the failure's errno.
int allocate_locked(Reserve& r, std::int64_t bytes) { return ::posix_fallocate(r.fd, 0, bytes); }

bool is_space(std::error_code failure) noexcept {
  return failure.value() == ENOSPC || failure.value() == EDQUOT;
}
}  // namespace

std::error_code keep_reserve(const std::filesystem::path& file, std::int64_t bytes) {
  Reserve& r = reserve();
  std::lock_guard lock(r.mutex);
  if (r.fd >= 0) ::close(std::exchange(r.fd, -1));
  r.file = file;
  r.held.store(false);
  r.bytes.store(bytes);
  r.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
  if (r.bytes.load() == 0 || !r.held.load() || r.fd < 0) return false;
  // Refused from now on: no change is taken that the reserve's room would not hold.
  r.held.store(false, std::memory_order_release);
  r.error.store(failure.value());
  // Emptied and synced: a journalling file system frees the blocks of a file once the removal is committed.
  const bool emptied = ::ftruncate(r.fd, 0) == 0;
  (void)::fsync(r.fd);
  r.given_back.fetch_add(1, std::memory_order_acq_rel);
  util::log::warn(kReserveTarget,
                  "a store's write failed ({}): the stores give back their reserve of {} to write what they "
                  "acknowledged, and refuse every change until it can be made again",
                  failure.message(), mib(r.bytes.load()));
  if (!emptied) {
    util::log::error(kReserveTarget, "the stores' reserve {} could not be emptied: {}", r.file.string(),
                     std::generic_category().message(errno));
  }
  return emptied;
}

void tend_reserve(bool disk_failing) {
  Reserve& r = reserve();
  if (!reserve_missing() || disk_failing || will_exit::will_exit()) return;
  const std::int64_t now = now_ns();
  std::int64_t last = r.last_try_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(FileDb::kFlushPeriod).count()) return;
  if (!r.last_try_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  std::unique_lock lock(r.mutex, std::try_to_lock);
  if (!lock.owns_lock() || r.held.load() || r.bytes.load() == 0) return;
  if (r.fd < 0) r.fd = ::open(r.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
