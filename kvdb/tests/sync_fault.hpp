#pragma once
// Fault injection for the store tests: failing directory and file syncs, a slow disk, a disk that stops answering, syncs
// held until a test lets them through, and a record of what was synced.
//
// This test program defines fsync, fdatasync, syncfs and rename itself; the program's own definition takes precedence over the C library's
// for every call it makes, the store's included. While no fault is set, every call goes straight through.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik_kvdb::test_fault {

/// While alive, fsync of the directory `dir` (any descriptor of it) fails with EIO until `heal` is called; the
/// syncs of other files are untouched. One at a time.
class DirSyncFault {
 public:
  explicit DirSyncFault(const std::filesystem::path& dir);
  ~DirSyncFault();
  DirSyncFault(const DirSyncFault&) = delete;
  DirSyncFault& operator=(const DirSyncFault&) = delete;

  /// From now on the directory's syncs succeed again.
  void heal();
  /// Syncs of the directory that failed, and that went through, since construction.
  int failed() const;
  int passed() const;
};

/// While alive, every fdatasync of a file in the directory `dir` fails with `error` (ENOSPC for a full disk,
/// EDQUOT, EIO) until `heal` is called, as a disk that cannot take the data; the syncs of other files are
/// untouched. One at a time.
class FileSyncFault {
 public:
  FileSyncFault(const std::filesystem::path& dir, int error);
  ~FileSyncFault();
  FileSyncFault(const FileSyncFault&) = delete;
  FileSyncFault& operator=(const FileSyncFault&) = delete;

  /// From now on the files' syncs succeed again.
  void heal();
  /// Syncs that failed since construction.
  int failed() const;
};

/// While alive, every rename takes `per_file` longer and every fsync, fdatasync and syncfs `per_sync` longer, so
/// a store's writer writes at most about one file per `per_file`, whatever the machine. One at a time.
class SlowDisk {
 public:
  SlowDisk(std::chrono::microseconds per_file, std::chrono::microseconds per_sync);
  ~SlowDisk();
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;
};

/// While alive, records the file (or directory) of every fsync and fdatasync, by path, and counts the calls of
/// syncfs. One at a time.
class SyncLog {
 public:
  SyncLog();
  ~SyncLog();
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  std::vector<std::filesystem::path> synced() const;
  int syncfs_calls() const;
};

/// While alive, every fsync and fdatasync of a file whose whole content is `content` waits until open() is
/// called (or the gate ends). One at a time.
class SyncGate {
 public:
  explicit SyncGate(std::string content);
  ~SyncGate();
  SyncGate(const SyncGate&) = delete;
  SyncGate& operator=(const SyncGate&) = delete;

  /// Lets every waiting and later sync through.
  void open();
  /// The syncs waiting at the gate now.
  int waiting() const;
};

/// From construction on, lets `passing` calls of fsync, fdatasync and syncfs through; every later one never
/// returns (its thread sleeps until the process ends). For a child process that ends anyway.
void stall_syncs_after(int passing);

}  // namespace orvik_kvdb::test_fault
