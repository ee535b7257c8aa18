#pragma once
// A stalled disk for tests of store writes: a file store of the test's own fills the process-wide bound while no
// writer passes (orvik_kvdb::testing::hold_passes), so that nothing leaves the backlog until the disk is released;
// nothing fails either (a failing disk refuses changes at once). A change of one key then waits for room
// (orvik_kvdb::room_for, or the store's own wait).
//   rc_test::StalledDisk disk;
//   ... a store write waits: orvik_kvdb::testing::room_waiters() == 1 ...
//   disk.release();  // the writer's next pass writes the backlog
#include <filesystem>
#include <memory>

namespace orvik_kvdb {
class FileDb;
}

namespace rc_test {

class StalledDisk {
 public:
  /// Fixes the write cost so that the bound is a few keys, and fills the backlog to the last unit a change of
  /// one key would pass.
  StalledDisk();
  /// Releases the disk, waits until the store has written its backlog and measures the write cost again.
  ~StalledDisk();
  StalledDisk(const StalledDisk&) = delete;
  StalledDisk& operator=(const StalledDisk&) = delete;

  /// The writers pass again: the next pass writes the backlog.
  void release();

 private:
  std::filesystem::path root_;
  std::unique_ptr<orvik_kvdb::FileDb> db_;
};

}  // namespace rc_test
