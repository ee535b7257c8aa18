#pragma once
// The data root: every absolute system path (/data/..., /recovery/..., /tmp/upgrade, /dev/...) is built here.
#include <filesystem>
#include <string_view>

namespace util::paths {

/// The data root: the environment variable ORVIK_ROOT, or "/" when it is unset or empty.
/// Read on every call, so tests can point it at a temporary directory.
std::filesystem::path data_root();

/// Builds a system path under the data root. `absolute` is written as on the target ("/data/user/db");
/// with ORVIK_ROOT=/tmp/x the result is "/tmp/x/data/user/db", with the default root it is unchanged.
std::filesystem::path sys(std::string_view absolute);

/// True when `name` can be used as one path component inside a directory that confines client-supplied
/// names: not empty, not "." or "..", no "/" and no NUL byte.
bool is_plain_name(std::string_view name) noexcept;

}  // namespace util::paths
