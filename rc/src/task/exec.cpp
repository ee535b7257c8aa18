/*
 * Keeps the table of tasks in memory, moves them through their states and announces changes as
 * events. Recorded lines go to the code block runner through a channel, and the end of a task
 * follows them there, waiting in a queue while the channel is full. Output is held as a bounded
 * window whose positions count the bytes printed since the task began, so they stay valid when old
 * text is dropped. A note at the head of the text carries the number dropped, from which the
 * constructor restores the positions. There is no locking here.
 */
#include "rc/task/exec.hpp"

#include <google/protobuf/timestamp.pb.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "util/log.hpp"

namespace task::exec {

namespace {

using proto::timestamp::UtcTime;

void set_now(google::protobuf::Timestamp* ts, UtcTime now) {
  const auto [s, n] = proto::timestamp::chrono2timestamp(now);
  ts->set_seconds(s);
  ts->set_nanos(n);
}

std::optional<UtcTime> time_of(const google::protobuf::Timestamp& ts) {
  return proto::timestamp::timestamp2chrono(ts.seconds(), ts.nanos());
}

bool is_state(int s) noexcept {
  switch (s) {
    case orvik::task::NONE:
    case orvik::task::RUNNING:
    case orvik::task::PAUSE:
    case orvik::task::SUCCESS:
    case orvik::task::INTERRUPT:
    case orvik::task::FAIL:
    case orvik::task::WAIT:
    case orvik::task::BEGIN:
    case orvik::task::INTERRUPTING: return true;
    default: return false;
  }
}

bool continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Must stay the same as the text output_note writes, or a stored note would be taken for ordinary
// output.
constexpr std::string_view kNoteTail = " bytes of earlier output dropped]\n";

/// The bytes counted by the output note that begins `out`, and the note's length; none when `out` begins with
/// anything else.
std::optional<std::pair<std::uint64_t, std::size_t>> read_note(std::string_view out) {
  if (!out.starts_with('[')) return std::nullopt;
  std::uint64_t n = 0;
  const char* const end = out.data() + out.size();
  const auto [p, ec] = std::from_chars(out.data() + 1, end, n);
  if (ec != std::errc{} || p == out.data() + 1 || !std::string_view(p, end).starts_with(kNoteTail)) {
    return std::nullopt;
  }
  // For "[120 bytes of earlier output dropped]\n" this gives 120 and 38: four characters up to the
  // end of the number, then 34 of tail.
  return std::pair{n, static_cast<std::size_t>(p - out.data()) + kNoteTail.size()};
}

}  // namespace

// INTERRUPTING is not final: a task in it still awaits its end.
bool is_final(int state) noexcept {
  return state == orvik::task::SUCCESS || state == orvik::task::INTERRUPT || state == orvik::task::FAIL;
}

std::string state_name(int state) {
  switch (state) {
    case orvik::task::NONE: return "None";
    case orvik::task::RUNNING: return "Running";
    case orvik::task::PAUSE: return "Pause";
    case orvik::task::SUCCESS: return "Success";
    case orvik::task::INTERRUPT: return "Interrupt";
    case orvik::task::FAIL: return "Fail";
    case orvik::task::WAIT: return "Wait";
    case orvik::task::BEGIN: return "Begin";
    case orvik::task::INTERRUPTING: return "Interrupting";
    default: return std::to_string(state);
  }
}

Exec::Exec(std::map<std::uint32_t, Task> tasks, boost::asio::io_context& io)
    : eventer_(),
      code_block_(io, eventer_),
      tasks_(std::move(tasks)),
      next_id_(tasks_.empty() ? 1 : tasks_.rbegin()->first + 1),
      now_([] { return proto::timestamp::now(); }) {
  // A note found in stored text sets where the window begins; a count of 0 is treated as plain
  // output.
  for (auto& [id, t] : tasks_) {
    Dropped d;
    if (const auto note = read_note(t.stdout()); note && note->first > 0) {
      d = {note->first, note->second};
      dropped_[id] = d;
    }
    if (t.stdout().size() - d.note > kOutputKept) {
      // Stored before output was bounded: it keeps the newest part, as if printed now.
      std::string all = std::move(*t.mutable_stdout());
      // The note goes back first, since append_output expects the text to begin with the d.note
      // bytes recorded in dropped_.
      t.mutable_stdout()->assign(all, 0, d.note);
      append_output(id, t, std::string_view(all).substr(d.note));
    }
  }
}

const Task* Exec::find(std::uint32_t id) const {
  const auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

// Ids continue after the highest loaded one: with tasks 3 and 7 stored, the next is 8. The initial
// output passes through append_output so that it is bounded too, before the event copies the task.
std::uint32_t Exec::new_task(Task task, bool notify) {
  const std::uint32_t id = next_id_++;
  task.set_id(id);
  std::string out = std::move(*task.mutable_stdout());
  task.clear_stdout();
  Task& stored = tasks_.insert_or_assign(id, std::move(task)).first->second;
  dropped_.erase(id);
  append_output(id, stored, out);
  if (notify) eventer_.send(event::ev::NewTask{stored});
  return id;
}

// Evicts at most one task, the finished one with the lowest id, and only above kMaxTasks.
// Unfinished tasks are never removed, so the table can stay over the limit; callers repeat until
// none is returned.
std::optional<std::uint32_t> Exec::del_task() {
  if (tasks_.size() <= kMaxTasks) return std::nullopt;
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (is_final(it->second.state())) {
      const std::uint32_t id = it->first;
      tasks_.erase(it);
      dropped_.erase(id);
      return id;
    }
  }
  return std::nullopt;
}

bool Exec::set_task_state(std::uint32_t id, TaskState state, std::string msg) {
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) {
    eventer_.send(event::ev::StateChange{std::move(msg), state, id, 0});
    return false;
  }
  Task& t = it->second;
  // A stored number outside the enum counts as NONE. A final state can't be left, and INTERRUPTING
  // gives way only to a final one.
  const int old = is_state(t.state()) ? t.state() : orvik::task::NONE;
  if (state == old || is_final(old) || (old == orvik::task::INTERRUPTING && !is_final(state))) return false;

  util::log::info("task::exec", "task[{}] from {} to {}", id, state_name(old), state_name(state));
  // Subscribers get the requested state, which may differ from the stored one: BEGIN on a waiting
  // task is announced as BEGIN but kept as RUNNING.
  eventer_.send(event::ev::StateChange{std::move(msg), state, id, t.event_id()});

  const UtcTime now = now_();
  TaskState next = state;
  // Leaving WAIT sets the start time whatever comes next. INTERRUPTING becomes INTERRUPT here, so
  // the task is final at once and also gets its end time.
  if (old == orvik::task::WAIT) {
    set_now(t.mutable_started_at(), now);
    if (next == orvik::task::INTERRUPTING) next = orvik::task::INTERRUPT;
    if (next == orvik::task::BEGIN) next = orvik::task::RUNNING;
  }
  if (old == orvik::task::PAUSE) {
    if (t.has_pause_at()) {
      // A stored pause start that is no calendar time adds nothing.
      if (const auto since = time_of(t.pause_at())) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count();
        // Pauses add up in milliseconds: 2000 from before and 1500 now make 3500.
        t.set_pre_pause(t.pre_pause() + static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms)));
      }
      t.clear_pause_at();
    }
  }
  if (next == orvik::task::PAUSE) set_now(t.mutable_pause_at(), now);
  if (is_final(next)) set_now(t.mutable_ended_at(), now);
  t.set_state(next);
  // Tests next, not state, so that a waiting task interrupted above also reports its end to the
  // runner.
  if (is_final(next)) {
    ends_.push_back(id);
    flush_ends();
  }
  return true;
}

// Ends the runner could not take yet (its channel was full) go before anything offered later, so that none of
// them overtakes a line of its task.
bool Exec::flush_ends() {
  // Stops at the first refusal, which keeps the remaining ends in order for the next call.
  std::size_t sent = 0;
  while (sent < ends_.size() && code_block_.try_end(ends_[sent])) ++sent;
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(sent));
  return ends_.empty();
}

void Exec::set_task_loop(std::uint32_t id, std::uint32_t loop_count, std::string msg) {
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  Task& t = it->second;
  t.set_loop_count(loop_count);
  if (loop_count == kFastLoopCount) {
    // An unset start counts as the epoch; a stored start that is no calendar time is not judged.
    const std::optional<UtcTime> start =
        t.has_started_at() ? time_of(t.started_at()) : std::optional<UtcTime>(UtcTime{});
    if (start) {
      const auto elapsed = now_() - *start;
      // A negative elapsed time, from a clock set back, doesn't count as fast. Only an event is
      // sent; the stored state stays as it is.
      if (elapsed >= UtcTime::duration::zero() && elapsed < kFastLoopWindow) {
        eventer_.send(event::ev::StateChange{"fast", orvik::task::INTERRUPTING, id, t.event_id()});
      }
    }
  }
  eventer_.send(event::ev::LoopCount{std::move(msg), id, t.event_id(), loop_count});
}

void Exec::set_task_block(std::uint32_t id, std::string block) {
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.set_block_id(std::move(block));
}

// Lines are dropped without notice when the task is unknown, finished or has no block id yet, or
// when the channel is full.
void Exec::add_task_line(std::uint32_t id, code::Line line) {
  const auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.block_id().empty() || is_final(it->second.state())) return;
  if (!flush_ends()) return;  // the channel is full: the line would have been refused as well
  (void)code_block_.try_send(code::CodeLine{std::make_shared<const std::string>(it->second.block_id()),
                                            std::move(line), id, it->second.event_id()});
}

// The event carries just the new text, while the stored output may lose older bytes to make room.
void Exec::add_task_stdout(std::uint32_t id, event::SharedText text) {
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  Task& t = it->second;
  append_output(id, t, *text);
  eventer_.send(event::ev::Stdout{std::move(text), id, t.event_id()});
}

void Exec::append_output(std::uint32_t id, Task& t, std::string_view more) {
  if (more.empty()) return;
  std::string& out = *t.mutable_stdout();
  Dropped d;
  if (const auto it = dropped_.find(id); it != dropped_.end()) d = it->second;
  // Keeps the subtractions below from wrapping should the text have become shorter than its
  // recorded note.
  d.note = std::min(d.note, out.size());
  constexpr std::uint64_t kChunk = kOutputChunk;
  constexpr std::uint64_t kChunks = kOutputKept / kOutputChunk;
  const std::uint64_t end0 = d.begin + (out.size() - d.note);
  const std::uint64_t end1 = end0 + more.size();
  // The chunk of the last byte; more is not empty, so end1 is at least 1. If kChunks were 4, a
  // byte in chunk 4 would move a window starting in chunk 0 to chunk 1.
  const std::uint64_t last = (end1 - 1) / kChunk;
  if (last - d.begin / kChunk < kChunks) {
    out.append(more);
    return;
  }
  // The window moves on to the chunk that leaves it kChunks long: what stays of the old output, then of `more`.
  const std::uint64_t cut = (last - (kChunks - 1)) * kChunk;  // beyond d.begin: a later chunk
  // When the cut lies past the old output, none of it stays and the front of more is dropped as
  // well.
  const std::string_view old_kept =
      cut < end0 ? std::string_view(out).substr(d.note + (cut - d.begin)) : std::string_view();
  const std::string_view new_kept = cut > end0 ? more.substr(cut - end0) : more;
  const std::size_t kept = old_kept.size() + new_kept.size();
  const auto at = [&](std::size_t k) { return k < old_kept.size() ? old_kept[k] : new_kept[k - old_kept.size()]; };
  // The rest of a character cut in two goes too (a UTF-8 character has at most three bytes after its first).
  std::size_t skip = 0;
  while (skip < 3 && skip < kept && continuation(at(skip))) ++skip;
  // Skipped bytes count as dropped, so the window may begin up to three bytes inside its first
  // chunk.
  d.begin = cut + skip;
  std::string next = output_note(d.begin);
  d.note = next.size();
  next.reserve(d.note + kept - skip);
  next.append(old_kept.substr(std::min(skip, old_kept.size())));
  next.append(new_kept.substr(skip > old_kept.size() ? skip - old_kept.size() : 0));
  // Swapped only now because old_kept is a view into out and must stay readable until next is
  // complete.
  out.swap(next);
  dropped_[id] = d;
}

std::optional<Exec::OutputWindow> Exec::output_window(std::uint32_t id) const {
  const Task* t = find(id);
  if (t == nullptr) return std::nullopt;
  Dropped d;
  if (const auto it = dropped_.find(id); it != dropped_.end()) d = it->second;
  d.note = std::min(d.note, t->stdout().size());
  return OutputWindow{d.begin, d.begin + (t->stdout().size() - d.note)};
}

// Clips the chunk to the window, so the first and last may be short, and one outside it is empty.
// The view points into the task's text and doesn't outlast a change to it.
std::string_view Exec::output_chunk(std::uint32_t id, std::uint64_t chunk) const {
  const auto w = output_window(id);
  if (!w) return {};
  const std::uint64_t from = std::max(w->begin, chunk * kOutputChunk);
  const std::uint64_t to = std::min(w->end, (chunk + 1) * kOutputChunk);
  if (from >= to) return {};
  const std::string& out = find(id)->stdout();
  // What the text holds beyond the window's length is the note.
  const std::size_t note = out.size() - (w->end - w->begin);
  return std::string_view(out).substr(note + (from - w->begin), to - from);
}

std::string Exec::output_note(std::uint64_t dropped) {
  return fmt::format("[{} bytes of earlier output dropped]\n", dropped);
}

}  // namespace task::exec
