#pragma once
// Backups of the controller's data sets into one ZIP archive in the user file root's ".backup" directory, their
// description ("info.json"), restore from such an archive, and the wipe of chosen data sets. The data sets, in
// their fixed order: tmp (the temporary store), arm (the arm configuration), config (the user configuration),
// data (the user data store and the hidden entries of the user file root but ".backup"), file (the other
// entries of the user file root), docker (/data/user/space) and ds (/data/data/ds).
//   auto r = velmar::tool::file::backup(fs, "monday.zip", options, info);     // blocking
// The archive is written beside its final name and renamed over it once complete, so a failed backup leaves
// no archive (and an older one of that name as it was). Archive names are plain names: "/", "\" and ".."
// are refused. A restore or wipe rewrites the stores' directories: the caller stops the stores' writers
// first (orvik_kvdb::stop_all_writers) and restarts the box after, or resumes them (resume_all_writers) when
// no restart follows.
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

/// Extracts from the archive the sets selected both by `option` and by the archive's own options, in their
/// order; files of the targets that the archive lacks stay. The first failure ends it. Blocking.
FileResult<void> restore(const FileSystem& fs, std::string_view name, const orvik::backup::Options& option);

/// Wipes the selected sets: the regular files of the stores' directories (and, for tmp, of /tmp, /var/tmp,
/// /cache, /var/cache and /var/log under the data root), and for data and file the selected top-level entries
/// of the user file root (never the backup directory). Failures are ignored. Blocking.
void clean(const FileSystem& fs, const orvik::backup::Options& option);

}  // namespace velmar::tool::file
