#pragma once
// The parts of a client-given relative path, as the file area and the file operations read them.
#include <string_view>
#include <vector>

namespace velmar::tool::file::parts {

/// `part` without its leading separators ('/' and '\').
inline std::string_view strip_leading_separators(std::string_view part) {
  while (!part.empty() && (part.front() == '/' || part.front() == '\\')) part.remove_prefix(1);
  return part;
}

/// The "/"-separated components of `part` without empty and "." ones.
inline std::vector<std::string_view> components(std::string_view part) {
  std::vector<std::string_view> out;
  while (!part.empty()) {
    const auto slash = part.find('/');
    const std::string_view c = part.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    part.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace velmar::tool::file::parts
