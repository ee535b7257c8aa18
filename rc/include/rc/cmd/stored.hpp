#pragma once
// A store write made on the asynchronous runtime, for every change of a store (the handle's settings and named
// records, the short poses and tasks, the Modbus device definitions, the automatic start-up flags, the task
// records and the message log):
//   co_return co_await velmar::cmd::stored(kTarget, tcp.ByteSizeLong(), [&] { return (*db)->set_tcp(tcp); });
// The call first waits for room in the file stores' backlog without holding its thread (orvik_kvdb::room_for),
// then makes the write at once, with no suspension in between: the store's own wait for room, which blocks the
// calling thread for up to 10 s, is then left to the rare write that another thread's changes outran. A write
// made straight on the caller's thread instead holds a thread that other clients share (a JSON-RPC worker, a
// gRPC connection thread, a Modbus register write's worker) for as long as the disk is behind.
#include <cstddef>
#include <functional>
#include <string_view>

#include "kvdb/db.hpp"
#include "rc/cmd/robot.hpp"

namespace velmar::cmd {

/// Waits for room for a change of about `bytes` value bytes, then calls `write` once (on the thread that
/// resumes the call; `write` may take a short lock of its own, never across a suspension), which gives the change
/// as its store took it (Written: the record operations of kvdb/db.hpp give it; a write that makes two changes of
/// one store gives the later). The outcome: the
/// store's refusal is the call's error, Custom with the store's text ("the stores are being restored: try again
/// after the restart", "the stores could not write the earlier changes in time: try again later", "the stores
/// cannot write to the disk (No space left on device): try again once they can"; each refused for now,
/// Error::busy), and nothing was changed; a value that would not read back is logged at Warn under `target`,
/// naming the key the store gave in its error ("<key> not stored: <why>"), and is no error. `write` is not called
/// when no room came (Busy after the store's wait, FileDb::kRoomWait) or the stores cannot write. From the exit's
/// signal on (will_exit), a change taken is answered once it is on disk (orvik_kvdb::on_disk of what `write`
/// gave), waiting for the store it changed alone; the call fails with the text of that store when it cannot
/// write meanwhile (the change then stays queued for the disk).
/// Thread: a coroutine on the caller's executor; its thread is never held while it waits.
Async<void> stored(std::string_view target, std::size_t bytes, std::function<orvik_kvdb::db::Written()> write);

/// As stored, but answered once the change is on disk whenever it is made, not only from the exit's signal on:
/// for a change that is rare and must be exact (the limits), whose answer says whether it was written. Two steps,
/// so that a caller who orders such changes (a gate held from its decision until its change is handed over) lets
/// the next one in while it waits for the disk: the changes are taken in their order, one pass of the store's
/// writer writes them together (the last value of each key), and none waits for the writes of those before it.
///   handed_to_store: waits for room and makes the change as stored does (the same refusals, and a value that
///     would not read back logged the same way and no error); gives what its store took (Taken{}, nothing to wait
///     for, when the value was not stored).
///   on_disk_answer: the answer once `taken` is on disk. The wait is for the store that took it alone (about one
///     flush period, orvik_kvdb::FileDb::kFlushPeriod); a store that cannot write meanwhile fails the call with its
///     text (its directory gone or replaced by a file, the disk full), refused for now, and the change stays
///     queued in it (written once it can, unless the process ends first).
/// Thread: coroutines on the caller's executor; its thread is never held while they wait.
Async<orvik_kvdb::Taken> handed_to_store(std::string_view target, std::size_t bytes,
                                         std::function<orvik_kvdb::db::Written()> write);
Async<void> on_disk_answer(orvik_kvdb::Taken taken);

}  // namespace velmar::cmd
