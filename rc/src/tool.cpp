#include "rc/tool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "orvik/task.pb.h"
#include "rc/cmd/stored.hpp"
#include "rc/error.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velmar::tool {

namespace task {

namespace {

std::map<std::uint32_t, ::task::exec::Task> load_all(const orvik_kvdb::dbs::Dbs* dbs) {
  std::map<std::uint32_t, ::task::exec::Task> out;
  if (dbs == nullptr) return out;
  const auto db = dbs->db("");
  if (!db) return out;
  for (auto& [id, t] : db->load_all_tasks()) out.insert_or_assign(id, std::move(t));
  return out;
}

}  // namespace

struct TaskExec::Saves {
  Saves(std::shared_ptr<orvik_kvdb::dbs::Dbs> stores, boost::asio::io_context& runtime)
      : dbs(std::move(stores)), io(runtime) {}
  const std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs;
  boost::asio::io_context& io;
  std::mutex mutex;
  std::condition_variable idle;
  std::map<std::uint32_t, std::optional<::task::exec::Task>> waiting;  // guarded by mutex: the newest copy per id
  bool writing = false;  // guarded by mutex: a writer coroutine runs (it empties `waiting` before it ends)
};

namespace {

constexpr std::string_view kTaskTarget = "velmar::tool::task";

// One record's write (none: its key's deletion), made at once.
orvik_kvdb::db::Written write_record(orvik_kvdb::db::Db& db, std::uint32_t id,
                                     const std::optional<::task::exec::Task>& task) {
  return task ? db.save_task(id, *task) : db.delete_task(id);
}

// The store's one writer: takes the waiting records one at a time, lowest id first, and stores each after its
// wait for room; ends once none is waiting.
boost::asio::awaitable<void> write_waiting(std::shared_ptr<TaskExec::Saves> saves) {
  // Marks the writer gone however its frame ends (also destroyed unfinished with a stopped runtime), so that
  // the next change starts another and the store's destructor stops waiting for it.
  struct Ended {
    TaskExec::Saves& s;
    bool done = false;
    ~Ended() {
      if (done) return;
      std::lock_guard lock(s.mutex);
      s.writing = false;
      s.idle.notify_all();
    }
  } ended{*saves};
  for (;;) {
    std::optional<std::pair<const std::uint32_t, std::optional<::task::exec::Task>>> next;
    {
      std::unique_lock lock(saves->mutex);
      if (saves->waiting.empty()) {
        TaskExec::Saves& s = *saves;
        s.writing = false;
        ended.done = true;
        // The writer lets go of the stores before the destructor may go on: a test opens them again right after.
        // `s` lives on meanwhile: the task store, which holds it too, waits for `writing` under this lock.
        saves.reset();
        s.idle.notify_all();
        lock.unlock();
        co_return;
      }
      next.emplace(std::move(*saves->waiting.begin()));
      saves->waiting.erase(saves->waiting.begin());
    }
    const auto& [id, task] = *next;
    const auto db = saves->dbs->db("");
    if (!db) continue;
    // A record that would not read back stays unwritten (logged by stored); the stored copy keeps its
    // previous state.
    auto w = co_await velmar::cmd::stored(kTaskTarget, task ? task->ByteSizeLong() : 0,
                                          [&] { return write_record(*db, id, task); });
    if (!w) util::log::warn(kTaskTarget, "task {} not saved: {}", id, w.error().display());
  }
}

}  // namespace

TaskExec::TaskExec(std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs, boost::asio::io_context& io)
    : dbs_(std::move(dbs)),
      saves_(dbs_ ? std::make_shared<Saves>(dbs_, io) : nullptr),
      exec_(load_all(dbs_.get()), io) {}

TaskExec::~TaskExec() {
  if (!saves_) return;
  std::unique_lock lock(saves_->mutex);
  saves_->idle.wait(lock, [&] { return !saves_->writing; });
  // Left by a writer whose runtime stopped: written here, on the caller's thread.
  const auto db = saves_->dbs->db("");
  for (const auto& [id, task] : saves_->waiting) {
    if (db) (void)write_record(*db, id, task);
  }
  saves_->waiting.clear();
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

void TaskExec::save_locked(std::uint32_t id, std::optional<::task::exec::Task> task) const {
  if (id == 0 || !saves_) return;
  bool start = false;
  {
    std::lock_guard lock(saves_->mutex);
    saves_->waiting.insert_or_assign(id, std::move(task));
    start = !std::exchange(saves_->writing, true);
  }
  if (start) boost::asio::co_spawn(saves_->io, write_waiting(saves_), boost::asio::detached);
}

void TaskExec::store_locked(std::uint32_t id) const {
  const auto* t = exec_.find(id);
  save_locked(id, t != nullptr ? std::optional<::task::exec::Task>(*t) : std::nullopt);
}

std::uint32_t TaskExec::new_task(::task::exec::Task task, bool notify) {
  std::uint32_t id = 0;
  {
    std::unique_lock lock(mutex_);
    id = exec_.new_task(std::move(task), notify);
    store_locked(id);
  }
  del_task();
  return id;
}

void TaskExec::del_task() {
  std::unique_lock lock(mutex_);
  while (const auto id = exec_.del_task()) save_locked(*id, std::nullopt);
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
  {
    std::unique_lock lock(mutex_);
    exec_.add_task_stdout(id, std::move(text));
    store_locked(id);
  }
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
    save_locked(id, t);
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
