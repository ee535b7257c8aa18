#pragma once
// The task table: the user tasks (programs run by the script runtime or an app) with their validated state
// machine, timing, output and recorded command lines, and the broadcast that announces every change.
// No lock and no persistence of its own: the task store (rc/tool.hpp) owns the one table of the process,
// guards it and stores every changed record. Operations that name an id not in the table change nothing.
//   Exec exec(loaded, io);                         // on the asynchronous runtime
//   auto id = exec.new_task(task, /*notify=*/true);
//   exec.set_task_state(id, orvik::task::RUNNING, "");
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/parsers.hpp"
#include "rc/task/code.hpp"
#include "rc/task/event.hpp"

namespace boost::asio {
class io_context;
}

namespace task::exec {

using orvik::task::Task;
using orvik::task::TaskState;

/// Success, Interrupt and Fail.
bool is_final(int state) noexcept;
/// "None", "Running", ..., or the number for a value that is no state.
std::string state_name(int state);

class Exec {
 public:
  /// Records the table keeps once it may evict finished ones.
  static constexpr std::size_t kMaxTasks = 40;
  /// A task keeps the newest kOutputKept bytes of its output at most: once it has printed more, its stdout begins
  /// with output_note(<the bytes dropped>), followed by what it keeps. Its output is dropped whole kOutputChunk
  /// bytes at a time (the chunks of all it printed, counted from its first byte: 0 to kOutputChunk - 1 is chunk
  /// 0), so that it keeps between kOutputKept - kOutputChunk and kOutputKept bytes, moved once per chunk.
  static constexpr std::size_t kOutputKept = std::size_t{1} << 20;
  static constexpr std::size_t kOutputChunk = std::size_t{64} << 10;
  static_assert(kOutputKept % kOutputChunk == 0);
  /// After this many loops within kFastLoopWindow of the start, the task is asked to stop.
  static constexpr std::uint32_t kFastLoopCount = 20;
  static constexpr std::chrono::seconds kFastLoopWindow{1};

  using Clock = std::function<proto::timestamp::UtcTime()>;

  /// Keeps `tasks` (id -> record); the next id is one above the largest key (1 when empty). A stdout that begins
  /// with output_note is taken as the output after the bytes it counts; one longer than kOutputKept keeps its
  /// newest part. Starts the block runner on `io`. Thread: any; `io` runs the runner.
  Exec(std::map<std::uint32_t, Task> tasks, boost::asio::io_context& io);

  /// A new listener of the task events.
  event::Receiver subscribe() const { return eventer_.get_receiver(); }

  /// Stores a copy of `task` under the next id (written into its `id`; a record already there is replaced; its
  /// stdout taken as add_task_stdout takes output), announces NewTask when `notify`, and returns the id.
  std::uint32_t new_task(Task task, bool notify);

  /// With more than kMaxTasks records: removes the finished record of the lowest id and returns its id;
  /// otherwise (or when none is finished) nothing.
  std::optional<std::uint32_t> del_task();

  /// Moves a task to `state` when the transition is allowed; true when the record changed. Refused (false,
  /// silently): the same state, any change out of a final state, and out of Interrupting to anything but a
  /// final state. An accepted change logs "task[<id>] from <old> to <new>" (Info, "task::exec") and announces
  /// StateChange with the requested state before the record changes. Out of Wait: started_at is set, and
  /// Interrupting becomes Interrupt, Begin becomes Running. Out of Pause: the pause's length is added to
  /// pre_pause. Into Pause: pause_at is set; into a final state: ended_at. An unknown id announces StateChange
  /// with event_id 0 and gives false.
  bool set_task_state(std::uint32_t id, TaskState state, std::string msg);

  /// Stores the loop count and announces LoopCount; at exactly kFastLoopCount loops less than kFastLoopWindow
  /// after the start it first announces StateChange(Interrupting, "fast") (the record is not changed).
  void set_task_loop(std::uint32_t id, std::uint32_t loop_count, std::string msg);

  /// Replaces the task's block_id; announces nothing.
  void set_task_block(std::uint32_t id, std::string block);

  /// Hands `line` to the block runner when the task exists, has a block_id and has not ended; drops it
  /// otherwise (also when the runner's channel is full). Never waits. A task's entry in the runner goes when
  /// the task reaches a final state.
  void add_task_line(std::uint32_t id, code::Line line);

  /// Appends `text` to the task's stdout, keeping its newest kOutputKept bytes (a first line says how much was
  /// dropped before them, output_note), and announces Stdout with the whole `text`. A cut that would fall within
  /// a UTF-8 character drops the rest of it too.
  void add_task_stdout(std::uint32_t id, event::SharedText text);

  /// Where the output a task keeps lies in all it printed, in bytes from its first one: `begin` is the first it
  /// keeps (the bytes dropped before it), `end` one past the last.
  struct OutputWindow {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
  };
  /// The window of the task's output; none for an id not in the table.
  std::optional<OutputWindow> output_window(std::uint32_t id) const;
  /// The bytes of chunk `chunk` of the task's output that it keeps (empty for a chunk outside its window or an
  /// id not in the table); valid until the task changes.
  std::string_view output_chunk(std::uint32_t id, std::uint64_t chunk) const;
  /// The first line of the stdout of a task that has dropped `dropped` bytes of its earlier output:
  /// "[<dropped> bytes of earlier output dropped]" and a line feed.
  static std::string output_note(std::uint64_t dropped);

  /// The records, ascending by id.
  const std::map<std::uint32_t, Task>& tasks() const noexcept { return tasks_; }
  std::map<std::uint32_t, Task>& tasks_mut() noexcept { return tasks_; }
  const Task* find(std::uint32_t id) const;
  std::uint32_t next_id() const noexcept { return next_id_; }
  const event::Eventer& eventer() const noexcept { return eventer_; }

  /// Replaces the clock of the timestamps (tests).
  void set_clock(Clock now) { now_ = std::move(now); }
  /// Tasks the block runner holds lines for (tests).
  std::size_t code_tasks_held() const noexcept { return code_block_.tasks_held(); }

 private:
  event::Eventer eventer_;
  code::CodeBlock code_block_;
  std::map<std::uint32_t, Task> tasks_;
  std::uint32_t next_id_ = 1;
  Clock now_;
  std::vector<std::uint32_t> ends_;  ///< ended tasks not yet told to the block runner (its channel was full)
  /// The tasks that have dropped earlier output: the first byte kept and the length of the note before it.
  struct Dropped {
    std::uint64_t begin = 0;
    std::size_t note = 0;
  };
  std::map<std::uint32_t, Dropped> dropped_;

  /// Appends `more` to the output of task `id` (its record `t`), keeping the newest kOutputKept bytes.
  void append_output(std::uint32_t id, Task& t, std::string_view more);

  bool flush_ends();
};

}  // namespace task::exec
