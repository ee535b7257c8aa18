#pragma once
// Directory I/O of the file store's writer: atomic replacement of one value file and removal.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace orvik_kvdb::detail {

/// Replaces dir/name with `value`: writes dir/name + "~tmp" (mode 0666 less the umask), syncs its data, renames
/// it over dir/name. The directory itself is not synced (the caller syncs once per batch). On failure the
/// temporary file is removed and dir/name keeps its previous content.
std::expected<void, std::error_code> write_value(const std::filesystem::path& dir, std::string_view name,
                                                 std::string_view value);

/// Removes dir/name; a missing file is success.
std::expected<void, std::error_code> remove_value(const std::filesystem::path& dir, std::string_view name);

/// Errors that retrying cannot mend (the name can never be a file of this directory).
bool is_permanent(std::error_code ec) noexcept;

/// The UTF-8 text of `in` with every invalid sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view in);

}  // namespace orvik_kvdb::detail
