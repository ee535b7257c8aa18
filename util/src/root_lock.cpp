#include "util/root_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "util/paths.hpp"

namespace util::paths {

namespace {

// The data roots this process holds: their directories (device and inode), by process (a forked child holds none
// of its parent's), each with its descriptor, open for the process's life. Never destroyed: a lock is held until
// the process ends.
struct Held {
  dev_t dev;
  ino_t ino;
  pid_t pid;
  int fd;
};
struct Holds {
  std::mutex mutex;
  std::vector<Held> held;  // guarded by mutex
};
Holds& holds() {
  static auto* h = new Holds;
  return *h;
}

std::error_code error_of(int e) { return {e, std::generic_category()}; }

bool running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The process the kernel names as the holder of the exclusive flock on the directory `st`, from /proc/locks
// (its id in this process's namespace), or none. A line reads "1: FLOCK  ADVISORY  WRITE 4158 08:01:1234 0 EOF";
// a waiter's reads "1: -> FLOCK ...". The device is matched where the file system reports the one the kernel
// lists; else a single lock on that inode is taken.
std::optional<pid_t> kernel_holder(const struct stat& st) {
  std::ifstream in("/proc/locks");
  std::string line;
  std::optional<pid_t> exact;
  std::vector<pid_t> same_inode;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, kind, mode, access, id, where;
    words >> number >> kind;
    if (kind == "->") continue;
    words >> mode >> access >> id >> where;
    if (kind != "FLOCK" || access != "WRITE") continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no, &ino) != 3 || ino != st.st_ino) continue;
    pid_t pid = 0;
    if (std::from_chars(id.data(), id.data() + id.size(), pid).ec != std::errc{} || pid <= 0) continue;
    if (major_no == ::major(st.st_dev) && minor_no == ::minor(st.st_dev)) exact = pid;
    same_inode.push_back(pid);
  }
  if (exact) return exact;
  if (same_inode.size() == 1) return same_inode.front();
  return std::nullopt;
}

// The id the file holds, or 0.
pid_t written_id(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return 0;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  return ec == std::errc{} && pid > 0 ? pid : 0;
}

// The holder of the data root `st`: the one the kernel names when it is running, else the id of the file as the
// holder wrote it once it held the lock (one that has just taken it may not have written it yet, so an id of no
// running process is read again for a moment). 0 when none comes.
pid_t holder_of(const struct stat& st, const std::filesystem::path& file) {
  if (const auto pid = kernel_holder(st); pid && running(*pid)) return *pid;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const pid_t pid = written_id(file);
    if (running(pid)) return pid;
    ::usleep(5000);
  }
  return 0;
}

// Writes this process's id into `file`, its folder made when missing. Not through a temporary file: a refused
// process reads it at most, and reads it again while it names no running process.
std::error_code write_id(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return ec;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return error_of(errno);
  const std::string id = std::to_string(::getpid()) + "\n";
  int e = 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) e = errno;
  ::close(fd);
  return e != 0 ? error_of(e) : std::error_code();
}

}  // namespace

std::string RootNotHeld::display() const {
  const std::string root = data_root().string();
  if (error) return fmt::format("the data root {} cannot be locked ({}: {})", root, where.string(), error.message());
  if (holder > 0) return fmt::format("the data root {} is held by process {}", root, holder);
  return fmt::format("the data root {} is held by another process", root);
}

std::expected<void, RootNotHeld> hold_data_root() {
  const std::filesystem::path root = data_root();
  const std::filesystem::path file = sys(kRootLockFile);
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // No data root yet, so nobody holds it.
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return std::unexpected(RootNotHeld{0, ec, root});
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(RootNotHeld{0, error_of(errno), root});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(RootNotHeld{0, error_of(e), root});
  }
  const pid_t me = ::getpid();
  for (const Held& held : h.held) {
    if (held.pid == me && held.dev == st.st_dev && held.ino == st.st_ino) {
      ::close(fd);  // a descriptor of the description that holds it stays open
      return {};
    }
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);  // the lock is the description's that took it: closing this one releases none
    if (e != EWOULDBLOCK) return std::unexpected(RootNotHeld{0, error_of(e), root});
    return std::unexpected(RootNotHeld{holder_of(st, file), {}, {}});
  }
  if (const auto ec = write_id(file)) {
    ::close(fd);  // released: a root this process cannot write is not held
    return std::unexpected(RootNotHeld{0, ec, file});
  }
  h.held.push_back({st.st_dev, st.st_ino, me, fd});
  return {};
}

}  // namespace util::paths
