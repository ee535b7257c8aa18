#pragma once
// User files: the user file root (/data/user/file under the data root) and the path of a client's directory and
// file name below it, the depth-first walk of a tree, deletion, and ZIP archives (libzip) of directory trees with
// extraction by name pattern. The file and backup functions of the front ends work through these.
//   const auto& fs = *velmar::get_tool()->file;
//   auto path = fs.get_path(index);                 // root + dir + name, never outside the root
//   auto zip = Archive::open(path.value(), Archive::Mode::Create);
//   zip_file(*zip, "/data/user/cfg", [](std::string_view) { return true; }, "config", EntryOptions{.unix_permissions = 0755});
//   zip->close();
// Client names are confined to the root: leading "/" and "\" are dropped, and a ".." component is refused.
// Archive entries with an absolute name or a ".." component are never extracted.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;  // libzip's archive handle (zip_t)

namespace orvik::file {
class FileIndex;
}

namespace velmar::tool::file {

/// An error of the file functions: from the operating system, from the ZIP library, or a refused client path.
struct FileError {
  enum class Kind : std::uint8_t { Os, Zip, Refused };
  Kind kind = Kind::Os;
  int code = 0;         ///< Os: the errno; Zip: libzip's error number (ZIP_ER_*); Refused: 0
  std::string message;  ///< Zip: the library's text; Refused: the reason; Os: empty

  static FileError os(int err);
  static FileError refused(std::string reason);

  /// The text a client sees: Os "<description> (os error N)"; Zip and Refused the message.
  std::string display() const;
  bool operator==(const FileError&) const = default;
};

template <class T>
using FileResult = std::expected<T, FileError>;

/// "Password required to decrypt file": extraction met an encrypted entry.
inline constexpr std::string_view kPasswordRequired = "Password required to decrypt file";

/// The user file root and the paths below it. Immutable; shared by every front end. Thread: any.
class FileSystem {
 public:
  /// `root` is used as given (the services pass the system path of /data/user/file).
  explicit FileSystem(std::string root) : root_(std::move(root)) {}

  const std::string& root() const noexcept { return root_; }

  /// The root, then `dir` and then `name`, each without its leading run of "/" and "\" characters, appended as
  /// a component with a "/" in front unless the text so far ends in one (an empty part still adds the "/").
  /// Nothing is checked on disk. "." components pass; a ".." component in either part is refused, so the path
  /// never leaves the root.
  FileResult<std::string> get_path(std::string_view dir, std::string_view name) const;
  FileResult<std::string> get_path(const orvik::file::FileIndex& index) const;

  /// Deletes what `get_path` names: a directory with everything below it (symbolic links inside are removed,
  /// not followed), anything else as one file (a symbolic link itself). The root itself (also spelled with "."
  /// or empty components) is refused. A missing path is the system's "not found" error. Blocking.
  FileResult<void> remove(std::string_view dir, std::string_view name) const;

 private:
  std::string root_;
};

/// One entry of a walk: its path (the walked directory joined with the path below it) and its own kind
/// (symbolic links not followed).
struct WalkEntry {
  std::filesystem::path path;
  std::filesystem::file_type type = std::filesystem::file_type::none;
};

/// Lists the tree at `dir` depth first: `dir` itself first (followed when it is a symbolic link), every entry
/// before its contents, in the order the file system lists them; symbolic links below it are not followed.
/// Entries that cannot be read are skipped; a missing `dir` yields nothing. `visit` returns false to stop the
/// walk. Blocking.
void walk_tree(const std::filesystem::path& dir, const std::function<bool(const WalkEntry&)>& visit);

/// Attributes of the entries zip_file writes. Every entry gets the time 1980-01-01 00:00:00.
struct EntryOptions {
  bool deflate = true;  ///< file data deflated at the library's default level; false: stored
  /// Unix permission bits recorded with the entry (the kind bits are added); none: the library's default.
  std::optional<std::uint32_t> unix_permissions;
};

/// An open libzip archive. Dropping it without close() discards what was added. Thread: one at a time.
class Archive {
 public:
  enum class Mode : std::uint8_t {
    Read,    ///< an existing archive, read only
    Create,  ///< a new archive; an existing file of that name is replaced on close
    Append,  ///< the existing archive's entries are kept; a missing file or one that is not an archive is
             ///< written anew
  };
  static FileResult<Archive> open(const std::string& path, Mode mode);

  Archive(Archive&& o) noexcept : za_(o.za_) { o.za_ = nullptr; }
  Archive& operator=(Archive&& o) noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  /// Writes the archive (central directory) and closes it; the data of added files is read now. An archive
  /// without entries leaves no file.
  FileResult<void> close();

  ::zip* get() const noexcept { return za_; }

 private:
  explicit Archive(::zip* za) noexcept : za_(za) {}
  ::zip* za_ = nullptr;
};

/// Adds the tree at `src` to `archive`: every entry of walk_tree(src) whose path below `src` ("" for `src`
/// itself) `filter` accepts, named `prefix`, the last component of `src` and the path below it, joined by "/"
/// (no prefix part when `prefix` is empty). Directories become directory entries, regular files file entries,
/// anything else is skipped. A file that cannot be opened, or an entry that cannot be added (a name already in
/// the archive), ends the call with that error; the entries added before it stay. File data is read in chunks
/// when the archive is closed, so a later read failure is the close's error. Blocking.
FileResult<void> zip_file(Archive& archive, const std::string& src, const std::function<bool(std::string_view)>& filter,
                          std::string_view prefix, const EntryOptions& options);

/// One file entry of an archive and the place unzip_file gives it.
struct Extraction {
  std::uint64_t index = 0;     ///< the entry's index in the archive
  std::filesystem::path dest;  ///< below the target
};

/// The file entries that unzip_file extracts for `patterns` into `target`, in archive order, with their places,
/// by its rules below. Errors: an encrypted entry anywhere in the archive (kPasswordRequired), an entry that cannot
/// be read. Writes nothing. Blocking.
FileResult<std::vector<Extraction>> select_entries(Archive& archive, const std::vector<std::string>& patterns,
                                                   const std::string& target);

/// Reads the data of the entry `index` in pieces and hands each to `sink`, in order; the first error of either
/// ends it. Blocking.
FileResult<void> read_entry(Archive& archive, std::uint64_t index,
                            const std::function<FileResult<void>(std::string_view)>& sink);

/// Extracts from `archive`, in archive order, the file entries that a pattern selects into `target`. Directory
/// entries (names ending in "/" or "\") and entries whose name is absolute or has a ".." component are
/// skipped. A pattern ending in "*" selects the names that begin, component by component, with the pattern
/// without its trailing "*" (the prefix), and the entry goes to `target` plus the rest of its name; any other
/// pattern selects the entry of that name and the entries below it, which go to `target`, the pattern's last
/// component, then the rest. The first matching pattern wins; missing parent directories are created; files
/// are created or truncated, in place. An encrypted entry anywhere in the archive is refused before anything is
/// written (kPasswordRequired); the first other failure ends the call, and what was extracted stays. Blocking.
FileResult<void> unzip_file(Archive& archive, std::vector<std::string> patterns, const std::string& target);

/// Deletes every regular file of the tree at `dir` (walk_tree), one after another on a thread for blocking work;
/// directories, symbolic links and other entries stay. Failures are ignored.
boost::asio::awaitable<void> clear_all_files(std::string dir);

}  // namespace velmar::tool::file
