#pragma once
// Upgrade of the control box's software from the update server. The package of the running release is
// <server>/upgrade/<release>.tar.gz, published with its MD5 sum (the package URL followed by ".md5sum") and a
// readme (".readme"). start_upgrade downloads the package and its sum, checks them, unpacks the package with tar
// into the scratch directory /tmp/upgrade and starts its deploy.sh there; a watcher collects the script's
// output and end every cycle for clients to poll:
//   auto& up = *velmar::get_tool()->upgrade;
//   auto check = co_await up.check_upgrade();          // need_upgrade, introduction (the readme)
//   if (auto r = co_await up.start_upgrade(); !r) reply_error(r.error());   // e.g. "package not found"
//   orvik::CommandStdout out = up.get_upgrade_stdout();                     // done false while deploy.sh runs
// One upgrade runs at a time: a start while another is being prepared or deployed, or after a deploy script
// ended with status 0, succeeds without doing anything.
// Downloads go through libcurl (http and https, certificates checked against the system's authorities) with a
// connect time-out, a read time-out (nothing received for that long) and a size cap; they run on a small pool
// of their own, never on the io_context's threads.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "orvik/root.pb.h"
#include "orvik/upgrade.pb.h"

namespace boost::asio {
class io_context;
}
namespace orvik_kvdb::dbs {
class Dbs;
}

namespace velmar::tool::upgrade {

/// The update server's base URL (scheme, host, optional port) when none is set.
inline constexpr std::string_view kDefaultServer = "http://update.orvik.local";
/// The setting of the base URL: a JSON string under this key in the user configuration store.
inline constexpr std::string_view kServerKey = "system/upgrade_server";

struct Options {
  /// Base URL of the update server; a trailing "/" is ignored.
  std::string server = std::string(kDefaultServer);
  /// The program's version text; its release number (the part before the first "+") names the package.
  std::string version;
  /// Limit on establishing a connection.
  std::chrono::milliseconds connect_timeout{10'000};
  /// A transfer that receives nothing for this long fails (whole seconds, at least 1).
  std::chrono::seconds read_timeout{30};
  /// The largest package accepted (it is held in memory whole).
  std::uint64_t max_package = std::uint64_t{512} << 20;
  /// The largest MD5 sum or readme accepted.
  std::uint64_t max_text = std::uint64_t{1} << 20;
  /// A file of certificate authorities to trust instead of the system's; empty: the system's.
  std::string ca_file;
  /// Pause between two looks at the running deploy script.
  std::chrono::milliseconds cycle{500};
};

/// The release number of a version text: up to, not including, the first "+"; the whole text without one.
std::string_view release_of(std::string_view version) noexcept;
/// The base URL set under kServerKey in the user configuration store's database 0, or kDefaultServer.
std::string server_setting(const orvik_kvdb::dbs::Dbs& user_cfg);

/// The upgrade service. Thread: any.
class UpgradeExec {
 public:
  /// `url()` = the server, "/upgrade/", the release number and ".tar.gz". The watcher runs on `io`.
  UpgradeExec(boost::asio::io_context& io, Options options);
  ~UpgradeExec();
  UpgradeExec(const UpgradeExec&) = delete;
  UpgradeExec& operator=(const UpgradeExec&) = delete;

  /// The package URL.
  const std::string& url() const noexcept { return url_; }

  /// Whether a package is published: `need_upgrade` true and the readme's text when the readme can be fetched
  /// with a 2xx status; false and an empty text otherwise. Never fails.
  boost::asio::awaitable<orvik::upgrade::CheckUpgradeResponse> check_upgrade() const;
  /// Downloads, checks, unpacks and starts the deploy script. Errors (texts for the caller; nothing is written
  /// to the output record): "get package err: ...", "package not found", "get md5 err: ...", "package md5 not
  /// found", "check md5 err: expect <sum as received>, but <digest>", "save upgrade package err: ...", "unzip
  /// package err: ..." (tar not started, or its status when it failed), "start upgrade err: ...".
  boost::asio::awaitable<std::expected<void, std::string>> start_upgrade();
  /// A copy of the deploy output record: `done` false while a deploy script runs; `code` its exit status
  /// (-999: ended by a signal or its end could not be checked); the texts of every run, one after the other.
  orvik::CommandStdout get_upgrade_stdout() const;
  /// True once a deploy script has ended with status 0.
  bool upgraded() const noexcept;

  struct State;

 private:
  boost::asio::io_context& io_;
  Options options_;
  std::string url_;
  std::shared_ptr<State> state_;
};

}  // namespace velmar::tool::upgrade
