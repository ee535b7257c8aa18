#pragma once
// What the sources of the web server share: the reply a request gets, the router, the HTTP/1.1 and h2c
// sessions, and the text and path helpers more than one of them needs. Internal to the daemon library; the
// server's contract is daemon/web_server.hpp.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace util {
class Reactors;
}

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kTarget = "web";
/// The most body bytes any other request may carry (it is read and dropped).
inline constexpr std::size_t kMaxOtherBody = 65536;
inline constexpr auto kDrainTime = std::chrono::seconds(5);
inline constexpr std::size_t kDrainLimit = 64u << 20;

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- MIME types (mime.cpp) ----------------------------------------------------------------------------------

/// The content type of a file, by its extension (any case); "application/octet-stream" for the rest.
std::string_view mime_type(const fs::path& p);

// ---- Path confinement (paths.cpp) ---------------------------------------------------------------------------

/// The percent-decoded path; none when an escape is malformed.
std::optional<std::string> decode_path(std::string_view p);

/// The relative path that `rest` (a decoded URL path below a route) names; none when a component is ".." or
/// the text holds a NUL or a backslash.
std::optional<fs::path> confined(std::string_view rest);

/// True when `root / rel` (existing; `rel` as confined() gives it, without ".." components) lies inside `root`
/// once symbolic links are resolved.
bool inside(const fs::path& root, const fs::path& rel);

// ---- Replies and static files (static_files.cpp) ------------------------------------------------------------

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::string_view content_type;
  std::optional<fs::path> file;  // served from the file instead of body
  std::string location;
  bool close = false;
};

inline Reply empty(http::status s) {
  Reply r;
  r.status = s;
  return r;
}

inline Reply text(http::status s, std::string body, std::string_view content_type) {
  Reply r = empty(s);
  r.body = std::move(body);
  r.content_type = content_type;
  return r;
}

/// A static file of `root` named by the decoded path `rest`; `url_path` is the request's path (for redirects),
/// `fallback` the page answered with 404 when nothing is found (none: an empty 404).
Reply static_file(const fs::path& root, std::string_view rest, std::string_view url_path, std::string_view query,
                  std::optional<fs::path> fallback);

// ---- Routing (routing.cpp) ----------------------------------------------------------------------------------

/// True for a POST of "/upload" (with or without a query).
bool is_upload(const http::request_header<>& req);

/// The reply to a request whose body is `body` (null: the body was not read), over either protocol.
Reply route(const http::request_header<>& req, const std::string* body);

// ---- Sessions (http1.cpp, h2c.cpp) --------------------------------------------------------------------------

/// Serves an HTTP/2 connection whose first bytes (the preface at least) are in `buffer`: on one of `threads`
/// (util::h2::serve), or on a strand of its own without them.
asio::awaitable<void> h2_session(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 std::chrono::milliseconds idle, util::Reactors* threads);

/// Reads the connection's first bytes into `buffer` until they either are the HTTP/2 preface or cannot become
/// it; true for HTTP/2. False also when the client is gone (`ec` set).
asio::awaitable<bool> starts_with_preface(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          std::chrono::milliseconds idle, beast::error_code& ec);

/// Serves one accepted connection to its end: h2c when it opens with the HTTP/2 preface (on one of
/// `h2_threads` when given), else HTTP/1.1.
asio::awaitable<void> connection(tcp::socket socket, std::chrono::milliseconds idle, util::Reactors* h2_threads);

}  // namespace web
