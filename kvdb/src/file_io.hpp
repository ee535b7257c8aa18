#pragma once
// Directory I/O of the file store's writer: atomic replacement of one value file and removal.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <functional>

#include "kvdb/kvdb.hpp"

namespace orvik_kvdb::detail {

/// Replaces dir/name with `value`: writes dir/name + "~tmp" (mode 0666 less the umask), syncs its data, renames
/// it over dir/name. The directory itself is not synced (the caller syncs once per batch). On failure the
/// temporary file is removed and dir/name keeps its previous content.
std::expected<void, std::error_code> write_value(const std::filesystem::path& dir, std::string_view name,
                                                 std::string_view value);

/// The two halves of write_value, for batches: stage writes dir/name + "~tmp" (syncing its data when
/// `sync_data`), commit renames it over dir/name, discard removes it.
std::expected<void, std::error_code> stage_value(const std::filesystem::path& dir, std::string_view name,
                                                 std::string_view value, bool sync_data);
std::expected<void, std::error_code> commit_value(const std::filesystem::path& dir, std::string_view name);
void discard_staged(const std::filesystem::path& dir, std::string_view name);

/// Flushes the whole file system that holds `dir` to stable storage (one call for a large batch instead of
/// one data sync per file).
std::expected<void, std::error_code> sync_filesystem(const std::filesystem::path& dir);

/// Writes every entry of `sets` (file names from the keys) as write_value does; a batch of kBatchSync entries
/// or more syncs the file system once instead of each file's data. Reports each key's outcome through
/// `done(key, error)` (no error: written). The directory itself is not synced.
inline constexpr std::size_t kBatchSync = 16;
void write_all(const std::filesystem::path& dir, const KeyMap<Bytes>& sets,
               const std::function<void(const std::string&, std::error_code)>& done);

/// Removes dir/name; a missing file is success.
std::expected<void, std::error_code> remove_value(const std::filesystem::path& dir, std::string_view name);

/// Errors that retrying cannot mend (the name can never be a file of this directory).
bool is_permanent(std::error_code ec) noexcept;

/// The UTF-8 text of `in` with every invalid sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view in);

}  // namespace orvik_kvdb::detail
