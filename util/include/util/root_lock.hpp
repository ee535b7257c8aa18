#pragma once
// One daemon at a time on a data root: the daemon holds it for its life, and a second one started on the same data
// root learns which process holds it and does not start.
//   if (auto held = util::paths::hold_data_root(); !held) { /* say held.error().display(), end */ }
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace util::paths {

/// The file whose lock holds the data root, under the data root (sys). It holds the id of the process that holds
/// it, which a refused process reads (the lock itself is the kernel's, and says not whose it is).
inline constexpr std::string_view kRootLockFile = "/data/orvikd.lock";

/// Why the data root was not taken.
struct RootNotHeld {
  /// Another process holds it: its id as it wrote it, or 0 when none is known (no running process of this
  /// process-id namespace has the id the file holds).
  pid_t holder = 0;
  /// Set instead when the lock file could not be made or locked (a read-only data root, say).
  std::error_code error;
  /// "the data root <root> is held by process <id>" ("by another process" when the id is not known), or "the data
  /// root <root> cannot be locked (<file>: <reason>)".
  std::string display() const;
};

/// Holds the data root for the rest of the process's life: an exclusive advisory lock on the whole of
/// kRootLockFile (made when missing, with its folder), an open file description's lock (F_OFD_SETLK), which the
/// kernel releases when the process ends however it ends, which no other descriptor of the file releases when it
/// is closed (a reader of the file in this process), and which a child holds only until it runs another program
/// (the descriptor closes on exec); the file then holds this process's id in decimal. Nothing else is written:
/// call it before anything writes under the data root. A data root this process holds already is held again at
/// once; a forked child holds none of its parent's.
/// Errors: another process holds it (RootNotHeld::holder), or the file could not be made or locked.
/// Thread: any; blocking I/O (a few system calls, never a wait for the holder).
std::expected<void, RootNotHeld> hold_data_root();

}  // namespace util::paths
