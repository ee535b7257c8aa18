#pragma once
// Holding the write-behind threads of every open file store (kvdb/kvdb.hpp) for the restore and wipe of the
// stores' directories, which a restart follows; when the restart does not come, the writers run again:
//   orvik_kvdb::stop_all_writers();   // then rewrite the directories and restart
//   orvik_kvdb::resume_all_writers(); // only when the restart failed
#include <chrono>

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

}  // namespace orvik_kvdb
