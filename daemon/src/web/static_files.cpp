// Static files: a file of a root (or its directory's index.html) as a reply, with redirects and a fallback page.
#include <system_error>

#include "web/web.hpp"

namespace web {

namespace {

/// The regular file `p` (whose status `st` is known, or is looked up) as the reply with status `s`, or none
/// when it is no regular file.
std::optional<Reply> file_reply(const fs::path& p, http::status s, std::optional<fs::file_status> st = {}) {
  std::error_code ec;
  if (!fs::is_regular_file(st ? *st : fs::status(p, ec))) return std::nullopt;
  Reply r = empty(s);
  r.content_type = mime_type(p);
  r.file = p;
  return r;
}

}  // namespace

/// A static file of `root` named by the decoded path `rest`; `url_path` is the request's path (for redirects),
/// `fallback` the page answered with 404 when nothing is found (none: an empty 404).
Reply static_file(const fs::path& root, std::string_view rest, std::string_view url_path, std::string_view query,
                  std::optional<fs::path> fallback) {
  const auto missing = [&] {
    if (fallback)
      if (auto r = file_reply(*fallback, http::status::not_found)) return *r;
    return empty(http::status::not_found);
  };
  const auto rel = confined(rest);
  if (!rel) return empty(http::status::bad_request);
  fs::path p = root / *rel;
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return missing();
  if (!inside(root, *rel)) return empty(http::status::bad_request);
  if (fs::is_directory(st)) {
    if (!url_path.ends_with('/')) {
      Reply r = empty(http::status::temporary_redirect);
      r.location = std::string(url_path) + "/" + (query.empty() ? "" : "?" + std::string(query));
      return r;
    }
    p /= "index.html";
    st = fs::status(p, ec);
    if (ec || !fs::exists(st) || !inside(root, *rel / "index.html")) return missing();
  }
  if (auto r = file_reply(p, http::status::ok, st)) return *r;
  return missing();
}

}  // namespace web
