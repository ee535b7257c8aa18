#pragma once
// The backup operations clients call (the JSON-RPC backup area): archives of the controller's data sets in the
// user file root's ".backup" directory, their description, restore from them and the wipe of data sets
// (task/backup.hpp does the file work). The side plays no part: the robot that describes the box in an archive
// and restarts it is the real one when it exists, else the simulated one.
//   auto r = co_await velmar::cmd::backup::restore(request);   // FileResult<void>
//
// Restore and wipe rewrite the stores' directories, so they hold the stores first (orvik_kvdb::stop_all_writers:
// every store writes what it took, then refuses changes, "the stores are being restored: try again after the
// restart", so that nothing the process holds is written over what they put on disk), and they end in a restart
// of the box through the robot's reboot (the one launcher of programs), which reads the disk again. A restore
// writes every file whole beside its target first (task/backup.hpp): refused while it does (a full disk), it
// changed nothing and the stores write again; refused once files are in place, or when the restart cannot be
// started or reports failure, the stores read their directories again (orvik_kvdb::dbs::Dbs::reload) and write
// again, so that they never answer a value the disk no longer holds. Once the stores are held the call runs to
// its end whatever happens to its caller (util::to_the_end): a client that leaves mid-call must not leave the
// stores held with no restart coming.
//
// From the exit's signal on the disk is the stores' final write's: a restore or wipe is refused with the exit's
// reason (will_exit::kExitRefusal), as a backup is, before it writes anything, also when the signal comes while it
// waits for the stores or writes its files beside their targets; one whose files are in place when the exit
// begins, or whose restart is under way then, is done at once (it does not wait for the reboot program's
// verdict), and the process's end stands for the restart (the stores stay held, so that their final write puts
// nothing over those files).
//
// Errors are the file area's (task/file.hpp), answered with their display text; a refusal of the stores and the
// restart's failure are Refused with the text of theirs (a restore's restart failure in words that say the
// restore is done).
#include <boost/asio/awaitable.hpp>

#include "orvik/backup.pb.h"
#include "task/file.hpp"

namespace velmar::cmd::backup {

template <class T>
using Answer = boost::asio::awaitable<velmar::tool::file::FileResult<T>>;

/// Writes the archive `req.file()` with the sets `req.option()` selects and the box's description (real robot,
/// else simulated; the time now): the stores first write what they took, then their directories are read. Errors:
/// "no user file area" before the services have one, a name that is not a plain file name, the archive's.
Answer<void> backup(orvik::backup::BackupRequest req);

/// The description of the archive `req.file()`. Errors: "no user file area", the archive's.
Answer<orvik::backup::BackupInfo> get_backup_info(orvik::backup::GetBackupInfoRequest req);

/// Restores from the archive `req.file()` the sets selected both by `req.option()` and by the archive (the keys of
/// the restored stores that the archive lacks removed in the same step), then restarts the box; answers once the
/// restart is under way. An archive that cannot be read, or that holds an
/// encrypted entry, holds nothing and restores nothing. Errors: "no user file area"; the archive's; the stores'
/// refusal when they cannot write what they took first ("the stores could not write the earlier changes in time:
/// try again later"; nothing restored); the exit's reason from its signal on (nothing restored); the first
/// failure of writing the files ("No space left on device (os error 28)": nothing restored); the first failure of
/// putting them in place (those put in place before it stay, no restart follows); the restart's, in words that say
/// the restore is done ("the restored files are in place, but the restart failed (error: reboot exited with status
/// 1): they are in force from the next start; until then the controller goes on serving its running tasks"),
/// unless the exit began meanwhile (answered as done).
Answer<void> restore(orvik::backup::RestoreRequest req);

/// Wipes the sets `option` selects (also without a user file area, whose sets are then left) and restarts the
/// box; answers once the restart is under way. Errors: the stores' refusal as for restore (nothing wiped), the
/// exit's reason from its signal on (nothing wiped), the restart's (the sets are wiped) unless the exit began
/// meanwhile (answered as done).
Answer<void> clean(orvik::backup::Options option);

}  // namespace velmar::cmd::backup
