// Path confinement: URL paths decoded and kept inside their root.
#include <system_error>

#include "web/web.hpp"

namespace web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

/// The percent-decoded path; none when an escape is malformed.
std::optional<std::string> decode_path(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out.push_back(p[i]);
      continue;
    }
    if (i + 2 >= p.size()) return std::nullopt;
    const int hi = hex_value(p[i + 1]), lo = hex_value(p[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

/// The relative path that `rest` (a decoded URL path below a route) names; none when a component is ".." or
/// the text holds a NUL or a backslash.
std::optional<fs::path> confined(std::string_view rest) {
  fs::path out;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto slash = rest.find('/', start);
    const std::string_view c = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c == ".." || c.find('\0') != std::string_view::npos || c.find('\\') != std::string_view::npos) return std::nullopt;
    if (!c.empty() && c != ".") out /= std::string(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

namespace {

/// True when `p` (existing) lies inside `root` once symbolic links are resolved.
bool resolves_inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  const fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path c = fs::canonical(p, ec);
  if (ec) return false;
  const auto [ri, ci] = std::mismatch(r.begin(), r.end(), c.begin(), c.end());
  return ri == r.end();
}

}  // namespace

/// True when `root / rel` (existing; `rel` as confined() gives it, without ".." components) lies inside `root`
/// once symbolic links are resolved. Only a link below the root can lead out of it, so the whole path is
/// resolved (a system call per component of the root as well) only when a component of `rel` is a link.
bool inside(const fs::path& root, const fs::path& rel) {
  fs::path p = root;
  for (const auto& c : rel) {
    p /= c;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) return false;
    if (fs::is_symlink(st)) return resolves_inside(root, root / rel);
  }
  return true;
}

}  // namespace web
