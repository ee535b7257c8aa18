#include "task/backup_ops.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kvdb/dbs.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/writers.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/backup.hpp"
#include "task/file_ops.hpp"
#include "util/log.hpp"
#include "util/to_the_end.hpp"
#include "util/will_exit.hpp"

namespace velmar::cmd::backup {

namespace {

namespace asio = boost::asio;
namespace file = velmar::tool::file;
using file::FileError;
using file::FileResult;
using orvik::backup::BackupInfo;
using orvik::backup::Options;

constexpr std::string_view kBackupOpsTarget = "velmar::cmd::backup";

/// The services' user file area.
FileResult<std::shared_ptr<const file::FileSystem>> user_files() {
  velmar::tool::Tool* tool = velmar::get_tool();
  if (tool == nullptr || !tool->file) return std::unexpected(FileError::refused("no user file area"));
  return std::shared_ptr<const file::FileSystem>(tool->file);
}

/// Every store root of the services reads its directories again.
void reread_stores() {
  velmar::tool::Tool* tool = velmar::get_tool();
  if (tool == nullptr) return;
  for (const auto* root : {&tool->kvdb, &tool->user_cfg, &tool->arm_cfg, &tool->tmp_db}) {
    if (*root) (*root)->reload();
  }
}

/// The stores as one restore or wipe holds them: hold() holds them once every store has written what it took,
/// resume() lets them write again when no restart follows (reading their directories again first once the call
/// changed them), restarting() leaves them held for a restart under way. Every other way out of the call (an
/// exception) resumes them, so later changes never live in memory only.
class HeldStores {
 public:
  explicit HeldStores(std::string_view op) : op_(op) {}
  HeldStores(const HeldStores&) = delete;
  HeldStores& operator=(const HeldStores&) = delete;
  ~HeldStores() { resume("the call ended without a restart"); }

  /// False, with the stores writing again, when not every store wrote what it took (a full or slow disk): what
  /// the call would put on disk must not be followed by a restart that drops those changes.
  /// Thread: any (the blocking pool), sequenced with the call's coroutine; blocks.
  bool hold() {
    if (!orvik_kvdb::stop_all_writers()) {
      orvik_kvdb::resume_all_writers();
      util::log::warn(kBackupOpsTarget, "{}: refused, the stores could not write what they took first", op_);
      return false;
    }
    held_ = true;
    return true;
  }
  bool held() const noexcept { return held_; }
  /// The call changed the stores' directories.
  void changed() noexcept { changed_ = true; }

  /// Blocks while the stores read their directories again.
  void resume(std::string_view why) noexcept {
    if (!held_) return;
    held_ = false;
    try {
      if (changed_) reread_stores();
    } catch (...) {
    }
    orvik_kvdb::resume_all_writers();
    try {
      util::log::error(kBackupOpsTarget, "{}: {}; the stores write again", op_, why);
    } catch (...) {
    }
  }

  void restarting() noexcept { held_ = false; }

 private:
  std::string_view op_;
  bool held_ = false;
  bool changed_ = false;
};

template <class F>
asio::awaitable<void> blocking(F f) {
  std::function<void()> work = std::move(f);
  co_await file::on_blocking(std::move(work));
}

/// The exit's refusal of a restore or wipe: from the exit's signal on the disk is the stores' final write's, and
/// a restart of the box would cut it short. Checked before the call writes anything, and again before each step
/// that would change the disk, since the signal may come while the call waits for the stores.
std::optional<FileError> refused_for_the_exit() {
  if (const auto why = will_exit::refuse_writes()) return FileError::refused(std::string(*why));
  return std::nullopt;
}

/// The process ends instead of restarting the box: the call's files are in place and the stores stay held, so
/// that their final write puts nothing over them; the next start reads them. The call did what it was asked.
FileResult<void> ended_by_the_exit(std::string_view op, HeldStores& stores) {
  stores.restarting();
  util::log::warn(kBackupOpsTarget,
                  "{}: its files are in place; the controller is exiting, so it ends instead of restarting the box, "
                  "and reads them when it starts again",
                  op);
  return {};
}

/// How often a call waiting for the restart's verdict looks whether the exit has begun.
constexpr std::chrono::milliseconds kRestartExitLook{50};

/// Restarts the box (the robot's checked reboot, which runs to its end as a task of its own) and gives its
/// verdict, or none once the exit has begun first: from the exit's signal on the process's end stands for the
/// restart, and the call is not kept waiting for a reboot program that may outlast the process (it was answered
/// at the process's end, when at all, with the program still running at the signal).
asio::awaitable<std::optional<velmar::Result<void>>> restart_verdict_or_exit() {
  using Verdict = asio::experimental::concurrent_channel<void(boost::system::error_code, velmar::Result<void>)>;
  const auto ex = co_await asio::this_coro::executor;
  const auto verdict = std::make_shared<Verdict>(ex, 1);
  asio::co_spawn(
      ex,
      [verdict]() -> asio::awaitable<void> {
        velmar::Result<void> done;
        if (auto rc = velmar::get_real_or_simu()) {
          done = co_await velmar::cmd::Robot{**rc, 0}.reboot_checked();
        } else {
          done = std::unexpected(std::move(rc.error()));
        }
        (void)verdict->try_send(boost::system::error_code{}, std::move(done));
      },
      asio::detached);
  // Looked for, not raced against the timer: a receive that the timer's win cancels may already hold the verdict,
  // which would then be lost and the call left waiting for the exit.
  asio::steady_timer look(ex);
  for (;;) {
    if (will_exit::will_exit()) co_return std::nullopt;
    std::optional<velmar::Result<void>> got;
    (void)verdict->try_receive([&got](boost::system::error_code ec, velmar::Result<void> done) {
      if (!ec) got = std::move(done);
    });
    if (got) co_return got;
    look.expires_after(kRestartExitLook);
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

/// Syncs the file systems and restarts the box, waiting for the reboot program's verdict. A restart that cannot
/// be started or reports failure leaves the process serving: the stores held by the call write again, having read
/// their directories again, and the error is the answer. Once the exit has begun (before the restart, while it
/// was under way, or while it was refused) the process's end stands for it.
Answer<void> reboot(std::string_view op, HeldStores& stores) {
  co_await blocking([] { ::sync(); });
  if (will_exit::will_exit()) co_return ended_by_the_exit(op, stores);
  const std::optional<velmar::Result<void>> verdict = co_await restart_verdict_or_exit();
  if (!verdict) co_return ended_by_the_exit(op, stores);
  const velmar::Result<void>& done = *verdict;
  if (done) {
    stores.restarting();
    co_return FileResult<void>{};
  }
  // The controller stops at the exit's signal, and with it the restart: the files are in place all the same.
  if (will_exit::will_exit()) co_return ended_by_the_exit(op, stores);
  const std::string why = "the restart failed: " + done.error().display();
  if (stores.held()) {
    co_await blocking([&] { stores.resume(why); });
  } else {
    util::log::error(kBackupOpsTarget, "{}: {}", op, why);
  }
  co_return std::unexpected(FileError::refused(done.error().display()));
}

FileError stores_refused() { return FileError::refused(orvik_kvdb::display(orvik_kvdb::Refusal::Busy)); }

Answer<void> clean_and_restart(Options option) {
  HeldStores stores("clean");
  if (auto fs = user_files()) {
    FileResult<void> held;
    co_await blocking([&] {
      if (!stores.hold()) {
        held = std::unexpected(stores_refused());
        return;
      }
      // The exit began while the stores wrote what they took: nothing is wiped.
      if (auto exiting = refused_for_the_exit()) {
        held = std::unexpected(std::move(*exiting));
        return;
      }
      stores.changed();
      file::clean(**fs, option);
    });
    if (!held) {
      if (stores.held()) co_await blocking([&] { stores.resume(held.error().display()); });
      co_return std::unexpected(std::move(held.error()));
    }
  }
  co_return co_await reboot("clean", stores);
}

/// The answer of a restore whose restart failed with `why`.
std::string not_restarted(std::string_view why) {
  return fmt::format("the restored files are in place, but the restart failed ({}): they are in force from the next "
                     "start; until then the controller goes on serving its running tasks",
                     why);
}

Answer<void> restore_and_restart(std::shared_ptr<const file::FileSystem> fs, orvik::backup::RestoreRequest r) {
  HeldStores stores("restore");
  FileResult<void> done;
  co_await blocking([&] {
    // An archive that cannot be read holds nothing.
    auto restore = file::open_restore(*fs, r.file(), r.option());
    if (!restore) {
      done = std::unexpected(restore.error());
      return;
    }
    if (!stores.hold()) {
      done = std::unexpected(stores_refused());
      return;
    }
    // The exit began while the stores wrote what they took: nothing is written.
    if (auto exiting = refused_for_the_exit()) {
      done = std::unexpected(std::move(*exiting));
      return;
    }
    // Every file is written beside its target before the first is put in place: a failure here changed nothing.
    done = restore->stage();
    if (!done) return;
    // Nor is anything put in place once the exit began while the files were written (they are removed).
    if (auto exiting = refused_for_the_exit()) {
      done = std::unexpected(std::move(*exiting));
      return;
    }
    done = restore->commit();
    if (restore->changed()) stores.changed();
  });
  if (!done) {
    // No restart follows: the files put in place (if any) stay, and the stores must not keep later changes in
    // memory only, nor answer what the disk no longer holds.
    const std::string why = fmt::format("restore of {} failed: {}", r.file(), done.error().display());
    if (stores.held()) {
      co_await blocking([&] { stores.resume(why); });
    } else {
      util::log::warn(kBackupOpsTarget, "{}", why);
    }
    co_return std::unexpected(done.error());
  }
  auto restarted = co_await reboot("restore", stores);
  // The restart alone failed: the caller learns that the restore itself is done and when it takes effect.
  if (!restarted) co_return std::unexpected(FileError::refused(not_restarted(restarted.error().display())));
  co_return restarted;
}

/// Runs `work` as a coroutine of its own, out of reach of the caller's cancellation (the peer-gone cancellation
/// of a connection), and gives its answer: once started, it runs to its end (util::to_the_end). It runs on the
/// caller's own executor: the callers are the JSON-RPC workers, which are never stopped.
template <class T>
asio::awaitable<T> to_the_end(asio::awaitable<T> work) {
  co_return co_await util::to_the_end(co_await asio::this_coro::executor, std::move(work));
}

asio::awaitable<BackupInfo> describe(const Options& option) {
  BackupInfo info;
  if (auto rc = velmar::get_real_or_simu()) {
    const velmar::cmd::Robot robot{**rc, 0};
    *info.mutable_system() = robot.get_system_info();
    *info.mutable_robot() = robot.get_robot_info();
    *info.mutable_hardware() = robot.get_hardware_info();
    if (auto sw = co_await robot.get_software_info()) *info.mutable_software() = std::move(*sw);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  info.mutable_timestamp()->set_seconds(seconds.count());
  info.mutable_timestamp()->set_nanos(
      static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
  *info.mutable_option() = option;
  co_return info;
}

}  // namespace

Answer<void> backup(orvik::backup::BackupRequest req) {
  auto fs = user_files();
  if (!fs) co_return std::unexpected(std::move(fs.error()));
  if (auto path = file::backup_path(**fs, req.file()); !path) co_return std::unexpected(path.error());
  BackupInfo info = co_await describe(req.option());
  FileResult<void> done;
  co_await blocking([&] {
    // From the exit's signal on the disk is the stores' final write's: no archive is written.
    if (const auto why = will_exit::refuse_writes()) {
      done = std::unexpected(FileError::refused(std::string(*why)));
      return;
    }
    // The stores write behind: what they hold goes to their directories before these are read.
    if (!orvik_kvdb::flush_all()) util::log::warn(kBackupOpsTarget, "a store could not be written before the backup");
    done = file::backup(**fs, req.file(), req.option(), std::move(info));
  });
  co_return done;
}

Answer<BackupInfo> get_backup_info(orvik::backup::GetBackupInfoRequest req) {
  auto fs = user_files();
  if (!fs) co_return std::unexpected(std::move(fs.error()));
  FileResult<BackupInfo> info;
  co_await blocking([&] { info = file::get_backup_info(**fs, req.file()); });
  co_return info;
}

Answer<void> restore(orvik::backup::RestoreRequest req) {
  auto fs = user_files();
  if (!fs) co_return std::unexpected(std::move(fs.error()));
  if (auto exiting = refused_for_the_exit()) co_return std::unexpected(std::move(*exiting));
  co_return co_await to_the_end(restore_and_restart(std::move(*fs), std::move(req)));
}

Answer<void> clean(Options option) {
  if (auto exiting = refused_for_the_exit()) co_return std::unexpected(std::move(*exiting));
  co_return co_await to_the_end(clean_and_restart(std::move(option)));
}

}  // namespace velmar::cmd::backup
