#pragma once
// Directory I/O of the file store's writer: atomic replacement of one value file and removal.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <functional>
#include <utility>

#include "kvdb/kvdb.hpp"

namespace orvik_kvdb::detail {

/// One value written to a temporary file of a database directory, waiting to be renamed over its value file.
/// The temporary file's name is short whatever the key ("~tmp." and a number unique within the process), so
/// every value file name the file system accepts can be written. The file is removed unless committed.
class StagedValue {
 public:
  explicit StagedValue(const std::filesystem::path& dir);
  ~StagedValue();
  StagedValue(StagedValue&& o) noexcept : path_(std::move(o.path_)), pending_(std::exchange(o.pending_, false)) {}
  StagedValue& operator=(StagedValue&&) = delete;

  /// Creates the temporary file (mode 0666 less the umask) holding `value`, syncing its data when
  /// `sync_data`. On failure nothing is left.
  std::expected<void, std::error_code> write(std::string_view value, bool sync_data);
  /// Renames the temporary file over the value file `name` of the directory. On failure the temporary file is
  /// removed and the value file keeps its previous content.
  std::expected<void, std::error_code> commit(std::string_view name);
  /// Removes the temporary file (if it is still there).
  void discard();

 private:
  std::filesystem::path path_;
  bool pending_ = false;  // the temporary file exists
};

/// Replaces dir/name with `value`: stages it with its data synced and renames it over dir/name. The directory
/// itself is not synced (the caller syncs once per batch). On failure dir/name keeps its previous content.
std::expected<void, std::error_code> write_value(const std::filesystem::path& dir, std::string_view name,
                                                 std::string_view value);

/// Flushes the whole file system that holds `dir` to stable storage (one call for a large batch instead of
/// one data sync per file).
std::expected<void, std::error_code> sync_filesystem(const std::filesystem::path& dir);

/// Writes every entry of `sets` (file names from the keys) as write_value does; a batch of kBatchSync entries
/// or more syncs the file system once instead of each file's data. Reports each key's outcome through
/// `done(key, error)` (no error: written). The directory itself is not synced.
inline constexpr std::size_t kBatchSync = 16;
void write_all(const std::filesystem::path& dir, const KeyMap<Bytes>& sets,
               const std::function<void(const std::string&, std::error_code)>& done);

/// Removes dir/name; a missing file (a name too long for the file system included) is success.
std::expected<void, std::error_code> remove_value(const std::filesystem::path& dir, std::string_view name);

/// Errors that retrying cannot mend (the name can never be a file of this directory).
bool is_permanent(std::error_code ec) noexcept;

/// The UTF-8 text of `in` with every invalid sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view in);

}  // namespace orvik_kvdb::detail
