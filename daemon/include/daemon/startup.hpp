#pragma once
// The process entry and its start-up routine. main() of the executable is
//   int main(int argc, char** argv) { return tavrin::main(argc, argv); }
// It never returns normally: the process ends through the delayed exit (a signal: its number after the grace
// period; a panic: 255), after the help text, the version or a disabled configuration at once with status 0,
// after a refused command line at once with kUsageStatus (args.hpp), or, when another process holds the data
// root (util/root_lock.hpp), at once with status 1.
// Every exit skips static destructors (threads are still running).
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/starter.hpp"
#include "util/root_lock.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrin {

/// The grace period of the delayed exit.
inline constexpr std::uint16_t kExitGraceMs = 8000;

/// The simulation switch kept in "/data/override/rc/simu.json" ({"simu": bool, "pose": [rad, ...]}).
struct SwitchSimu {
  bool simu = false;
  std::vector<double> pose;
  /// The switch; simu false and no pose when the file is missing or does not read as that object (a member
  /// of another type counts as unreadable; unknown members are ignored).
  static SwitchSimu load();
};

/// How the start-up routine ended.
enum class Started {
  Done,     ///< help, version or disabled configuration: end with status 0
  Serving,  ///< robots built and servers started: the process lives until the delayed exit
  Refused,  ///< another process holds the data root or a store's directory (said in the log): end with status 1,
            ///< nothing written
  Usage,    ///< a command line refused (said on standard error): end with kUsageStatus (args.hpp), nothing written
};

/// An io_context run by `threads` threads named `name` for the object's life (`concurrency_hint`: the
/// io_context's, 0 for Asio's default): the destructor stops the context and joins the threads. The process
/// entry makes the process's two and keeps them until the process ends: the shared runtime ("orvik-worker",
/// one thread per core) and the web server's own ("orvik-web", web::kThreads threads).
class IoPool {
 public:
  IoPool(std::string_view name, unsigned threads, int concurrency_hint = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  boost::asio::io_context& io() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The directories of the stores held for the process's life (util::paths::hold_directory): each store root
/// (orvik_kvdb::dbs, kUserDb ... kTmpDb) and each of its numbered databases that exists (those the stores open,
/// orvik_kvdb::dbs::database_dirs), so that no other process writes them, whatever path reaches them. `make`: the
/// store roots are made first when missing; else nothing is written and a missing root is passed over (the
/// start holds what exists before it writes anything under the data root, then again with `make` once it has).
/// A directory that cannot be opened or locked is left to the stores, which report it when they open.
/// Errors: another process holds one of them: the start's refusal, "the store directory <dir> of the data root
/// <root> is held by process <id>: another daemon runs on it, so this one does not start" (refusal_text).
/// Thread: start-up; blocking I/O.
std::expected<std::vector<util::paths::HeldDirectory>, std::string> hold_stores(bool make);

/// The start's refusal for a directory another process holds: `held` ("<what> is held by process <id>", as the
/// holds' display() say it) with why the daemon does not start: ": another daemon runs on it, so this one does not
/// start" when `holder` runs this program (its name, /proc/<id>/comm, is this process's) or is not known (0), else
/// " (<its name>), which is not a daemon but holds its lock: this one does not start until it lets it go".
std::string refusal_text(std::string_view held, pid_t holder);

/// The start-up routine on `rt.io` (run by the runtime's threads): exit handling and logger, command line, the data
/// root's lock (held for the process's life; another process holding it ends the start: "ERROR velmar - the data
/// root <root> is held by process <id>: another daemon runs on it, so this one does not start"; one that cannot be
/// locked, "ERROR velmar - the data root <root> cannot be locked (<file>: <reason>): this one does not start"), the
/// stores' directories that exist (hold_stores; refused likewise, "ERROR velmar - the store directory <dir> ..."),
/// all taken before anything is written under the data root, so that a refused start has written nothing there;
/// then the lock file, data directories, configuration, the store roots made and held, the stores' reserve ("/data/orvikd.reserve", kvdb/reserve.hpp), global services,
/// automatic flags, robots, servers (on the runtimes of `rt`).
/// `args` starts with the program name; a missing program name or an argument that is not UTF-8 text takes the
/// panic path.
boost::asio::awaitable<Started> async_main(runtime::Runtimes rt, std::vector<std::string_view> args);

/// The process entry: builds the runtimes (the shared one, one worker per core, which is also the client
/// library's; the web server's; the threads of the HTTP/2 connections, "orvik-h2-1" to "orvik-h2-<cores>", and
/// of the Modbus connections, "modbus-io"), runs async_main and ends the process as the header says.
[[noreturn]] void main(int argc, char** argv);

}  // namespace tavrin
