// The router: the same for HTTP/1.1 and h2c.
#include "daemon/web_server.hpp"
#include "util/paths.hpp"
#include "util/will_exit.hpp"
#include "web/web.hpp"

namespace web {

namespace {

constexpr std::string_view kBadBoundary = "Invalid `boundary` for `multipart/form-data` request";

}  // namespace

/// True for a POST of "/upload" (with or without a query).
bool is_upload(const http::request_header<>& req) {
  // The path is decoded before the comparison, as route() does, so "/%75pload" counts as an upload
  // too; a malformed escape decodes to none, which equals no string.
  const std::string_view target(req.target().data(), req.target().size());
  return req.method() == http::verb::post && decode_path(target.substr(0, target.find('?'))) == "/upload";
}

Reply route(const http::request_header<>& req, const std::string* body) {
  const std::string_view target(req.target().data(), req.target().size());
  // The query is split off before decoding, so an escaped "%3F" stays part of the path. Without a
  // '?' the npos makes substr take the whole target.
  const auto q = target.find('?');
  const std::string_view raw_path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  const auto path = decode_path(raw_path);
  // This also refuses targets that are not paths, such as "*" or a full URL.
  if (!path || !path->starts_with('/')) return empty(http::status::bad_request);
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;

  if (*path == "/upload") {
    if (req.method() != http::verb::post) return empty(http::status::method_not_allowed);
    // A request without the field yields an empty string here, so it ends in the same 400 as a
    // malformed content type.
    const auto boundary = multipart_boundary(std::string_view(req[http::field::content_type]));
    if (!boundary || body == nullptr) {
      Reply r = text(http::status::bad_request, std::string(kBadBoundary), "text/plain; charset=utf-8");
      r.close = body == nullptr;  // the body was not read
      return r;
    }
    // From the exit's signal on, the stores' final write comes first: an upload is refused with the exit's reason.
    if (const auto why = will_exit::refuse_writes()) {
      return text(http::status::service_unavailable, std::string(*why), "text/plain; charset=utf-8");
    }
    const std::string dir = util::paths::sys(kUserFileDir).string();
    return text(http::status::ok, upload_reply(store_upload(*body, *boundary, dir)), "application/json");
  }
  if (*path == "/exiting") {
    if (!get) return empty(http::status::method_not_allowed);
    return text(http::status::ok, will_exit::will_exit() ? R"({"exiting":true})" : R"({"exiting":false})",
                "application/json");
  }
  // The slash in the prefix keeps "/files" out of this branch. Cutting five characters leaves
  // "/a.txt" of "/file/a.txt" and nothing of "/file", which then names the store's root directory.
  if (*path == "/file" || path->starts_with("/file/")) {
    if (!get) return empty(http::status::method_not_allowed);
    return static_file(util::paths::sys(kUserFileDir), std::string_view(*path).substr(5), raw_path, query,
                       std::nullopt);
  }
  if (!get) return empty(http::status::method_not_allowed);
  const fs::path ui = fs::path(kUiDir);
  // The UI's index page is also the fallback, so an unknown path gets that page with status 404.
  return static_file(ui, *path, raw_path, query, ui / "index.html");
}

}  // namespace web
