#pragma once
// The script execution daemon of one robot side: takes the new Lua tasks of its side from the task event
// broadcast, takes their program (the text a program server handed over with it, new_received_task; otherwise
// lua_runtime/stored.hpp: read_program) and hands them over: non-parallel
// tasks, in order, to the side's main Lua client on the thread "lua-main", each parallel task to a client of
// its own on a thread "lua-subs". A program that cannot be read, and a parallel task whose Lua state cannot be
// built, end the task in Fail with the reason. A start by the name of a received program whose file was removed
// to keep within their bound is refused before the task is created (create sets the task commands' start check,
// velmar::cmd::task::set_lua_start_check, to lua_runtime/stored.hpp: removed_at_start).
//   auto exec = tavrin::exec::lua::LuaExec::create(/*simu=*/true);   // builds the main client: panics if it fails
//   auto out = exec.take_code_ch();                                    // the main client's output, once
//   asio::co_spawn(io, tavrin::exec::lua::LuaExec::deamon(std::move(exec)), asio::detached);
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lua_runtime/runtime.hpp"
#include "orvik/task.pb.h"

namespace tavrin::exec::lua {

/// The main client's output items.
using LuaCodeCh = util::broadcast::Receiver<std::string>;

class LuaExec {
 public:
  static LuaExec create(bool simu);
  /// The main client's output receiver; present once.
  std::optional<LuaCodeCh> take_code_ch();
  /// The daemon's loop; never completes. Tasks of its side still waiting when it starts, or whose
  /// announcement it lost, are taken from the task store as the app daemon does.
  static boost::asio::awaitable<void> deamon(LuaExec self);

 private:
  LuaExec(::lua::client::LuaCh ch, bool simu) : ch_(std::move(ch)), simu_(simu) {}
  void dispatch(const orvik::task::Task& t) const;

  ::lua::client::LuaCh ch_;
  bool code_taken_ = false;
  bool simu_;
};

/// Records a program the single-VM server took (its record from lua::task::to_proto) as a new task, announced to
/// its side's daemon, and hands the daemon its text with it: the daemon runs it from that text, whatever becomes
/// of its file. The text, the program's place among those waiting for their turn (`turn`, which goes with the
/// task to the main client) and its hold on its file (`file`, held by the task until its run ends) are kept until
/// the daemon takes them, or the task has ended without them. Gives the task's id. Thread: any (no disk: the
/// record is stored behind).
std::uint32_t new_received_task(orvik::task::Task record, std::shared_ptr<const std::string> code,
                                std::shared_ptr<const void> turn, std::shared_ptr<const void> file);

/// Ends a task that never ran in Fail with `text` (and the same output), unless it has ended already.
void fail_task(std::uint32_t id, const std::string& text);

}  // namespace tavrin::exec::lua
