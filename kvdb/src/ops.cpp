#include "kvdb/ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "file_io.hpp"
#include "util/fs.hpp"

namespace orvik_kvdb {
namespace detail {
namespace {

constexpr std::string_view kTempSuffix = "~tmp";

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<void, std::error_code> write_value(const std::filesystem::path& dir, std::string_view name,
                                                 std::string_view value) {
  const std::filesystem::path dst = dir / std::filesystem::path(std::string(name));
  std::filesystem::path tmp = dst;
  tmp += std::string(kTempSuffix);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec, bool close_fd) -> std::expected<void, std::error_code> {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  const char* p = value.data();
  std::size_t left = value.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error(), true);
    }
    if (n == 0) return fail(std::make_error_code(std::errc::io_error), true);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return fail(last_error(), true);
  if (::close(fd) != 0) return fail(last_error(), false);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(last_error(), false);
  return {};
}

std::expected<void, std::error_code> remove_value(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path path = dir / std::filesystem::path(std::string(name));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

bool is_permanent(std::error_code ec) noexcept {
  return ec == std::errc::filename_too_long || ec == std::errc::is_a_directory ||
         ec == std::errc::invalid_argument || ec == std::errc::device_or_resource_busy;
}

}  // namespace detail

void DbOpMerger::merge(DbOp op) {
  std::visit(
      [this](auto&& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::Set>) {
          pending_.insert_or_assign(std::move(o.key), std::optional<Bytes>(std::move(o.value)));
        } else if constexpr (std::is_same_v<T, op::SetMany>) {
          for (auto& [k, v] : o.values) pending_.insert_or_assign(k, std::optional<Bytes>(v));
        } else if constexpr (std::is_same_v<T, op::Delete>) {
          pending_.insert_or_assign(std::move(o.key), std::optional<Bytes>());
        } else if constexpr (std::is_same_v<T, op::DeleteMany>) {
          for (auto& k : o.keys) pending_.insert_or_assign(std::move(k), std::optional<Bytes>());
        } else {
          clear_ = true;
          pending_.clear();
        }
      },
      std::move(op));
}

DbOps DbOpMerger::into_ops() && {
  DbOps ops;
  ops.clear = clear_;
  for (auto& [k, v] : pending_) {
    if (v) {
      ops.sets.emplace(k, std::move(*v));
    } else {
      ops.deletes.push_back(k);
    }
  }
  pending_.clear();
  clear_ = false;
  return ops;
}

bool is_temp_file_name(std::string_view name) noexcept { return name.ends_with(detail::kTempSuffix); }

namespace {

// Lists the regular files of `dir` (symbolic links followed) by name.
template <class F>
std::expected<void, std::error_code> for_each_regular_file(const std::filesystem::path& dir, F&& f) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    f(it->path());
  }
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::expected<void, std::error_code> fsdb_exec(const std::filesystem::path& dir, const DbOp& op) {
  std::expected<void, std::error_code> result;
  bool changed = false;
  auto write_one = [&](const std::string& key, const Bytes& value) {
    auto r = detail::write_value(dir, key_to_file_name(key), value.view());
    if (!r && result) result = std::unexpected(r.error());
    changed = changed || r.has_value();
  };
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::Set>) {
          write_one(o.key, o.value);
        } else if constexpr (std::is_same_v<T, op::SetMany>) {
          for (const auto& [k, v] : o.values) write_one(k, v);
        } else if constexpr (std::is_same_v<T, op::Delete>) {
          changed = detail::remove_value(dir, key_to_file_name(o.key)).has_value();
        } else if constexpr (std::is_same_v<T, op::DeleteMany>) {
          for (const auto& k : o.keys) changed = detail::remove_value(dir, key_to_file_name(k)).has_value() || changed;
        } else {
          result = for_each_regular_file(dir, [&](const std::filesystem::path& p) {
            changed = (::unlink(p.c_str()) == 0) || changed;
          });
        }
      },
      op);
  if (changed) {
    if (auto s = util::fs::sync_dir(dir); !s && result) result = std::unexpected(s.error());
  }
  return result;
}

}  // namespace orvik_kvdb
