#include "rc/tool.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "orvik/task.pb.h"
#include "rc/cmd/record_writer.hpp"
#include "util/paths.hpp"

namespace velmar::tool {

namespace task {

namespace {

using ::task::exec::Exec;
using ::task::exec::Task;

constexpr std::uint64_t kChunk = Exec::kOutputChunk;
constexpr std::uint64_t kChunks = Exec::kOutputKept / Exec::kOutputChunk;
constexpr std::string_view kOutputPrefix = "stdout_";

/// The key of chunk `chunk` of the output of task `id` whose record names its chunks `tag`: "stdout_", the id in 8,
/// the tag and the chunk in 16 upper-case hexadecimal digits, "_" between them. A record without a tag (written
/// before records named their chunks) has chunks without one: "stdout_", the id, "_" and the chunk.
std::string output_key(std::uint32_t id, std::uint64_t tag, std::uint64_t chunk) {
  if (tag == 0) return fmt::format("{}{:08X}_{:016X}", kOutputPrefix, id, chunk);
  return fmt::format("{}{:08X}_{:016X}_{:016X}", kOutputPrefix, id, tag, chunk);
}

/// What an output key names.
struct ChunkOf {
  std::uint32_t id = 0;
  std::uint64_t tag = 0;  ///< 0: the form without a tag
  std::uint64_t chunk = 0;
};

/// The task, tag and chunk of an output key in either form; none for any other key.
std::optional<ChunkOf> output_of_key(std::string_view key) {
  if (!key.starts_with(kOutputPrefix)) return std::nullopt;
  key.remove_prefix(kOutputPrefix.size());
  const auto hex = [](std::string_view digits, auto& out) {
    for (const char c : digits) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, 16);
    return ec == std::errc{} && p == digits.data() + digits.size();
  };
  ChunkOf of;
  if (key.size() == 8 + 1 + 16 && key[8] == '_') {
    if (!hex(key.substr(0, 8), of.id) || !hex(key.substr(9), of.chunk)) return std::nullopt;
    return of;
  }
  if (key.size() == 8 + 1 + 16 + 1 + 16 && key[8] == '_' && key[25] == '_') {
    if (!hex(key.substr(0, 8), of.id) || !hex(key.substr(9, 16), of.tag) || !hex(key.substr(26), of.chunk) ||
        of.tag == 0) {
      return std::nullopt;
    }
    return of;
  }
  return std::nullopt;
}

/// A name for a new record's chunks: random, so that no other record of the same id (one a restore brings back,
/// another store's) names its chunks alike; never 0.
std::uint64_t new_tag() {
  std::random_device random;
  std::uint64_t tag = 0;
  while (tag == 0) tag = (static_cast<std::uint64_t>(random()) << 32) | random();
  return tag;
}

bool continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// The name of a task's output in the writer and the log.
std::string output_name(std::uint32_t id) { return fmt::format("task {} output", id); }

/// Removes the stored chunks `lo` to `hi` of task `id` under `tag` that the store holds; the first refusal ends it
/// (the writer tries it again).
orvik_kvdb::db::Written remove_chunks(const orvik_kvdb::dbs::Dbs& dbs, std::uint32_t id, std::uint64_t tag,
                                      std::uint64_t lo, std::uint64_t hi) {
  const auto db = dbs.db("");
  orvik_kvdb::db::Written done{};
  if (!db) return done;
  for (std::uint64_t k = lo; k <= hi && k >= lo; ++k) {
    const std::string key = output_key(id, tag, k);
    if (!db->get(key)) continue;
    auto w = orvik_kvdb::written(*db, db->remove(key), key);
    if (!w) return w;
    done = done->then(*w);
  }
  return done;
}

/// Removes those of `keys` that the store holds; the first refusal ends it (the writer tries it again).
orvik_kvdb::db::Written remove_keys(const orvik_kvdb::dbs::Dbs& dbs, const std::vector<std::string>& keys) {
  const auto db = dbs.db("");
  orvik_kvdb::db::Written done{};
  if (!db) return done;
  for (const std::string& key : keys) {
    if (!db->get(key)) continue;
    auto w = orvik_kvdb::written(*db, db->remove(key), key);
    if (!w) return w;
    done = done->then(*w);
  }
  return done;
}

}  // namespace

struct TaskExec::Loaded {
  std::map<std::uint32_t, Task> tasks;
  std::map<std::uint32_t, Output> outputs;
  /// The stored chunks that belong to no record (of tasks that are gone, of another record of the same id, of a
  /// record that holds its output), and those outside a task's window: by task.
  std::map<std::uint32_t, std::vector<std::string>> stale;
};

namespace {

// The stored tasks, each with its output: the one within its record (of an earlier version, or of a task whose
// chunks were still being written), else the chunks its record names (the last consecutive ones, at most a window
// of them). Chunks of the same id under another name belong to another record (one gone, or that a restore
// replaced): never read, and removed.
TaskExec::Loaded load_all(const orvik_kvdb::dbs::Dbs* dbs) {
  TaskExec::Loaded out;
  if (dbs == nullptr) return out;
  const auto db = dbs->db("");
  if (!db) return out;
  for (auto& [id, t] : db->load_all_tasks()) out.tasks.insert_or_assign(id, std::move(t));
  std::map<std::uint32_t, std::map<std::uint64_t, std::set<std::uint64_t>>> chunks;  // id -> tag -> chunks
  for (const auto& key : db->scan_keys([](std::string_view k) { return k.starts_with(kOutputPrefix); })) {
    if (const auto of = output_of_key(key)) chunks[of->id][of->tag].insert(of->chunk);
  }
  const auto stale = [&](std::uint32_t id, std::uint64_t tag, const std::set<std::uint64_t>& held, std::uint64_t below) {
    auto& keys = out.stale[id];
    for (const std::uint64_t k : held) {
      if (k >= below) break;
      keys.push_back(output_key(id, tag, k));
    }
  };
  for (auto& [id, t] : out.tasks) {
    auto& o = out.outputs[id];
    const auto held = chunks.find(id);
    if (!t.stdout().empty()) {
      // Its record holds its output: whatever chunks of its id the store holds are not its own.
      o.in_record = true;
      if (held != chunks.end()) {
        for (const auto& [tag, numbers] : held->second) stale(id, tag, numbers, UINT64_MAX);
      }
      continue;
    }
    o.tag = db->task_output_tag(id);
    if (held == chunks.end()) continue;
    for (const auto& [tag, numbers] : held->second) {
      if (tag != o.tag) stale(id, tag, numbers, UINT64_MAX);
    }
    const auto own = held->second.find(o.tag);
    if (own == held->second.end()) continue;
    const std::set<std::uint64_t>& numbers = own->second;
    const std::uint64_t hi = *numbers.rbegin();
    std::uint64_t lo = hi;
    while (lo > 0 && hi - lo + 1 < kChunks && numbers.contains(lo - 1)) --lo;
    stale(id, o.tag, numbers, lo);
    std::vector<std::string> keys;
    for (std::uint64_t k = lo; k <= hi; ++k) keys.push_back(output_key(id, o.tag, k));
    const auto values = db->get_many(keys);
    std::string text;
    std::size_t first = 0;
    for (const auto& key : keys) {
      const auto v = values.find(key);
      if (v == values.end()) continue;
      if (&key == &keys.front()) first = v->second.size();
      text.append(v->second.view());
    }
    // A chunk the window begins within (its first bytes were part of a character cut in two) holds its rest.
    std::uint64_t dropped = lo * kChunk;
    if (lo > 0 && hi > lo) dropped += kChunk - std::min<std::uint64_t>(kChunk, first);
    std::size_t skip = 0;
    while (lo > 0 && skip < 3 && skip < text.size() && continuation(text[skip])) ++skip;
    dropped += skip;
    std::string stdout_text = dropped > 0 ? Exec::output_note(dropped) : std::string();
    stdout_text.append(text, skip);
    t.set_stdout(std::move(stdout_text));
    o.lo = lo;
    o.hi = hi;
  }
  for (const auto& [id, by_tag] : chunks) {
    if (out.tasks.contains(id)) continue;
    for (const auto& [tag, numbers] : by_tag) stale(id, tag, numbers, UINT64_MAX);
  }
  std::erase_if(out.stale, [](const auto& kv) { return kv.second.empty(); });
  return out;
}

}  // namespace

std::map<std::uint32_t, Task> stored_tasks(const orvik_kvdb::dbs::Dbs& dbs) { return load_all(&dbs).tasks; }

struct TaskExec::Saves {
  Saves(std::shared_ptr<orvik_kvdb::dbs::Dbs> stores, boost::asio::io_context& runtime)
      : dbs(std::move(stores)), writer(runtime, kTaskTarget) {}
  static constexpr std::string_view kTaskTarget = "velmar::tool::task";
  const std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs;
  velmar::cmd::RecordWriter writer;
};

namespace {

// One record's write (none: its key's deletion), made at once; nothing to write without a default database.
orvik_kvdb::db::Written write_record(const orvik_kvdb::dbs::Dbs& dbs, std::uint32_t id,
                                     const std::optional<::task::exec::Task>& task, std::uint64_t tag) {
  const auto db = dbs.db("");
  if (!db) return {};
  return task ? db->save_task(id, *task, tag) : db->delete_task(id);
}

}  // namespace

TaskExec::TaskExec(std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs, boost::asio::io_context& io)
    : TaskExec(dbs, io, load_all(dbs.get())) {}

TaskExec::TaskExec(std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs, boost::asio::io_context& io, Loaded loaded)
    : dbs_(std::move(dbs)),
      saves_(dbs_ ? std::make_shared<Saves>(dbs_, io) : nullptr),
      exec_(std::move(loaded.tasks), io),
      outputs_(std::move(loaded.outputs)) {
  if (!saves_) return;
  std::unique_lock lock(mutex_);
  // Chunks the window has left, those of tasks that are gone (a removal the process did not live to write) and
  // those of another record of the same id.
  for (auto& [id, keys] : loaded.stale) {
    saves_->writer.save(fmt::format("task {} stale output", id), 0,
                        [dbs = dbs_, keys = std::move(keys)] { return remove_keys(*dbs, keys); });
  }
}

TaskExec::~TaskExec() {
  if (!saves_) return;
  {
    std::unique_lock lock(mutex_);
    closing_ = true;  // a task's turn writes all its output now: no later turn would come
  }
  // Left by a writer whose runtime stopped, or refused and waiting for their retry: written here, on the
  // caller's thread.
  saves_->writer.drain();
}

::task::event::Receiver TaskExec::subscribe() const {
  std::shared_lock lock(mutex_);
  return exec_.subscribe();
}

std::optional<::task::exec::Task> TaskExec::load_task(std::uint32_t id) const {
  std::shared_lock lock(mutex_);
  if (const auto* t = exec_.find(id)) return *t;
  return std::nullopt;
}

void TaskExec::save_locked(std::uint32_t id, std::optional<::task::exec::Task> task, std::uint64_t tag) const {
  if (id == 0 || !saves_) return;
  const std::size_t bytes = task ? task->ByteSizeLong() : 0;
  saves_->writer.save(fmt::format("task {}", id), bytes, [dbs = saves_->dbs, id, task = std::move(task), tag] {
    return write_record(*dbs, id, task, tag);
  });
}


namespace {

/// The record as it is stored: its output only when it is stored within it.
Task stored_copy(Task& t, bool with_output) {
  if (with_output) return t;
  std::string out;
  out.swap(*t.mutable_stdout());  // the output is not copied along
  Task copy(t);
  out.swap(*t.mutable_stdout());
  return copy;
}

}  // namespace

void TaskExec::store_locked(std::uint32_t id) {
  auto& tasks = exec_.tasks_mut();
  const auto it = tasks.find(id);
  if (it == tasks.end()) return save_locked(id, std::nullopt, 0);
  const auto o = outputs_.find(id);
  if (o == outputs_.end()) return save_locked(id, stored_copy(it->second, false), 0);
  save_locked(id, stored_copy(it->second, o->second.in_record), o->second.tag);
}

void TaskExec::note_output_locked(std::uint32_t id, std::uint64_t from) {
  const auto w = exec_.output_window(id);
  if (!saves_ || !w) return;
  Output& o = outputs_[id];
  if (o.in_record && o.tag == 0) {
    // From now on in chunks of its own, under a name of their own: its record keeps its copy until they are all
    // written (write_output), so that the output a start reads is whole at every moment.
    o.tag = new_tag();
    o.dirty = w->begin / kChunk;
  } else {
    if (o.tag == 0 && o.lo > o.hi && !o.in_record) {
      // A record without a name for its chunks, and none stored: it takes one, written before its first chunk.
      o.tag = new_tag();
      store_locked(id);
    }
    o.dirty = std::min(o.dirty, from / kChunk);
  }
  if (o.queued) return;
  o.queued = true;
  const auto since = std::chrono::steady_clock::now() - o.written;
  const auto delay = since >= kOutputPace - kOutputSettle
                         ? kOutputSettle
                         : std::chrono::ceil<std::chrono::milliseconds>(kOutputPace - since);
  saves_->writer.save(output_name(id), kChunk, [this, id] { return write_output(id); }, delay);
}

void TaskExec::forget_output_locked(std::uint32_t id) {
  const auto it = outputs_.find(id);
  if (it == outputs_.end()) return;
  const Output o = it->second;
  outputs_.erase(it);
  if (!saves_ || o.lo > o.hi) return;
  // Under the name of its turns: a turn being written when the task goes is followed by this removal.
  saves_->writer.save(output_name(id), 0, [dbs = dbs_, id, tag = o.tag, lo = o.lo, hi = o.hi] {
    return remove_chunks(*dbs, id, tag, lo, hi);
  });
}

orvik_kvdb::db::Written TaskExec::write_output(std::uint32_t id) {
  const auto db = dbs_->db("");
  orvik_kvdb::db::Written done{};
  if (!db) return done;
  for (;;) {
    std::string key;
    std::optional<orvik_kvdb::Bytes> value;  // none: the chunk is removed
    std::uint64_t chunk = 0;
    bool more = false;
    bool closing = false;
    {
      std::unique_lock lock(mutex_);
      closing = closing_;
      const auto it = outputs_.find(id);
      const auto w = exec_.output_window(id);
      if (it == outputs_.end() || !w) return done;  // evicted: its removal follows
      Output& o = it->second;
      const std::uint64_t first = w->begin / kChunk;
      const std::uint64_t last = w->end == 0 ? 0 : (w->end - 1) / kChunk;
      // Chunks the window has left go first; most of a task that prints fast were never written.
      while (o.lo <= o.hi && o.lo < first && !db->get(output_key(id, o.tag, o.lo))) ++o.lo;
      if (o.lo <= o.hi && o.lo < first) {
        chunk = o.lo++;
        key = output_key(id, o.tag, chunk);
      } else if (o.dirty != Output::kNone) {
        chunk = std::max(o.dirty, first);
        o.dirty = chunk < last ? chunk + 1 : Output::kNone;
        if (w->end > 0 && chunk <= last) {
          value = orvik_kvdb::Bytes::copy_of(exec_.output_chunk(id, chunk));
          const bool none = o.lo > o.hi;
          o.lo = none ? chunk : std::min(o.lo, chunk);
          o.hi = none ? chunk : std::max(o.hi, chunk);
          key = output_key(id, o.tag, chunk);
        }
      }
      more = (o.lo <= o.hi && o.lo < first) || o.dirty != Output::kNone;
      if (key.empty()) {
        o.queued = false;
        moved_locked(id, o);
        return done;
      }
      o.written = std::chrono::steady_clock::now();
      o.queued = more;  // the next turn is handed over once this one is written
    }
    auto w = orvik_kvdb::written(*db, value ? db->set(key, std::move(*value)) : db->remove(key), key);
    std::unique_lock lock(mutex_);
    const auto it = outputs_.find(id);
    if (!w) {
      // Refused: it is to be written again, on the writer's next try (after its back-off: no turn follows now).
      if (it != outputs_.end()) {
        Output& o = it->second;
        if (value) {
          o.dirty = std::min(o.dirty, chunk);
        } else {
          o.hi = o.lo > o.hi ? chunk : o.hi;
          o.lo = std::min(o.lo, chunk);
        }
        o.queued = true;
      }
      return w;
    }
    done = done->then(*w);
    if (it == outputs_.end()) return done;  // evicted: its removal follows this turn
    if (!more) {
      moved_locked(id, it->second);
      return done;
    }
    // One chunk per turn, so that the other records take theirs in between; all at once when closing.
    if (!closing) {
      saves_->writer.save(output_name(id), kChunk, [this, id] { return write_output(id); });
      return done;
    }
  }
}

void TaskExec::moved_locked(std::uint32_t id, Output& o) {
  if (!o.in_record || o.tag == 0 || o.queued || o.dirty != Output::kNone) return;
  // Every chunk of its window is in the store: the record lets go of its copy, and names its chunks.
  o.in_record = false;
  store_locked(id);
}

std::uint32_t TaskExec::new_task(::task::exec::Task task, bool notify) {
  std::uint32_t id = 0;
  {
    std::unique_lock lock(mutex_);
    id = exec_.new_task(std::move(task), notify);
    outputs_.insert_or_assign(id, Output{.tag = new_tag()});
    store_locked(id);
    if (const auto w = exec_.output_window(id); w && w->end > 0) note_output_locked(id, 0);
  }
  del_task();
  return id;
}

void TaskExec::del_task() {
  std::unique_lock lock(mutex_);
  while (const auto id = exec_.del_task()) {
    save_locked(*id, std::nullopt, 0);
    forget_output_locked(*id);
  }
}

bool TaskExec::set_task_state(std::uint32_t id, ::task::exec::TaskState state, std::string msg) {
  bool changed = false;
  {
    std::unique_lock lock(mutex_);
    changed = exec_.set_task_state(id, state, std::move(msg));
    store_locked(id);
  }
  return changed;
}

void TaskExec::set_task_loop(std::uint32_t id, std::uint32_t loop_count, std::string msg) {
  {
    std::unique_lock lock(mutex_);
    exec_.set_task_loop(id, loop_count, std::move(msg));
    store_locked(id);
  }
}

void TaskExec::set_task_block(std::uint32_t id, std::string block) {
  {
    std::unique_lock lock(mutex_);
    exec_.set_task_block(id, std::move(block));
    store_locked(id);
  }
}

void TaskExec::add_task_line(std::uint32_t id, ::task::code::Line line) {
  std::unique_lock lock(mutex_);
  exec_.add_task_line(id, std::move(line));
}

void TaskExec::add_task_stdout(std::uint32_t id, ::task::event::SharedText text) {
  std::unique_lock lock(mutex_);
  const auto before = exec_.output_window(id);
  exec_.add_task_stdout(id, std::move(text));
  if (before) note_output_locked(id, before->end);
}

std::optional<TaskExec::OutputSince> TaskExec::output_since(std::uint32_t id, std::uint64_t from) const {
  std::shared_lock lock(mutex_);
  const auto w = exec_.output_window(id);
  if (!w) return std::nullopt;
  OutputSince out;
  out.end = std::max(w->end, from);
  out.ended = ::task::exec::is_final(exec_.find(id)->state());
  if (from < w->begin) out.text = Exec::output_note(w->begin - from);
  for (std::uint64_t k = std::max(from, w->begin) / kChunk; from < w->end && k <= (w->end - 1) / kChunk; ++k) {
    const std::string_view chunk = exec_.output_chunk(id, k);
    const std::uint64_t at = std::max(k * kChunk, w->begin);  // where `chunk` begins
    out.text.append(from > at ? chunk.substr(from - at) : chunk);
  }
  return out;
}

bool TaskExec::has_task(const std::function<bool(const ::task::exec::Task&)>& pred) const {
  std::shared_lock lock(mutex_);
  return std::ranges::any_of(exec_.tasks(), [&](const auto& kv) { return pred(kv.second); });
}

std::vector<std::uint32_t> TaskExec::load_task_list() const {
  std::shared_lock lock(mutex_);
  std::vector<std::uint32_t> ids;
  ids.reserve(exec_.tasks().size());
  for (const auto& [id, t] : exec_.tasks()) ids.push_back(id);
  return ids;
}

std::vector<::task::exec::Task> TaskExec::load_running_tasks(bool simu) const {
  std::shared_lock lock(mutex_);
  std::vector<::task::exec::Task> out;
  for (const auto& [id, t] : exec_.tasks()) {
    if (!::task::exec::is_final(t.state()) && t.is_simu() == simu) out.push_back(t);
  }
  return out;
}

std::optional<::task::exec::Task> TaskExec::load_main_task(bool simu) const {
  std::shared_lock lock(mutex_);
  for (const auto& [id, t] : exec_.tasks()) {
    if (!::task::exec::is_final(t.state()) && t.is_simu() == simu && !t.is_parallel()) return t;
  }
  return std::nullopt;
}

void TaskExec::clear_all_tasks() {
  std::unique_lock lock(mutex_);
  for (auto& [id, t] : exec_.tasks_mut()) {
    if (::task::exec::is_final(t.state())) continue;
    t.set_state(orvik::task::INTERRUPT);
    store_locked(id);
  }
}

}  // namespace task

Tool::Tool(std::shared_ptr<orvik_kvdb::dbs::Dbs> kvdb_root, std::shared_ptr<orvik_kvdb::dbs::Dbs> user_cfg_root,
           std::shared_ptr<orvik_kvdb::dbs::Dbs> arm_cfg_root, std::shared_ptr<orvik_kvdb::dbs::Dbs> tmp_db_root,
           boost::asio::io_context& io)
    : kvdb(std::move(kvdb_root)),
      user_cfg(std::move(user_cfg_root)),
      arm_cfg(std::move(arm_cfg_root)),
      tmp_db(std::move(tmp_db_root)),
      task(tmp_db, io) {}

std::unique_ptr<Tool> Tool::open(boost::asio::io_context& io) {
  using orvik_kvdb::dbs::Dbs;
  auto kvdb = Dbs::open(util::paths::sys(orvik_kvdb::dbs::kUserDb));
  auto user_cfg = Dbs::open(util::paths::sys(orvik_kvdb::dbs::kUserCfg));
  auto arm_cfg = Dbs::open(util::paths::sys(orvik_kvdb::dbs::kArmCfg));
  auto tmp_db = Dbs::open(util::paths::sys(orvik_kvdb::dbs::kTmpDb));
  return std::make_unique<Tool>(std::move(kvdb), std::move(user_cfg), std::move(arm_cfg), std::move(tmp_db), io);
}

}  // namespace velmar::tool
