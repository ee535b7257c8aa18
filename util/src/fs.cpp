/*
 * Reads whole files and replaces files atomically, reporting failures as error codes. A
 * replacement is written to a temporary file beside the destination, synced, renamed over it and
 * made durable by syncing the directory, so whoever opens the destination finds the old content or
 * the new, not a part.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace util::fs {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::atomic<unsigned> g_tmp_counter{0};

}  // namespace

std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir) {
  // An empty path, which parent_path() gives for a bare file name, stands for the current
  // directory.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& dst, std::string_view bytes,
                                                       unsigned mode) {
  std::filesystem::path tmp = dst;
  // Process id and counter keep concurrent writers apart; the suffix leaves the file in dst's
  // directory, since rename cannot cross file systems.
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_tmp_counter.fetch_add(1));
  // The caller has read errno into ec by now, so unlink cannot overwrite it.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(last_error());
    // open() applies the umask; set the requested bits exactly.
    if (::fchmod(fd.get(), mode) != 0) return fail(last_error());
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      // A write may take only a part: with 10 bytes left and n = 4, the next round writes the last
      // 6.
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(last_error());
    // Closed by hand to see the error that the destructor ignores; released first so that the
    // descriptor is not closed twice.
    const int raw = fd.release();
    if (::close(raw) != 0) return fail(last_error());
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(last_error());
  // A failure here comes after the rename, so dst already names the new content.
  return sync_dir(dst.parent_path());
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace util::fs
