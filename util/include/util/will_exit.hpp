#pragma once
// Delayed exit: a termination signal or a panic first raises the process-wide exiting flag, which the realtime
// and controller loops poll and leave on; the process ends only after a grace period.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

namespace will_exit {

/// True once an exit has begun; never cleared. Loops read it with a relaxed load once per iteration.
extern std::atomic<bool> EXITING;

/// The grace period in milliseconds (0 until init sets it).
extern std::atomic<std::uint16_t> EXIT_TIME;

/// Stores the grace period (every call) and, the first time only, registers the handlers of SIGINT, SIGTERM,
/// SIGABRT and SIGQUIT in this order. A signal raises EXITING at once and starts a thread "will_exit" that
/// exits with the signal's number after the grace period; the handler itself only writes to a pipe that a
/// watcher thread reads. Errors: the first registration failure (pipe, watcher thread or sigaction).
/// Thread: start-up.
std::expected<void, std::error_code> init(std::uint16_t grace_ms);

/// Starts a detached thread "will_exit" that runs exit(signal). Panics when the thread cannot be created.
void send_exit_signal(int signal);

/// The longest the exit's final steps may take together, unless a step stays longer (stay_for): the process
/// ends at most this long after the grace period.
inline constexpr std::chrono::milliseconds kFinalFlushLimit{1000};

/// The longest a step may keep the process after the grace period when it asks to (stay_for): the stores' final
/// write, when what they acknowledged is still being written at the end of the grace (a disk slowed by another
/// program); a write still unfinished then is given up, and what it left is said in the log.
inline constexpr std::chrono::milliseconds kFinalWriteBound{20'000};

/// Called by an exit step (add_exit_step) that still has work it can finish: the process stays until the steps
/// end, at most kFinalWriteBound after the grace period. Writes `why` as one Warn line (target "will_exit")
/// straight to standard output, once per call. Gives the time the calling step may still take. Outside the
/// exit's steps it does nothing and gives 0.
/// Thread: an exit step's.
std::chrono::milliseconds stay_for(std::string_view why) noexcept;

/// As stay_for, without a word: for a step that may have work it can finish and decides so at once, before its
/// thread could wait long for its turn on a loaded machine; it says why (stay_for) once the work turns out to
/// take longer than the usual limit.
/// Thread: an exit step's.
std::chrono::milliseconds may_stay() noexcept;

/// Work the steps will have to finish, read without a lock as they begin: when it is above 0 then, the steps'
/// limit is kFinalWriteBound from their start, as if a step had asked to stay at once (may_stay), so that a step
/// whose thread a loaded machine starves before it could ask does not lose that work. The last registration
/// holds; `work` must outlive the process's end (nullptr: none).
/// Thread: any.
void stay_while(const std::atomic<std::int64_t>* work) noexcept;

/// What the data root's writers other than the stores answer from the exit's signal on (uploads, the file
/// services, downloads, backups): the disk is the stores' final write's until the process ends.
inline constexpr std::string_view kExitRefusal =
    "the controller is exiting: its stores are written first, and no file is written until it has restarted";

/// kExitRefusal from the exit's signal on (will_exit), none before: a writer of the data root asks this before
/// it writes, and refuses its work with the text.
/// Thread: any.
std::optional<std::string_view> refuse_writes() noexcept;

/// Work that must be done before the process ends, such as writing what the stores still hold: run once, at the
/// end of the grace period (the servers answer until then), once the listeners are closed (add_listener), with
/// the time it may still take. The steps run one after the other in the order of their registration, on a
/// thread of their own, within the one limit kFinalFlushLimit (or kFinalWriteBound once a step stays for its
/// work, stay_for): each is given what is left of it, and the process ends once the last has returned or the
/// limit has passed, whichever comes first. A step that hangs (a lock its
/// owner never gives back, a disk that does not answer) delays the end by at most that, and the steps after it
/// do not run. The hooks of libraries below the code that owns them (the stores' final write), which util cannot
/// call by name.
using FinalFlush = void (*)(std::chrono::milliseconds limit);

/// Most exit steps there can be.
inline constexpr std::size_t kMaxExitSteps = 16;

/// Adds `step` at the end of the exit's steps. A step already registered keeps its place (it runs once);
/// nullptr is ignored. False when kMaxExitSteps steps are registered already (`step` will not run).
/// Thread: any.
bool add_exit_step(FinalFlush step) noexcept;

/// Most listeners the exit can close.
inline constexpr std::size_t kMaxListeners = 256;

/// Adds the listening socket `fd` to those the exit closes at the end of the grace period, before its steps
/// run: from then on the port accepts nothing (a connection attempt is refused), while the connections already
/// open are served until the process ends. The socket is shut down (shutdown(2)), not closed: its descriptor
/// stays its owner's. Only a socket that is listening then is shut. False when kMaxListeners are registered
/// already (that one is not closed before the process ends). Call remove_listener before closing `fd`.
/// Thread: any.
bool add_listener(int fd) noexcept;
/// Takes `fd` out of the exit's listeners. Thread: any.
void remove_listener(int fd) noexcept;
/// True once the exit has closed the listeners: a listener that fails from then on was closed by it.
bool listeners_closed() noexcept;

namespace detail {
/// The exit's closing of the listeners, for tests: the number of listening sockets it shut down.
std::size_t close_listeners() noexcept;
}  // namespace detail

/// Raises EXITING, sleeps the grace period in the calling thread, closes the listeners (add_listener; when
/// there were any, the line "INFO will_exit - the listeners are closed: the exit's final steps begin" is
/// written straight to standard output), runs the exit steps (add_exit_step) and ends the process with status
/// `code & 0xff` (so -1 gives 255). The first exit request of the process (a signal or a call) fixes the status
/// and the moment of the exit: a later one neither shortens the wait nor changes the status, and waits for the
/// exit steps as well. Standard output is flushed; no destructors run. Never returns.
[[noreturn]] void exit(int code) noexcept;

/// EXITING.
inline bool will_exit() noexcept { return EXITING.load(std::memory_order_relaxed); }

/// The panic hook: an exception that escapes to std::terminate takes the panic path (description printed on
/// standard output, exit status 255 after the grace period).
void install_panic_hook();

}  // namespace will_exit
