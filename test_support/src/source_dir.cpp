/*
 * Gives tests the source tree's path, fixed at build time by the ORVIK_SOURCE_DIR macro.
 */
#include "test_support/source_dir.hpp"

namespace test_support {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir(ORVIK_SOURCE_DIR);
  return dir;
}

std::filesystem::path source_assets() { return source_dir() / "assets"; }

}  // namespace test_support
