/*
 * Places absolute paths under the directory in ORVIK_ROOT, or under / when it is unset or empty.
 */
#include "util/paths.hpp"

#include <cstdlib>

namespace util::paths {

std::filesystem::path data_root() {
  const char* env = std::getenv("ORVIK_ROOT");
  if (env == nullptr || *env == '\0') return "/";
  return env;
}

// Leading slashes are stripped because operator/ lets an absolute right side replace the root.
std::filesystem::path sys(std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return data_root() / std::filesystem::path(absolute);
}

bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace util::paths
