// The backup area: archives of the controller's data sets in the user file root's ".backup" directory
// (task/backup.hpp), their description, restore from them and the wipe of data sets. Restore and wipe stop the
// stores' writers first (what the process still holds in memory must not overwrite what they put on disk),
// sync, and restart the box through the robot's reboot (the one launcher of programs); when the restart cannot
// be started or reports failure, the writers run again and the call fails. Once the writers are stopped the
// call runs to its end whatever happens to its caller: a client that leaves mid-call must not leave the stores
// stopped with no restart coming. The side plays no part: the robot is the real one when it exists, else the
// simulated one.
#include <google/protobuf/empty.pb.h>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "jsonrpc_server/areas.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/writers.hpp"
#include "orvik/backup.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"
#include "user_files.hpp"
#include "task/backup.hpp"
#include "task/file_ops.hpp"
#include "util/log.hpp"
#include "util/to_the_end.hpp"

namespace jsonrpc_server {

namespace {

namespace asio = boost::asio;
namespace file = velmar::tool::file;
using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::backup::BackupInfo;
using orvik::backup::BackupRequest;
using orvik::backup::GetBackupInfoRequest;
using orvik::backup::Options;
using orvik::backup::RestoreRequest;

constexpr std::string_view kTarget = "jsonrpc_server::backup";

using area::user_files;

rpc::ErrorObject error_of(const file::FileError& e) { return rpc::ErrorObject::server_error(e.display()); }

/// The stores' writers as one call of restore or wipe holds them: stop() stops them (nothing the process holds
/// is written over the directories that follow), resume() lets them write again when no restart follows, and
/// restarting() keeps them stopped for a restart under way. Every other way out of the call (an exception)
/// lets them write again, so later changes never live in memory only.
class StoppedStores {
 public:
  explicit StoppedStores(std::string_view op) : op_(op) {}
  StoppedStores(const StoppedStores&) = delete;
  StoppedStores& operator=(const StoppedStores&) = delete;
  ~StoppedStores() { resume("the call ended without a restart"); }

  /// Thread: any (the blocking pool), sequenced with the call's coroutine.
  void stop() {
    if (!orvik_kvdb::stop_all_writers()) util::log::warn(kTarget, "a store could not be written before its writer stopped");
    stopped_ = true;
  }
  bool stopped() const noexcept { return stopped_; }

  void resume(std::string_view why) noexcept {
    if (!stopped_) return;
    stopped_ = false;
    orvik_kvdb::resume_all_writers();
    try {
      util::log::error(kTarget, "{}: {}; the stores write again", op_, why);
    } catch (...) {
    }
  }

  void restarting() noexcept { stopped_ = false; }

 private:
  std::string_view op_;
  bool stopped_ = false;
};

/// Runs `work` as a coroutine of its own, out of reach of the caller's cancellation (the peer-gone cancellation
/// of a connection), and gives its answer: once started, it runs to its end (util::to_the_end). A caller
/// cancelled before the start gets the cancellation and nothing runs. It runs on the caller's own executor, unlike
/// the robot handle's system calls: a JSON-RPC call's executor is the process's workers, which are never stopped.
template <class T>
asio::awaitable<T> to_the_end(asio::awaitable<T> work) {
  co_return co_await util::to_the_end(co_await asio::this_coro::executor, std::move(work));
}

/// Syncs the file systems and restarts the box, waiting for the reboot program's verdict. A restart that cannot
/// be started or reports failure leaves the process serving: the stores stopped by the call write again (the
/// directories already hold what the call put there, and later changes must not live in memory only), and the
/// error is the answer.
Reply<Empty> reboot(std::string_view op, StoppedStores& stores) {
  std::function<void()> work = [] { ::sync(); };
  co_await file::on_blocking(std::move(work));
  velmar::Result<void> done;
  if (auto rc = velmar::get_real_or_simu()) {
    done = co_await velmar::cmd::Robot{**rc, 0}.reboot_checked();
  } else {
    done = std::unexpected(std::move(rc.error()));
  }
  if (done) {
    stores.restarting();
    co_return Empty{};
  }
  const std::string why = "the restart failed: " + done.error().display();
  if (stores.stopped()) {
    stores.resume(why);
  } else {
    util::log::error(kTarget, "{}: {}", op, why);
  }
  co_return std::unexpected(common::map_err(std::move(done.error())));
}

/// Wipes the chosen sets and restarts.
Reply<Empty> clean_and_restart(Options option) {
  StoppedStores stores("clean");
  if (auto fs = user_files()) {
    std::function<void()> work = [&] {
      stores.stop();
      file::clean(**fs, option);
    };
    co_await file::on_blocking(std::move(work));
  }
  co_return co_await reboot("clean", stores);
}

/// Restores the chosen sets of an archive and restarts.
Reply<Empty> restore_and_restart(std::shared_ptr<const file::FileSystem> fs, RestoreRequest r) {
  StoppedStores stores("restore");
  file::FileResult<void> done;
  std::function<void()> work = [&] {
    // An archive that cannot be read stops nothing.
    if (auto info = file::get_backup_info(*fs, r.file()); !info) {
      done = std::unexpected(info.error());
      return;
    }
    stores.stop();
    done = file::restore(*fs, r.file(), r.option());
  };
  co_await file::on_blocking(std::move(work));
  if (!done) {
    // No restart follows: the sets restored so far stay, and the stores must not keep later changes in memory.
    const std::string why = fmt::format("restore of {} failed: {}", r.file(), done.error().display());
    if (stores.stopped()) {
      stores.resume(why);
    } else {
      util::log::warn(kTarget, "{}", why);
    }
    co_return std::unexpected(error_of(done.error()));
  }
  co_return co_await reboot("restore", stores);
}

boost::asio::awaitable<BackupInfo> describe(const Options& option) {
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
  info.mutable_timestamp()->set_nanos(static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
  *info.mutable_option() = option;
  co_return info;
}

}  // namespace

rpc::Methods backup_methods(common::Cfg) {
  rpc::Methods m;
  common::add_method<Options, Empty>(m, "clean", [](std::optional<Options> req) -> Reply<Empty> {
    co_return co_await to_the_end(clean_and_restart(or_default(std::move(req))));
  });
  common::add_method<BackupRequest, Empty>(m, "backup", [](std::optional<BackupRequest> req) -> Reply<Empty> {
    const BackupRequest r = or_default(std::move(req));
    auto fs = user_files();
    if (!fs) co_return std::unexpected(std::move(fs.error()));
    if (auto path = file::backup_path(**fs, r.file()); !path) co_return std::unexpected(error_of(path.error()));
    BackupInfo info = co_await describe(r.option());
    file::FileResult<void> done;
    std::function<void()> work = [&] {
      // The stores write behind: what they hold goes to their directories before these are read.
      if (!orvik_kvdb::flush_all()) util::log::warn(kTarget, "a store could not be written before the backup");
      done = file::backup(**fs, r.file(), r.option(), std::move(info));
    };
    co_await file::on_blocking(std::move(work));
    if (!done) co_return std::unexpected(error_of(done.error()));
    co_return Empty{};
  });
  common::add_method<GetBackupInfoRequest, BackupInfo>(
      m, "get_backup_info", [](std::optional<GetBackupInfoRequest> req) -> Reply<BackupInfo> {
        const GetBackupInfoRequest r = or_default(std::move(req));
        auto fs = user_files();
        if (!fs) co_return std::unexpected(std::move(fs.error()));
        file::FileResult<BackupInfo> info;
        std::function<void()> work = [&] { info = file::get_backup_info(**fs, r.file()); };
        co_await file::on_blocking(std::move(work));
        if (!info) co_return std::unexpected(error_of(info.error()));
        co_return std::move(*info);
      });
  common::add_method<RestoreRequest, Empty>(m, "restore", [](std::optional<RestoreRequest> req) -> Reply<Empty> {
    RestoreRequest r = or_default(std::move(req));
    auto fs = user_files();
    if (!fs) co_return std::unexpected(std::move(fs.error()));
    co_return co_await to_the_end(restore_and_restart(std::move(*fs), std::move(r)));
  });
  return m;
}

}  // namespace jsonrpc_server
