#pragma once
// One daemon at a time on a data root, on its data directory and on each directory of its stores: the daemon holds
// them, and a second one started on the same data root, or on another that reaches one of those directories (a
// symbolic link, a bind mount, one volume that two roots mount), learns which process holds it and does not start.
//   if (auto held = util::paths::hold_data_root(); !held) { /* say held.error().display(), end */ }
//   (or take_data_root(), then the directories under it, then name_root_holder(): a refusal writes nothing)
//   auto store = util::paths::hold_directory(dir);  // a store's directory, for as long as the store is open
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace util::paths {

/// The data directory under the data root (sys): where the stores, the stores' reserve and kRootLockFile live.
inline constexpr std::string_view kDataDir = "/data";

/// The file that names the process holding the data root, under the data root (sys): its id in decimal, for
/// people and for a refused process to read. It is a note only: the locks are the directories' own, so that
/// nothing done to this file or to the folders under the root (removed, replaced by a rename, /data itself
/// renamed aside) lets a second process in.
inline constexpr std::string_view kRootLockFile = "/data/orvikd.lock";

/// Why the data root was not taken.
struct RootNotHeld {
  /// Another process holds it: its id as the kernel names the lock's holder (else as the file holds it), or 0
  /// when none is known (no running process of this process-id namespace has the id found).
  pid_t holder = 0;
  /// Set instead when the data root could not be locked or the file could not be written (a read-only data
  /// root, a file where its "data" folder belongs), with the path it concerns.
  std::error_code error;
  std::filesystem::path where;
  /// The data directory (as this process names it) when it is that directory another process holds, not the
  /// root itself: a process on another root that reaches the same directory.
  std::filesystem::path directory;
  /// "the data root <root> is held by process <id>" ("by another process" when the id is not known), "the data
  /// directory <directory> of the data root <root> is held by process <id>", or "the data root <root> cannot be
  /// locked (<where>: <reason>)".
  std::string display() const;
};

/// Why a directory was not held (hold_directory).
struct DirectoryNotHeld {
  /// Another process holds it: its id as the kernel names the lock's holder, or 0 when none is known.
  pid_t holder = 0;
  /// Set instead when it could not be opened or locked (missing, not a directory, not ours to read).
  std::error_code error;
  std::filesystem::path directory;
  /// "the directory <directory> is held by process <id>" ("by another process" when the id is not known), or "the
  /// directory <directory> cannot be locked (<reason>)".
  std::string display() const;
};

/// A directory this process holds (hold_directory) while the object lives. Move-only.
class HeldDirectory {
 public:
  HeldDirectory() = default;
  HeldDirectory(HeldDirectory&& o) noexcept : dev_(o.dev_), ino_(o.ino_), held_(std::exchange(o.held_, false)) {}
  HeldDirectory& operator=(HeldDirectory&& o) noexcept;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  /// Lets it go unless another hold of this process on the same directory lives (or it is a data root's).
  ~HeldDirectory() { release(); }

 private:
  friend std::expected<HeldDirectory, DirectoryNotHeld> hold_directory(const std::filesystem::path& dir);
  HeldDirectory(dev_t dev, ino_t ino) : dev_(dev), ino_(ino), held_(true) {}
  void release() noexcept;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool held_ = false;
};

/// Holds the directory `dir` (followed when it is a symbolic link; it must exist) for as long as the object given
/// lives: an exclusive lock (flock) on the directory itself, as hold_data_root takes on the data directory, so that
/// a second process is refused whatever path or mount reaches it (a store's directory that a data root reaches
/// through a link or a bind mount of its "user" or "data" folder, or of the directory itself). A directory this
/// process holds already (by another hold, or as its data root or data directory) is held again at once, and stays
/// held until the last of its holds ends; a forked child holds none of its parent's.
/// Errors: another process holds it (DirectoryNotHeld::holder), or it could not be opened or locked.
/// Thread: any; blocking I/O (a few system calls, never a wait for the holder).
std::expected<HeldDirectory, DirectoryNotHeld> hold_directory(const std::filesystem::path& dir);

/// Holds the data root for the rest of the process's life: an exclusive lock (flock) on the data root's
/// directory itself (ORVIK_ROOT, "/" by default; made when missing), which no unlink or rename of what lies
/// under it can release or move aside, and then one on its data directory (kDataDir, followed when it is a
/// symbolic link; made when missing, under the root's lock), where the stores, their reserve and kRootLockFile
/// live: a lock is the directory's own (its inode), so a second process is refused whatever path or mount
/// reaches that directory, with a root of its own (a "data" linked or bind-mounted to this one's, two roots that
/// mount one volume at their "data", the default root of two mount namespaces sharing one /data). A process
/// refused for the data directory lets the root go again. They are open file descriptions' locks: the kernel
/// releases them when the process ends however it ends, no other descriptor of the directories that the process
/// closes releases them, and a child holds them only until it runs another program (the descriptors close on
/// exec). Once both are held, kRootLockFile is written with this process's id; nothing is written before but the
/// missing directories, so a refused process has written nothing under a root that another process holds. A
/// directory this process holds already is held again at once (the same directory, whatever path names it); a
/// forked child holds none of its parent's. A directory put in the place of the data root itself (nothing of the
/// system does it, and "/" cannot be) is another data root.
/// Errors: another process holds the root or its data directory (RootNotHeld::holder, RootNotHeld::directory), or
/// they could not be locked or the file written.
/// Thread: any; blocking I/O (a few system calls, never a wait for the holder).
std::expected<void, RootNotHeld> hold_data_root();

/// Takes the data root as hold_data_root does, but leaves kRootLockFile unwritten, for a caller that holds more
/// under the root before it writes anything there (the stores' directories, which another process may hold through
/// a link or a mount): refused for one of those, it has written nothing but the missing root and data directory.
/// It then writes the file with name_root_holder; the locks stay until the process ends either way.
/// Errors and thread: as hold_data_root's, but for the file.
std::expected<void, RootNotHeld> take_data_root();

/// Writes kRootLockFile with this process's id, the data root taken (take_data_root).
/// Errors: the file could not be written (RootNotHeld::error, where: the file).
/// Thread: any; blocking I/O.
std::expected<void, RootNotHeld> name_root_holder();

}  // namespace util::paths
