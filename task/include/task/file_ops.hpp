#pragma once
// The operations of the user file area that clients call (the JSON-RPC file methods): write, create and delete,
// download, rename, read and list files, and pack, unpack and list ZIP archives. Every client path goes through
// FileSystem::get_path (task/file.hpp), so nothing outside the user file root is named, and the root itself is
// never deleted.
//   auto r = co_await velmar::tool::file::save_file(fs, request);   // FileResult<void>
// Blocking work runs on a small pool of threads of its own; the awaiting coroutine keeps its executor.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvik/file.pb.h"
#include "task/file.hpp"

namespace velmar::tool::file {

/// "address not available": an unusable URL, or an empty source or target name of a rename.
inline constexpr std::string_view kAddrNotAvailable = "address not available";
/// "not connected": no response from the download's server (unsupported scheme, name, connection, TLS).
inline constexpr std::string_view kNotConnected = "not connected";
/// "invalid data": the download's body could not be read.
inline constexpr std::string_view kInvalidData = "invalid data";

/// Limits of download_file (libcurl, http and https only, certificates checked).
struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  /// A transfer that receives nothing for this long fails (whole seconds, at least 1).
  std::chrono::seconds read_timeout{30};
  /// The largest body accepted.
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
};

/// The largest file load_file reads (it goes to the client in one reply).
inline constexpr std::uint64_t kMaxLoadBytes = 10485760;

/// `file` absent: deletes the path (a directory with its tree; FileSystem::remove). `is_dir`: creates the
/// directory with its parents. Otherwise writes `data` into the file (parents created, truncated, mode 0755,
/// data synced).
boost::asio::awaitable<FileResult<void>> save_file(std::shared_ptr<const FileSystem> fs, orvik::file::SaveFileRequest req);

/// GETs `url` into `dir`/`name` (the name defaults to the URL path's last segment, then its host). The body goes
/// to a temporary file beside the target, renamed over it once complete (mode 0755, synced). Errors:
/// kAddrNotAvailable (no absolute URL with a host), kNotConnected (no response), "http status N" (not 2xx),
/// "timed out" (connect or read time-out), "download larger than N bytes", kInvalidData (the body broke off).
boost::asio::awaitable<FileResult<void>> download_file(std::shared_ptr<const FileSystem> fs,
                                                       orvik::file::DownloadFileRequest req, DownloadOptions options = {});

/// Renames (the system's rename). Errors: kAddrNotAvailable when either name is empty.
boost::asio::awaitable<FileResult<void>> rename_file(std::shared_ptr<const FileSystem> fs,
                                                     orvik::file::RenameFileRequest req);

/// A directory: `is_dir` and no data; a file: its bytes (at most kMaxLoadBytes, else "file larger than N bytes").
boost::asio::awaitable<FileResult<orvik::file::File>> load_file(std::shared_ptr<const FileSystem> fs,
                                                                orvik::file::FileIndex index);

/// The entries of the directory in listing order whose names start with `prefix` and end with `suffix`; symbolic
/// links are left out.
boost::asio::awaitable<FileResult<orvik::file::LoadFileListResponse>> load_file_list(
    std::shared_ptr<const FileSystem> fs, orvik::file::LoadFileListRequest req);

/// Adds each of `files` (below the root; missing ones skipped) under the prefix `dir` to the archive, keeping its
/// entries when it is one; any other file of that name is replaced whole. Entries deflated, mode 0755, time
/// 1980-01-01.
boost::asio::awaitable<FileResult<void>> zip(std::shared_ptr<const FileSystem> fs, orvik::file::ZipRequest req);

/// Extracts the entries `files` selects (unzip_file patterns) into `dir`, created first.
boost::asio::awaitable<FileResult<void>> unzip(std::shared_ptr<const FileSystem> fs, orvik::file::UnzipRequest req);

/// The direct children of `dir` inside the archive (by their own entries), by name; directories without their
/// trailing "/".
boost::asio::awaitable<FileResult<orvik::file::LoadZipListResponse>> load_zip_list(
    std::shared_ptr<const FileSystem> fs, orvik::file::LoadZipListRequest req);

/// The safe names of the archive's entries in archive order (no absolute name, no ".." component), as text
/// (invalid UTF-8 replaced).
FileResult<std::vector<std::string>> entry_names(Archive& archive);

/// Runs `f` on the file area's pool of blocking threads; completes when it has returned, whatever cancels the
/// caller meanwhile (util::to_the_end).
boost::asio::awaitable<void> on_blocking(std::function<void()> f);

}  // namespace velmar::tool::file
