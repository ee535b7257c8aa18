/*
 * Interposes rename, fsync, fdatasync and syncfs so that tests can delay, hold, fail or record
 * them. Each wrapper runs the hooks that apply to it and, unless a fault ends the call, forwards
 * to the next definition found through dlsym. The fault classes hold no data: constructors and
 * destructors switch process-wide state that the wrappers read from whichever thread calls them.
 * That shared state is why two objects of one class cannot overlap. Settings are stored before the
 * flag that enables them, so a concurrent call does not act on stale values.
 */
#include "sync_fault.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvik_kvdb::test_fault {
namespace {

std::atomic<bool> g_active{false};
std::atomic<bool> g_failing{false};
std::atomic<dev_t> g_dev{0};
std::atomic<ino_t> g_ino{0};
std::atomic<int> g_failed{0};
std::atomic<int> g_passed{0};

std::atomic<bool> g_file_failing{false};
std::atomic<int> g_file_error{0};
std::atomic<int> g_file_failed{0};
std::mutex g_file_dir_mutex;
std::filesystem::path g_file_dir;  // guarded by g_file_dir_mutex: canonical

std::atomic<long> g_slow_file_us{0};
std::atomic<long> g_slow_sync_us{0};

std::atomic<bool> g_logging{false};
std::mutex g_log_mutex;
std::vector<std::filesystem::path> g_synced;  // guarded by g_log_mutex
std::atomic<int> g_syncfs_calls{0};

std::atomic<bool> g_stalling{false};
std::atomic<int> g_passing{0};  // syncs still let through while stalling

std::atomic<bool> g_gated{false};
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
std::string g_gate_content;  // guarded by g_gate_mutex
bool g_gate_open = false;    // guarded by g_gate_mutex
int g_gate_waiting = 0;      // guarded by g_gate_mutex

using FsyncFn = int (*)(int);
using RenameFn = int (*)(const char*, const char*);

// RTLD_NEXT skips this program's own definition; a plain lookup by name could return the wrapper
// itself and recurse without end.
template <class Fn>
Fn real(const char* name) {
  Fn fn = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
  if (fn == nullptr) std::abort();
  return fn;
}

FsyncFn real_fsync() {
  static const FsyncFn fn = real<FsyncFn>("fsync");
  return fn;
}

void slow(const std::atomic<long>& us) {
  if (const long n = us.load(); n > 0) ::usleep(static_cast<useconds_t>(n));
}

// Called on every sync: records it, then never returns once the passing syncs are used up.
void on_sync(int fd, bool whole_fs) {
  if (g_logging.load()) {
    if (whole_fs) {
      ++g_syncfs_calls;
    } else {
      std::error_code ec;
      auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      std::lock_guard lock(g_log_mutex);
      g_synced.push_back(ec ? std::filesystem::path("?") : p);
    }
  }
  // fetch_sub yields the value before the decrement: with 2 passing, calls see 2, 1, then 0, and
  // the third sleeps. The count drops only while stalling.
  if (g_stalling.load() && g_passing.fetch_sub(1) <= 0) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// Holds the sync of a file whose content is the gate's until the gate opens.
void at_gate(int fd) {
  if (!g_gated.load()) return;
  std::unique_lock lock(g_gate_mutex);
  // The mutex stays held from this check to the wait, so open() cannot slip in between and leave
  // the thread asleep.
  if (g_gate_open) return;
  // The store writes through a descriptor it cannot read from: the file is read again by its name.
  std::string content(g_gate_content.size() + 1, '\0');
  const int rfd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return;
  const ssize_t n = ::pread(rfd, content.data(), content.size(), 0);
  ::close(rfd);
  // The buffer has one spare byte to expose longer files: for "abc", a file "abcd" reads 4 bytes,
  // not 3, and passes. A directory or a failed read gives -1 and passes too.
  if (n != static_cast<ssize_t>(g_gate_content.size()) || content.compare(0, n, g_gate_content) != 0) return;
  // Counted under the lock before waiting, so a test that sees the count rise can open the gate
  // and be sure to wake this thread.
  ++g_gate_waiting;
  g_gate_cv.wait(lock, [] { return g_gate_open; });
  --g_gate_waiting;
}

// True when the file of `fd` lies in the failing directory; its error is set then.
bool file_fails(int fd) {
  if (!g_file_failing.load()) return false;
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return false;
  std::lock_guard lock(g_file_dir_mutex);
  // Only direct children match; a file in a subdirectory has another parent. The link target is a
  // resolved path, hence the canonical form of g_file_dir.
  if (p.parent_path() != g_file_dir) return false;
  ++g_file_failed;
  errno = g_file_error.load();
  return true;
}

bool is_target(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Device and inode together identify the directory, whatever path or descriptor was used to open
  // it.
  return st.st_dev == g_dev.load() && st.st_ino == g_ino.load();
}

}  // namespace

DirSyncFault::DirSyncFault(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw std::runtime_error("no directory " + dir.string());
  if (real_fsync() == nullptr) throw std::runtime_error("the C library's fsync is not found");
  g_dev = st.st_dev;
  g_ino = st.st_ino;
  g_failed = 0;
  g_passed = 0;
  g_failing = true;
  g_active = true;
}

DirSyncFault::~DirSyncFault() {
  g_active = false;
  g_failing = false;
}

// g_active stays set, so later syncs of the directory are still recognised and counted as passed.
void DirSyncFault::heal() { g_failing = false; }
int DirSyncFault::failed() const { return g_failed.load(); }
int DirSyncFault::passed() const { return g_passed.load(); }

FileSyncFault::FileSyncFault(const std::filesystem::path& dir, int error) {
  {
    std::lock_guard lock(g_file_dir_mutex);
    // Throws if the directory does not exist, before the fault is enabled.
    g_file_dir = std::filesystem::canonical(dir);
  }
  g_file_error = error;
  g_file_failed = 0;
  g_file_failing = true;
}

FileSyncFault::~FileSyncFault() { g_file_failing = false; }
void FileSyncFault::heal() { g_file_failing = false; }
int FileSyncFault::failed() const { return g_file_failed.load(); }

SlowDisk::SlowDisk(std::chrono::microseconds per_file, std::chrono::microseconds per_sync) {
  g_slow_file_us = static_cast<long>(per_file.count());
  g_slow_sync_us = static_cast<long>(per_sync.count());
}

SlowDisk::~SlowDisk() {
  g_slow_file_us = 0;
  g_slow_sync_us = 0;
}

SyncLog::SyncLog() {
  std::lock_guard lock(g_log_mutex);
  g_synced.clear();
  g_syncfs_calls = 0;
  g_logging = true;
}

SyncLog::~SyncLog() { g_logging = false; }

std::vector<std::filesystem::path> SyncLog::synced() const {
  std::lock_guard lock(g_log_mutex);
  return g_synced;
}

int SyncLog::syncfs_calls() const { return g_syncfs_calls.load(); }

SyncGate::SyncGate(std::string content) {
  std::lock_guard lock(g_gate_mutex);
  g_gate_content = std::move(content);
  g_gate_open = false;
  g_gated = true;
}

SyncGate::~SyncGate() {
  // Opening first releases threads already waiting; clearing g_gated alone would only spare later
  // calls.
  open();
  g_gated = false;
}

void SyncGate::open() {
  {
    std::lock_guard lock(g_gate_mutex);
    g_gate_open = true;
  }
  g_gate_cv.notify_all();
}

int SyncGate::waiting() const {
  std::lock_guard lock(g_gate_mutex);
  return g_gate_waiting;
}

void stall_syncs_after(int passing) {
  // The budget must precede the flag: a sync arriving between them in the other order could find 0
  // left and sleep forever.
  g_passing = passing;
  g_stalling = true;
}

}  // namespace orvik_kvdb::test_fault

extern "C" int rename(const char* from, const char* to) {
  using namespace orvik_kvdb::test_fault;
  static const RenameFn fn = real<RenameFn>("rename");
  slow(g_slow_file_us);
  return fn(from, to);
}

extern "C" int fdatasync(int fd) {
  using namespace orvik_kvdb::test_fault;
  static const FsyncFn fn = real<FsyncFn>("fdatasync");
  on_sync(fd, false);
  at_gate(fd);
  slow(g_slow_sync_us);
  // Checked last, so a failing sync is still logged, gated and slowed, and errno is set right
  // before returning.
  if (file_fails(fd)) return -1;
  return fn(fd);
}

extern "C" int syncfs(int fd) {
  using namespace orvik_kvdb::test_fault;
  static const FsyncFn fn = real<FsyncFn>("syncfs");
  on_sync(fd, true);
  slow(g_slow_sync_us);
  return fn(fd);
}

// Does not consult file_fails, so a FileSyncFault leaves fsync alone; only the directory fault can
// fail it.
extern "C" int fsync(int fd) {
  using namespace orvik_kvdb::test_fault;
  on_sync(fd, false);
  at_gate(fd);
  slow(g_slow_sync_us);
  if (g_active.load() && is_target(fd)) {
    if (g_failing.load()) {
      ++g_failed;
      errno = EIO;
      return -1;
    }
    // Counts calls forwarded, before the real result is known.
    ++g_passed;
  }
  return real_fsync()(fd);
}
