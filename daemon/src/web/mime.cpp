/*
 * Picks a content type from a path's extension through a fixed table, without opening the file.
 */
#include <utility>

#include "web/web.hpp"

namespace web {

std::string_view mime_type(const fs::path& p) {
  const std::string ext = p.extension().string();
  // Keys include the dot because extension() returns it; the values view string literals, so a
  // result stays valid after the call.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".ico", "image/x-icon"}, {".webp", "image/webp"}, {".wasm", "application/wasm"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"},
      {".lua", "text/plain; charset=utf-8"}, {".log", "text/plain; charset=utf-8"}};
  for (const auto& [e, t] : kTypes)
    if (iequals(ext, e)) return t;
  // Reached for unlisted or absent extensions: "a.tar.gz" gives ".gz", and a file named just
  // ".html" has none.
  return "application/octet-stream";
}

}  // namespace web
