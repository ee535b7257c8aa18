#pragma once
// A whole file put in place the way the file stores replace their value files (kvdb/kvdb.hpp): its bytes go to a
// temporary file beside it, named as the stores name theirs, and it is renamed over the file once its data is on
// disk, so the file holds its complete old or its complete new content whatever happens meanwhile. A store never
// takes such a temporary file for a key, and removes it when it is opened (is_temp_file_name, kvdb/ops.hpp).
// For writers other than a store's own: a restore writes the stores' directories (while they are held,
// kvdb/writers.hpp) and the user files this way.
//   auto f = orvik_kvdb::StagedFile::create(dir / "kinematic%2Ftcp");
//   f->append(bytes); f->close();   // then sync its data, or its whole file system for many files at once
//   f->commit();
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace orvik_kvdb {

namespace detail {
class StagedValue;
}

/// One file staged beside its place. Thread: one at a time.
class StagedFile {
 public:
  /// Creates the temporary file (mode 0666 less the umask) beside `path`, whose directory must exist.
  static std::expected<StagedFile, std::error_code> create(std::filesystem::path path);
  /// The same under the caller's name `temp_name`: one the stores take for a temporary file (is_temp_file_name,
  /// else EINVAL), so that a writer can tell its own files from others' (a restore's, from a user's file that only
  /// looks temporary). An existing file of that name is overwritten.
  static std::expected<StagedFile, std::error_code> create(std::filesystem::path path, std::string_view temp_name);

  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) noexcept;
  /// Removes the temporary file unless it was committed.
  ~StagedFile();

  /// Appends `bytes`. On failure the temporary file is removed.
  std::expected<void, std::error_code> append(std::string_view bytes);
  /// Closes the file without waiting for its data: before commit, the caller syncs it (sync) or the whole file
  /// system it lies on. On failure the temporary file is removed.
  std::expected<void, std::error_code> close();
  /// Waits until its data is on stable storage (this file's alone) and closes it. On failure the temporary file
  /// is removed.
  std::expected<void, std::error_code> sync();
  /// Renames the temporary file over `path`; the directory's sync that makes the rename durable is the caller's.
  /// On failure the temporary file is removed and `path` keeps what it held.
  std::expected<void, std::error_code> commit();
  /// Removes the temporary file (if it is still there).
  void discard();

  /// The file it replaces.
  const std::filesystem::path& path() const noexcept { return path_; }
  /// The temporary file beside it.
  const std::filesystem::path& staged_path() const noexcept;

 private:
  StagedFile(std::filesystem::path path, std::unique_ptr<detail::StagedValue> file);
  std::filesystem::path path_;
  std::unique_ptr<detail::StagedValue> file_;
};

}  // namespace orvik_kvdb
