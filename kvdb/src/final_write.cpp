// The exit's final write of the stores (kvdb/kvdb.hpp, flush_all): a step of the exit path (util/will_exit.hpp),
// registered by the first writer of the process's disk and so, in the daemon, the first step to run; it writes what
// the writers of that disk still hold, and says what it left.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "disk.hpp"
#include "util/log.hpp"
#include "util/will_exit.hpp"
#include "writer.hpp"

namespace orvik_kvdb::detail {

namespace {
// Keeps at most this much of the final write's limit for its report.
constexpr std::chrono::milliseconds kExitReport{100};
}  // namespace

Unwritten Disk::unwritten() {
  Unwritten u;
  std::lock_guard lock(registry_mutex_);
  for (Writer* w : writers_) {
    const Writer::Pending n = w->unwritten();
    u.changes += n.changes;
    u.stores += n.changes > 0 ? 1 : 0;
    u.acknowledged += n.acknowledged;
    u.acknowledged_stores += n.acknowledged > 0 ? 1 : 0;
    if (w->can_write()) u.writing += n.changes;
  }
  return u;
}

// The writers write every period, so changes acknowledged in the last one would otherwise be lost. The servers
// answer until the end, so the stores first stop acknowledging (a change made from now on holds its caller until
// the process ends), then write what they queued; the backlog's bound keeps that within the limit. Stores held by
// stop_all_writers stay as they are (a restart of the box is under way).
void Disk::final_write(std::chrono::milliseconds limit) {
  exiting_.store(true);
  {
    // Callers waiting for room stop waiting: they are not acknowledged either.
    std::lock_guard lock(room_.mutex);
    wake_locked();
  }
  // Whether the process may stay for what is still being written is decided at once, before this thread could
  // wait long for its turn on a loaded machine (the limit would pass meanwhile, and with it what the stores
  // acknowledged); why it stays is said once half the limit has passed with the write unfinished. The end of the
  // limit is kept for saying what was not written, so that it is said before the process ends.
  const auto began = std::chrono::steady_clock::now();
  std::chrono::milliseconds report = std::min(limit / 5, kExitReport);
  if (unwritten().writing > 0) will_exit::may_stay();
  if (flush_writers(limit / 2)) return;
  Unwritten left = unwritten();
  if (left.changes == 0) return;  // held stores only, or a directory sync that failed (logged by its writer)
  if (left.writing == 0) {
    // No store that can write holds a change: what is left is given the rest of the limit all the same.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (limit > spent + report && flush_writers(limit - spent - report)) return;
    left = unwritten();
    if (left.changes == 0) return;
  }
  // What the stores acknowledged is still being written (a disk that another program slowed until the signal):
  // the process stays for it, up to the exit's bound, and so it does for the changes whose callers wait for
  // their answer. Stores that cannot write are not waited for.
  if (left.writing > 0) {
    const std::string why =
        left.acknowledged > 0
            ? fmt::format("{} acknowledged change(s) of {} store(s) are still being written", left.acknowledged,
                          left.acknowledged_stores)
            : fmt::format("{} change(s) of {} store(s) whose callers wait for their answer are still being written",
                          left.changes, left.stores);
    const std::chrono::milliseconds longer = will_exit::stay_for(
        fmt::format("the stores' final write did not end within the exit's grace: {}, and the process stays until "
                    "they are, at most {} ms",
                    why, will_exit::kFinalWriteBound.count()));
    report = std::min(longer / 5, kExitReport);
    if (longer > report && flush_writers(longer - report)) return;
    left = unwritten();
    if (left.changes == 0) return;
  }
  // The logger's queue is not printed once the process ends, and these lines come at its very end.
  if (left.acknowledged > 0) {
    util::log::write_now(util::log::Level::Error, kFileDbTarget,
                         fmt::format("the stores' final write did not finish: {} acknowledged change(s) of {} "
                                     "store(s) are not written",
                                     left.acknowledged, left.acknowledged_stores));
  }
  if (left.changes > left.acknowledged) {
    util::log::write_now(util::log::Level::Warn, kFileDbTarget,
                         fmt::format("the stores' final write left {} change(s) taken since the exit's signal "
                                     "unwritten; their callers were not answered",
                                     left.changes - left.acknowledged));
  }
}

void flush_on_exit(std::chrono::milliseconds limit) { Disk::process().final_write(limit); }

}  // namespace orvik_kvdb::detail
