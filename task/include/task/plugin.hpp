#pragma once
// Plugins: packages of programs the user installs below the user file root, one directory per plugin under
// /data/user/file/.plugin, named after the plugin:
//   plugin.json                     the description (orvik::plugin::PluginInfo in its JSON form)
//   web/index.html                  the plugin's page
//   bin/daemon.exe                  kept running while the plugin is enabled
//   bin/cmd.exe                     run on request with the caller's parameters
//   bin/enable.exe, bin/disable.exe run when the plugin is enabled or disabled (both optional)
//   .plugin/enable                  the enable marker, holding "true"
// The directory alone holds a plugin's state. The service keeps a table of the enabled plugins; each entry
// collects the output of the plugin's daemon, which a supervisor started on the services' io_context keeps
// running: it starts the daemon once the initialisation gate is open, reads its output every cycle, stops it
// (SIGHUP, then SIGTERM, then SIGKILL to its process group) when the marker disappears, the plugin is disabled or
// enabled again, or the daemon is restarted, and starts it again after a failure when the plugin asks for that.
// At most one daemon of a plugin runs at a time: a new one starts once the previous one has stopped.
//   auto& plugins = *velmar::get_tool()->plugin;
//   orvik::CommandStdout r = co_await plugins.enable_plugin("demo");   // the run of bin/enable.exe
//   auto out = plugins.get_plugin_daemon_stdout("demo");               // the daemon's output so far
// Operations return no error: failures show in the returned CommandStdout (empty when nothing was run), in an
// empty result or in a log line (target "velmar::tool::plugin"). A name that is empty, "." or "..", or holds
// "/" or "\" is refused before any path is formed: it loads nothing and runs nothing.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/plugin.pb.h"
#include "orvik/root.pb.h"

namespace boost::asio {
class io_context;
}

namespace velmar::tool::plugin {

/// The pace of the supervisors.
struct Timing {
  /// Pause between two looks at a running daemon (marker, output, end).
  std::chrono::milliseconds cycle{500};
  /// Pause before a daemon that failed is started again (plugins with `autoRestart`).
  std::chrono::milliseconds restart_delay{10'000};
  /// Time a daemon is given after SIGHUP, and again after SIGTERM, before the next signal.
  std::chrono::milliseconds grace{2'000};
};

/// The live record of an enabled plugin, shared by the table and the plugin's supervisor.
struct Plugin {
  std::mutex mutex;
  /// The daemon's collected output (the most recent MiB of each text), its last exit code (-999: ended by a
  /// signal or not started) and whether it has ended. Guarded by `mutex`.
  orvik::CommandStdout output;
  /// The process id of the daemon the current supervisor started; empty when none runs. Guarded by `mutex`.
  std::optional<std::uint32_t> pid;
  /// Which supervisor owns the record; a supervisor whose number is no longer this one ends. Guarded by
  /// `mutex`.
  std::uint64_t generation = 0;
};

/// True when `name` can name a plugin directory: not empty, not "." or "..", without "/", "\" or NUL.
bool is_plugin_name(std::string_view name) noexcept;

/// The plugin service. Thread: any; the table and each record are guarded by plain mutexes held only for a
/// short step that never waits (table before record). File work is done in place (small files).
class PluginExec {
 public:
  /// Creates the plugin root (Error log "failed to create plugin dir: ..." when that fails), scans it and enters
  /// every enabled plugin in the table, starting the supervisor of each one that has a daemon on `io`.
  /// Thread: start-up; blocking file I/O.
  explicit PluginExec(boost::asio::io_context& io, Timing timing = {});
  PluginExec(const PluginExec&) = delete;
  PluginExec& operator=(const PluginExec&) = delete;

  /// Every loadable plugin below the root, in listing order (directories only). A root that cannot be listed is
  /// logged at Error ("failed to read plugin dir: ...") and gives none.
  std::vector<orvik::plugin::PluginInfo> load_plugins() const;
  /// The description of one plugin, or none (not loadable, or a refused name).
  std::optional<orvik::plugin::PluginInfo> load_plugin(std::string_view name) const;

  /// Enables a disabled plugin: runs bin/enable.exe when there is one, and when that succeeds (exit status 0)
  /// writes the marker, enters the plugin in the table and starts its daemon's supervisor. Returns the run's
  /// result (`done` true, `code` 0 and empty texts without bin/enable.exe), or the empty result when the plugin
  /// does not load or is already enabled. A previous entry of the plugin is released and its daemon stopped.
  boost::asio::awaitable<orvik::CommandStdout> enable_plugin(std::string name);
  /// Disables an enabled plugin: runs bin/disable.exe when there is one, and when that succeeds removes the
  /// marker and the table entry; the daemon is stopped by its supervisor's next cycle.
  boost::asio::awaitable<orvik::CommandStdout> disable_plugin(std::string name);
  /// Runs bin/cmd.exe of an enabled plugin with `params` as its arguments and returns the result; the empty
  /// result when the plugin is not enabled or has no command.
  boost::asio::awaitable<orvik::CommandStdout> run_plugin_cmd(std::string name, std::vector<std::string> params);
  /// Restarts the daemon of an enabled plugin in the table: SIGHUP to the running one's group at once, then a
  /// new supervisor on the same record, which starts the daemon once the previous one has stopped. Does nothing
  /// without a table entry or a daemon.
  void restart_plugin_daemon(std::string_view name);
  /// A copy of the daemon's collected output; none when the plugin has no table entry.
  std::optional<orvik::CommandStdout> get_plugin_daemon_stdout(std::string_view name) const;
  /// The process id of the plugin's running daemon; none without a table entry or a running daemon.
  std::optional<std::uint32_t> daemon_pid(std::string_view name) const;

  /// Runs a daemon under a supervisor (detached, on the service's io_context) for `record`.
  void run_plugin_daemon(const orvik::plugin::PluginInfo& info, const std::shared_ptr<Plugin>& record);

 private:
  struct Slot;
  std::shared_ptr<Slot> slot(const std::string& name);

  boost::asio::io_context& io_;
  Timing timing_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;  // guarded by mutex_
  std::mutex slots_mutex_;                                   // after mutex_ when both are held
  std::map<std::string, std::shared_ptr<Slot>> slots_;      // guarded by slots_mutex_; one per plugin supervised
};

}  // namespace velmar::tool::plugin
