#pragma once
// One daemon at a time on a data root: the daemon holds it for its life, and a second one started on the same data
// root learns which process holds it and does not start.
//   if (auto held = util::paths::hold_data_root(); !held) { /* say held.error().display(), end */ }
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace util::paths {

/// The file that names the process holding the data root, under the data root (sys): its id in decimal, for
/// people and for a refused process to read. It is a note only: the lock is the data root directory's own, so
/// that nothing done to this file or to the folders under the root (removed, replaced by a rename, /data
/// itself renamed aside) lets a second process in.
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
  /// "the data root <root> is held by process <id>" ("by another process" when the id is not known), or "the data
  /// root <root> cannot be locked (<where>: <reason>)".
  std::string display() const;
};

/// Holds the data root for the rest of the process's life: an exclusive lock (flock) on the data root's
/// directory itself (ORVIK_ROOT, "/" by default; made when missing), which no unlink or rename of what lies
/// under it can release or move aside. It is an open file description's lock: the kernel releases it when the
/// process ends however it ends, no other descriptor of the directory that the process closes releases it, and a
/// child holds it only until it runs another program (the descriptor closes on exec). Once held, kRootLockFile
/// is written with this process's id (its folder made when missing); nothing is written before, so a refused
/// process has written nothing under the root. A data root this process holds already is held again at once (the
/// same directory, whatever path names it); a forked child holds none of its parent's. A directory put in the
/// place of the data root itself (nothing of the system does it, and "/" cannot be) is another data root.
/// Errors: another process holds it (RootNotHeld::holder), or it could not be locked or the file written.
/// Thread: any; blocking I/O (a few system calls, never a wait for the holder).
std::expected<void, RootNotHeld> hold_data_root();

}  // namespace util::paths
