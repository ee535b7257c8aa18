#pragma once
// The process-wide services: the four key-value store roots and the task store, which the robot command handle
// needs, and the services built on top of them in the task library (numbered signals, operator interaction),
// declared here and defined there. Built once at start-up, before any robot instance, and kept in the slot
// velmar::TOOL (rc/velmar.hpp); velmar::tool::create_tool (task/services.hpp) builds the whole record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kvdb/dbs.hpp"
#include "rc/task/exec.hpp"

namespace boost::asio {
class io_context;
}

namespace velmar::tool {

namespace signal {
class Signal;  // task/signal.hpp
}
namespace interaction {
class Interaction;  // task/interaction.hpp
}
namespace file {
class FileSystem;  // task/file.hpp
}
namespace mdns_sd {
class Discover;  // task/discover.hpp
}
namespace modbus {
class ModbusPool;  // task/modbus.hpp
}
namespace serial {
class SerialPool;  // rc/serial.hpp
}
namespace devices {
class Devices;  // task/devices.hpp
}
namespace plugin {
class PluginExec;  // task/plugin.hpp
}
namespace upgrade {
class UpgradeExec;  // task/upgrade.hpp
}

namespace task {

/// The one task table of the process with its lock, and the persistence of its records in the default
/// database of the temporary store (one protobuf record per task, key "task_" and the id in hexadecimal, without
/// its output; the output in chunks of Exec::kOutputChunk bytes of all the task printed, one key per chunk,
/// "stdout_", the id, the record's tag and the chunk's number in hexadecimal, the chunks of the task's window
/// only). The tag, random and kept in the record, ties the chunks to their record: chunks of the same id under
/// another tag (of a record that is gone, or that a restore replaced) are never read as the task's, and are
/// removed when the store opens.
///
/// Storing: a change copies the record (or notes its removal) under the lock, for the store's one writer
/// (velmar::cmd::RecordWriter, rc/cmd/record_writer.hpp, on `io`: it waits for room in the stores' backlog and
/// writes with the lock released). Of the changes of one record not yet written only the newest is kept, and the
/// records are written one at a time, so the stored record is always the one the last change left, never an
/// older copy; a copy the store refuses (the stores held, or the disk behind) is logged at Warn ("task <id> not
/// saved: ...") and kept, and written after a back-off or with the record's next change, whichever comes first.
/// Output changes no record: the chunks it changed are written behind it, kOutputSettle after the first change,
/// at most once per kOutputPace for a task ("task <id> output" in the log), each as the task holds it when it is written, one chunk per turn of the
/// writer (a chunk is one small write in the stores' backlog, whatever the task prints), and those that left its
/// window are removed. A record stored with its output in it (by an earlier version) is read with it, whatever
/// chunks of its id the store holds, and keeps it until the task prints again and every chunk of its window is
/// written. Without a default database the records live in memory only.
///
/// Thread: any. The lock is held only for the table operation itself, never across a wait, a controller
/// command or a store write, so callers on the asynchronous runtime call these directly, and a reader or a
/// recorded command never waits on the disk.
class TaskExec {
 public:
  /// The least time between two writes of one task's output, and the time a first change waits for those that
  /// follow it (a program prints in bursts).
  static constexpr std::chrono::milliseconds kOutputPace{1000};
  static constexpr std::chrono::milliseconds kOutputSettle{100};

  /// Loads every stored task (key "task_" and a hexadecimal id; values that do not decode are left out) and
  /// builds the table from them, its block runner and the store's writer on `io`. Stored states are taken as
  /// they are.
  TaskExec(std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs, boost::asio::io_context& io);
  /// Waits until every change made before has been handed to the store (written there, on the calling thread,
  /// when `io` no longer runs or the copy waits for a retry), so that the stores read the last records when
  /// opened again (tests; the process's own task store lives until the exit).
  ~TaskExec();
  TaskExec(const TaskExec&) = delete;
  TaskExec& operator=(const TaskExec&) = delete;

  /// A new listener of the task events.
  ::task::event::Receiver subscribe() const;
  /// A copy of the record.
  std::optional<::task::exec::Task> load_task(std::uint32_t id) const;

  /// Creates the record (Exec::new_task), stores it, evicts finished tasks beyond the table's limit (deleting
  /// their keys) and returns the new id.
  std::uint32_t new_task(::task::exec::Task task, bool notify);
  /// Evicts finished tasks while the table holds more than its limit and deletes their keys.
  void del_task();
  /// Exec::set_task_state, then the record (as it is now) is stored; an id not in the table deletes its key.
  bool set_task_state(std::uint32_t id, ::task::exec::TaskState state, std::string msg);
  void set_task_loop(std::uint32_t id, std::uint32_t loop_count, std::string msg);
  void set_task_block(std::uint32_t id, std::string block);
  /// Records a command line; nothing is stored.
  void add_task_line(std::uint32_t id, ::task::code::Line line);
  void add_task_stdout(std::uint32_t id, ::task::event::SharedText text);

  /// What the task printed from byte `from` of all its output on, as far as the table keeps it: `text` (when the
  /// task has dropped part of it, Exec::output_note of the bytes dropped since `from` first), `end` the position
  /// after it, `ended` whether the task has reached a final state.
  struct OutputSince {
    std::string text;
    std::uint64_t end = 0;
    bool ended = false;
  };
  /// None for an id not in the table.
  std::optional<OutputSince> output_since(std::uint32_t id, std::uint64_t from) const;

  /// True when `pred` holds for a record of the table (called under the shared lock: it must not call back).
  bool has_task(const std::function<bool(const ::task::exec::Task&)>& pred) const;

  /// Every id in the table, ascending.
  std::vector<std::uint32_t> load_task_list() const;
  /// Copies of the unfinished records of one robot side (`is_simu` equal to `simu`), ascending by id.
  std::vector<::task::exec::Task> load_running_tasks(bool simu) const;
  /// The main task of a robot side: the first unfinished, not parallel record of that side.
  std::optional<::task::exec::Task> load_main_task(bool simu) const;
  /// Sets every unfinished record to Interrupt directly (no check, no timestamps, no event) and stores it;
  /// holds the lock throughout.
  void clear_all_tasks();

  /// The table under the exclusive lock for `f(Exec&)` (tests and callers with a step of their own).
  template <class F>
  auto with_exec(F&& f) {
    std::unique_lock lock(mutex_);
    return f(exec_);
  }

  /// The records waiting for the store's writer (tool.cpp).
  struct Saves;
  /// The stored tasks as they are loaded (tool.cpp).
  struct Loaded;

 private:
  /// What the store holds of a task's output, and what is still to be written; chunks are numbered as
  /// Exec::output_chunk numbers them.
  struct Output {
    static constexpr std::uint64_t kNone = UINT64_MAX;
    /// The name its record gives its chunks (kept in the record, orvik_kvdb::db::Db::save_task); 0 for a record
    /// stored before records named their chunks, whose chunks have none.
    std::uint64_t tag = 0;
    /// Stored within the record (by an earlier version): the record's copy is the one read, until every chunk of
    /// its window is written under its tag (once it prints again) and the record is stored without it.
    bool in_record = false;
    bool queued = false;           ///< the writer holds a turn for it
    std::uint64_t dirty = kNone;   ///< the first chunk changed since it was last written (all after it too)
    std::uint64_t lo = 1, hi = 0;  ///< the chunks that may be in the store (none while lo > hi)
    std::chrono::steady_clock::time_point written{};  ///< when its last turn began
  };

  TaskExec(std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs, boost::asio::io_context& io, Loaded loaded);

  /// Hands a copy of the record `id` as the table holds it now (none: its key is to be deleted) to the writer.
  /// Called with the lock held, so that the records reach the writer in the order of the changes.
  void store_locked(std::uint32_t id);
  void save_locked(std::uint32_t id, std::optional<::task::exec::Task> task, std::uint64_t tag) const;
  /// After a turn of the task's output: once a record that held its output has every chunk of its window
  /// written, it is stored without it (with the lock held).
  void moved_locked(std::uint32_t id, Output& o);
  /// The task's output has changed from byte `from` of all it printed on: hands its write to the writer unless
  /// one waits there. With the lock held.
  void note_output_locked(std::uint32_t id, std::uint64_t from);
  /// Hands the removal of the task's stored output to the writer; with the lock held, after its eviction.
  void forget_output_locked(std::uint32_t id);
  /// The writer's turn for a task's output: writes one chunk, or removes one (all that is left once the task
  /// store closes), and hands the next turn over while more is left.
  orvik_kvdb::db::Written write_output(std::uint32_t id);

  std::shared_ptr<orvik_kvdb::dbs::Dbs> dbs_;
  std::shared_ptr<Saves> saves_;  // the store's writer (none without stores)
  mutable std::shared_mutex mutex_;
  ::task::exec::Exec exec_;                    // guarded by mutex_
  std::map<std::uint32_t, Output> outputs_;    // guarded by mutex_: the tasks' stored output
  bool closing_ = false;                       // guarded by mutex_: the store is closing
};

/// The tasks the default database of `dbs` holds, with their output, as a task store opened on it loads them.
std::map<std::uint32_t, ::task::exec::Task> stored_tasks(const orvik_kvdb::dbs::Dbs& dbs);

}  // namespace task

/// The services record. The stores are shared; the record itself lives in velmar::TOOL for the life of the
/// process.
struct Tool {
  /// The four store roots, in this order: user data, user configuration, arm configuration, temporary data.
  Tool(std::shared_ptr<orvik_kvdb::dbs::Dbs> kvdb, std::shared_ptr<orvik_kvdb::dbs::Dbs> user_cfg,
       std::shared_ptr<orvik_kvdb::dbs::Dbs> arm_cfg, std::shared_ptr<orvik_kvdb::dbs::Dbs> tmp_db,
       boost::asio::io_context& io);

  /// Opens the four store roots at their system paths (under the data root) and builds the record.
  /// Thread: start-up; blocking I/O.
  static std::unique_ptr<Tool> open(boost::asio::io_context& io);

  std::shared_ptr<orvik_kvdb::dbs::Dbs> kvdb;      ///< user data, /data/user/db
  std::shared_ptr<orvik_kvdb::dbs::Dbs> user_cfg;  ///< user configuration, /data/user/cfg
  std::shared_ptr<orvik_kvdb::dbs::Dbs> arm_cfg;   ///< arm configuration, /data/data/rc/arm_cfg
  std::shared_ptr<orvik_kvdb::dbs::Dbs> tmp_db;    ///< tasks and messages, /data/data/rc/tmp_db
  task::TaskExec task;
  /// The services of the task library; empty in a record built by open() alone, set by create_tool before the
  /// record is stored in velmar::TOOL.
  std::shared_ptr<signal::Signal> signal;
  std::shared_ptr<interaction::Interaction> interaction;
  std::shared_ptr<file::FileSystem> file;        ///< the user file root, /data/user/file
  std::shared_ptr<mdns_sd::Discover> discover;  ///< peer discovery, built switched off
  /// The Modbus connections, and the serial ports (the process-wide pool, serial::pool()).
  std::shared_ptr<modbus::ModbusPool> modbus;
  std::shared_ptr<serial::SerialPool> serial;
  /// The executor on which callers that may end before the process (scripts) open pooled serial ports and Modbus
  /// devices: a thread of its own.
  std::shared_ptr<devices::Devices> devices;
  std::shared_ptr<plugin::PluginExec> plugin;     ///< the plugin table and the daemons' supervisors
  std::shared_ptr<upgrade::UpgradeExec> upgrade;  ///< software upgrade from the update server
};

}  // namespace velmar::tool
