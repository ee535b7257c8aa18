#pragma once
// Backups of the controller's data sets into one ZIP archive in the user file root's ".backup" directory, their
// description ("info.json"), restore from such an archive, and the wipe of chosen data sets. The data sets, in
// their fixed order: tmp (the temporary store), arm (the arm configuration), config (the user configuration),
// data (the user data store and the hidden entries of the user file root but ".backup"), file (the other
// entries of the user file root), docker (/data/user/space) and ds (/data/data/ds).
//   auto r = velmar::tool::file::backup(fs, "monday.zip", options, info);     // blocking
// The archive is written beside its final name and renamed over it once complete, so a failed backup leaves
// no archive (and an older one of that name as it was). Archive names are plain names: "/", "\" and ".."
// are refused. A restore or wipe rewrites the stores' directories: the caller holds the stores' writers first
// (orvik_kvdb::stop_all_writers) and restarts the box after; when no restart follows, it has the stores read
// their directories again (orvik_kvdb::dbs::Dbs::reload) and resumes them (resume_all_writers). The operations
// that do so for the clients are in task/backup_ops.hpp.
//
// A restore puts every file in place as the stores replace their value files (orvik_kvdb::StagedFile): each is
// first written whole beside its target, and only once all of them are on disk are they renamed over their
// targets. A restore refused while it writes (a full disk) changes nothing; one refused or killed while it
// renames leaves each file with its old or its new content, whole; what a killed restore left beside the targets
// is removed at the next start (clear_restore_leftovers, and the stores' own open for their directories).
#include <memory>
#include <string>
#include <string_view>

#include "orvik/backup.pb.h"
#include "task/file.hpp"

namespace velmar::tool::file {

/// The backup directory below the user file root.
inline constexpr std::string_view kBackupDir = ".backup";

/// The archive's path: `name` in the backup directory. Errors: Refused for an empty name, "." or "..", or a
/// name holding "/", "\" or NUL.
FileResult<std::string> backup_path(const FileSystem& fs, std::string_view name);

/// Writes the archive `name` with the sets `option` selects (in their order) and `info` (its `option` set to
/// `option`, every value present) as "info.json" last. Blocking.
FileResult<void> backup(const FileSystem& fs, std::string_view name, const orvik::backup::Options& option,
                        orvik::backup::BackupInfo info);

/// The description of the archive `name`. Errors: the archive's, a missing "info.json", text that is not UTF-8
/// or not a BackupInfo (Refused with the reader's text). Blocking.
FileResult<orvik::backup::BackupInfo> get_backup_info(const FileSystem& fs, std::string_view name);

/// A restore from an archive, in three steps: open_restore reads the archive and chooses its entries, writing
/// nothing; stage() writes each beside its target; commit() puts them in place. Dropped, it removes what it
/// staged and did not put in place, the directories it made that stayed empty, and its note.
/// Thread: one at a time (any thread, blocking).
class Restore {
 public:
  Restore(Restore&&) noexcept;
  Restore& operator=(Restore&&) noexcept;
  ~Restore();

  /// Writes every chosen entry to a temporary file beside its target (the missing directories made first) and
  /// syncs the file systems they lie on: the targets themselves are unchanged. Before the first file it notes
  /// the directories outside the stores that it stages into (under the data root, kRestoreNote), so that the
  /// next start removes what a kill leaves there. Errors: the first failure (a directory that cannot be made, a
  /// target that is a directory, a file that cannot be written: "No space left on device (os error 28)"); what
  /// was staged is removed then, and the targets are as they were.
  FileResult<void> stage();
  /// After stage: renames the staged files over their targets in the order of the archive, then syncs their
  /// file systems. Errors: the first failure; the files renamed before it stay, each whole, and the others are
  /// removed.
  FileResult<void> commit();
  /// True once commit has put any file in place.
  bool changed() const noexcept;

  struct State;
  explicit Restore(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> s_;
};

/// Where a restore notes the directories outside the stores that it stages into, under the data root.
inline constexpr std::string_view kRestoreNote = "/data/data/rc/restoring";

/// Opens the archive `name` and chooses the entries of the sets selected both by `option` and by the archive's
/// own options, in their order, with their targets; files of the targets that the archive lacks stay. Errors:
/// the archive's (as get_backup_info), an encrypted entry (kPasswordRequired). Writes nothing. Blocking.
FileResult<Restore> open_restore(const FileSystem& fs, std::string_view name, const orvik::backup::Options& option);

/// Removes what a restore killed midway left outside the stores (its temporary files in the directories its note
/// names) and the note; nothing without a note. At start-up, before the user files are served. Blocking.
void clear_restore_leftovers();

/// Wipes the selected sets: the regular files of the stores' directories (and, for tmp, of /tmp, /var/tmp,
/// /cache, /var/cache and /var/log under the data root), and for data and file the selected top-level entries
/// of the user file root (never the backup directory). Failures are ignored. Blocking.
void clean(const FileSystem& fs, const orvik::backup::Options& option);

}  // namespace velmar::tool::file
