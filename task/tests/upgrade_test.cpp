// Upgrade: the package URL, the readme check, and whole upgrades against a loopback HTTP(S) server of the test's
// own (Python's http.server): deploy output, MD5 checks, broken archives, the size cap, the read time-out,
// certificates, one installer at a time, and a watcher that loses its child.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvdb/db.hpp"
#include "kvdb/dbs.hpp"
#include "kvdb/json.hpp"
#include "rc/error.hpp"
#include "task/testing/services.hpp"
#include "task/upgrade.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_root.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

namespace file_upgrade_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;
using namespace std::chrono_literals;
using task_test::eventually;
using task_test::run;
using velmar::tool::upgrade::Options;
using velmar::tool::upgrade::UpgradeExec;

constexpr std::string_view kPython = "/usr/bin/python3";

// Serves a directory on a free loopback port, over TLS when given a certificate; "/stall/..." answers with
// headers and one byte of a longer body, then nothing. Prints the port; ends when the test process is gone.
constexpr const char* kServer = R"(
import functools, http.server, os, ssl, sys, threading, time
root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
def follow_parent(parent=os.getppid()):
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)
threading.Thread(target=follow_parent, daemon=True).start()
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/stall/'):
            self.send_response(200)
            self.send_header('Content-Length', '100')
            self.end_headers()
            self.wfile.write(b'x')
            self.wfile.flush()
            time.sleep(60)
            return
        super().do_GET()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
server.handle_error = lambda *args: None
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// Returns what the command wrote to standard output. The exit status is dropped, and a command
// that could not be started gives an empty string, so callers have to notice a failure from the
// text.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

// Runs the script above in a child process and learns the port from its first line of output. The
// system picks a free port because the script binds to port 0. If the child does not start or
// prints nothing in time, port() stays 0.
class HttpServer {
 public:
  explicit HttpServer(const fs::path& dir, const fs::path& cert = {}, const fs::path& key = {}) {
    util::process::Options o;
    o.program = std::string(kPython);
    // After "-c" and the script text, Python passes the rest on as sys.argv[1] to sys.argv[3]. An
    // empty certificate path arrives as an empty string, which the script takes as plain HTTP.
    o.args = {"-c", kServer, dir.native(), cert.native(), key.native()};
    o.null_stdin = true;
    auto c = util::process::spawn(o);
    if (!c) return;
    child_ = std::move(*c);
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // One read may return just a part of the line, so the digits are collected until the line
    // break. Polling for 100 ms at a time lets the loop check the deadline, and a read of 0 bytes
    // means that the child closed its output.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    port_ = std::atoi(line.c_str());
  }
  int port() const { return port_; }

 private:
  util::process::Child child_;
  int port_ = 0;
};

class Upgrade : public ::testing::Test {
 protected:
  static constexpr std::string_view kRelease = "3.1.38";

  // The process's services are built before the temporary root takes effect, so they don't settle
  // in a directory that this test deletes.
  Upgrade() {
    (void)task_test::services();
    root_ = std::make_unique<test_support::TempRoot>();
    site_ = root_->path() / "site";
    fs::create_directories(site_ / "upgrade");
  }
  // The installer goes before the runtime whose io_context it was given, and the server before the
  // directory it serves.
  ~Upgrade() override {
    exec_.reset();
    rt_.reset();
    server_.reset();
    root_.reset();
  }

  void SetUp() override {
    if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  }

  // Has to match the path that UpgradeExec builds from its default version; with another release
  // the server would answer that the package doesn't exist.
  fs::path package_path() const { return site_ / "upgrade" / (std::string(kRelease) + ".tar.gz"); }

  /// Publishes a package whose deploy.sh is `deploy` (none when empty), with its MD5 sum ("digest\n").
  std::string publish(std::string_view deploy) {
    const fs::path content = root_->path() / "content";
    // Removes what an earlier publish left, or its deploy.sh would end up in a package that is
    // meant to have none.
    fs::remove_all(content);
    fs::create_directories(content);
    write_text(content / "readme.txt", "inside");
    if (!deploy.empty()) {
      write_text(content / "deploy.sh", "#!/bin/sh\n" + std::string(deploy) + "\n");
      fs::permissions(content / "deploy.sh", static_cast<fs::perms>(0755));
    }
    // Packing "." from inside the directory puts deploy.sh at the top of the archive, with no
    // leading directory.
    const std::string tar = "tar -czf '" + package_path().native() + "' -C '" + content.native() + "' .";
    EXPECT_EQ(std::system(tar.c_str()), 0);
    return publish_sum();
  }
  /// Writes the package's MD5 sum, as md5sum computes it, followed by a line break; returns the digest.
  std::string publish_sum() {
    // md5sum prints the digest, then the file name; the first 32 characters are the hexadecimal
    // digest.
    const std::string digest = shell_output("md5sum '" + package_path().native() + "'").substr(0, 32);
    write_text(package_path().native() + ".md5sum", digest + "\n");
    return digest;
  }

  // Replaces the test's installer, so a reference from an earlier call is no longer valid. Server
  // and cycle are swapped for test values just where they still equal the defaults. A server that
  // the test has already created is kept, which is how the HTTPS test supplies its own.
  UpgradeExec& start(Options o = {}) {
    if (!server_) server_ = std::make_unique<HttpServer>(site_);
    if (o.server == velmar::tool::upgrade::kDefaultServer) {
      o.server = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    if (o.cycle == Options{}.cycle) o.cycle = 20ms;
    // The old installer must go first, because the next line destroys the runtime it still refers
    // to.
    exec_.reset();
    rt_ = std::make_unique<task_test::Runtime>();
    exec_ = std::make_unique<UpgradeExec>(rt_->io, o);
    return *exec_;
  }

  // done() is also true before a first start, so this says something only after start_upgrade has
  // succeeded.
  bool deployed() {
    return eventually([&] { return exec_->get_upgrade_stdout().done(); });
  }

  std::unique_ptr<test_support::TempRoot> root_;
  fs::path site_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<task_test::Runtime> rt_;
  std::unique_ptr<UpgradeExec> exec_;
  // Digest of the package as published, before a failure case changes the files; the expected
  // messages read it later.
  std::string publish_digest_;
};

// The release is the part of the version before the first "+", so "1+2+3" gives "1" and "+1" gives
// nothing. A slash at the end of the server setting is not doubled in the URL. The stored setting
// is a JSON string, and the default applies while the key is missing.
TEST_F(Upgrade, PackageUrlFromTheServerSettingAndTheRelease) {
  using velmar::tool::upgrade::release_of;
  EXPECT_EQ(release_of("3.1.38+25031216"), "3.1.38");
  EXPECT_EQ(release_of("3.1.38"), "3.1.38");
  EXPECT_EQ(release_of("+1"), "");
  EXPECT_EQ(release_of("1+2+3"), "1");

  task_test::Runtime rt;
  Options o;
  EXPECT_EQ(UpgradeExec(rt.io, o).url(), std::string(velmar::tool::upgrade::kDefaultServer) + "/upgrade/3.1.38.tar.gz");
  o.server = "https://host:8443/";
  o.version = "4.0";
  EXPECT_EQ(UpgradeExec(rt.io, o).url(), "https://host:8443/upgrade/4.0.tar.gz");

  auto cfg = orvik_kvdb::dbs::Dbs::open(util::paths::sys("/data/user/cfg"));
  EXPECT_EQ(velmar::tool::upgrade::server_setting(*cfg), velmar::tool::upgrade::kDefaultServer);
  cfg->db("")->set(std::string(velmar::tool::upgrade::kServerKey),
                   orvik_kvdb::encode_json(std::string("http://10.0.0.2:8080")));
  EXPECT_EQ(velmar::tool::upgrade::server_setting(*cfg), "http://10.0.0.2:8080");
}

// The readme decides whether there is an upgrade: a missing one and an unreachable server both
// give "no upgrade" instead of an error.
TEST_F(Upgrade, CheckReadsTheReadme) {
  auto& up = start();
  auto none = run(up.check_upgrade());
  EXPECT_FALSE(none.need_upgrade());
  EXPECT_EQ(none.introduction(), "");

  write_text(package_path().native() + ".readme", "Fixes\nand more\n");
  auto some = run(up.check_upgrade());
  EXPECT_TRUE(some.need_upgrade());
  EXPECT_EQ(some.introduction(), "Fixes\nand more\n");

  Options down;
  down.server = "http://127.0.0.1:1";
  task_test::Runtime rt;
  EXPECT_FALSE(run(UpgradeExec(rt.io, down).check_upgrade()).need_upgrade());
}

TEST_F(Upgrade, DeploysOnceAndCollectsTheScriptOutput) {
  // The octal escape makes printf write the byte 0xFF, which is not valid UTF-8. It comes back as
  // U+FFFD, the bytes EF BF BD, since the record's text is a protobuf string. The file "where"
  // shows in which directory the script ran.
  publish("echo out; echo err >&2; printf 'bad \\377'; pwd > where");
  auto& up = start();
  const auto before = up.get_upgrade_stdout();
  EXPECT_TRUE(before.done());
  EXPECT_EQ(before.stdout(), "");
  EXPECT_EQ(before.code(), 0);

  const auto started = run(up.start_upgrade());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(deployed());
  const auto out = up.get_upgrade_stdout();
  EXPECT_EQ(out.code(), 0);
  EXPECT_EQ(out.stdout(), "out\nbad \xEF\xBF\xBD");
  EXPECT_EQ(out.stderr(), "err\n");
  EXPECT_TRUE(up.upgraded());
  const fs::path scratch = root_->path() / "tmp/upgrade";
  EXPECT_EQ(read_text(scratch / "orvik-upgrade.tar.gz"), read_text(package_path()));
  EXPECT_EQ(read_text(scratch / "where"), scratch.native() + "\n");

  // Deployed: later starts do nothing, even with the package gone.
  fs::remove(package_path());
  // A new download would fail with "package not found" now, so success shows that the call
  // returned before fetching anything.
  EXPECT_TRUE(run(up.start_upgrade()).has_value());
  // Five watch cycles of 20 ms, enough for the output of a second run to show up in the record.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up.get_upgrade_stdout().stdout(), out.stdout());
}

TEST_F(Upgrade, FailuresAreReportedAndLeaveTheRecordAlone) {
  struct Case {
    std::string name;
    std::function<void(Options&)> setup;
    // A function, not a string, because some texts depend on the digest and the sum file, which
    // are known only once the case has been set up.
    std::function<std::string()> expected;  // the whole text, or a prefix ending in "*"
  };
  // Keeps the line break of the sum file, since the error message quotes the file as it was
  // served.
  const auto exact_sum = [&] { return read_text(package_path().native() + ".md5sum"); };
  const std::vector<Case> cases = {
      {"no package", [&](Options&) { fs::remove(package_path()); }, [] { return "package not found"; }},
      {"no sum", [&](Options&) { fs::remove(package_path().native() + ".md5sum"); },
       [] { return "package md5 not found"; }},
      {"wrong sum",
       [&](Options&) { write_text(package_path().native() + ".md5sum", "0123456789abcdef0123456789abcdef\n"); },
       [&] { return "check md5 err: expect 0123456789abcdef0123456789abcdef\n, but " + publish_digest_; }},
      {"listing form",
       [&](Options&) {
         // The content is compared as a whole, so a digest followed by a file name is refused
         // although the digest is right.
         write_text(package_path().native() + ".md5sum", publish_digest_ + "  3.1.38.tar.gz\n");
       },
       [&] { return "check md5 err: expect " + exact_sum() + ", but " + publish_digest_; }},
      {"broken archive",
       [&](Options&) {
         write_text(package_path(), "this is no gzip data");
         // Renewing the sum lets the damaged file pass the MD5 check, so that the failure comes
         // from unpacking.
         publish_sum();
       },
       [] { return "unzip package err: exit status: 2"; }},
      {"no deploy script", [&](Options&) { publish(""); },
       [] { return "start upgrade err: No such file or directory (os error 2)"; }},
      {"size cap", [&](Options& o) { o.max_package = 100; },
       [] { return "get package err: response body larger than 100 bytes"; }},
      {"server down", [&](Options& o) { o.server = "http://127.0.0.1:1"; }, [] { return "get package err: *"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Publishing anew for each case restores the package and the sum that the case before may have
    // removed or overwritten.
    publish_digest_ = publish("echo should not run");
    Options o;
    c.setup(o);
    auto& up = start(o);
    const auto r = run(up.start_upgrade());
    ASSERT_FALSE(r.has_value());
    const std::string want = c.expected();
    if (want.ends_with('*')) {
      EXPECT_TRUE(r.error().starts_with(want.substr(0, want.size() - 1))) << r.error();
      // The wanted text counts its "*", so the error needs at least two characters of reason after
      // the prefix.
      EXPECT_GT(r.error().size(), want.size());
    } else {
      EXPECT_EQ(r.error(), want);
    }
    // These failures reach the caller through the result of start_upgrade. The record still looks
    // as it did before a first start: done, empty and with code 0.
    const auto out = up.get_upgrade_stdout();
    EXPECT_TRUE(out.done());
    EXPECT_EQ(out.stdout(), "");
    EXPECT_EQ(out.code(), 0);
    EXPECT_FALSE(up.upgraded());
  }
}

// A script that ends with a non-zero code doesn't count as deployed, so the next start fetches the
// new package and adds to the earlier output. The second script kills itself; a process ended by a
// signal has no exit code, and the record shows -999.
TEST_F(Upgrade, FailedDeployRunsAgainAndAppendsItsOutput) {
  publish("echo run; exit 2");
  auto& up = start();
  ASSERT_TRUE(run(up.start_upgrade()).has_value());
  ASSERT_TRUE(deployed());
  EXPECT_EQ(up.get_upgrade_stdout().code(), 2);
  EXPECT_FALSE(up.upgraded());
  publish("echo again; kill -9 $$");
  ASSERT_TRUE(run(up.start_upgrade()).has_value());
  ASSERT_TRUE(deployed());
  EXPECT_EQ(up.get_upgrade_stdout().stdout(), "run\nagain\n");
  EXPECT_EQ(up.get_upgrade_stdout().code(), -999);
}

TEST_F(Upgrade, ConcurrentStartsRunOneInstaller) {
  const fs::path count = root_->path() / "count";
  // The script leaves one line per run in a file outside the unpacked package, and the pause keeps
  // it running for a while after its start.
  publish("echo x >> '" + count.native() + "'; sleep 0.2");
  auto& up = start();
  boost::asio::io_context io;
  std::vector<std::expected<void, std::string>> results;
  for (int i = 0; i < 2; ++i) {
    // Both coroutines run on this thread inside io.run(), so the results need no lock.
    boost::asio::co_spawn(io, up.start_upgrade(), [&](std::exception_ptr, std::expected<void, std::string> r) {
      results.push_back(std::move(r));
    });
  }
  io.run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_TRUE(results[1].has_value());
  ASSERT_TRUE(deployed());
  EXPECT_EQ(read_text(count), "x\n");
}

TEST_F(Upgrade, LostScriptEndsTheWatcherWithAFailure) {
  publish("exit 0");
  Options o;
  o.cycle = 1s;
  auto& up = start(o);
  ASSERT_TRUE(run(up.start_upgrade()).has_value());
  // Reap the script behind the watcher's back (the server is the only other child, and it keeps running).
  ASSERT_TRUE(eventually([] { return ::waitpid(-1, nullptr, WNOHANG) > 0; }, 1min));
  ASSERT_TRUE(deployed());
  const auto out = up.get_upgrade_stdout();
  EXPECT_EQ(out.code(), -999);
  EXPECT_EQ(out.stderr(), "failed to check deploy.sh: no child process");
  EXPECT_FALSE(up.upgraded());
  // Not stuck: the next start runs the whole sequence again.
  ASSERT_TRUE(run(up.start_upgrade()).has_value());
  EXPECT_TRUE(eventually([&] { return up.upgraded(); }));
}

TEST_F(Upgrade, SlowServerTimesOut) {
  publish("exit 0");
  server_ = std::make_unique<HttpServer>(site_);
  Options slow;
  // The package path is added behind "/stall", which gives the prefix the server script looks for.
  // It promises 100 bytes, sends one and goes quiet for 60 seconds, so the read time-out of 1 s
  // has to end the transfer.
  slow.server = "http://127.0.0.1:" + std::to_string(server_->port()) + "/stall";
  slow.read_timeout = 1s;
  task_test::Runtime rt;
  UpgradeExec stalled(rt.io, slow);
  const auto r = run(stalled.start_upgrade());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("get package err: Timeout was reached")) << r.error();
}

TEST_F(Upgrade, HttpsChecksTheCertificate) {
  const fs::path cert = root_->path() / "cert.pem";
  const fs::path key = root_->path() / "key.pem";
  const std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key.native() + "' -out '" + cert.native() + "' >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) GTEST_SKIP() << "no openssl";
  publish("echo secure");
  write_text(package_path().native() + ".readme", "tls");
  // Set before start(), which would otherwise create a server without TLS.
  server_ = std::make_unique<HttpServer>(site_, cert, key);
  const std::string base = "https://127.0.0.1:" + std::to_string(server_->port());

  Options untrusted;
  untrusted.server = base;
  auto& refused = start(untrusted);
  EXPECT_FALSE(run(refused.check_upgrade()).need_upgrade());
  const auto r = run(refused.start_upgrade());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("get package err: SSL")) << r.error();

  Options trusted = untrusted;
  // The certificate is self-signed and so its own issuer; naming it as the CA file is enough for
  // the same server to be accepted.
  trusted.ca_file = cert.native();
  auto& up = start(trusted);
  EXPECT_EQ(run(up.check_upgrade()).introduction(), "tls");
  ASSERT_TRUE(run(up.start_upgrade()).has_value());
  ASSERT_TRUE(deployed());
  EXPECT_EQ(up.get_upgrade_stdout().stdout(), "secure\n");
}

}  // namespace
}  // namespace file_upgrade_test
