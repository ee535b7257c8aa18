#pragma once
// Holding the write-behind threads of every open file store (kvdb/kvdb.hpp) for the restore and wipe of the
// stores' directories, which a restart follows; when the restart does not come, the writers run again:
//   orvik_kvdb::stop_all_writers();   // then rewrite the directories and restart
//   orvik_kvdb::resume_all_writers(); // only when the restart failed
#include <chrono>
#include <utility>

namespace orvik_kvdb {

/// Makes every open file store refuse changes (Refusal::Restoring), flushes them as flush_all does, then stops
/// their writers: no value of the running process is written over what was put in the directories after the
/// call, and no change is acknowledged that only memory would keep; a store closed meanwhile writes nothing.
/// Stores opened while the writers are stopped start stopped. True when every store wrote everything queued
/// before the call.
/// Thread: any; blocks.
bool stop_all_writers(std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Undoes one stop_all_writers: once every stop has been undone, the stores take changes again and their
/// writers write them. Nothing when no stop is in force. Thread: any.
void resume_all_writers();

/// Holds the stores for a scope: stop_all_writers when made, resume_all_writers at resume() or at the scope's
/// end, whichever comes first.
class HeldWriters {
 public:
  explicit HeldWriters(std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : wrote_everything_(stop_all_writers(timeout)) {}
  HeldWriters(const HeldWriters&) = delete;
  HeldWriters& operator=(const HeldWriters&) = delete;
  ~HeldWriters() { resume(); }

  /// What stop_all_writers answered: every store wrote everything queued before the hold.
  bool wrote_everything() const noexcept { return wrote_everything_; }
  void resume() noexcept {
    if (std::exchange(held_, false)) resume_all_writers();
  }

 private:
  bool wrote_everything_;
  bool held_ = true;
};

}  // namespace orvik_kvdb
