#include "util/root_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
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

// The directories this process holds: by device and inode, by process (a forked child holds none of its
// parent's), each with its descriptor. A data root's and its data directory's are held for the process's life; a
// directory held by hold_directory alone is let go when its last hold ends. Never destroyed: a lock is held until
// the process ends.
struct Held {
  dev_t dev;
  ino_t ino;
  pid_t pid;
  int fd;
  int holds = 0;         // the HeldDirectory objects that hold it
  bool forever = false;  // a data root's or data directory's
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

// Writes this process's id into `file` (in the data directory, which is held). Not through a temporary file: a
// refused process reads it at most, and reads it again while it names no running process.
std::error_code write_id(const std::filesystem::path& file) {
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
  const std::string who = holder > 0 ? fmt::format("process {}", holder) : std::string("another process");
  if (!directory.empty()) {
    return fmt::format("the data directory {} of the data root {} is held by {}", directory.string(), root, who);
  }
  return fmt::format("the data root {} is held by {}", root, who);
}

namespace {

// A directory opened for its lock, with its identity.
struct Opened {
  int fd = -1;
  struct stat st {};
};

// Opens the directory `dir` (following a symbolic link to it), made first when it is missing.
std::expected<Opened, RootNotHeld> open_dir(const std::filesystem::path& dir) {
  Opened o;
  o.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (o.fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(RootNotHeld{0, ec, dir, {}});
    o.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (o.fd < 0) return std::unexpected(RootNotHeld{0, error_of(errno), dir, {}});
  if (::fstat(o.fd, &o.st) != 0) {
    const int e = errno;
    ::close(o.fd);
    return std::unexpected(RootNotHeld{0, error_of(e), dir, {}});
  }
  return o;
}

// Under holds().mutex: this process's entry of the directory (device, inode), or none.
Held* held_entry(Holds& h, dev_t dev, ino_t ino) {
  const pid_t me = ::getpid();
  const auto it = std::find_if(h.held.begin(), h.held.end(), [&](const Held& held) {
    return held.pid == me && held.dev == dev && held.ino == ino;
  });
  return it == h.held.end() ? nullptr : &*it;
}

// Under holds().mutex: true when this process holds the directory `st` already.
bool held_already(Holds& h, const struct stat& st) { return held_entry(h, st.st_dev, st.st_ino) != nullptr; }

// Takes the exclusive lock of the opened directory `o` without waiting. 0, or the failure's errno (EWOULDBLOCK:
// another open file description holds it).
int lock(const Opened& o) {
  while (::flock(o.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

namespace {

// Takes the data root's locks (see hold_data_root); with `write`, then writes kRootLockFile, letting them go again
// when it cannot.
std::expected<void, RootNotHeld> take_root(bool write) {
  const std::filesystem::path root = data_root();
  const std::filesystem::path data = sys(kDataDir);
  const std::filesystem::path file = sys(kRootLockFile);
  Holds& h = holds();
  std::lock_guard guard(h.mutex);
  // The root first: held, nothing done under it (its data directory renamed aside and made again) lets a second
  // process in by this root's name. No data root yet: nobody holds it.
  auto root_dir = open_dir(root);
  if (!root_dir) return std::unexpected(root_dir.error());
  std::vector<Opened> taken;  // the directories locked by this call, released when it fails
  const auto release = [&] {
    for (const Opened& o : taken) ::close(o.fd);  // the lock is the description's: closing it releases it
  };
  if (held_already(h, root_dir->st)) {
    ::close(root_dir->fd);  // a descriptor of the description that holds it stays open
  } else if (const int e = lock(*root_dir); e != 0) {
    ::close(root_dir->fd);  // the lock is the description's that took it: closing this one releases none
    if (e != EWOULDBLOCK) return std::unexpected(RootNotHeld{0, error_of(e), root, {}});
    return std::unexpected(RootNotHeld{holder_of(root_dir->st, file), {}, {}, {}});
  } else {
    taken.push_back(*root_dir);
  }
  // Then the directory the stores, the reserve and the lock file live in, whatever path or mount reaches it (a
  // symbolic link, a bind mount, a volume that two roots mount): two processes never share it. Made when missing,
  // under the root's lock.
  auto data_dir = open_dir(data);
  if (!data_dir) {
    release();
    return std::unexpected(data_dir.error());
  }
  if (held_already(h, data_dir->st)) {
    ::close(data_dir->fd);
  } else if (const int e = lock(*data_dir); e != 0) {
    ::close(data_dir->fd);
    release();
    if (e != EWOULDBLOCK) return std::unexpected(RootNotHeld{0, error_of(e), data, {}});
    return std::unexpected(RootNotHeld{holder_of(data_dir->st, file), {}, {}, data});
  } else {
    taken.push_back(*data_dir);
  }
  if (write) {
    if (const auto ec = write_id(file)) {
      release();  // released: a root this process cannot write is not held
      return std::unexpected(RootNotHeld{0, ec, file, {}});
    }
  }
  for (const Opened& o : taken) h.held.push_back({o.st.st_dev, o.st.st_ino, ::getpid(), o.fd, 0, true});
  // A directory held by hold_directory already is now the data root's as well.
  for (const std::filesystem::path& dir : {root, data}) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;
    if (Held* e = held_entry(h, st.st_dev, st.st_ino)) e->forever = true;
  }
  return {};
}

}  // namespace

std::expected<void, RootNotHeld> hold_data_root() { return take_root(true); }

std::expected<void, RootNotHeld> take_data_root() { return take_root(false); }

std::expected<void, RootNotHeld> name_root_holder() {
  const std::filesystem::path file = sys(kRootLockFile);
  if (const auto ec = write_id(file)) return std::unexpected(RootNotHeld{0, ec, file, {}});
  return {};
}

std::string DirectoryNotHeld::display() const {
  if (error) return fmt::format("the directory {} cannot be locked ({})", directory.string(), error.message());
  const std::string who = holder > 0 ? fmt::format("process {}", holder) : std::string("another process");
  return fmt::format("the directory {} is held by {}", directory.string(), who);
}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& o) noexcept {
  if (this != &o) {
    release();
    dev_ = o.dev_;
    ino_ = o.ino_;
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

void HeldDirectory::release() noexcept {
  if (!std::exchange(held_, false)) return;
  Holds& h = holds();
  std::lock_guard guard(h.mutex);
  Held* e = held_entry(h, dev_, ino_);
  if (e == nullptr || --e->holds > 0 || e->forever) return;  // none: a forked child's copy of its parent's hold
  ::close(e->fd);  // the lock is the description's: closing its one descriptor releases it
  h.held.erase(h.held.begin() + (e - h.held.data()));
}

std::expected<HeldDirectory, DirectoryNotHeld> hold_directory(const std::filesystem::path& dir) {
  const auto fail = [&](int e) { return std::unexpected(DirectoryNotHeld{0, error_of(e), dir}); };
  Opened o;
  o.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (o.fd < 0) return fail(errno);
  if (::fstat(o.fd, &o.st) != 0) {
    const int e = errno;
    ::close(o.fd);
    return fail(e);
  }
  Holds& h = holds();
  std::lock_guard guard(h.mutex);
  if (Held* e = held_entry(h, o.st.st_dev, o.st.st_ino)) {
    ::close(o.fd);  // a descriptor of the description that holds it stays open
    ++e->holds;
    return HeldDirectory(o.st.st_dev, o.st.st_ino);
  }
  if (const int e = lock(o); e != 0) {
    ::close(o.fd);
    if (e != EWOULDBLOCK) return fail(e);
    const auto pid = kernel_holder(o.st);
    return std::unexpected(DirectoryNotHeld{pid && running(*pid) ? *pid : 0, {}, dir});
  }
  h.held.push_back({o.st.st_dev, o.st.st_ino, ::getpid(), o.fd, 1, false});
  return HeldDirectory(o.st.st_dev, o.st.st_ino);
}

}  // namespace util::paths
