/*
 * Builds paths under one root from given directory and file names, removes what they point at, and
 * moves file trees into and out of zip archives with libzip. Packing walks a tree and adds the
 * accepted directories and regular files to an open Archive; file data is read only when close
 * writes the archive, so the files must stay in place until then. Unpacking first selects entries
 * by pattern and works out their destinations, then streams each to disk in chunks. Failures of
 * the system, the archive library or the path rules travel back as a FileError.
 */
#include "task/file.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "orvik/file.pb.h"
#include "path_parts.hpp"
#include "util/pools.hpp"
#include "util/to_the_end.hpp"
#include "zip_time.hpp"

namespace velmar::tool::file {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using parts::components;
using parts::strip_leading_separators;

/// Bytes moved per read and write when files go into and out of archives.
constexpr std::size_t kChunk = 8192;

constexpr std::string_view kParentRefused = "a \"..\" path component is not allowed";
constexpr std::string_view kRootRefused = "the user file root cannot be deleted";

/// The removals of `clear_all_files`, one at a time.
constinit util::ProcessPool g_removals{"orvik-file-rm", 1};

// Compares whole components, so "a/../b" is caught while "a..b" is an ordinary name.
bool has_parent_component(std::string_view part) {
  for (const auto c : components(part)) {
    if (c == "..") return true;
  }
  return false;
}

// Maps a library error to a FileError. A missing archive becomes ENOENT, so callers see the same
// error as for any missing file; the rest keep the library's code and text. The caller still owns
// e and must finalize it.
FileError zip_error(zip_error_t* e) {
  const int code = zip_error_code_zip(e);
  if (code == ZIP_ER_NOENT) return FileError::os(ENOENT);
  // A file the library could not open or read is the system's error, as for any other file.
  if ((code == ZIP_ER_OPEN || code == ZIP_ER_READ) && zip_error_system_type(e) == ZIP_ET_SYS &&
      zip_error_code_system(e) != 0) {
    return FileError::os(zip_error_code_system(e));
  }
  return FileError{FileError::Kind::Zip, code, zip_error_strerror(e)};
}

FileError zip_error_code(int code) {
  zip_error_t e;
  // For codes that carry a system error the library takes it from errno here, so this must run
  // right after the failed call.
  zip_error_init_with_code(&e, code);
  FileError out = zip_error(&e);
  zip_error_fini(&e);
  return out;
}

FileError archive_error(zip_t* za) { return zip_error(zip_get_error(za)); }

FileResult<void> set_attributes(zip_t* za, zip_uint64_t idx, mode_t kind, const EntryOptions& options) {
  // Every entry gets the same constant time stamp, so the archive does not depend on the files'
  // modification times.
  if (zip_file_set_dostime(za, idx, kDosTime, kDosDate, 0) != 0) return std::unexpected(archive_error(za));
  if (options.unix_permissions) {
    // The upper 16 bits hold the Unix mode, file kind included: a regular file with 0644 gives
    // 0100644, or 0x81A4, and so 0x81A40000.
    const zip_uint32_t attributes = (static_cast<zip_uint32_t>(kind) | (*options.unix_permissions & 07777U)) << 16;
    if (zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
      return std::unexpected(archive_error(za));
    }
  }
  return {};
}

FileResult<void> add_file(zip_t* za, const fs::path& path, const std::string& name, const EntryOptions& options) {
  // The data is read when the archive is written; a file that cannot be opened is reported here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError::os(errno));
  ::close(fd);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_file_create(path.c_str(), 0, 0, &err);
  if (src == nullptr) {
    FileError e = zip_error(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  zip_error_fini(&err);
  // On success the archive owns the source and frees it. On failure ownership stays here, hence
  // the zip_source_free below.
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, 0);
  if (idx < 0) {
    zip_source_free(src);
    return std::unexpected(archive_error(za));
  }
  const auto index = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, index, options.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
    return std::unexpected(archive_error(za));
  }
  return set_attributes(za, index, S_IFREG, options);
}

/// The place of an entry whose name has the components `name`, when `pattern` selects it.
std::optional<fs::path> destination(std::string_view pattern, const std::vector<std::string_view>& name,
                                    const std::string& target) {
  const bool prefix_pattern = pattern.ends_with('*');
  std::string_view prefix = pattern;
  while (prefix.ends_with('*')) prefix.remove_suffix(1);
  std::vector<std::string_view> head;
  if (prefix.starts_with('/')) head.push_back("/");  // an absolute prefix matches no entry
  for (const auto c : components(prefix)) head.push_back(c);
  // Matching goes by whole components: "a/b*" selects "a/b/c" but not "a/bc". The pattern "*"
  // leaves an empty head and selects every name.
  if (head.size() > name.size()) return std::nullopt;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] != name[i]) return std::nullopt;
  }
  fs::path dest(target);
  if (!prefix_pattern && !head.empty()) dest /= head.back();
  for (std::size_t i = head.size(); i < name.size(); ++i) dest /= name[i];
  return dest;
}

// One write may take only part of the data, so the loop goes on from where it stopped, and an
// interrupted call is repeated.
FileResult<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::os(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// An existing file at dest is overwritten. After a failure the part already written stays on disk.
FileResult<void> extract(Archive& archive, zip_uint64_t idx, const fs::path& dest) {
  const fs::path parent = dest.parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(FileError::os(ec.value()));
  }
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(FileError::os(errno));
  FileResult<void> result =
      read_entry(archive, idx, [fd](std::string_view piece) { return write_all(fd, piece.data(), piece.size()); });
  // A close may report a delayed write error, which counts only when no earlier error is there to
  // return.
  if (::close(fd) != 0 && result) result = std::unexpected(FileError::os(errno));
  return result;
}

}  // namespace

FileError FileError::os(int err) { return FileError{Kind::Os, err, {}}; }

FileError FileError::refused(std::string reason) { return FileError{Kind::Refused, 0, std::move(reason)}; }

std::string FileError::display() const {
  if (kind == Kind::Os) {
    return std::error_code(code, std::system_category()).message() + " (os error " + std::to_string(code) + ")";
  }
  return message;
}

// Leading separators are stripped, so an absolute name still lands below the root: with root
// "/data", "/a" and "b" give "/data/a/b". An empty dir gives "/data/b", without a doubled
// separator. The check is on the text alone; symbolic links are not resolved here.
FileResult<std::string> FileSystem::get_path(std::string_view dir, std::string_view name) const {
  std::string path = root_;
  for (std::string_view part : {dir, name}) {
    part = strip_leading_separators(part);
    if (has_parent_component(part)) return std::unexpected(FileError::refused(std::string(kParentRefused)));
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += part;
  }
  return path;
}

FileResult<std::string> FileSystem::get_path(const orvik::file::FileIndex& index) const {
  return get_path(index.dir(), index.name());
}

FileResult<void> FileSystem::remove(std::string_view dir, std::string_view name) const {
  auto path = get_path(dir, name);
  if (!path) return std::unexpected(path.error());
  // Two parts without components would name the root itself, and the removal below would take
  // everything in it.
  if (components(strip_leading_separators(dir)).empty() && components(strip_leading_separators(name)).empty()) {
    return std::unexpected(FileError::refused(std::string(kRootRefused)));
  }
  // Without its trailing "/" a symbolic link is examined (and removed) itself, never the directory it names.
  std::string& p = *path;
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return std::unexpected(FileError::os(ec.value()));
  if (st.type() == fs::file_type::directory) {
    // Deletes the whole tree; symbolic links inside it are removed, not followed.
    fs::remove_all(p, ec);
    if (ec) return std::unexpected(FileError::os(ec.value()));
    return {};
  }
  if (::unlink(p.c_str()) != 0) return std::unexpected(FileError::os(errno));
  return {};
}

// Visits dir first, then what lies below it, each directory before its contents. A false from
// visit ends the whole walk, not just one branch. Errors are not reported: the walk just ends, or
// skips an entry whose type cannot be read.
void walk_tree(const fs::path& dir, const std::function<bool(const WalkEntry&)>& visit) {
  std::error_code ec;
  // The starting path is followed when it is a symbolic link; below it links are reported as links
  // and not entered.
  const auto st = fs::status(dir, ec);
  if (ec) return;
  if (!visit(WalkEntry{dir, st.type()})) return;
  if (st.type() != fs::file_type::directory) return;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    if (type_ec) continue;
    if (!visit(WalkEntry{it->path(), type})) return;
  }
}

Archive& Archive::operator=(Archive&& o) noexcept {
  if (this != &o) {
    // The archive held so far is dropped together with its unwritten changes.
    if (za_ != nullptr) zip_discard(za_);
    za_ = std::exchange(o.za_, nullptr);
  }
  return *this;
}

// Discards without writing: additions reach the disk only through close, whose errors can be
// returned.
Archive::~Archive() {
  if (za_ != nullptr) zip_discard(za_);
}

FileResult<Archive> Archive::open(const std::string& path, Mode mode) {
  int flags = 0;
  switch (mode) {
    case Mode::Read:
      flags = ZIP_RDONLY;
      break;
    case Mode::Create:
      flags = ZIP_CREATE | ZIP_TRUNCATE;
      break;
    case Mode::Append:
      flags = ZIP_CREATE;
      break;
  }
  int code = 0;
  zip_t* za = zip_open(path.c_str(), flags, &code);
  // In Append mode a file that is not a zip archive is replaced by a new one instead of failing.
  if (za == nullptr && mode == Mode::Append && code == ZIP_ER_NOZIP) {
    za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  }
  if (za == nullptr) return std::unexpected(zip_error_code(code));
  return Archive(za);
}

// Writes the pending changes. The handle is gone afterwards either way, since a failed zip_close
// leaves it to be discarded here; a second call does nothing and succeeds.
FileResult<void> Archive::close() {
  if (za_ == nullptr) return {};
  if (zip_close(za_) == 0) {
    za_ = nullptr;
    return {};
  }
  // The error belongs to the handle and must be read before the discard.
  FileError e = archive_error(za_);
  zip_discard(za_);
  za_ = nullptr;
  return std::unexpected(std::move(e));
}

// Names entries under the last component of src, after the prefix: src "/data/x/" with prefix "p/"
// stores "/data/x/a/b" as "p/x/a/b". The first error stops the walk and is returned; entries added
// before it stay pending in the archive.
FileResult<void> zip_file(Archive& archive, const std::string& src, const std::function<bool(std::string_view)>& filter,
                          std::string_view prefix, const EntryOptions& options) {
  zip_t* za = archive.get();
  fs::path base = fs::path(src).lexically_normal();
  // A trailing "/" leaves no file name, so it is dropped to get at the last component.
  if (!base.has_filename()) base = base.parent_path();
  const std::string top = base.filename().string();
  // Without a last component ("/", "..") the entries have no name relative to the parent: nothing is added.
  if (top.empty() || top == "." || top == "..") return {};
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string head = prefix.empty() ? top : std::string(prefix) + "/" + top;

  FileResult<void> result;
  walk_tree(base, [&](const WalkEntry& e) {
    std::string rel;
    if (e.path != base) {
      rel = e.path.lexically_relative(base).generic_string();
      if (rel.empty() || rel == ".") return true;
    }
    // The filter sees the path relative to src, empty for src itself. Rejecting a directory leaves
    // out only its own entry; its contents are still visited.
    if (!filter(rel)) return true;
    const std::string name = rel.empty() ? head : head + "/" + rel;
    if (e.type == fs::file_type::directory) {
      const zip_int64_t idx = zip_dir_add(za, name.c_str(), 0);
      if (idx < 0) {
        result = std::unexpected(archive_error(za));
      } else {
        result = set_attributes(za, static_cast<zip_uint64_t>(idx), S_IFDIR, options);
      }
    } else if (e.type == fs::file_type::regular) {
      result = add_file(za, e.path, name, options);
    }
    return result.has_value();
  });
  return result;
}

// Works out the destinations without writing anything. Results follow the archive's order, and an
// empty pattern list selects nothing.
FileResult<std::vector<Extraction>> select_entries(Archive& archive, const std::vector<std::string>& patterns,
                                                   const std::string& target) {
  zip_t* za = archive.get();
  std::vector<Extraction> out;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, idx, 0, &st) != 0) return std::unexpected(archive_error(za));
    // Checked before any pattern, so one encrypted entry fails the whole selection even if no
    // pattern would pick it.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return std::unexpected(FileError{FileError::Kind::Zip, ZIP_ER_NOPASSWD, std::string(kPasswordRequired)});
    }
    const char* raw = zip_get_name(za, idx, 0);
    if (raw == nullptr) return std::unexpected(archive_error(za));
    const std::string_view name(raw);
    if (name.empty() || name.ends_with('/') || name.ends_with('\\')) continue;  // a directory entry
    // Only names that stay below the target: relative, without ".." components, naming something.
    if (name.starts_with('/') || has_parent_component(name)) continue;
    const auto parts = components(name);
    if (parts.empty()) continue;
    for (const auto& pattern : patterns) {
      auto dest = destination(pattern, parts, target);
      if (!dest) continue;
      out.push_back(Extraction{idx, std::move(*dest)});
      // The first matching pattern decides, so an entry is extracted at most once.
      break;
    }
  }
  return out;
}

// Hands the entry to sink in pieces of at most kChunk bytes. The buffer is reused, so a piece is
// valid only during its call. An error from sink stops the reading and is returned.
FileResult<void> read_entry(Archive& archive, std::uint64_t index,
                            const std::function<FileResult<void>(std::string_view)>& sink) {
  zip_t* za = archive.get();
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) return std::unexpected(archive_error(za));
  FileResult<void> result;
  std::array<char, kChunk> buf;
  while (result) {
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      // Read errors are kept on the open entry, not on the archive.
      result = std::unexpected(zip_error(zip_file_get_error(zf)));
    } else if (n == 0) {
      break;
    } else {
      result = sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
  }
  zip_fclose(zf);
  return result;
}

FileResult<void> unzip_file(Archive& archive, std::vector<std::string> patterns, const std::string& target) {
  // Selection finishes before the first write, so a refused archive leaves the target untouched.
  // If a later extraction fails, the files already written remain.
  auto chosen = select_entries(archive, patterns, target);
  if (!chosen) return std::unexpected(chosen.error());
  for (const Extraction& e : *chosen) {
    if (auto r = extract(archive, e.index, e.dest); !r) return r;
  }
  return {};
}

// Deletes regular files only; directories and symbolic links below dir stay. A file that cannot be
// removed is skipped without a report.
asio::awaitable<void> clear_all_files(std::string dir) {
  std::vector<fs::path> files;
  // The list is complete before the first removal, so the directories do not change under the
  // iterator.
  walk_tree(dir, [&files](const WalkEntry& e) {
    if (e.type == fs::file_type::regular) files.push_back(e.path);
    return true;
  });
  for (auto& f : files) {
    // A local, not a temporary of the co_await: GCC 12 destroys such a temporary twice.
    auto remove = [path = std::move(f)] {
      std::error_code ec;
      fs::remove(path, ec);
    };
    co_await util::to_the_end(g_removals.get().get_executor(), std::move(remove));
  }
}

}  // namespace velmar::tool::file
