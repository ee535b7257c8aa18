#pragma once
// Durable file writes: a file is either its complete old content or its complete new content.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace util::fs {

/// Writes `bytes` to `dst` durably: a temporary file in the same directory is written and fsynced, renamed
/// over `dst`, and the directory is fsynced. `mode` is the new file's permission bits.
/// Thread: any; blocking I/O, never from a realtime thread. On failure the temporary file is removed and
/// `dst` keeps its previous content.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& dst, std::string_view bytes,
                                                       unsigned mode = 0644);

/// Reads a whole file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

/// fsyncs a directory so that renames and creations in it survive a power loss.
std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir);

}  // namespace util::fs
