// The plugin area over shell-script plugins in the temporary user file root: listing, a failing and a
// succeeding enable program, the daemon's output, commands with their arguments, disabling, restarting, and
// refused names.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "orvik/plugin.pb.h"
#include "orvik/root.pb.h"
#include "rc/error.hpp"
#include "rc/init.hpp"
#include "services_rig.hpp"
#include "task/plugin.hpp"
#include "test_support/files.hpp"

namespace file_plugin_methods_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::write_text;

/// The rig's services with a plugin service on a runtime of its own, cycling fast; the gate open.
void start_plugins() {
  static const bool started = [] {
    auto* io = new boost::asio::io_context();
    std::thread([io] {
      auto guard = boost::asio::make_work_guard(*io);
      io->run();
    }).detach();
    velmar::tool::plugin::Timing t;
    t.cycle = 20ms;
    t.restart_delay = 100ms;
    t.grace = 150ms;
    // The rig first: the plugin service makes its directory under the rig's data root.
    velmar::tool::Tool& tool = services();
    tool.plugin = std::make_shared<velmar::tool::plugin::PluginExec>(*io, t);
    velmar::INITED.add_permits(velmar::kInitPermits);
    return true;
  }();
  (void)started;
}

fs::path make(const std::string& name, const std::map<std::string, std::string>& files) {
  const fs::path home = file_root() / ".plugin" / name;
  write_text(home / "plugin.json", R"({"name":")" + name + R"(","description":"d","homepage":"h"})");
  for (const auto& [path, content] : files) {
    write_text(home / path, "#!/bin/sh\n" + content + "\n");
    fs::permissions(home / path, static_cast<fs::perms>(0755));
  }
  return home;
}

/// The reply when nothing was run.
const std::string kNothingRun = R"({"done":false,"stdout":"","stderr":"","code":0})";

std::string plugin(const std::string& name) { return args(R"({"name":")" + name + R"("})"); }

TEST(PluginArea, EnableRunCommandDisable) {
  start_plugins();
  const auto home = make("demo", {{"bin/enable.exe", "echo enabling; exit 0"},
                                  {"bin/daemon.exe", "echo daemon up; exec sleep 30"},
                                  {"bin/cmd.exe", "echo \"$#:$1|$2\"; echo err >&2; exit 4"}});
  make("broken", {{"bin/enable.exe", "echo no; echo bad >&2; exit 3"}});

  const auto listed = parse<orvik::plugin::Plugins>(ok("load_plugins"));
  EXPECT_EQ(listed.plugins_size(), 2);
  EXPECT_EQ(error_of("load_plugin", plugin("nothing")).message, "Not Found");
  EXPECT_EQ(error_of("load_plugin", plugin("../.plugin/demo")).message, "Not Found");
  const auto info = parse<orvik::plugin::PluginInfo>(ok("load_plugin", plugin("demo")));
  EXPECT_TRUE(info.daemon());
  EXPECT_FALSE(info.enable());

  // A failing enable program: its result, no marker.
  const auto failed = parse<orvik::CommandStdout>(ok("enable_plugin", plugin("broken")));
  EXPECT_TRUE(failed.done());
  EXPECT_EQ(failed.code(), 3);
  EXPECT_EQ(failed.stdout(), "no\n");
  EXPECT_EQ(failed.stderr(), "bad\n");
  EXPECT_FALSE(fs::exists(file_root() / ".plugin/broken/.plugin/enable"));

  // Commands of a plugin that is not enabled run nothing.
  EXPECT_EQ(ok("run_plugin_cmd", args(R"({"name":"demo","params":["a b","c"]})")), kNothingRun);

  const auto enabled = parse<orvik::CommandStdout>(ok("enable_plugin", plugin("demo")));
  EXPECT_TRUE(enabled.done());
  EXPECT_EQ(enabled.code(), 0);
  EXPECT_EQ(enabled.stdout(), "enabling\n");
  EXPECT_TRUE(fs::exists(home / ".plugin/enable"));
  EXPECT_TRUE(eventually([] {
    return parse<orvik::CommandStdout>(ok("get_plugin_daemon_stdout", plugin("demo"))).stdout() == "daemon up\n";
  }));
  // Already enabled: nothing is run.
  EXPECT_EQ(ok("enable_plugin", plugin("demo")), kNothingRun);

  const auto cmd = parse<orvik::CommandStdout>(ok("run_plugin_cmd", args(R"({"name":"demo","params":["a b","c"]})")));
  EXPECT_TRUE(cmd.done());
  EXPECT_EQ(cmd.code(), 4);
  EXPECT_EQ(cmd.stdout(), "2:a b|c\n");
  EXPECT_EQ(cmd.stderr(), "err\n");

  EXPECT_EQ(ok("restart_plugin_daemon", plugin("demo")), "{}");
  EXPECT_EQ(ok("restart_plugin_daemon", plugin("nothing")), "{}");
  EXPECT_TRUE(eventually([] {
    return parse<orvik::CommandStdout>(ok("get_plugin_daemon_stdout", plugin("demo"))).stdout() ==
           "daemon up\ndaemon up\n";
  }));

  // Disabled without a disable program: the empty run result, no marker, no entry.
  EXPECT_EQ(ok("disable_plugin", plugin("demo")), R"({"done":true,"stdout":"","stderr":"","code":0})");
  EXPECT_FALSE(fs::exists(home / ".plugin/enable"));
  EXPECT_EQ(ok("get_plugin_daemon_stdout", plugin("demo")), kNothingRun);
  EXPECT_EQ(ok("disable_plugin", plugin("demo")), kNothingRun);
  EXPECT_EQ(ok("enable_plugin", plugin("..")), kNothingRun);
  EXPECT_EQ(ok("get_plugin_daemon_stdout"), kNothingRun);
}

}  // namespace
}  // namespace file_plugin_methods_test
