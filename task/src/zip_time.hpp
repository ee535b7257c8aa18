#pragma once
// The time stamp of every entry the file area and the backups write into an archive.
#include <zip.h>

namespace velmar::tool::file {

/// 1980-01-01 00:00:00 in MS-DOS form.
inline constexpr zip_uint16_t kDosTime = 0;
inline constexpr zip_uint16_t kDosDate = (0U << 9) | (1U << 5) | 1U;

}  // namespace velmar::tool::file
