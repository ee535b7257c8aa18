/*
 * Carries out the requests on the user file area: saving, downloading, renaming, loading and
 * listing files, and packing, unpacking and listing zip archives. A handler puts its disk work in
 * a lambda that resolves request paths through the FileSystem it was given, and reports failure as
 * a FileResult rather than by throwing. Lambdas that only read go to `blocking`; those that change
 * the disk go to `writing`, which adds the exit check; both run on the threads of `g_file_work`
 * while the coroutine waits. The lambdas capture the coroutine's parameters by reference, so its
 * frame has to stay alive until the work has finished.
 */
#include "task/file_ops.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "util/pools.hpp"
#include "util/to_the_end.hpp"
#include "util/utf8.hpp"
#include "util/will_exit.hpp"

#include "path_parts.hpp"

namespace velmar::tool::file {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using parts::components;
using parts::strip_leading_separators;

// Set with fchmod after the data is written, because the mode given to open() is cut down by the
// process umask and has no effect on a file that already exists.
constexpr mode_t kFileMode = 0755;

/// The file area's blocking work (`on_blocking`), downloads among it: libcurl is set up before its threads start.
constinit util::ProcessPool g_file_work{"orvik-file-ops", 2, [] { curl_global_init(CURL_GLOBAL_DEFAULT); }};

// Tests an archive entry's name: "a/../b" is refused, while "a/..b" passes because only a whole
// component equal to ".." counts. A leading slash or backslash is looked for in the text itself,
// before it is split.
bool is_safe_name(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\')) return false;
  for (const auto c : components(name))
    if (c == "..") return false;
  return true;
}

/// Whether the components of `head` begin `name`'s.
bool starts_with_components(std::string_view name, std::string_view head) {
  // Whole components are compared, not characters: the head "a" fits "a/c" but not "ab/c", which a
  // plain text prefix test would let through.
  const auto n = components(name);
  const auto h = components(head);
  // Keeps n[i] in range in the loop below; a name shorter than the head cannot lie under it.
  if (h.size() > n.size()) return false;
  for (std::size_t i = 0; i < h.size(); ++i)
    if (h[i] != n[i]) return false;
  return true;
}

FileError os_error(const std::error_code& ec) { return FileError::os(ec.value()); }

// A path without a directory part has an empty parent, for which create_directories would report
// an error, so that case counts as done. Directories that exist already are no error either.
FileResult<void> create_parent(const fs::path& p) {
  const fs::path parent = p.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

// One write() may take only part of the data: of 10 bytes it may accept 4, and the loop then goes
// on with the remaining 6. A call interrupted by a signal is repeated with the same data. After an
// error the bytes written so far stay in the file, and the descriptor remains the caller's to
// close.
FileResult<void> write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::os(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

/// Creates or truncates `path` (not through a symbolic link in its place), writes `data`, sets 0755, syncs.
FileResult<void> write_file(const std::string& path, std::string_view data) {
  // O_NOFOLLOW concerns the last component only: a symbolic link there makes the open fail, while
  // links in the directories above are still followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(FileError::os(errno));
  // From here on the first error is the one kept: later steps are skipped once r holds one, but
  // close() runs in every case so that the descriptor is not leaked.
  FileResult<void> r = write_fd(fd, data);
  if (r && ::fchmod(fd, kFileMode) != 0) r = std::unexpected(FileError::os(errno));
  if (r && ::fdatasync(fd) != 0) r = std::unexpected(FileError::os(errno));
  if (::close(fd) != 0 && r) r = std::unexpected(FileError::os(errno));
  return r;
}

// T is given by the caller and has to match what f returns. An exit check is not made here, which
// is why reads can still run after the exit's signal.
template <class T, class F>
asio::awaitable<T> blocking(F f) {
  co_return co_await util::to_the_end(g_file_work.get().get_executor(), std::move(f));
}

// Work that writes to the user file area: from the exit's signal on the disk is the stores' final write's, and the
// work is refused with the exit's reason, when asked or when its turn comes on the blocking threads.
template <class F>
asio::awaitable<FileResult<void>> writing(F f) {
  // Dereferences the answer of refuse_writes() without testing it, so it may be called only after
  // refuse_writes() has just given a reason.
  const auto refused_at_exit = [] { return std::unexpected(FileError::refused(std::string(*will_exit::refuse_writes()))); };
  if (will_exit::refuse_writes()) co_return refused_at_exit();
  // The second check matters because the work may have waited behind other jobs, and the signal
  // can come in that time. Work that has passed it is not stopped by `writing`; a long download
  // asks again for itself in on_body.
  co_return co_await blocking<FileResult<void>>([&]() -> FileResult<void> {
    if (will_exit::refuse_writes()) return refused_at_exit();
    return f();
  });
}

// ---- Downloads ----------------------------------------------------------------------------------------------

struct Url {
  // Not empty in a Url that parse_url returns, so download_file can fall back on it as a file
  // name.
  std::string host;
  std::string last_segment;  ///< as written (percent-encoding kept)
};

// Gives nullopt when the text does not parse as a URL or has no host. The scheme is not judged
// here: CURLU_NON_SUPPORT_SCHEME lets unknown ones through, and the transfer in `fetch` is what
// limits them to http and https.
std::optional<Url> parse_url(const std::string& text) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Url> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    char* path = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0') {
      Url url;
      url.host = host;
      if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr) {
        const std::string_view p(path);
        url.last_segment = std::string(p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1));
      }
      out = std::move(url);
    }
    // The strings from curl_url_get belong to the caller, and curl_free accepts the null that
    // remains when a part was not obtained.
    curl_free(host);
    curl_free(path);
  }
  curl_url_cleanup(u);
  return out;
}

// State shared between `fetch` and on_body during one transfer. libcurl reports any refused chunk
// as the same write error, so the fields record which reason it was. `fetch` fills the first three
// by position, so their order counts.
struct Sink {
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t cap = 0;
  bool over_cap = false;
  int write_errno = 0;
  bool exiting = false;  // the exit's signal came: the rest of the body is not written
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Tested before writing, so a chunk that would pass the cap is dropped whole. With a cap of 100
  // and 90 bytes written, 10 more are accepted and 11 end the transfer.
  if (sink->written + n > sink->cap) {
    sink->over_cap = true;
    return 0;  // aborts the transfer
  }
  if (will_exit::refuse_writes()) {
    sink->exiting = true;
    return 0;
  }
  if (auto r = write_fd(sink->fd, std::string_view(data, n)); !r) {
    // Copied out of the error because errno may have changed by the time curl_easy_perform
    // returns.
    sink->write_errno = r.error().code;
    return 0;
  }
  sink->written += n;
  return n;
}

// The body goes to a file beside the target and takes the target's name only after everything has
// succeeded, so a failed download leaves an earlier file at `path` as it was. Being in the same
// directory also keeps the rename within one file system under ordinary mounts.
FileResult<void> fetch(const std::string& url, const std::string& path, const DownloadOptions& o) {
  const std::string tmp = path + ".download";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(FileError::os(errno));
  Sink sink{fd, 0, o.max_bytes};
  CURL* h = curl_easy_init();
  FileResult<void> result;
  if (h == nullptr) {
    result = std::unexpected(FileError::refused(std::string(kNotConnected)));
  } else {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, so the protocols are limited for them too; otherwise an http answer
    // could lead to another scheme that libcurl allows by default.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit of 1 byte per second this ends a transfer that has stalled, not one
    // that is merely long. At least 1 is passed because 0 would switch the check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(o.read_timeout.count())));
    // Stops early when the server announces a size that is too large; on_body holds the limit for
    // a body whose size was not announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    // The sink's reasons come before rc, because an abort from on_body also sets rc and would
    // otherwise be reported as invalid data. The HTTP status is judged last, when the transfer
    // itself went well: a complete 404 page is still a failure.
    if (sink.exiting) {
      result = std::unexpected(FileError::refused(std::string(will_exit::kExitRefusal)));
    } else if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
      result = std::unexpected(FileError::refused("download larger than " + std::to_string(o.max_bytes) + " bytes"));
    } else if (sink.write_errno != 0) {
      result = std::unexpected(FileError::os(sink.write_errno));
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      result = std::unexpected(FileError::refused("timed out"));
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT || rc == CURLE_COULDNT_RESOLVE_HOST ||
               rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT || rc == CURLE_SSL_CONNECT_ERROR ||
               rc == CURLE_PEER_FAILED_VERIFICATION || (rc != CURLE_OK && status == 0)) {
      result = std::unexpected(FileError::refused(std::string(kNotConnected)));
    } else if (rc != CURLE_OK) {
      result = std::unexpected(FileError::refused(std::string(kInvalidData)));
    } else if (status < 200 || status > 299) {
      result = std::unexpected(FileError::refused("http status " + std::to_string(status)));
    }
  }
  if (result && ::fchmod(fd, kFileMode) != 0) result = std::unexpected(FileError::os(errno));
  // The data is synced before the rename, so that after a crash the final name does not stand for
  // a file whose contents never reached the disk.
  if (result && ::fdatasync(fd) != 0) result = std::unexpected(FileError::os(errno));
  if (::close(fd) != 0 && result) result = std::unexpected(FileError::os(errno));
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0) result = std::unexpected(FileError::os(errno));
  // Covers every failure above, a failed rename included, so no partial file is left behind.
  if (!result) ::unlink(tmp.c_str());
  return result;
}

FileError refused(std::string_view text) { return FileError::refused(std::string(text)); }

// The listing's prefix and suffix are compared with this converted text, not with the raw bytes of
// the name on disk.
std::string name_text(const fs::path& p) { return util::utf8::lossy(p.filename().native()); }

}  // namespace

// For work given by other callers; unlike the work passed to `writing`, f is not refused when the
// process is about to exit.
asio::awaitable<void> on_blocking(std::function<void()> f) {
  co_await util::to_the_end(g_file_work.get().get_executor(), std::move(f));
}

asio::awaitable<FileResult<void>> save_file(std::shared_ptr<const FileSystem> fs, orvik::file::SaveFileRequest req) {
  auto work = [&]() -> FileResult<void> {
    // A request without a file means removal; one with an empty file still creates or empties the
    // file.
    if (!req.has_file()) return fs->remove(req.dir(), req.name());
    auto path = fs->get_path(req.dir(), req.name());
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (req.file().is_dir()) {
      // Here `fs` before `::` is the namespace although a parameter has the same name: lookup
      // before `::` ignores variables. `fs->` is the parameter.
      fs::create_directories(*path, ec);
      if (ec) return std::unexpected(os_error(ec));
      return {};
    }
    if (auto r = create_parent(*path); !r) return r;
    return write_file(*path, req.file().data());
  };
  co_return co_await writing(std::move(work));
}

asio::awaitable<FileResult<void>> download_file(std::shared_ptr<const FileSystem> fs,
                                                orvik::file::DownloadFileRequest req, DownloadOptions options) {
  auto work = [&]() -> FileResult<void> {
    const auto url = parse_url(req.url());
    if (!url) return std::unexpected(refused(kAddrNotAvailable));
    std::string name(strip_leading_separators(req.name()));
    if (name.empty()) name = url->last_segment;
    if (name.empty()) name = url->host;
    auto path = fs->get_path(req.dir(), name);
    if (!path) return std::unexpected(path.error());
    if (auto r = create_parent(*path); !r) return r;
    return fetch(req.url(), *path, options);
  };
  co_return co_await writing(std::move(work));
}

asio::awaitable<FileResult<void>> rename_file(std::shared_ptr<const FileSystem> fs, orvik::file::RenameFileRequest req) {
  // Answered at once, without queueing any work on the blocking threads.
  if (req.from().name().empty() || req.to().name().empty()) co_return std::unexpected(refused(kAddrNotAvailable));
  auto work = [&]() -> FileResult<void> {
    auto from = fs->get_path(req.from());
    if (!from) return std::unexpected(from.error());
    auto to = fs->get_path(req.to());
    if (!to) return std::unexpected(to.error());
    // A name of "." only would move the root itself.
    if (components(strip_leading_separators(req.from().dir())).empty() && components(strip_leading_separators(req.from().name())).empty())
      return std::unexpected(refused("the user file root cannot be moved"));
    // An existing file at the target is replaced. Missing directories are not created, unlike when
    // saving, so a target in an absent directory fails with the system's error.
    if (::rename(from->c_str(), to->c_str()) != 0) return std::unexpected(FileError::os(errno));
    return {};
  };
  co_return co_await writing(std::move(work));
}

asio::awaitable<FileResult<orvik::file::File>> load_file(std::shared_ptr<const FileSystem> fs,
                                                         orvik::file::FileIndex index) {
  auto work = [&]() -> FileResult<orvik::file::File> {
    auto path = fs->get_path(index);
    if (!path) return std::unexpected(path.error());
    orvik::file::File out;
    std::error_code ec;
    // An error here only makes the answer false; the open below then fails for the same path and
    // supplies the error that is reported.
    if (fs::is_directory(*path, ec)) {
      out.set_is_dir(true);
      return out;
    }
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(FileError::os(errno));
    struct stat st {};
    // Starts as a successful empty file; the branches below either replace it with an error or
    // fill in the data, so that all of them pass the one close().
    FileResult<orvik::file::File> r = out;
    if (::fstat(fd, &st) != 0) {
      r = std::unexpected(FileError::os(errno));
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxLoadBytes) {
      r = std::unexpected(refused("file larger than " + std::to_string(kMaxLoadBytes) + " bytes"));
    } else {
      std::string data;
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          r = std::unexpected(FileError::os(errno));
          break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // The size from fstat is only a first check: a file can grow while it is read, and some
        // special files report size 0. Exactly kMaxLoadBytes is still accepted.
        if (data.size() > kMaxLoadBytes) {
          r = std::unexpected(refused("file larger than " + std::to_string(kMaxLoadBytes) + " bytes"));
          break;
        }
      }
      if (r) r->set_data(std::move(data));
    }
    ::close(fd);
    return r;
  };
  co_return co_await blocking<FileResult<orvik::file::File>>(std::move(work));
}

asio::awaitable<FileResult<orvik::file::LoadFileListResponse>> load_file_list(std::shared_ptr<const FileSystem> fs,
                                                                             orvik::file::LoadFileListRequest req) {
  using Out = FileResult<orvik::file::LoadFileListResponse>;
  auto work = [&]() -> Out {
    auto dir = fs->get_path(req.dir(), "");
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return std::unexpected(os_error(ec));
    orvik::file::LoadFileListResponse out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(os_error(ec));
      // Kept apart from `ec`, so that an entry whose type cannot be read, perhaps removed in the
      // meantime, is skipped without failing the whole listing.
      std::error_code tec;
      const auto type = it->symlink_status(tec).type();
      if (tec || type == fs::file_type::symlink) continue;
      const std::string name = name_text(it->path());
      if (!name.starts_with(req.prefix()) || !name.ends_with(req.suffix())) continue;
      auto* f = out.add_files();
      f->set_name(name);
      f->set_is_dir(type == fs::file_type::directory);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // directory were finished. Without this check a listing cut short would pass for a complete
    // one.
    if (ec) return std::unexpected(os_error(ec));
    return out;
  };
  co_return co_await blocking<Out>(std::move(work));
}

asio::awaitable<FileResult<void>> zip(std::shared_ptr<const FileSystem> fs, orvik::file::ZipRequest req) {
  auto work = [&]() -> FileResult<void> {
    auto path = fs->get_path(req.zip());
    if (!path) return std::unexpected(path.error());
    // Refused before anything is written.
    std::vector<std::string> sources;
    for (const auto& f : req.files()) {
      auto src = fs->get_path("", f);
      if (!src) return std::unexpected(src.error());
      sources.push_back(std::move(*src));
    }
    // A file that holds no archive is replaced whole when the archive is written.
    auto archive = Archive::open(*path, Archive::Mode::Append);
    if (!archive) return std::unexpected(archive.error());
    const std::string prefix(strip_leading_separators(req.dir()));
    const EntryOptions options{.deflate = true, .unix_permissions = 0755};
    for (const auto& src : sources) {
      std::error_code ec;
      const auto st = fs::symlink_status(src, ec);
      // A source that does not exist is passed over and the rest are still packed. The status is
      // taken without following links, so a link whose target is missing counts as existing.
      if (ec || !fs::exists(st)) continue;
      if (auto r = zip_file(*archive, src, [](std::string_view) { return true; }, prefix, options); !r) return r;
    }
    // libzip writes its changes when the archive is closed, so disk errors may show only here and
    // the result has to be handed on.
    return archive->close();
  };
  co_return co_await writing(std::move(work));
}

asio::awaitable<FileResult<void>> unzip(std::shared_ptr<const FileSystem> fs, orvik::file::UnzipRequest req) {
  auto work = [&]() -> FileResult<void> {
    auto path = fs->get_path(req.zip());
    if (!path) return std::unexpected(path.error());
    auto target = fs->get_path(req.dir(), "");
    if (!target) return std::unexpected(target.error());
    // Opened before the target directory is made, so an archive that cannot be opened leaves no
    // new directory behind.
    auto archive = Archive::open(*path, Archive::Mode::Read);
    if (!archive) return std::unexpected(archive.error());
    std::error_code ec;
    fs::create_directories(*target, ec);
    if (ec) return std::unexpected(os_error(ec));
    return unzip_file(*archive, {req.files().begin(), req.files().end()}, *target);
  };
  co_return co_await writing(std::move(work));
}

// Entries with names that is_safe_name refuses are left out without an error, so positions in the
// result need not match the entries' indexes in the archive.
FileResult<std::vector<std::string>> entry_names(Archive& archive) {
  zip_t* za = archive.get();
  std::vector<std::string> out;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      return std::unexpected(FileError{FileError::Kind::Zip, zip_error_code_zip(zip_get_error(za)),
                                       zip_error_strerror(zip_get_error(za))});
    }
    // The check is made on the bytes as stored, before the conversion to UTF-8 can change them.
    if (!is_safe_name(raw)) continue;
    out.push_back(util::utf8::lossy(raw));
  }
  return out;
}

asio::awaitable<FileResult<orvik::file::LoadZipListResponse>> load_zip_list(std::shared_ptr<const FileSystem> fs,
                                                                           orvik::file::LoadZipListRequest req) {
  using Out = FileResult<orvik::file::LoadZipListResponse>;
  auto work = [&]() -> Out {
    auto path = fs->get_path(req.zip());
    if (!path) return std::unexpected(path.error());
    auto archive = Archive::open(*path, Archive::Mode::Read);
    if (!archive) return std::unexpected(archive.error());
    auto names = entry_names(*archive);
    if (!names) return std::unexpected(names.error());
    std::string prefix(strip_leading_separators(req.dir()));
    // The slash makes the cut below remove the separator as well: for "a", the entry "a/b.txt"
    // leaves "b.txt".
    if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
    std::map<std::string, bool> found;
    for (const auto& name : *names) {
      if (!starts_with_components(name, prefix)) continue;
      std::string_view rest(name);
      if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
      std::string_view bare = rest;
      while (bare.ends_with('/')) bare.remove_suffix(1);
      // Keeps direct children only. Under "a/", the entry "a/" leaves nothing and is skipped,
      // "a/b/" is listed as the directory "b", and "a/b/c.txt" is too deep. A directory that has
      // no entry of its own therefore does not appear.
      if (rest.empty() || bare.find('/') != std::string_view::npos) continue;
      if (!rest.starts_with(req.prefix()) || !rest.ends_with(req.suffix())) continue;
      // Keyed by the name without its slash, so repeated entries give one item and the last
      // decides whether it is a directory. The map also puts the answer in name order.
      found.insert_or_assign(std::string(bare), rest.ends_with('/'));
    }
    orvik::file::LoadZipListResponse out;
    for (const auto& [name, is_dir] : found) {
      auto* f = out.add_files();
      f->set_name(name);
      f->set_is_dir(is_dir);
    }
    return out;
  };
  co_return co_await blocking<Out>(std::move(work));
}

}  // namespace velmar::tool::file
