// Plugins: enabling and disabling through their own programs and the marker, commands, refused names, the scan
// at start, and the supervision of daemons (output, stop on a missing marker with SIGHUP, SIGTERM and SIGKILL,
// restarts, one daemon at a time). The programs are shell scripts in a temporary data root.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_io.hpp"
#include "rc/error.hpp"
#include "task/testing/services.hpp"
#include "kvdb/db.hpp"
#include "kvdb/dbs.hpp"
#include "kvdb/json.hpp"
#include "task/plugin.hpp"
#include "task/services.hpp"
#include "task/upgrade.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_plugin_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;
using namespace std::chrono_literals;
using task_test::eventually;
using task_test::run;
using velmar::tool::plugin::PluginExec;

// Daemon scripts append their pid on every start, so the size is the number of starts and index i
// is the start number i + 1. A file not written yet fails the first extraction and gives an empty
// list, so tests can poll this before the daemon has run.
std::vector<pid_t> read_pids(const fs::path& p) {
  std::vector<pid_t> out;
  std::ifstream in(p);
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

// Signal 0 delivers nothing and only checks that the pid exists. An ended process that has not
// been reaped still counts as alive, so a false result means the supervisor has collected it too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

/// A shell script that knows its plugin's home as $home.
std::string script(std::string_view body) {
  // $0 is the path under bin/ that the program was started with, so its parent's parent is the
  // plugin's home. Cases that need a failing exec leave this helper out, because the interpreter
  // line would make the file runnable.
  return "#!/bin/sh\nhome=$(dirname \"$0\")/..\n" + std::string(body) + "\n";
}

// A test first lays out its plugins with make() and then calls start(), since the scan for enabled
// plugins belongs to the start of PluginExec. Plugins made later, or enabled by hand later, are
// not covered by that scan.
class Plugins : public ::testing::Test {
 protected:
  Plugins() {
    (void)task_test::services();  // opens the initialisation gate for the daemons
    root_ = std::make_unique<test_support::TempRoot>();
    // This directory holds one home per plugin. Each home has a .plugin directory of its own,
    // where the enable marker lives.
    plugin_root_ = root_->path() / "data/user/file/.plugin";
  }
  ~Plugins() override {
    // The order matters: PluginExec works on the runtime's io, so it goes first, and the temporary
    // root goes last because daemons still run scripts and append to files inside it until the
    // runtime has ended.
    exec_.reset();
    rt_.reset();  // ends the supervisors; their daemons are killed
    root_.reset();
  }

  /// A plugin directory: plugin.json naming `name`, and `files` (paths below the home: contents); the files
  /// under bin/ are executable.
  fs::path make(const std::string& name, const std::map<std::string, std::string>& files = {},
                bool auto_restart = false, const std::string& json_name = "") {
    // The directory is always called `name`; json_name only changes what plugin.json claims. A
    // test passes it to get a plugin whose two names disagree, which the scan must leave out.
    const fs::path home = plugin_root_ / name;
    write_text(home / "plugin.json", R"({"name":")" + (json_name.empty() ? name : json_name) +
                                         R"(","description":"d","homepage":"h","autoRestart":)" +
                                         (auto_restart ? "true" : "false") + "}");
    for (const auto& [path, content] : files) {
      write_text(home / path, content);
      // Exec needs the execute bit, so without this step every program would fail on permissions
      // before its content mattered. Files outside bin/, such as the marker, keep the mode they
      // were created with.
      if (path.starts_with("bin/")) fs::permissions(home / path, static_cast<fs::perms>(0755));
    }
    return home;
  }

  // Call this once per test: a second call would replace the runtime while the earlier PluginExec
  // still works on its io. The runtime runs in the background, so daemons progress while the test
  // thread sleeps or polls.
  PluginExec& start(velmar::tool::plugin::Timing timing = fast()) {
    rt_ = std::make_unique<task_test::Runtime>();
    exec_ = std::make_unique<PluginExec>(rt_->io, timing);
    return *exec_;
  }

  // Tests derive their waits from these values, such as restart_delay * 3 = 300 ms to show that no
  // restart comes, so a change here moves those waits along. Stopping a daemon that ignores both
  // signals takes two graces, 300 ms.
  static velmar::tool::plugin::Timing fast() {
    velmar::tool::plugin::Timing t;
    t.cycle = 20ms;
    t.restart_delay = 100ms;
    t.grace = 150ms;
    return t;
  }

  std::string daemon_stdout(std::string_view name) {
    const auto out = exec_->get_plugin_daemon_stdout(name);
    // The placeholder matches no script's output, so a missing entry makes a comparison fail, or a
    // poll go on, instead of dereferencing an empty optional. It reads exec_, so start() must have
    // run.
    return out ? out->stdout() : std::string("<no entry>");
  }

  std::unique_ptr<test_support::TempRoot> root_;
  fs::path plugin_root_;
  std::unique_ptr<task_test::Runtime> rt_;
  std::unique_ptr<PluginExec> exec_;
};

TEST_F(Plugins, EnableRunsTheEnableProgramAndWritesTheMarkerOnlyOnSuccess) {
  // `done` means that the enabling ran its course, not that it succeeded: exit code 3 and death by
  // a signal both give true, and only a program that cannot be executed gives false. `enabled` is
  // the separate question of whether the marker was written.
  struct Case {
    std::string name;
    std::string enable;  // empty: no bin/enable.exe
    bool done;
    int code;
    std::string out;
    std::string err;
    bool enabled;
  };
  // A signal death has no exit code and is reported as -999. In "latin" the octal escape yields
  // byte 0xFF after the "a", so the whole output is replaced by the decoding error for index 1,
  // yet exit code 0 still enables the plugin.
  const std::vector<Case> cases = {
      {"plain", "", true, 0, "", "", true},
      {"ok", script("echo out; echo err >&2"), true, 0, "out\n", "err\n", true},
      {"three", script("echo no; echo bad >&2; exit 3"), true, 3, "no\n", "bad\n", false},
      {"killed", script("kill -9 $$"), true, -999, "", "", false},
      {"latin", script("printf 'a\\377'"), true, 0, "invalid utf-8 sequence of 1 bytes from index 1", "", true},
      {"noexec", "echo not a script with an interpreter line", false, 0, "", "Exec format error (os error 8)",
       false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> files;
    if (!c.enable.empty()) files["bin/enable.exe"] = c.enable;
    make(c.name, files);
  }
  auto& exec = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(exec.enable_plugin(c.name));
    EXPECT_EQ(r.done(), c.done);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.stdout(), c.out);
    EXPECT_EQ(r.stderr(), c.err);
    const fs::path marker = plugin_root_ / c.name / ".plugin/enable";
    EXPECT_EQ(fs::exists(marker), c.enabled);
    if (c.enabled) {
      EXPECT_EQ(read_text(marker), "true");
    }
    // The daemon entry exists exactly when the marker does, even for these plugins, which have no
    // daemon program.
    EXPECT_EQ(exec.get_plugin_daemon_stdout(c.name).has_value(), c.enabled);
    EXPECT_EQ(exec.load_plugin(c.name)->enable(), c.enabled);
  }
  // Enabling again runs nothing.
  const auto again = run(exec.enable_plugin("ok"));
  // The plugin's script would print "out", so the empty stdout below shows that it did not run a
  // second time.
  EXPECT_FALSE(again.done());
  EXPECT_EQ(again.code(), 0);
  EXPECT_EQ(again.stdout(), "");
}

// A marker that cannot be created is logged, and the plugin stays disabled.
TEST_F(Plugins, MarkerThatCannotBeCreatedIsLogged) {
  const fs::path home = make("blocked");
  // A regular file named .plugin makes the path .plugin/enable unusable, so creating the marker
  // fails with ENOTDIR. The result still reports done and code 0: the failed write shows only in
  // the log and in the plugin staying disabled.
  write_text(home / ".plugin", "a file where the marker's directory belongs");
  test_support::LogCapture log(test_support::temp_path("task_plugin_marker.log"));
  auto& exec = start();
  const auto r = run(exec.enable_plugin("blocked"));
  EXPECT_TRUE(r.done());
  EXPECT_EQ(r.code(), 0);
  EXPECT_TRUE(log.wait_for("ERROR velmar::tool::plugin - failed to write plugin enable file: Not a directory (os error 20)"));
  EXPECT_FALSE(exec.load_plugin("blocked")->enable());
  EXPECT_FALSE(exec.get_plugin_daemon_stdout("blocked").has_value());
}

TEST_F(Plugins, DisableAndCommandsFollowTheMarker) {
  const fs::path home = make("demo", {{"bin/disable.exe", script("echo refused; exit 1")},
                                      {"bin/cmd.exe", script("printf '%s|' \"$#\" \"$@\"")}});
  make("nocmd");
  auto& exec = start();
  const std::vector<std::string> params = {"a b", "", "c"};

  EXPECT_FALSE(run(exec.run_plugin_cmd("demo", params)).done());  // disabled: not run
  EXPECT_FALSE(run(exec.disable_plugin("demo")).done());

  ASSERT_TRUE(run(exec.enable_plugin("demo")).done());
  const auto cmd = run(exec.run_plugin_cmd("demo", params));
  EXPECT_TRUE(cmd.done());
  // The shell's printf reuses its format for each argument: the count gives "3|", then "a b|", "|"
  // and "c|". The space and the empty parameter survive, so parameters reach the program as
  // separate arguments and not through a shell line.
  EXPECT_EQ(cmd.stdout(), "3|a b||c|");
  ASSERT_TRUE(run(exec.enable_plugin("nocmd")).done());
  // Enabled but without bin/cmd.exe: there is nothing to run, which is reported like a disabled
  // plugin.
  EXPECT_FALSE(run(exec.run_plugin_cmd("nocmd", params)).done());

  // A failing disable program leaves the plugin enabled.
  const auto refused = run(exec.disable_plugin("demo"));
  EXPECT_TRUE(refused.done());
  EXPECT_EQ(refused.code(), 1);
  EXPECT_EQ(refused.stdout(), "refused\n");
  EXPECT_TRUE(fs::exists(home / ".plugin/enable"));
  EXPECT_TRUE(exec.get_plugin_daemon_stdout("demo").has_value());

  // The program is replaced while the plugin stays enabled, and the next disable runs the new
  // content. Exit code 0 now removes both the marker and the entry.
  write_text(home / "bin/disable.exe", script("echo bye"));
  const auto disabled = run(exec.disable_plugin("demo"));
  EXPECT_TRUE(disabled.done());
  EXPECT_EQ(disabled.code(), 0);
  EXPECT_EQ(disabled.stdout(), "bye\n");
  EXPECT_FALSE(fs::exists(home / ".plugin/enable"));
  EXPECT_FALSE(exec.get_plugin_daemon_stdout("demo").has_value());
  EXPECT_FALSE(run(exec.run_plugin_cmd("demo", params)).done());
}

TEST_F(Plugins, CommandOutputKeepsOnlyItsLatestMegabyte) {
  // 8 MiB on each stream, ending with a mark: what is kept is the end, at most the cap.
  const std::string flood = "head -c 8388608 /dev/zero | tr '\\0' x; echo end";
  // The parentheses send both the flood and its end mark to stderr. Each stream carries 8388608 +
  // 4 bytes, far more than a pipe holds, so the runner must go on reading past the cap or the
  // script would block and never exit.
  make("chatty", {{"bin/cmd.exe", script(flood + "; (" + flood + ") >&2")}});
  auto& exec = start();
  ASSERT_TRUE(run(exec.enable_plugin("chatty")).done());
  const auto r = run(exec.run_plugin_cmd("chatty", {}));
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.stdout().size(), velmar::tool::child::kOutputCap);
  EXPECT_TRUE(r.stdout().ends_with("xxend\n"));
  EXPECT_EQ(r.stderr().size(), velmar::tool::child::kOutputCap);
  EXPECT_TRUE(r.stderr().ends_with("xxend\n"));
}

TEST_F(Plugins, RefusedNamesFormNoPath) {
  // A directory whose name holds a backslash would load, and "..": the user file root itself.
  make("a\\b", {{".plugin/enable", "true"}});
  write_text(root_->path() / "data/user/file/plugin.json", R"({"name":".."})");
  auto& exec = start();
  // The explicit length 3 keeps the embedded NUL; without it the string would end at "x" and test
  // an ordinary name.
  const std::vector<std::string> names = {"", ".", "..", "a\\b", "a/b", "../.plugin", std::string("x\0y", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(exec.load_plugin(name).has_value());
    const auto r = run(exec.enable_plugin(name));
    EXPECT_FALSE(r.done());
    EXPECT_EQ(r.stderr(), "");
    EXPECT_FALSE(run(exec.disable_plugin(name)).done());
    EXPECT_FALSE(run(exec.run_plugin_cmd(name, {})).done());
    exec.restart_plugin_daemon(name);
    EXPECT_FALSE(exec.get_plugin_daemon_stdout(name).has_value());
  }
  EXPECT_TRUE(exec.load_plugins().empty());
  // Joined to the plugin root, "", "." and "../.plugin" all lead back to that root, so enabling
  // any of them would have created this marker directory.
  EXPECT_FALSE(fs::exists(root_->path() / "data/user/file/.plugin/.plugin"));
}

TEST_F(Plugins, StartEntersTheEnabledPluginsAndStartsTheirDaemons) {
  make("on", {{".plugin/enable", "true"}, {"bin/daemon.exe", script("echo started; exec sleep 30")}});
  make("off", {{"bin/daemon.exe", script("echo started; exec sleep 30")}});
  make("quiet", {{".plugin/enable", "true"}});
  make("demo", {{".plugin/enable", "true"}}, false, "Demo");
  write_text(plugin_root_ / "file.txt", "not a plugin");
  auto& exec = start();

  std::vector<std::string> names;
  for (const auto& p : exec.load_plugins()) names.push_back(p.name());
  std::sort(names.begin(), names.end());
  // Being disabled does not hide "off" from the list. "demo" is missing because its plugin.json
  // says "Demo", and file.txt because it is no directory. Sorting makes the check independent of
  // directory order.
  EXPECT_EQ(names, (std::vector<std::string>{"off", "on", "quiet"}));
  EXPECT_TRUE(eventually([&] { return daemon_stdout("on") == "started\n"; }));
  EXPECT_TRUE(exec.daemon_pid("on").has_value());
  EXPECT_FALSE(exec.get_plugin_daemon_stdout("off").has_value());
  const auto quiet = exec.get_plugin_daemon_stdout("quiet");
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->done());
  EXPECT_FALSE(exec.daemon_pid("quiet").has_value());
  EXPECT_FALSE(exec.get_plugin_daemon_stdout("demo").has_value());
}

TEST_F(Plugins, MissingMarkerStopsTheDaemonAndKeepsItsOutput) {
  const fs::path home = make("demo", {{"bin/daemon.exe", script("echo $$ >> \"$home/pids\"; echo hello; "
                                                                 "echo warn >&2; printf '\\377'; exec sleep 30")}},
                             /*auto_restart=*/true);
  auto& exec = start();
  const auto enabled = run(exec.enable_plugin("demo"));
  EXPECT_TRUE(enabled.done());
  ASSERT_TRUE(eventually([&] {
    const auto out = exec.get_plugin_daemon_stdout("demo");
    // Daemon output is decoded leniently: the byte 0xFF becomes U+FFFD, the three bytes EF BF BD,
    // and the text around it is kept, unlike the output of an enable program.
    return out && out->stdout() == "hello\n\xEF\xBF\xBD" && out->stderr() == "warn\n";
  }));
  const auto pids = read_pids(home / "pids");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(exec.daemon_pid("demo"), static_cast<std::uint32_t>(pids[0]));
  EXPECT_FALSE(exec.get_plugin_daemon_stdout("demo")->done());

  // The marker is removed behind PluginExec's back, so only the supervisor's own periodic look can
  // notice. The plugin has autoRestart set, which makes the missing restart below the marker's
  // doing.
  fs::remove(home / ".plugin/enable");
  EXPECT_TRUE(eventually([&] { return !alive(pids[0]); }));
  EXPECT_TRUE(eventually([&] { return !exec.daemon_pid("demo").has_value(); }));
  std::this_thread::sleep_for(fast().restart_delay * 3);
  EXPECT_EQ(read_pids(home / "pids").size(), 1u);  // stopped, not restarted
  // The entry stays with its output; disabling finds the plugin disabled and runs nothing.
  EXPECT_FALSE(run(exec.disable_plugin("demo")).done());
  EXPECT_EQ(daemon_stdout("demo"), "hello\n\xEF\xBF\xBD");
}

TEST_F(Plugins, FailedDaemonsRestartWhenThePluginAsksForIt) {
  struct Case {
    std::string name;
    std::string daemon;
    bool auto_restart;
    int code;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"fails", script("echo run; exit 1"), true, 1, true},
      {"fails_once", script("echo run; exit 1"), false, 1, false},
      {"succeeds", script("echo run"), true, 0, false},
      {"killed", script("echo run; kill -9 $$"), true, -999, true},
  };
  for (const auto& c : cases) make(c.name, {{"bin/daemon.exe", c.daemon}}, c.auto_restart);
  make("noexec", {{"bin/daemon.exe", "echo no interpreter line"}}, true);
  auto& exec = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(exec.enable_plugin(c.name)).done());
    if (c.restarted) {
      // Runs add to one record, so a restart shows as a second "run". The comparison is exact and
      // a third run follows after restart_delay, so the poll has to catch the state between the
      // two.
      EXPECT_TRUE(eventually([&] { return daemon_stdout(c.name) == "run\nrun\n"; }));
    } else {
      EXPECT_TRUE(eventually([&] { return exec.get_plugin_daemon_stdout(c.name)->done(); }));
      std::this_thread::sleep_for(fast().restart_delay * 3);
      EXPECT_EQ(daemon_stdout(c.name), "run\n");
    }
    EXPECT_TRUE(eventually([&] { return exec.get_plugin_daemon_stdout(c.name)->done(); }));
    EXPECT_EQ(exec.get_plugin_daemon_stdout(c.name)->code(), c.code);
    EXPECT_FALSE(exec.daemon_pid(c.name).has_value());  // the pid of an ended daemon is cleared
  }
  // A daemon that cannot be started is recorded as such and tried again.
  ASSERT_TRUE(run(exec.enable_plugin("noexec")).done());
  constexpr std::string_view kError = "Exec format error (os error 8)";
  EXPECT_TRUE(eventually([&] {
    const auto out = exec.get_plugin_daemon_stdout("noexec");
    // The first and last positions differ only when the text occurs at least twice, meaning a
    // second attempt was made. With no match both are npos and the poll goes on.
    return out->stderr().find(kError) != out->stderr().rfind(kError);
  }));
  const auto out = exec.get_plugin_daemon_stdout("noexec");
  EXPECT_TRUE(out->done());
  EXPECT_EQ(out->code(), -999);
}

TEST_F(Plugins, StoppingEscalatesFromHangupToKill) {
  // The shell runs a trap as soon as a signal ends its wait (not after a foreground command), and each signal
  // has a grace long enough for a shell on a loaded machine to get to its trap.
  const fs::path home =
      make("stubborn", {{"bin/daemon.exe", script("trap 'echo hup >> \"$home/signals\"' HUP\n"
                                                  "trap 'echo term >> \"$home/signals\"' TERM\n"
                                                  "echo $$ >> \"$home/pids\"\n"
                                                  "while :; do sleep 0.1 & wait $!; done")}});
  auto timing = fast();
  timing.grace = 1s;
  auto& exec = start(timing);
  ASSERT_TRUE(run(exec.enable_plugin("stubborn")).done());
  // The script writes its pid after setting both traps, so seeing it guarantees that they are in
  // place. Without this wait an early SIGHUP could end the shell and the signals file would not be
  // written.
  ASSERT_TRUE(eventually([&] { return read_pids(home / "pids").size() == 1; }));
  const pid_t pid = read_pids(home / "pids")[0];
  fs::remove(home / ".plugin/enable");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // Both traps return to the loop, so only SIGKILL, which cannot be trapped, ends the shell. The
  // file therefore holds each of the two signals once, in order.
  EXPECT_EQ(read_text(home / "signals"), "hup\nterm\n");
}

TEST_F(Plugins, RestartAndReenableStopThePreviousDaemonFirst) {
  // A daemon that ignores SIGHUP and SIGTERM takes two grace periods to stop.
  const std::string daemon = script("trap '' HUP TERM\necho $$ >> \"$home/pids\"\necho run\n"
                                    "while :; do sleep 0.01; done");
  const fs::path home = make("demo", {{"bin/daemon.exe", daemon}});
  make("quiet");
  auto& exec = start();
  ASSERT_TRUE(run(exec.enable_plugin("demo")).done());
  ASSERT_TRUE(eventually([&] { return daemon_stdout("demo") == "run\n"; }));

  // Each new daemon starts only once the previous one is gone.
  const auto next_after = [&](std::size_t n) {
    bool previous_gone = false;
    const bool started = eventually([&] {
      const auto pids = read_pids(home / "pids");
      if (pids.size() < n) return false;
      previous_gone = !alive(pids[n - 2]);
      return true;
    });
    return started && previous_gone;
  };
  exec.restart_plugin_daemon("demo");
  EXPECT_TRUE(next_after(2));
  EXPECT_TRUE(eventually([&] { return daemon_stdout("demo") == "run\nrun\n"; }));  // one record goes on
  EXPECT_TRUE(eventually([&] { return exec.daemon_pid("demo") == std::uint32_t(read_pids(home / "pids")[1]); }));

  ASSERT_TRUE(run(exec.disable_plugin("demo")).done());
  // Enabling follows at once, while the old daemon is still ignoring its signals, so the new one
  // has to wait for a predecessor whose entry is already gone.
  ASSERT_TRUE(run(exec.enable_plugin("demo")).done());
  EXPECT_TRUE(next_after(3));
  EXPECT_TRUE(eventually([&] { return daemon_stdout("demo") == "run\n"; }));  // a new record
  // 450 ms outlasts the two graces of 300 ms, so a stop meant for an earlier daemon but hitting
  // the third would show by now.
  std::this_thread::sleep_for(fast().grace * 3);
  const auto pids = read_pids(home / "pids");
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(alive(pids[2]));

  // Nothing to restart: no daemon, or no entry.
  ASSERT_TRUE(run(exec.enable_plugin("quiet")).done());
  exec.restart_plugin_daemon("quiet");
  exec.restart_plugin_daemon("unknown");
  EXPECT_FALSE(exec.daemon_pid("quiet").has_value());
  EXPECT_FALSE(exec.get_plugin_daemon_stdout("unknown").has_value());
}

TEST_F(Plugins, ServicesRecordStartsTheEnabledDaemonsAndReadsTheUpgradeServer) {
  make("on", {{".plugin/enable", "true"}, {"bin/daemon.exe", script("echo started; exec sleep 30")}});
  {
    // The inner block closes the store before create_tool reads the server setting from it.
    auto cfg = orvik_kvdb::dbs::Dbs::open(root_->path() / "data/user/cfg");
    cfg->db("")->set(std::string(velmar::tool::upgrade::kServerKey),
                     orvik_kvdb::encode_json(std::string("https://updates.example:8443/")));
  }
  task_test::Runtime rt;
  // This test does not call the fixture's start(), so exec_ stays null and the daemon's output is
  // read through tool->plugin instead of daemon_stdout().
  auto tool = run(velmar::tool::create_tool(rt.io));
  ASSERT_TRUE(tool->plugin);
  EXPECT_TRUE(eventually([&] {
    const auto out = tool->plugin->get_plugin_daemon_stdout("on");
    return out && out->stdout() == "started\n";
  }));
  ASSERT_TRUE(tool->upgrade);
  // The stored server ends in a slash and the result has a single one before the path, so the join
  // does not double it.
  EXPECT_EQ(tool->upgrade->url(), "https://updates.example:8443/upgrade/3.1.38.tar.gz");
  // Released while its runtime is still alive, since the services work on that io.
  tool.reset();
}

}  // namespace
}  // namespace file_plugin_test
