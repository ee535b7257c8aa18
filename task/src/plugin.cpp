#include "task/plugin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "child_io.hpp"
#include "proto/parsers.hpp"
#include "rc/init.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace velmar::tool::plugin {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orvik::CommandStdout;
using orvik::plugin::PluginInfo;

namespace {

constexpr std::string_view kLogTarget = "velmar::tool::plugin";

fs::path root() { return util::paths::sys(proto::parsers::kPluginRoot); }
fs::path home_of(std::string_view name) { return root() / std::string(name); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

/// Gives the plugin's programs the mode 0755 and creates its marker directory; every failure is ignored.
void set_chmod(const PluginInfo& info) {
  const fs::path home = home_of(info.name());
  std::error_code ec;
  fs::create_directories(home / ".plugin", ec);
  const auto mode = static_cast<fs::perms>(0755);
  fs::permissions(home / "bin/enable.exe", mode, fs::perm_options::replace, ec);
  fs::permissions(home / "bin/disable.exe", mode, fs::perm_options::replace, ec);
  if (info.daemon()) fs::permissions(home / "bin/daemon.exe", mode, fs::perm_options::replace, ec);
  if (info.cmd()) fs::permissions(home / "bin/cmd.exe", mode, fs::perm_options::replace, ec);
}

/// Runs `program` to its end, its output captured. Not started: `stderr` holds the error, `done` false.
asio::awaitable<CommandStdout> run_program(fs::path program, std::vector<std::string> args) {
  util::process::Options o;
  o.program = program.native();
  o.args = std::move(args);
  o.capture_stdout = true;
  o.capture_stderr = true;
  // A child of the daemon like any other: its own children are left alone when it ends.
  o.own_group = false;
  CommandStdout r;
  auto child = util::process::spawn(o);
  if (!child) {
    r.set_stderr(child::error_text(child.error()));
    co_return r;
  }
  child::Finished f = co_await child::run_to_end(std::move(*child));
  r.set_done(true);
  r.set_code(child::exit_code(f.exit));
  r.set_stdout(util::utf8::check(f.out).value_or(f.out));
  r.set_stderr(util::utf8::check(f.err).value_or(f.err));
  co_return r;
}

/// The result of a step that had nothing to run.
CommandStdout nothing_to_run() {
  CommandStdout r;
  r.set_done(true);
  return r;
}

bool succeeded(const CommandStdout& r) { return r.done() && r.code() == 0; }

// A marker that cannot be created or written is logged; the second read of the description decides whether the
// plugin is enabled (not, when the marker could not be created).
void write_marker(const fs::path& marker) {
  const auto failed = [](int err) {
    util::log::error(kLogTarget, "failed to write plugin enable file: {}", util::process::os_error_text(err));
  };
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  constexpr std::string_view kTrue = "true";
  const ssize_t n = ::write(fd, kTrue.data(), kTrue.size());
  if (n != static_cast<ssize_t>(kTrue.size())) failed(n < 0 ? errno : EIO);
  (void)::fsync(fd);
  ::close(fd);
}

/// Takes the record from its supervisor: the running daemon is stopped at the supervisor's next cycle.
void retire(Plugin& record) {
  std::lock_guard lock(record.mutex);
  ++record.generation;
  record.pid.reset();
}

}  // namespace

/// Lets one daemon of a plugin run at a time, across records and supervisors.
struct PluginExec::Slot {
  std::atomic<bool> busy{false};
};

namespace {

/// Holds a plugin's slot for one run of its daemon.
class SlotHold {
 public:
  explicit SlotHold(std::atomic<bool>& busy) : busy_(&busy) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { busy_->store(false); }

 private:
  std::atomic<bool>* busy_;
};

struct RunEnd {
  CommandStdout output;
  bool may_restart = false;
};

RunEnd run_end(const CommandStdout& output, bool may_restart) {
  RunEnd e;
  e.output = output;
  e.may_restart = may_restart;
  return e;
}

/// Appends what the daemon wrote since the last look; `max` bytes at most per stream.
void collect(util::process::Child& daemon, CommandStdout& out, std::size_t max) {
  child::append_capped(*out.mutable_stderr(), util::utf8::lossy(child::read_available(daemon.stderr_fd(), max)));
  child::append_capped(*out.mutable_stdout(), util::utf8::lossy(child::read_available(daemon.stdout_fd(), max)));
}

/// One run of a plugin's daemon, from its start to its end or until it is stopped.
asio::awaitable<RunEnd> run_daemon_once(std::string name, std::shared_ptr<Plugin> record,
                                        std::shared_ptr<std::atomic<bool>> slot_busy, std::uint64_t generation,
                                        Timing timing) {
  co_await velmar::wait_init();
  asio::steady_timer timer(co_await asio::this_coro::executor);

  // The previous daemon of this plugin (an earlier run, record or supervisor) stops first.
  while (slot_busy->exchange(true)) {
    timer.expires_after(timing.cycle);
    co_await timer.async_wait(asio::use_awaitable);
  }
  SlotHold hold(*slot_busy);

  const fs::path home = home_of(name);
  util::process::Options o;
  o.program = (home / "bin/daemon.exe").native();
  o.capture_stdout = true;
  o.capture_stderr = true;
  o.own_group = true;  // the daemon leads a process group: stopping it reaches its own children too
  std::optional<util::process::Child> daemon;
  {
    std::lock_guard lock(record->mutex);
    if (record->generation != generation) co_return run_end(record->output, false);
    auto started = util::process::spawn(o);
    if (!started) {
      record->output.set_done(true);
      child::append_capped(*record->output.mutable_stderr(), child::error_text(started.error()));
      record->output.set_code(child::kNoCode);
      co_return run_end(record->output, true);
    }
    daemon.emplace(std::move(*started));
    record->pid = static_cast<std::uint32_t>(daemon->pid());
    record->output.set_done(false);
  }
  const auto own_pid = static_cast<std::uint32_t>(daemon->pid());

  for (;;) {
    timer.expires_after(timing.cycle);
    co_await timer.async_wait(asio::use_awaitable);
    const bool marker = present(home / ".plugin/enable");
    RunEnd end;
    bool stop = false;
    {
      std::lock_guard lock(record->mutex);
      if (record->pid != own_pid || record->generation != generation || !marker) {
        // Taken over, restarted or disabled: what it wrote so far is kept, and the record no longer names it.
        collect(*daemon, record->output, child::kDrain);
        if (record->pid == own_pid) record->pid.reset();
        end.output = record->output;
        stop = true;
      } else {
        collect(*daemon, record->output, child::kChunk);
        if (auto e = daemon->try_wait()) {
          record->pid.reset();  // reaped: its process group id may be handed out again
          if (child::wait_failed(*e)) {
            child::append_capped(*record->output.mutable_stderr(), "failed to check daemon.exe: no child process");
          } else {
            collect(*daemon, record->output, child::kDrain);
          }
          record->output.set_done(true);
          record->output.set_code(child::exit_code(*e));
          co_return run_end(record->output, true);
        }
        record->output.set_done(false);
      }
    }
    if (stop) {
      (void)co_await child::stop(*daemon, timing.grace);
      co_return end;
    }
  }
}

/// The supervisor of a plugin's daemon: runs it, and again after `restart_delay` when it failed and the plugin
/// asks for restarts, until its record is taken over.
asio::awaitable<void> supervise(std::string name, bool auto_restart, std::shared_ptr<Plugin> record,
                                std::shared_ptr<std::atomic<bool>> slot_busy, std::uint64_t generation,
                                Timing timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    RunEnd end = co_await run_daemon_once(name, record, slot_busy, generation, timing);
    if (!end.may_restart || !end.output.done() || end.output.code() == 0 || !auto_restart) co_return;
    timer.expires_after(timing.restart_delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

bool is_plugin_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

PluginExec::PluginExec(asio::io_context& io, Timing timing) : io_(io), timing_(timing) {
  std::error_code ec;
  fs::create_directories(root(), ec);
  if (ec) util::log::error(kLogTarget, "failed to create plugin dir: {}", child::error_text(ec));
  const auto found = load_plugins();
  std::lock_guard lock(mutex_);
  for (const PluginInfo& info : found) {
    if (!info.enable()) continue;
    auto record = std::make_shared<Plugin>();
    if (info.daemon()) run_plugin_daemon(info, record);
    plugins_[info.name()] = std::move(record);
  }
}

std::vector<PluginInfo> PluginExec::load_plugins() const {
  std::vector<PluginInfo> out;
  std::error_code ec;
  fs::directory_iterator it(root(), ec);
  if (ec) {
    util::log::error(kLogTarget, "failed to read plugin dir: {}", child::error_text(ec));
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().native();
    if (!is_plugin_name(name)) continue;
    if (auto info = proto::parsers::plugin_from_path(it->path())) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<PluginInfo> PluginExec::load_plugin(std::string_view name) const {
  if (!is_plugin_name(name)) return std::nullopt;
  return proto::parsers::plugin_from_path(home_of(name));
}

asio::awaitable<CommandStdout> PluginExec::enable_plugin(std::string name) {
  const auto info = load_plugin(name);
  if (!info) co_return CommandStdout{};
  set_chmod(*info);
  if (info->enable()) co_return CommandStdout{};

  const fs::path home = home_of(name);
  CommandStdout result = nothing_to_run();
  if (fs::path program = home / "bin/enable.exe"; present(program)) {
    // Arguments as named values: GCC 12 may destroy a temporary built inside a co_await expression twice.
    std::vector<std::string> none;
    result = co_await run_program(std::move(program), std::move(none));
    if (!succeeded(result)) co_return result;
  }
  write_marker(home / ".plugin/enable");

  const auto now = load_plugin(name);
  if (!now || !now->enable()) co_return result;
  auto record = std::make_shared<Plugin>();
  {
    std::lock_guard lock(mutex_);
    auto& entry = plugins_[name];
    if (entry) retire(*entry);  // its daemon stops before the new one starts
    entry = record;
    if (now->daemon()) run_plugin_daemon(*now, record);
  }
  co_return result;
}

asio::awaitable<CommandStdout> PluginExec::disable_plugin(std::string name) {
  const auto info = load_plugin(name);
  if (!info || !info->enable()) co_return CommandStdout{};

  const fs::path home = home_of(name);
  CommandStdout result = nothing_to_run();
  if (fs::path program = home / "bin/disable.exe"; present(program)) {
    std::vector<std::string> none;
    result = co_await run_program(std::move(program), std::move(none));
    if (!succeeded(result)) co_return result;
  }
  std::error_code ec;
  fs::remove(home / ".plugin/enable", ec);
  if (ec) util::log::error(kLogTarget, "failed to remove plugin enable file: {}", child::error_text(ec));

  const auto now = load_plugin(name);
  if (!now) co_return result;
  if (!now->enable()) {
    std::lock_guard lock(mutex_);
    if (auto it = plugins_.find(name); it != plugins_.end()) {
      retire(*it->second);
      plugins_.erase(it);
    }
  }
  co_return result;
}

asio::awaitable<CommandStdout> PluginExec::run_plugin_cmd(std::string name, std::vector<std::string> params) {
  const auto info = load_plugin(name);
  if (!info || !info->enable() || !info->cmd()) co_return CommandStdout{};
  fs::path program = home_of(name) / "bin/cmd.exe";
  co_return co_await run_program(std::move(program), std::move(params));
}

void PluginExec::restart_plugin_daemon(std::string_view name) {
  const auto info = load_plugin(name);
  if (!info) return;
  std::lock_guard lock(mutex_);
  const auto it = plugins_.find(info->name());
  if (it == plugins_.end()) return;
  if (!info->enable() || !info->daemon()) return;
  {
    std::lock_guard record_lock(it->second->mutex);
    // The supervisor reaps its daemon only under this lock and clears the pid as it does, so a pid still here
    // names a process (or an unreaped zombie) whose group id nobody else holds.
    if (const auto pid = std::exchange(it->second->pid, std::nullopt)) {
      ::kill(-static_cast<pid_t>(*pid), SIGHUP);
    }
  }
  run_plugin_daemon(*info, it->second);
}

std::optional<CommandStdout> PluginExec::get_plugin_daemon_stdout(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = plugins_.find(std::string(name));
  if (it == plugins_.end()) return std::nullopt;
  std::lock_guard record_lock(it->second->mutex);
  return it->second->output;
}

std::optional<std::uint32_t> PluginExec::daemon_pid(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = plugins_.find(std::string(name));
  if (it == plugins_.end()) return std::nullopt;
  std::lock_guard record_lock(it->second->mutex);
  return it->second->pid;
}

std::shared_ptr<PluginExec::Slot> PluginExec::slot(const std::string& name) {
  std::lock_guard lock(slots_mutex_);
  auto& slot = slots_[name];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

void PluginExec::run_plugin_daemon(const PluginInfo& info, const std::shared_ptr<Plugin>& record) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(record->mutex);
    generation = ++record->generation;
  }
  auto held = slot(info.name());
  std::shared_ptr<std::atomic<bool>> busy(held, &held->busy);
  asio::co_spawn(io_, supervise(info.name(), info.autorestart(), record, std::move(busy), generation, timing_),
                 asio::detached);
}

}  // namespace velmar::tool::plugin
