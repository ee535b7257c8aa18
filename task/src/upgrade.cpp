/*
 * Fetches an upgrade package over HTTP, checks its MD5 sum, unpacks it and runs its deploy script.
 * check_upgrade only asks whether the server has a readme for the package; start_upgrade does the
 * work and returns once the script is running. From then on watch collects the script's output
 * into the shared State, which get_upgrade_stdout copies out. Downloads and file work run on a
 * small thread pool through on_pool, and the coroutines resume on their own executor. The busy
 * flag admits one start at a time and passes from start_upgrade to watch.
 */
#include "task/upgrade.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>

#include "child_io.hpp"
#include "kvdb/db.hpp"
#include "kvdb/dbs.hpp"
#include "kvdb/json.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/pools.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"
#include "util/version.hpp"

namespace velmar::tool::upgrade {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orvik::CommandStdout;

// Held by shared_ptr and shared with watch, so a running script can still be followed after the
// UpgradeExec is gone.
struct UpgradeExec::State {
  mutable std::mutex mutex;
  CommandStdout output;  // guarded by mutex
  // Set when the deploy script exits with 0 and not cleared again here, so later starts do
  // nothing.
  std::atomic<bool> upgraded{false};
  /// Set from the start of start_upgrade until its failure or the end of the deploy script.
  std::atomic<bool> busy{false};
};

namespace {

constexpr std::string_view kLogTarget = "velmar::tool::upgrade";
// Emptied by each prepare that gets past the checksum, so nothing lasting may be kept in it.
constexpr std::string_view kScratch = "/tmp/upgrade";
constexpr std::string_view kPackageName = "orvik-upgrade.tar.gz";

// ---- blocking work -------------------------------------------------------------------------------------------

/// Downloads and file work: a small pool of its own, so that the io_context's threads never block. libcurl (and
/// with it OpenSSL) is set up before its threads start.
constinit util::ProcessPool g_upgrade_work{"orvik-upgrade", 2, [] { curl_global_init(CURL_GLOBAL_DEFAULT); }};

/// Runs `f` on the blocking pool; the caller resumes on its own executor with the result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F f) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [](auto handler, F f) {
        // Keeps the caller's executor supplied with work while f runs on the other pool; otherwise
        // an io_context with nothing else to do could return from run before the result is posted.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(g_upgrade_work.get(), [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
          R result = f();
          auto ex = work.get_executor();
          // Goes back through the caller's executor, so the coroutine does not continue on a pool
          // thread.
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

// ---- HTTP ------------------------------------------------------------------------------------------------------

struct Reply {
  long status = 0;
  std::string body;
};

// What on_body needs for one transfer. The body is borrowed and must outlive the transfer; over
// tells a stop at the cap from other write errors.
struct Sink {
  std::string* body = nullptr;
  std::uint64_t cap = 0;
  bool over = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // The chunk is tested before it is appended, so the body does not grow past the cap: with a cap
  // of 10 and 8 bytes held, a chunk of 3 is refused whole.
  if (sink->body->size() + n > sink->cap) {
    sink->over = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

/// One HTTP client (a curl handle) for the requests of one operation.
class Client {
 public:
  /// Thread: the blocking pool (libcurl is set up with it).
  explicit Client(const Options& o) : options_(o), handle_(curl_easy_init()) {}
  ~Client() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  // The handle has one owner; a copy would clean it up a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// GETs `url`, accepting at most `cap` bytes of body. Errors: curl's text and its detail, or the cap.
  std::expected<Reply, std::string> get(const std::string& url, std::uint64_t cap) {
    if (!handle_) return std::unexpected(std::string("failed to create the HTTP client"));
    CURL* h = handle_;
    // Drops the options of the previous request but keeps its open connections, so a second get to
    // the same server can reuse one.
    curl_easy_reset(h);
    Reply reply;
    Sink sink{&reply.body, cap, false};
    std::array<char, CURL_ERROR_SIZE> detail{};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // With the limit of 1 byte per second this ends a stalled transfer, not a long one that still
    // moves. At least 1 is passed because 0 would switch the check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(options_.read_timeout.count())));
    // Refuses a body whose announced length is over the cap before fetching it; on_body counts the
    // bytes when no length is announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
    const CURLcode rc = curl_easy_perform(h);
    // detail is a local array while the handle lives on, so curl must not keep a pointer to it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    // Tested before the general error branch, because a stop in on_body reaches this point as a
    // plain write error.
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected("response body larger than " + std::to_string(cap) + " bytes");
    }
    if (rc != CURLE_OK) {
      std::string text = curl_easy_strerror(rc);
      if (detail[0] != '\0') {
        text += ": ";
        text += detail.data();
      }
      return std::unexpected(std::move(text));
    }
    // A 404 is a completed transfer and is returned as a Reply, so callers have to test the status
    // themselves.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }

 private:
  Options options_;
  CURL* handle_ = nullptr;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

// ---- texts -----------------------------------------------------------------------------------------------------

std::string md5_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so the byte 0x3A becomes "3a"; an MD5 digest gives 32 lower-case
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

/// The code point starting at `i` of valid UTF-8 text and its length.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  // The lead byte alone decides the length and the following bytes are read without a bounds
  // check, hence the need for valid text. E3 80 80 gives 3 << 12, which is 0x3000, with length 3.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0) return {char32_t(c & 0x1F) << 6 | (b(i + 1) & 0x3F), 2};
  if (c < 0xF0) return {char32_t(c & 0x0F) << 12 | char32_t(b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F), 3};
  return {char32_t(c & 0x07) << 18 | char32_t(b(i + 1) & 0x3F) << 12 | char32_t(b(i + 2) & 0x3F) << 6 |
              (b(i + 3) & 0x3F),
          4};
}

/// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, n] = code_point(text, begin);
    if (!unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = begin;
  // Walks forward because code points are decoded from their lead byte; end moves only past
  // characters that are not white space. For two spaces, "ab c", a space and a newline, begin is 2
  // and end stops at 6, leaving "ab c". Text of white space only gives an empty view.
  for (std::size_t i = begin; i < text.size();) {
    const auto [c, n] = code_point(text, i);
    i += n;
    if (!unicode_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

// ---- the steps -------------------------------------------------------------------------------------------------

fs::path scratch() { return util::paths::sys(kScratch); }

/// Download, check and save of the package (blocking).
std::expected<void, std::string> prepare(const Options& options, const std::string& url) {
  // One client serves both requests. Nothing on disk is touched until the package and its sum have
  // arrived and agree.
  Client client(options);
  auto package = client.get(url, options.max_package);
  if (!package) return std::unexpected("get package err: " + package.error());
  if (!success_status(package->status)) return std::unexpected(std::string("package not found"));

  auto sum = client.get(url + ".md5sum", options.max_text);
  if (!sum) return std::unexpected("get md5 err: " + sum.error());
  if (!success_status(sum->status)) return std::unexpected(std::string("package md5 not found"));
  const std::string sum_text = util::utf8::lossy(sum->body);

  const std::string digest = md5_hex(package->body);
  // The trimmed text has to be the digest and nothing else: a file name after it or upper-case hex
  // digits count as a mismatch.
  if (trim(sum_text) != digest) {
    return std::unexpected("check md5 err: expect " + sum_text + ", but " + digest);
  }

  std::error_code ec;
  // Removes what an earlier package left, so that its files cannot mix with the new ones. Errors
  // are not looked at here; a directory that cannot be made shows up as a failed write below.
  fs::remove_all(scratch(), ec);
  fs::create_directories(scratch(), ec);
  if (auto w = util::fs::write_file_atomic(scratch() / kPackageName, package->body); !w) {
    return std::unexpected("save upgrade package err: " + child::error_text(w.error()));
  }
  return {};
}

/// Follows the deploy script: its output every cycle, its end.
asio::awaitable<void> watch(std::shared_ptr<UpgradeExec::State> state, util::process::Child script,
                            std::chrono::milliseconds cycle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(cycle);
    co_await timer.async_wait(asio::use_awaitable);
    // Taken after the wait and released at the end of each pass, so the mutex is never held across
    // a co_await.
    std::lock_guard lock(state->mutex);
    CommandStdout& out = state->output;
    // Reading in each cycle, not just at the end, keeps the script from blocking on a full pipe.
    child::append_capped(*out.mutable_stderr(),
                         util::utf8::lossy(child::read_available(script.stderr_fd(), child::kChunk)));
    child::append_capped(*out.mutable_stdout(),
                         util::utf8::lossy(child::read_available(script.stdout_fd(), child::kChunk)));
    const auto e = script.try_wait();
    if (!e) {
      out.set_done(false);
      continue;
    }
    if (child::wait_failed(*e)) {
      child::append_capped(*out.mutable_stderr(), "failed to check deploy.sh: no child process");
    } else {
      // The script may have written more between the reads above and its exit, so both pipes are
      // read once more before done is set.
      child::append_capped(*out.mutable_stderr(),
                           util::utf8::lossy(child::read_available(script.stderr_fd(), child::kDrain)));
      child::append_capped(*out.mutable_stdout(),
                           util::utf8::lossy(child::read_available(script.stdout_fd(), child::kDrain)));
    }
    out.set_done(true);
    out.set_code(child::exit_code(*e));
    // Set before busy is cleared, so a start that finds busy free can already see that the upgrade
    // succeeded.
    if (out.code() == 0) state->upgraded = true;
    state->busy = false;
    co_return;
  }
}

/// Clears the in-progress mark when a start ends before its deploy script runs.
class BusyMark {
 public:
  explicit BusyMark(std::atomic<bool>& busy) : busy_(&busy) {}
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  ~BusyMark() {
    if (busy_) busy_->store(false);
  }
  // Called once watch is to clear the flag; the destructor then leaves it alone.
  void hand_over() { busy_ = nullptr; }

 private:
  std::atomic<bool>* busy_;
};

using StartResult = std::expected<void, std::string>;

StartResult fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// "2.1.0+7" gives "2.1.0". Without a plus sign find returns npos and the whole text is kept.
std::string_view release_of(std::string_view version) noexcept { return version.substr(0, version.find('+')); }

// A missing database, a value that cannot be read and an empty string all lead to the default
// server.
std::string server_setting(const orvik_kvdb::dbs::Dbs& user_cfg) {
  if (const auto db = user_cfg.db("")) {
    if (auto v = orvik_kvdb::get_json<std::string>(*db, kServerKey); v && !v->empty()) return std::move(*v);
  }
  return std::string(kDefaultServer);
}

UpgradeExec::UpgradeExec(asio::io_context& io, Options options)
    : io_(io), options_(std::move(options)), state_(std::make_shared<State>()) {
  if (options_.version.empty()) options_.version = std::string(util::kProgramVersion);
  // Views the member and not the parameter, which has been moved from. Trailing slashes are cut so
  // that the path joins with exactly one: "base//" and version "2.1.0+7" give
  // "base/upgrade/2.1.0.tar.gz".
  std::string_view server = options_.server;
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  url_ = std::string(server) + "/upgrade/" + std::string(release_of(options_.version)) + ".tar.gz";
  // start_upgrade takes an output that is not done for a running script, so a fresh object has to
  // start out as done.
  state_->output.set_done(true);
}

UpgradeExec::~UpgradeExec() = default;

asio::awaitable<orvik::upgrade::CheckUpgradeResponse> UpgradeExec::check_upgrade() const {
  // Named before the co_await: GCC 12 may destroy a temporary built inside the co_await expression twice.
  auto fetch = [o = options_, url = url_ + ".readme"] {
    Client client(o);
    return client.get(url, o.max_text);
  };
  auto reply = co_await on_pool(std::move(fetch));
  orvik::upgrade::CheckUpgradeResponse r;
  // A readme that can be fetched means there is an upgrade. A network error or another status
  // leaves the response at its defaults, and the caller is not told the reason.
  if (reply && success_status(reply->status)) {
    r.set_need_upgrade(true);
    r.set_introduction(util::utf8::lossy(reply->body));
  }
  co_return r;
}

// Success with no value means either that the script was started or that there was nothing to do.
// How the script ends is seen through get_upgrade_stdout and upgraded.
asio::awaitable<StartResult> UpgradeExec::start_upgrade() {
  const StartResult nothing;
  if (state_->upgraded) co_return nothing;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->output.done()) co_return nothing;
  }
  // The exchange tests and sets in one step, so of two calls arriving together only one goes on.
  if (state_->busy.exchange(true)) co_return nothing;  // another start is preparing or deploying
  BusyMark mark(state_->busy);
  util::log::info(kLogTarget, "start_upgrade(())");

  // Options and URL are copied into the lambda, as it runs on a pool thread.
  auto download = [o = options_, url = url_] { return prepare(o, url); };
  auto prepared = co_await on_pool(std::move(download));
  if (!prepared) co_return fail(std::move(prepared.error()));

  const fs::path dir = scratch();
  util::process::Options tar;
  tar.program = "tar";
  tar.search_path = true;
  tar.args = {"-xzf", (dir / kPackageName).native()};
  tar.cwd = dir.native();
  tar.capture_stdout = true;
  tar.capture_stderr = true;
  tar.own_group = false;
  auto unpacking = util::process::spawn(tar);
  if (!unpacking) co_return fail("unzip package err: " + child::error_text(unpacking.error()));
  const child::Finished unpacked = co_await child::run_to_end(std::move(*unpacking));
  if (child::exit_code(unpacked.exit) != 0) co_return fail("unzip package err: " + child::status_text(unpacked.exit));

  // A deploy that was just ending while this call passed the first checks may have succeeded
  // since, so the flag is read again before another script is run.
  if (state_->upgraded) co_return nothing;

  util::process::Options deploy;
  deploy.program = (dir / "deploy.sh").native();
  deploy.cwd = dir.native();
  deploy.capture_stdout = true;
  deploy.capture_stderr = true;
  // Left in the daemon's group: what the script starts in the background outlives the script.
  deploy.own_group = false;
  auto script = util::process::spawn(deploy);
  if (!script) co_return fail("start upgrade err: " + child::error_text(script.error()));
  {
    std::lock_guard lock(state_->mutex);
    // Set only after the spawn has succeeded: a failed spawn would otherwise leave no watch to set
    // done again, and later starts would be turned away.
    state_->output.set_done(false);
  }
  // Without this the mark's destructor would clear busy on return, while the script is still
  // running.
  mark.hand_over();
  asio::co_spawn(io_, watch(state_, std::move(*script), options_.cycle), asio::detached);
  co_return nothing;
}

CommandStdout UpgradeExec::get_upgrade_stdout() const {
  std::lock_guard lock(state_->mutex);
  return state_->output;
}

bool UpgradeExec::upgraded() const noexcept { return state_->upgraded; }

}  // namespace velmar::tool::upgrade
