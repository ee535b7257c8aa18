#pragma once
// Stopping the write-behind threads of every open file store (kvdb/kvdb.hpp), for the restore and wipe of the
// stores' directories, which a restart follows:
//   orvik_kvdb::stop_all_writers();   // then rewrite the directories
#include <chrono>

namespace orvik_kvdb {

/// Flushes every open file store as flush_all does, then stops their writers for good: later changes stay in
/// memory only, so no value of the running process is written over what was put in the directories after the
/// call. True when every store wrote everything queued before the call.
/// Thread: any; blocks.
bool stop_all_writers(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace orvik_kvdb
