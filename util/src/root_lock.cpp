#include "util/root_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "util/paths.hpp"

namespace util::paths {

namespace {

// The data roots this process holds: their lock files, by process (a forked child holds none of its parent's),
// each with its descriptor, open for the process's life. Never destroyed: a lock is held until the process ends.
struct Held {
  std::filesystem::path file;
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

std::error_code last_error() { return {errno, std::generic_category()}; }

// The id the file holds, or 0.
pid_t written_id(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  return ec == std::errc{} && pid > 0 ? pid : 0;
}

// The holder's id, as it wrote it once it held the lock: one that has just taken it may not have written it yet,
// so an id of no running process is read again for a moment. 0 when none comes.
pid_t holder_of(int fd) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    const pid_t pid = written_id(fd);
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) return pid;
    ::usleep(5000);
  }
  return 0;
}

flock whole_file() {
  flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

}  // namespace

std::string RootNotHeld::display() const {
  const std::string root = data_root().string();
  if (error) return fmt::format("the data root {} cannot be locked ({}: {})", root, sys(kRootLockFile).string(),
                                error.message());
  if (holder > 0) return fmt::format("the data root {} is held by process {}", root, holder);
  return fmt::format("the data root {} is held by another process", root);
}

std::expected<void, RootNotHeld> hold_data_root() {
  const std::filesystem::path file = sys(kRootLockFile);
  Holds& h = holds();
  std::lock_guard lock(h.mutex);
  const pid_t me = ::getpid();
  for (const Held& held : h.held) {
    if (held.pid == me && held.file == file) return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(RootNotHeld{0, ec});
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(RootNotHeld{0, last_error()});
  for (;;) {
    flock fl = whole_file();
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) break;
    if (errno == EINTR) continue;
    const int e = errno;
    const pid_t holder = e == EACCES || e == EAGAIN ? holder_of(fd) : 0;
    ::close(fd);  // the lock is the description's that took it: closing this one releases none
    if (e != EACCES && e != EAGAIN) return std::unexpected(RootNotHeld{0, {e, std::generic_category()}});
    return std::unexpected(RootNotHeld{holder, {}});
  }
  const std::string id = std::to_string(me) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    // The lock holds all the same; only the reader's hint is missing.
  }
  h.held.push_back({file, me, fd});
  return {};
}

}  // namespace util::paths
