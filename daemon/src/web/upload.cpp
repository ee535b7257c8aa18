// The upload store: the "file" parts of an upload written as new files of the user file store.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <random>
#include <system_error>

#include "daemon/web_server.hpp"
#include "util/log.hpp"
#include "util/will_exit.hpp"
#include "web/web.hpp"

namespace web {

namespace {

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

/// Creates `path` for writing, failing when anything (a file, a link, a directory) is there already.
int create_new(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}

/// Tries of numbered names for one part before it is skipped.
constexpr int kNumberTries = 8;

/// The longest file name the file systems take (NAME_MAX), in bytes.
constexpr std::size_t kMaxName = 255;

std::string reason(int e) { return std::error_code(e, std::generic_category()).message(); }

/// `stem` cut to leave room for `suffix` within kMaxName bytes (never inside a UTF-8 sequence), then `suffix`.
std::string within_name_limit(std::string_view stem, std::string_view suffix) {
  std::size_t n = std::min(stem.size(), kMaxName - std::min(suffix.size(), kMaxName));
  while (n > 0 && n < stem.size() && (static_cast<unsigned char>(stem[n]) & 0xc0) == 0x80) --n;
  std::string out(stem.substr(0, n));
  out += suffix;
  return out;
}

std::uint32_t next_upload_number() {
  static std::atomic<std::uint32_t> next{[] {
    std::random_device rd;
    return rd() % 1000000000u + 1;  // nine digits at most
  }()};
  const std::uint32_t n = next.fetch_add(1, std::memory_order_relaxed);
  return n % 1000000000u + 1;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '\0') continue;
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '_' : c);
  }
  if (out == "." || out == "..") out.clear();
  return out;
}

std::string time_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(buf, n);
}

std::vector<std::string> store_upload(std::string_view body, const std::string& boundary, const std::string& dir) {
  std::vector<std::string> paths;
  MultipartReader reader(body, boundary);
  for (;;) {
    auto part = reader.next();
    if (!part || !*part) break;  // a cut-off or malformed body ends the upload like its end
    if ((*part)->name != "file") continue;
    // From the exit's signal on the disk is the stores' final write's: the parts stored before are listed.
    if (will_exit::refuse_writes()) break;
    // A name longer than the file systems take keeps its first 255 bytes.
    const std::string base = within_name_limit(safe_file_name((*part)->filename.value_or("")), "");
    // The name as given when free; else time-stamped; a name taken even then gets a number from a
    // process-wide counter that starts at a random value, so an upload never replaces a file and finds a free
    // name in a bounded number of tries however many numbered names of it exist. What is added never passes the
    // name's limit: the name before it is cut to make room (a name of 241 bytes or more, taken, was not stored).
    std::string name = base;
    int fd = base.empty() ? -1 : create_new(dir + "/" + name);
    if (fd < 0 && (base.empty() || errno == EEXIST)) {
      const std::string stamp = "_" + time_stamp(std::chrono::system_clock::now());
      name = within_name_limit(base, stamp);
      fd = create_new(dir + "/" + name);
      for (int tries = 0; fd < 0 && errno == EEXIST && tries < kNumberTries; ++tries) {
        name = within_name_limit(base, fmt::format("{}_{}", stamp, next_upload_number()));
        fd = create_new(dir + "/" + name);
      }
    }
    if (fd < 0) {  // cannot be created: skipped, and said
      const int failed = errno;
      util::log::warn(kTarget, "the upload's file {:?} was not stored: {} cannot be created ({})",
                      (*part)->filename.value_or(""), name, reason(failed));
      continue;
    }
    bool stored = write_all(fd, (*part)->content);
    int failed = stored ? 0 : errno;
    if (::close(fd) != 0 && stored) {
      stored = false;
      failed = errno;
    }
    if (!stored) {
      util::log::warn(kTarget, "the upload's file {:?} was not stored: {} could not be written ({})",
                      (*part)->filename.value_or(""), name, reason(failed));
      ::unlink((dir + "/" + name).c_str());
      continue;
    }
    paths.push_back("/file/" + name);
  }
  return paths;
}

std::string upload_reply(const std::vector<std::string>& paths) {
  std::string out = R"({"paths":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out.push_back(',');
    out += json_string(paths[i]);
  }
  out += "]}";
  return out;
}

}  // namespace web
