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
// first written whole beside its target, under a temporary name of the restore's own ("~restore.", the process's
// id, ".", 16 hexadecimal digits drawn for the restore, ".", the file's number, "~tmp"), and only once all of
// them are on disk are they renamed over their targets. The files of the restored stores' databases that the
// archive does not hold are removed in the same step, so that a restored store holds what was backed up and
// nothing else. A restore refused while it writes (a full disk) changes nothing. Once everything is staged a mark
// is written (kRestoreMark, after the sizes and digests of its files, kRestoreMarkSums): from then on the restore
// is decided, and a start after a kill finishes it (settle_restore, before the stores open); a kill before the
// mark leaves every target as it was, and the next start removes what was staged, and only that. A restore
// refused while it renames (a target that cannot be replaced) keeps the files renamed before the failure, each
// whole.
#include <functional>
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
  /// the directories outside the stores that it stages into and the prefix of its files' names (under the data
  /// root, kRestoreNote), so that the next start removes what a kill leaves there, and nothing else. Errors: the first failure (a directory that cannot be made, a
  /// target that is a directory, a file that cannot be written: "No space left on device (os error 28)"); what
  /// was staged is removed then, and the targets are as they were.
  FileResult<void> stage();
  /// After stage: writes the size and digest of each staged file, then the mark (the staged files and their targets,
  /// and the files of the restored stores' databases that the archive does not hold), renames the staged files over their targets in the order of the
  /// archive, removes those files, syncs their file systems and removes the mark, durably. A kill after the mark
  /// is written is finished by the next start. Errors: the mark's (nothing changed); the first failure of a rename
  /// or removal (the files renamed or removed before it stay, each whole; the others are not, and the mark goes).
  FileResult<void> commit();
  /// True once commit has put any file in place or removed one.
  bool changed() const noexcept;

  /// For tests: called after each step that changes the disk, named: "noted", each "staged" file, "synced" (of
  /// stage), "summed", "marked", each "renamed" and "removed" file, "synced" (of commit), "unmarked".
  using StepHook = std::function<void(std::string_view)>;
  void on_step(StepHook hook);

  struct State;
  explicit Restore(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> s_;
};

/// Where a restore notes the directories outside the stores that it stages into, under the data root.
inline constexpr std::string_view kRestoreNote = "/data/data/rc/restoring";
/// Where a restore marks that everything is staged, with what it puts in place and removes, under the data root.
inline constexpr std::string_view kRestoreMark = "/data/data/rc/restore_mark";
/// Beside the mark, written before it: the size and digest of each file it puts in place, which tell a start a
/// file already put in place from one that never was.
inline constexpr std::string_view kRestoreMarkSums = "/data/data/rc/restore_mark.sums";

/// Opens the archive `name` and chooses the entries of the sets selected both by `option` and by the archive's
/// own options, in their order, with their targets; files of the targets that the archive lacks stay, but for the
/// files of a restored store's databases (commit removes them). Errors:
/// the archive's (as get_backup_info), an encrypted entry (kPasswordRequired). Writes nothing. Blocking.
FileResult<Restore> open_restore(const FileSystem& fs, std::string_view name, const orvik::backup::Options& option);

/// Settles a restore that a kill cut short. A mark is obeyed only as a restore of this controller writes it: every
/// path relative to the data root without a ".." part, each file put in place lying in a directory a restore writes
/// and coming from a file staged beside it under a restore's temporary name (the restore's own, as its sums name
/// it), each file removed one that holds a key of a store. Any other mark is refused whole: nothing of it is done,
/// it is logged at Error and set aside beside its place ("restore_mark.refused", or ".refused.2" and on when that is
/// taken; its sums with ".sums" added). A sound mark is finished (the staged files still there put in place, the
/// files it does not bring back removed) when every file it puts in place is still staged or already in place (its
/// size and digest those of the sums; a mark of the version before, without sums, only while every one is still
/// staged); else nothing is put in place or removed but the files it staged, logged at Error. The mark and its sums
/// go. Of an unmarked restore, the files it staged outside the stores are removed (those of the restore's names in
/// the directories its note names; the stores remove theirs when they open); a note of the version before, which
/// names no prefix, removes nothing, since its files bear the stores' temporary names, which a user's file may bear
/// too. The note goes in every case. Nothing without a mark or note. At start-up, before the stores open (their
/// open would remove a staged file as a temporary file left by an ended process) and before the user files are
/// served. Blocking.
void settle_restore();

/// Wipes the selected sets: the regular files of the stores' directories (and, for tmp, of /tmp, /var/tmp,
/// /cache, /var/cache and /var/log under the data root), and for data and file the selected top-level entries
/// of the user file root (never the backup directory). Failures are ignored. Blocking.
void clean(const FileSystem& fs, const orvik::backup::Options& option);

}  // namespace velmar::tool::file
