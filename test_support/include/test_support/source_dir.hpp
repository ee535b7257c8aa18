#pragma once
// The checkout the tests were built from. Only test_support's own source knows its path, so that no other test
// source carries it on its command line (a compile of the same source from another checkout is a cache hit).
#include <filesystem>

namespace test_support {

/// The source tree's root.
const std::filesystem::path& source_dir();
/// The robot assets of the source tree (`<root>/assets`).
std::filesystem::path source_assets();

}  // namespace test_support
