#pragma once
// Child processes of the daemon (plugin programs, the upgrade's deploy script, user apps, system programs):
// started with posix_spawn, by default as the leader of a process group of their own, with standard output
// and/or standard error on pipes. The owner reads the pipes (for example through an Asio stream_descriptor
// after `release_stdout`) and ends the child; a `Child` that is dropped kills the whole group and has the child
// reaped, so no zombie and no orphaned grandchild is left behind.
// A child holds no descriptor of the daemon beyond its standard input, output and error (every other one is
// closed in the child before the program starts, whether close-on-exec or not), and runs under the normal
// scheduling policy whatever the spawning thread's. The groups the children lead are ended with the daemon
// (`end_groups`, called by the exit path).
//   util::process::Options o;
//   o.program = path;
//   o.args = params;
//   auto child = util::process::spawn(o);
//   if (!child) return fail(child.error());          // e.g. ENOENT for a missing program
//   ... read child->stdout_fd() ...
//   child->signal_group(SIGTERM);                    // or let it go out of scope: SIGKILL to the group
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace util::process {

struct Options {
  std::string program;            ///< the file to run; looked up on PATH only with `search_path`
  std::vector<std::string> args;  ///< the arguments after argv[0] (argv[0] is `program`)
  bool search_path = false;
  std::string cwd;                ///< working directory; empty: the daemon's own
  bool capture_stdout = true;     ///< standard output on a pipe; otherwise inherited
  bool capture_stderr = false;    ///< standard error on a pipe; otherwise inherited
  bool null_stdin = false;        ///< standard input from /dev/null; otherwise inherited
  bool own_group = true;          ///< the child leads a new process group (signals reach its children too)
};

/// How a child ended (from waitpid).
struct Exit {
  int code = -1;    ///< exit status, -1 when ended by a signal
  int signal = 0;   ///< the terminating signal, 0 when it exited
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// Kills the child's group (or the child) with SIGKILL unless it has been reaped; closes the pipe ends still
  /// held. Never blocks: a child that has not ended yet is reaped by the process-wide reaper thread.
  ~Child();

  pid_t pid() const { return pid_; }
  /// Read ends of the pipes (non-blocking, close-on-exec), -1 when not captured or released.
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  /// Hands the read end over to the caller, who closes it from then on.
  int release_stdout();
  int release_stderr();

  /// Sends `sig` to the child's process group (to the child alone when it has none of its own). False when
  /// the child has already been reaped (nothing is sent: its id may have been reused).
  bool signal_group(int sig);
  /// Reaps the child if it has ended; never blocks.
  std::optional<Exit> try_wait();
  /// Waits for the child's end and reaps it (blocking: never on an asynchronous worker).
  Exit wait();
  /// Lets the child run on: the reaper thread reaps it once it ends (its group is still ended with the
  /// daemon). The Child is empty afterwards.
  void reap_in_background();
  /// True once the child has been reaped.
  bool reaped() const { return pid_ > 0 && exit_.has_value(); }
  std::optional<Exit> exit() const { return exit_; }

 private:
  friend std::expected<Child, std::error_code> spawn(const Options& o);
  void close_fds();
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool group_ = false;
  std::optional<Exit> exit_;
};

/// Sends SIGKILL to every process group a living child of `spawn` leads (or led: its members may outlive
/// it). Thread: any; async-signal-safe apart from the lock it tries (it gives up rather than wait).
void end_groups() noexcept;

/// Starts a child. Errors: the system error of the start (posix_spawn reports a failed exec, so a missing
/// program is ENOENT, a file without execute permission EACCES, an unknown format ENOEXEC).
std::expected<Child, std::error_code> spawn(const Options& o);

/// The text the system gives for an error number followed by " (os error N)", e.g.
/// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace util::process
