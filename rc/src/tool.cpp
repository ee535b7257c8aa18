#include "rc/tool.hpp"

#include <boost/asio/io_context.hpp>

#include <map>
#include <utility>

#include <fmt/format.h>

#include "orvik/task.pb.h"
#include "rc/cmd/record_writer.hpp"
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
      : dbs(std::move(stores)), writer(runtime, kTaskTarget) {}
  static constexpr std::string_view kTaskTarget = "velmar::tool::task";
  const std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs;
  velmar::cmd::RecordWriter writer;
};

namespace {

// One record's write (none: its key's deletion), made at once; nothing to write without a default database.
orvik_kvdb::db::Written write_record(const orvik_kvdb::dbs::Dbs& dbs, std::uint32_t id,
                                     const std::optional<::task::exec::Task>& task) {
  const auto db = dbs.db("");
  if (!db) return {};
  return task ? db->save_task(id, *task) : db->delete_task(id);
}

}  // namespace

TaskExec::TaskExec(std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs, boost::asio::io_context& io)
    : dbs_(std::move(dbs)),
      saves_(dbs_ ? std::make_shared<Saves>(dbs_, io) : nullptr),
      exec_(load_all(dbs_.get()), io) {}

TaskExec::~TaskExec() {
  // Left by a writer whose runtime stopped, or refused and waiting for their retry: written here, on the
  // caller's thread.
  if (saves_) saves_->writer.drain();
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
  const std::size_t bytes = task ? task->ByteSizeLong() : 0;
  saves_->writer.save(fmt::format("task {}", id), bytes, [dbs = saves_->dbs, id, task = std::move(task)] {
    return write_record(*dbs, id, task);
  });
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
