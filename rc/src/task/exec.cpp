#include "rc/task/exec.hpp"

#include <google/protobuf/timestamp.pb.h>

#include <limits>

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

}  // namespace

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
      now_([] { return proto::timestamp::now(); }) {}

const Task* Exec::find(std::uint32_t id) const {
  const auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

std::uint32_t Exec::new_task(Task task, bool notify) {
  const std::uint32_t id = next_id_++;
  task.set_id(id);
  Task& stored = tasks_.insert_or_assign(id, std::move(task)).first->second;
  if (notify) eventer_.send(event::ev::NewTask{stored});
  return id;
}

std::optional<std::uint32_t> Exec::del_task() {
  if (tasks_.size() <= kMaxTasks) return std::nullopt;
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (is_final(it->second.state())) {
      const std::uint32_t id = it->first;
      tasks_.erase(it);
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
  const int old = is_state(t.state()) ? t.state() : orvik::task::NONE;
  if (state == old || is_final(old) || (old == orvik::task::INTERRUPTING && !is_final(state))) return false;

  util::log::info("task::exec", "task[{}] from {} to {}", id, state_name(old), state_name(state));
  eventer_.send(event::ev::StateChange{std::move(msg), state, id, t.event_id()});

  const UtcTime now = now_();
  TaskState next = state;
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
        t.set_pre_pause(t.pre_pause() + static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms)));
      }
      t.clear_pause_at();
    }
  }
  if (next == orvik::task::PAUSE) set_now(t.mutable_pause_at(), now);
  if (is_final(next)) set_now(t.mutable_ended_at(), now);
  t.set_state(next);
  if (is_final(next)) {
    ends_.push_back(id);
    flush_ends();
  }
  return true;
}

// Ends the runner could not take yet (its channel was full) go before anything offered later, so that none of
// them overtakes a line of its task.
bool Exec::flush_ends() {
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

void Exec::add_task_line(std::uint32_t id, code::Line line) {
  const auto it = tasks_.find(id);
  if (it == tasks_.end() || it->second.block_id().empty() || is_final(it->second.state())) return;
  if (!flush_ends()) return;  // the channel is full: the line would have been refused as well
  (void)code_block_.try_send(code::CodeLine{std::make_shared<const std::string>(it->second.block_id()),
                                            std::move(line), id, it->second.event_id()});
}

void Exec::add_task_stdout(std::uint32_t id, event::SharedText text) {
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  Task& t = it->second;
  t.mutable_stdout()->append(*text);
  eventer_.send(event::ev::Stdout{std::move(text), id, t.event_id()});
}

}  // namespace task::exec
