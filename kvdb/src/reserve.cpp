#include "kvdb/reserve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "disk.hpp"
#include "kvdb/kvdb.hpp"
#include "util/log.hpp"
#include "util/will_exit.hpp"

namespace orvik_kvdb {

namespace {
constexpr std::string_view kReserveTarget = "orvik_kvdb::reserve";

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

bool is_space(std::error_code failure) noexcept {
  return failure.value() == ENOSPC || failure.value() == EDQUOT;
}
}  // namespace

std::error_code keep_reserve(const std::filesystem::path& file, std::int64_t bytes) {
  return detail::Disk::process().keep_reserve(file, bytes);
}

namespace detail {

// Under the mutex: allocates the whole file (its space taken from the disk, nothing written where the file system
// allocates without writing), also where another program emptied it. 0, or the failure's errno; a file system that
// says it allocated the file and shows less (one that compresses what it writes) gives ENOSPC: no room is counted
// on that the disk does not hold.
int Reserve::allocate_locked(std::int64_t bytes) {
  if (const int e = ::posix_fallocate(fd_, 0, bytes); e != 0) return e;
  return allocated(fd_) >= bytes ? 0 : ENOSPC;
}

Reserve::~Reserve() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code Reserve::keep(const std::filesystem::path& file, std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  watched_.store(-1);
  whole_at_ns_.store(0);
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  file_ = file;
  held_.store(false);
  bytes_.store(bytes);
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  watched_.store(fd_);
  int e = fd_ < 0 ? errno : 0;
  if (e == 0) {
    struct statvfs fs {};
    struct stat st {};
    if (::fstatvfs(fd_, &fs) == 0 && fs.f_frsize > 0) block_.store(static_cast<std::int64_t>(fs.f_frsize));
    if (::fstat(fd_, &st) == 0) dev_ = st.st_dev;
    e = allocate_locked(bytes);
  }
  if (e != 0) {
    reason_.store(e);
    util::log::error(kReserveTarget,
                     "the stores' reserve of {} cannot be made in {} ({}): every change is refused until it can",
                     mib(bytes), file.string(), std::generic_category().message(e));
    return {e, std::generic_category()};
  }
  held_.store(true);
  util::log::info(kReserveTarget, "the stores keep a reserve of {} in {} for the changes they acknowledge",
                  mib(bytes), file.string());
  return {};
}

void Reserve::drop() noexcept {
  std::lock_guard lock(mutex_);
  bytes_.store(0);
  held_.store(false);
  watched_.store(-1);
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool Reserve::missing() const noexcept {
  return bytes_.load(std::memory_order_relaxed) > 0 && !held_.load(std::memory_order_acquire);
}

std::int64_t Reserve::disk_of(std::size_t bytes) const noexcept {
  return static_cast<std::int64_t>(bytes) + 2 * block_.load(std::memory_order_relaxed);
}

bool Reserve::give_back(std::error_code failure) {
  if (!is_space(failure)) return false;
  std::lock_guard lock(mutex_);
  const std::int64_t bytes = bytes_.load();
  if (bytes == 0 || fd_ < 0) return false;
  // Refused from now on: no change is taken that the reserve's room would not hold.
  const bool was_held = held_.exchange(false, std::memory_order_acq_rel);
  reason_.store(failure.value());
  // Whatever the file still holds is given back, held or not: another program may have emptied it since the last
  // change counted on it, or cut it so that it could not be made whole again (then it went missing holding what
  // was left), or an attempt to make it again took part of its room before the disk filled. What was
  // acknowledged before it went missing is written in that room.
  const std::int64_t had = std::min(allocated(fd_), bytes);
  if (had == 0) {
    if (was_held) {
      util::log::error(kReserveTarget,
                       "a store's write failed ({}): the stores' reserve of {} in {} holds nothing (another program "
                       "emptied it), so there is no room to write what they acknowledged; every change is refused "
                       "until it can be made again",
                       failure.message(), mib(bytes), file_.string());
    }
    return false;
  }
  // Emptied and synced: a journalling file system frees the blocks of a file once the removal is committed.
  const int not_emptied = ::ftruncate(fd_, 0) == 0 ? 0 : errno;
  (void)::fsync(fd_);
  given_back_.fetch_add(1, std::memory_order_acq_rel);
  // The room is the writes' first: no writer tries to make the reserve again before a flush period has passed.
  last_try_ns_.store(now_ns(), std::memory_order_relaxed);
  if (was_held && had == bytes) {
    util::log::warn(kReserveTarget,
                    "a store's write failed ({}): the stores give back their reserve of {} to write what they "
                    "acknowledged, and refuse every change until it can be made again",
                    failure.message(), mib(bytes));
  } else {
    util::log::warn(kReserveTarget,
                    "a store's write failed ({}): the stores give back what is left of their reserve of {}, {} KiB "
                    "({}), to write what they acknowledged, and refuse every change until it can be made again",
                    failure.message(), mib(bytes), had >> 10,
                    was_held ? "another program took the rest" : "it could not be made whole again");
  }
  if (not_emptied != 0) {
    util::log::error(kReserveTarget, "the stores' reserve {} could not be emptied: {}", file_.string(),
                     std::generic_category().message(not_emptied));
  }
  return not_emptied == 0;
}

bool Reserve::open_at_its_name_locked() const {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd_, &open) == 0 && ::stat(file_.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

bool Reserve::short_now() const noexcept {
  const std::int64_t bytes = bytes_.load(std::memory_order_relaxed);
  if (bytes == 0 || !held_.load(std::memory_order_acquire)) return false;
  return allocated(watched_.load(std::memory_order_relaxed)) < bytes;
}

bool Reserve::short_of_room() noexcept {
  if (bytes_.load(std::memory_order_relaxed) == 0) return false;
  const std::int64_t now = now_ns();
  if (now - whole_at_ns_.load(std::memory_order_relaxed) < std::chrono::nanoseconds(kLookStands).count()) return false;
  if (short_now()) return true;  // every caller looks until it is whole
  whole_at_ns_.store(now, std::memory_order_relaxed);
  return false;
}

void Reserve::make_whole() {
  std::lock_guard lock(mutex_);
  const std::int64_t bytes = bytes_.load();
  if (bytes == 0 || !held_.load() || fd_ < 0) return;
  const std::int64_t had = allocated(fd_);
  if (had >= bytes) return;  // made whole by another caller meanwhile
  const int e = allocate_locked(bytes);
  if (e == 0) {
    util::log::warn(kReserveTarget,
                    "the stores' reserve of {} in {} held {} KiB (another program emptied it): it is made whole again",
                    mib(bytes), file_.string(), had >> 10);
    return;
  }
  // Partly allocated, the file keeps what it took: the next attempt needs less.
  reason_.store(e);
  held_.store(false, std::memory_order_release);
  util::log::error(kReserveTarget,
                   "the stores' reserve of {} in {} holds {} KiB (another program emptied it) and cannot be made "
                   "whole again ({}): every change is refused until it can",
                   mib(bytes), file_.string(), had >> 10, std::generic_category().message(e));
}

void Reserve::tend(bool disk_failing) {
  // Counted on, but emptied by another program meanwhile: made whole again, or missing from now on. The next change
  // looks again.
  whole_at_ns_.store(0, std::memory_order_relaxed);
  if (short_now()) make_whole();
  if (!missing() || disk_failing || will_exit::will_exit()) return;
  const std::int64_t now = now_ns();
  std::int64_t last = last_try_ns_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < std::chrono::nanoseconds(FileDb::kFlushPeriod).count()) return;
  if (!last_try_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || held_.load() || bytes_.load() == 0) return;
  // Made again at its name: another program may have removed the file, or renamed another over it, while the
  // stores counted on the one they had open (whose room was real, but nobody could see it).
  if (fd_ < 0 || !open_at_its_name_locked()) {
    watched_.store(-1);
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) dev_ = st.st_dev;
    watched_.store(fd_);
  }
  const int e = fd_ < 0 ? errno : allocate_locked(bytes_.load());
  if (e != 0) {
    // Partly allocated, the file keeps what it took: the next attempt needs less.
    reason_.store(e);
    return;
  }
  held_.store(true, std::memory_order_release);
  util::log::info(kReserveTarget, "the stores' reserve of {} is made again: changes are taken again",
                  mib(bytes_.load()));
}

void Reserve::check_device(const std::filesystem::path& dir) {
  struct stat st {};
  if (bytes_.load() == 0 || ::stat(dir.c_str(), &st) != 0) return;
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || st.st_dev == dev_) return;
  util::log::warn(kReserveTarget,
                  "{} is not on the file system of the stores' reserve ({}): a disk that fills there may take "
                  "changes it acknowledged",
                  dir.string(), file_.string());
}

}  // namespace detail
}  // namespace orvik_kvdb
