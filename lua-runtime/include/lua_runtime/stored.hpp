#pragma once
// Programs received over TCP, stored as files of the user file area and recorded as task records.
//   auto taken = lua::task::to_proto(task, /*simu=*/true, /*parallel=*/true, peer_address);
//   if (!taken) return tell_peer(taken.error());                       // too much waits for the disk
//   auto id = velmar::get_tool()->task.new_task(std::move(taken->record), /*notify=*/false);
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lua_runtime/task.hpp"
#include "orvik/task.pb.h"

namespace lua::task {

/// The text of the program `name` of the user directory `dir` ("/data/user/file/.dir_<dir>/.lua/<name>.lua"),
/// or for an empty `dir`, when that cannot be read, the scene "/data/data/rc/scene/<name>.lua" (both under the
/// data root). A received program (to_proto) whose file is still to be written is read from memory, so it runs
/// however long its file takes. A file that is not UTF-8 counts as unreadable. A `dir` or `name` holding "/" or NUL, or equal to
/// "." or "..", and an empty `name`, are refused. Errors: a text naming the path and the cause; for a received
/// program's name (".raw." and 32 hexadecimal digits) that neither file holds, the path in the programs'
/// directory, and once its file was removed to keep within the bound, "cannot read program <path>: it was
/// removed, as only the newest 256 received programs within 64 MiB are kept".
std::expected<std::string, std::string> read_program(const std::string& dir, const std::string& name);

/// Why a task of the program `name` of the user directory `dir` is known not to run before it starts: a received
/// program's whose file was removed to keep within the bound (the text read_program fails with); none otherwise
/// (also when a scene of that name is read instead, or the text still waits for its file). Looks whether the files
/// are there and reads the list of those removed, never a program. For the task commands' start check
/// (velmar::cmd::task::set_lua_start_check). Thread: any.
std::optional<std::string> removed_at_start(const std::string& dir, const std::string& name);

/// The 32 lower-case hexadecimal digits of the MD5 digest of `text`.
std::string md5_hex(std::string_view text);

/// Bytes of received programs' texts that may wait in memory for their files (a slow or stalled disk keeps them
/// there), counted once per text: those one peer address sent, and all together. A program beyond either bound is
/// refused (to_proto). One address may always have a program of the framer's largest size waiting.
/// The same bounds hold, counted apart, for the received programs waiting for their turn on a virtual machine
/// (a busy machine keeps them queued, each with its text in memory, its file and its task record).
inline constexpr std::size_t kUnwrittenPerPeer = 32u << 20;
inline constexpr std::size_t kUnwrittenTotal = 64u << 20;

/// The received programs' files kept: the newest kKeptPrograms within kKeptProgramBytes, with those that must stay
/// (see to_proto) beside them.
inline constexpr std::size_t kKeptPrograms = 256;
inline constexpr std::size_t kKeptProgramBytes = 64u << 20;

/// What a received program waiting for its turn counts at least: its record and its file's block on the disk,
/// so that small programs are bounded in number too.
inline constexpr std::size_t kTurnLeast = 4096;

/// A received program taken: its task record; its text, which the one who runs it runs (never its file); its
/// place among the programs waiting for their turn, which it holds until its machine starts it (queued with its
/// task: lua::client::LuaCh::send) or it is dropped unrun; and its hold on its file (`file`, which goes with the
/// task to the one who runs it: LuaTask::held, until its run ends).
struct Received {
  orvik::task::Task record;
  std::shared_ptr<const std::string> code;
  std::shared_ptr<const void> turn;
  std::shared_ptr<const void> file;
};

/// Takes a program received from the peer address `from`: the record, Wait, kind LUA, not yet numbered (`id`
/// 0), `event_id` the task's id, empty `dir`, `name` ".raw." and the MD5 of the code, the task's `loop_to` and
/// `params`. The code's file, "/data/user/file/.dir_/.lua/<name>.lua" (under the data root), is written behind,
/// replacing it atomically, on the thread "lua-files" (one file at a time, in the order the programs came);
/// until it is, read_program serves the code from memory, so neither the caller nor the program waits for the
/// disk. A file that holds the same code already is not written again, but counts as written now. A failed write
/// is logged ("failed to store program <name>: <reason>") and the text leaves memory: the program runs from the
/// text it was taken with all the same, and reading it by name later reports the missing file.
/// The files stay once their programs have ended, so that a task can start one by its name, within a bound: the
/// newest kKeptPrograms files within kKeptProgramBytes bytes, newest by when each was last written or received
/// again (the files of an earlier process by their times on disk, older than this one's). Beyond it the oldest go
/// first, on "lua-files" once a file is written or a program lets its file go (a failure logged: "failed to
/// remove program <name>: <reason>"), and are noted in the programs' directory (".raw.removed") so that a start
/// by a removed one's name says so (read_program); never one that must stay: while a hold of it lives
/// (Received::file; every program of the same text holds one) or a task that has not ended names it. Files that
/// others add, rewrite or remove in the directory (the user file area, a restore) count from the next such pass on.
/// Refused, with the line to tell the peer, when the texts waiting for their files would pass kUnwrittenPerPeer
/// for `from` or kUnwrittenTotal (a text that waits already costs nothing more), or the programs waiting for their
/// turn would (each counts its own bytes, and at least kTurnLeast, until its place is given back: the one who
/// runs it drops it as the program starts). Nothing is taken when it is refused. Thread: any; no file I/O.
std::expected<Received, std::string> to_proto(const LuaTask& t, bool simu, bool parallel, std::string_view from);

/// The bytes the received programs from `from` that wait for their turn count, and those of all. Thread: any.
struct TurnsHeld {
  std::size_t of_peer = 0;
  std::size_t total = 0;
};
TurnsHeld turns_held(std::string_view from);

/// Brings the received programs' files (".raw." and 32 hexadecimal digits) within their bound as to_proto does,
/// on "lua-files": those an earlier process left, or a restore brought. For the start-up, once the task store has
/// interrupted the tasks of the earlier process. Thread: any.
void bound_received_programs();

namespace detail {
/// For tests: runs `f` on the thread that writes the received programs' files; the files queued after it wait
/// for it (a test holds them there to see that programs run without their files).
void on_program_files(std::function<void()> f);
}  // namespace detail

}  // namespace lua::task
