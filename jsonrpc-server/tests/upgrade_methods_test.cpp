// The upgrade area against a loopback update server: the readme check, refused packages (missing, bad sum)
// answered with their texts, and a deploy script started once whose output is followed to its end.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "http_fixture.hpp"
#include "orvik/root.pb.h"
#include "rc/error.hpp"
#include "services_rig.hpp"
#include "task/upgrade.hpp"
#include "test_support/files.hpp"

namespace file_upgrade_methods_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns what the command writes to standard output, or an empty string if it can't be started;
// the exit status is dropped. Output longer than the buffer is joined from several reads.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

// The steps build on each other: each adds or replaces one route on the server, so start_upgrade
// gets one check further each time until it deploys.
TEST(UpgradeArea, ChecksRefusesAndDeploysOnce) {
  HttpFixture http;
  // Never deleted, and run by a detached thread, because the UpgradeExec placed in services()
  // refers to it and can outlive this test.
  auto* io = new boost::asio::io_context();
  std::thread([io] {
    // Without the guard, run() would return at once, as no work is queued yet.
    auto guard = boost::asio::make_work_guard(*io);
    io->run();
  }).detach();
  velmar::tool::upgrade::Options o;
  o.server = "http://127.0.0.1:" + std::to_string(http.port());
  // The routes below use 7.1.0 alone: the part from the plus sign on doesn't appear in the
  // requested paths.
  o.version = "7.1.0+build.5";
  o.cycle = 20ms;
  services().upgrade = std::make_shared<velmar::tool::upgrade::UpgradeExec>(*io, o);

  EXPECT_EQ(ok("get_upgrade_stdout"), R"({"done":true,"stdout":"","stderr":"","code":0})");
  EXPECT_EQ(ok("check_upgrade"), R"({"need_upgrade":false,"introduction":""})");  // no readme (404)
  http.route("/upgrade/7.1.0.tar.gz.readme", {200, "new motions", false});
  EXPECT_EQ(ok("check_upgrade"), R"({"need_upgrade":true,"introduction":"new motions"})");

  EXPECT_EQ(error_of("start_upgrade").message, "package not found");

  // The package: deploy.sh at its top.
  const fs::path work = file_root().parent_path() / "pkg";
  // Writes to both streams, so the final checks can tell stdout and stderr apart.
  test_support::write_text(work / "deploy.sh", "#!/bin/sh\necho deploying\necho careful >&2\n");
  fs::permissions(work / "deploy.sh", static_cast<fs::perms>(0755));
  const fs::path package = work.parent_path() / "package.tar.gz";
  ASSERT_EQ(std::system(("tar -czf '" + package.native() + "' -C '" + work.native() + "' deploy.sh").c_str()), 0);
  const std::string bytes = test_support::read_text(package);
  // md5sum prints the digest first, 32 hex characters, then the file name; the cut keeps just the
  // digest.
  const std::string digest = shell("md5sum '" + package.native() + "'").substr(0, 32);
  http.route("/upgrade/7.1.0.tar.gz", {200, bytes, false});
  EXPECT_EQ(error_of("start_upgrade").message, "package md5 not found");
  http.route("/upgrade/7.1.0.tar.gz.md5sum", {200, digest + "  7.1.0.tar.gz\n", false});
  // The file name after the digest makes the comparison fail, and the message quotes the served
  // text unchanged, newline included.
  EXPECT_EQ(error_of("start_upgrade").message,
            "check md5 err: expect " + digest + "  7.1.0.tar.gz\n, but " + digest);
  // Three refused starts have left the output record as it was at the beginning.
  EXPECT_EQ(ok("get_upgrade_stdout"), R"({"done":true,"stdout":"","stderr":"","code":0})");

  // Whitespace around a bare digest is accepted.
  http.route("/upgrade/7.1.0.tar.gz.md5sum", {200, " " + digest + "\n", false});
  EXPECT_EQ(ok("start_upgrade"), "{}");
  // Done was already true before the start, so this poll relies on start_upgrade having cleared it
  // by the time it answers.
  ASSERT_TRUE(eventually([] { return parse<orvik::CommandStdout>(ok("get_upgrade_stdout")).done(); }));
  const auto out = parse<orvik::CommandStdout>(ok("get_upgrade_stdout"));
  EXPECT_EQ(out.code(), 0);
  EXPECT_EQ(out.stdout(), "deploying\n");
  EXPECT_EQ(out.stderr(), "careful\n");
  EXPECT_TRUE(fs::exists(util::paths::sys("/tmp/upgrade/orvik-upgrade.tar.gz")));

  // Deployed: a later start does nothing, not even a download.
  const int requests = http.requests();
  EXPECT_EQ(ok("start_upgrade"), "{}");
  EXPECT_EQ(http.requests(), requests);
  // Two reads in a row agree: reading the output doesn't consume it.
  EXPECT_EQ(ok("get_upgrade_stdout"), ok("get_upgrade_stdout"));
}

}  // namespace
}  // namespace file_upgrade_methods_test
