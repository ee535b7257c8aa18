#pragma once
// Programs received over TCP, stored as files of the user file area and recorded as task records.
//   auto record = lua::task::to_proto(task, /*simu=*/true, /*parallel=*/false);
//   auto id = velmar::get_tool()->task.new_task(std::move(record), /*notify=*/true);
#include <expected>
#include <functional>
#include <string>

#include "lua_runtime/task.hpp"
#include "orvik/task.pb.h"

namespace lua::task {

/// The text of the program `name` of the user directory `dir` ("/data/user/file/.dir_<dir>/.lua/<name>.lua"),
/// or for an empty `dir`, when that cannot be read, the scene "/data/data/rc/scene/<name>.lua" (both under the
/// data root). A received program (to_proto) whose file is still to be written is read from memory, so it runs
/// however long its file takes. A file that is not UTF-8 counts as unreadable. A `dir` or `name` holding "/" or NUL, or equal to
/// "." or "..", and an empty `name`, are refused. Errors: a text naming the path and the cause.
std::expected<std::string, std::string> read_program(const std::string& dir, const std::string& name);

/// The 32 lower-case hexadecimal digits of the MD5 digest of `text`.
std::string md5_hex(std::string_view text);

/// The record of a received program: Wait, kind LUA, not yet numbered (`id` 0), `event_id` the task's id,
/// empty `dir`, `name` ".raw." and the MD5 of the code, the task's `loop_to` and `params`. The code's file,
/// "/data/user/file/.dir_/.lua/<name>.lua" (under the data root), is written behind, replacing it atomically,
/// on the thread "lua-files" (one file at a time, in the order the programs came); until it is, read_program
/// serves the code from memory, so neither the caller nor the program waits for the disk. A file that holds
/// the same code already is not written again. A failed write is logged (the record then names a missing
/// program once the code has left memory). Thread: any; no file I/O.
orvik::task::Task to_proto(const LuaTask& t, bool simu, bool parallel);

namespace detail {
/// For tests: runs `f` on the thread that writes the received programs' files; the files queued after it wait
/// for it (a test holds them there to see that programs run without their files).
void on_program_files(std::function<void()> f);
}  // namespace detail

}  // namespace lua::task
