#include "daemon/web_server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <system_error>

#include "util/accept.hpp"
#include "util/h2.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/thread.hpp"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "web";
constexpr std::string_view kBadBoundary = "Invalid `boundary` for `multipart/form-data` request";
/// The most body bytes any other request may carry (it is read and dropped).
constexpr std::size_t kMaxOtherBody = 65536;
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr std::size_t kDrainLimit = 64u << 20;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// Splits "a; b=c; d=\"e;f\"" at the semicolons outside quotes.
std::vector<std::string_view> split_params(std::string_view s) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' && (i == 0 || s[i - 1] != '\\')) quoted = !quoted;
    if (s[i] == ';' && !quoted) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trim(s.substr(start)));
  return out;
}

/// A parameter value: a quoted string without its quotes or the bare token. Only \" is undone inside quotes:
/// browsers send file names unescaped, and a backslash there is a Windows path separator.
std::string param_value(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && v[i + 1] == '"' && i + 2 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

/// The value of parameter `key` of a header value's parameter list.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  const auto params = split_params(value);
  for (std::size_t i = 1; i < params.size(); ++i) {
    const auto eq = params[i].find('=');
    if (eq == std::string_view::npos) continue;
    if (iequals(trim(params[i].substr(0, eq)), key)) return param_value(trim(params[i].substr(eq + 1)));
  }
  return std::nullopt;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

/// Creates `path` for writing, failing when anything (a file, a link, a directory) is there already.
int create_new(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}

/// Tries of numbered names for one part before it is skipped.
constexpr int kNumberTries = 8;

std::uint32_t next_upload_number() {
  static std::atomic<std::uint32_t> next{[] {
    std::random_device rd;
    return rd() % 1000000000u + 1;  // nine digits at most
  }()};
  const std::uint32_t n = next.fetch_add(1, std::memory_order_relaxed);
  return n % 1000000000u + 1;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '\0') continue;
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '_' : c);
  }
  if (out == "." || out == "..") out.clear();
  return out;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto params = split_params(content_type);
  if (params.empty() || !iequals(params[0], "multipart/form-data")) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), delimiter_("--" + std::move(boundary)) {}

std::expected<std::optional<Part>, std::string> MultipartReader::next() {
  if (error_) return std::unexpected(*error_);
  if (done_) return std::nullopt;
  const auto fail = [this](std::string text) -> std::expected<std::optional<Part>, std::string> {
    error_ = std::move(text);
    return std::unexpected(*error_);
  };
  if (!started_) {
    // The first delimiter may follow a preamble; it starts the body or a line.
    std::size_t at = body_.starts_with(delimiter_) ? 0 : body_.find("\r\n" + delimiter_);
    if (at == std::string_view::npos) return fail("no multipart delimiter");
    pos_ = at == 0 ? delimiter_.size() : at + 2 + delimiter_.size();
    started_ = true;
  }
  // pos_ is just behind a delimiter: "--" ends the body, CRLF (after optional blanks) starts a part.
  std::string_view rest = body_.substr(pos_);
  if (!rest.starts_with("--")) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
      rest.remove_prefix(1);
      ++pos_;
    }
  }
  if (rest.starts_with("--")) {
    done_ = true;
    return std::nullopt;
  }
  if (!rest.starts_with("\r\n")) return fail(rest.size() < 2 ? "multipart body cut off" : "malformed delimiter");
  const std::size_t headers_begin = pos_ + 2;
  const std::size_t headers_end = body_.find("\r\n\r\n", headers_begin);
  if (headers_end == std::string_view::npos) return fail("multipart part headers cut off");
  Part part;
  bool has_disposition = false;
  std::string_view headers = body_.substr(headers_begin, headers_end - headers_begin);
  while (!headers.empty()) {
    const auto eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("malformed part header");
    if (!iequals(trim(line.substr(0, colon)), "content-disposition")) continue;
    const std::string_view value = trim(line.substr(colon + 1));
    has_disposition = true;
    part.name = header_param(value, "name").value_or("");
    part.filename = header_param(value, "filename");
  }
  if (!has_disposition) return fail("part without content disposition");
  const std::size_t content_begin = headers_end + 4;
  // The content ends at the first CRLF + delimiter that is followed by "--" or by CRLF (after optional
  // blanks); the same text followed by anything else is content.
  const std::string close = "\r\n" + delimiter_;
  std::size_t end = content_begin;
  for (;; ++end) {
    end = body_.find(close, end);
    if (end == std::string_view::npos) return fail("multipart part cut off");
    std::string_view after = body_.substr(end + close.size());
    if (after.starts_with("--")) break;
    while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
    if (after.starts_with("\r\n")) break;
    if (after.size() < 2) return fail("multipart part cut off");
  }
  part.content = body_.substr(content_begin, end - content_begin);
  pos_ = end + 2 + delimiter_.size();
  return part;
}

std::string time_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(buf, n);
}

std::vector<std::string> store_upload(std::string_view body, const std::string& boundary, const std::string& dir) {
  std::vector<std::string> paths;
  MultipartReader reader(body, boundary);
  for (;;) {
    auto part = reader.next();
    if (!part || !*part) break;  // a cut-off or malformed body ends the upload like its end
    if ((*part)->name != "file") continue;
    const std::string base = safe_file_name((*part)->filename.value_or(""));
    // The name as given when free; else time-stamped; a name taken even then gets a number from a
    // process-wide counter that starts at a random value, so an upload never replaces a file and finds a free
    // name in a bounded number of tries however many numbered names of it exist.
    std::string name = base;
    int fd = base.empty() ? -1 : create_new(dir + "/" + name);
    if (fd < 0 && (base.empty() || errno == EEXIST)) {
      const std::string stamped = base + "_" + time_stamp(std::chrono::system_clock::now());
      name = stamped;
      fd = create_new(dir + "/" + name);
      for (int tries = 0; fd < 0 && errno == EEXIST && tries < kNumberTries; ++tries) {
        name = fmt::format("{}_{}", stamped, next_upload_number());
        fd = create_new(dir + "/" + name);
      }
    }
    if (fd < 0) continue;  // cannot be created: skipped
    const bool written = write_all(fd, (*part)->content);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      ::unlink((dir + "/" + name).c_str());
      continue;
    }
    paths.push_back("/file/" + name);
  }
  return paths;
}

std::string upload_reply(const std::vector<std::string>& paths) {
  std::string out = R"({"paths":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out.push_back(',');
    out += json_string(paths[i]);
  }
  out += "]}";
  return out;
}

namespace {

using Request = http::request<http::string_body>;

std::string_view mime_type(const fs::path& p) {
  const std::string ext = p.extension().string();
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
  return "application/octet-stream";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::string_view content_type;
  std::optional<fs::path> file;  // served from the file instead of body
  std::string location;
  bool close = false;
};

Reply empty(http::status s) {
  Reply r;
  r.status = s;
  return r;
}

Reply text(http::status s, std::string body, std::string_view content_type) {
  Reply r = empty(s);
  r.body = std::move(body);
  r.content_type = content_type;
  return r;
}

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

/// True for a POST of "/upload" (with or without a query).
bool is_upload(const http::request_header<>& req) {
  const std::string_view target(req.target().data(), req.target().size());
  return req.method() == http::verb::post && decode_path(target.substr(0, target.find('?'))) == "/upload";
}

Reply route(const http::request_header<>& req, const std::string* body) {
  const std::string_view target(req.target().data(), req.target().size());
  const auto q = target.find('?');
  const std::string_view raw_path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  const auto path = decode_path(raw_path);
  if (!path || !path->starts_with('/')) return empty(http::status::bad_request);
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;

  if (*path == "/upload") {
    if (req.method() != http::verb::post) return empty(http::status::method_not_allowed);
    const auto boundary = multipart_boundary(std::string_view(req[http::field::content_type]));
    if (!boundary || body == nullptr) {
      Reply r = text(http::status::bad_request, std::string(kBadBoundary), "text/plain; charset=utf-8");
      r.close = body == nullptr;  // the body was not read
      return r;
    }
    const std::string dir = util::paths::sys(kUserFileDir).string();
    return text(http::status::ok, upload_reply(store_upload(*body, *boundary, dir)), "application/json");
  }
  if (*path == "/file" || path->starts_with("/file/")) {
    if (!get) return empty(http::status::method_not_allowed);
    return static_file(util::paths::sys(kUserFileDir), std::string_view(*path).substr(5), raw_path, query,
                       std::nullopt);
  }
  if (!get) return empty(http::status::method_not_allowed);
  const fs::path ui = fs::path(kUiDir);
  return static_file(ui, *path, raw_path, query, ui / "index.html");
}

/// Files up to this size are read whole and sent in one write with their header.
constexpr std::uint64_t kWholeFile = 256 * 1024;

/// Reads a file of at most kWholeFile bytes into `out`; false when it is larger or cannot be read (the caller
/// then streams it, or answers 404).
bool read_small_file(const fs::path& p, std::string& out) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kWholeFile;
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (have < out.size()) {
      const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    out.resize(have);  // a file that shrank meanwhile: what was there
  }
  ::close(fd);
  return ok;
}

/// Writes `r` for a request of `version`/`keep_alive`; HEAD leaves the body out.
asio::awaitable<bool> send(beast::tcp_stream& stream, Reply r, unsigned version, bool keep_alive, bool head) {
  const bool keep = keep_alive && !r.close;
  beast::error_code ec;
  // A small file goes out with its header in one write; a larger one is streamed from the file.
  if (r.file && read_small_file(*r.file, r.body)) r.file.reset();
  if (r.file) {
    http::file_body::value_type f;
    f.open(r.file->c_str(), beast::file_mode::scan, ec);
    if (ec) r = empty(http::status::not_found);
    if (!ec) {
      http::response<http::file_body> res{r.status, version};
      res.set(http::field::content_type, r.content_type);
      res.keep_alive(keep);
      const auto size = f.size();
      res.body() = std::move(f);
      if (head) {
        http::response<http::empty_body> h{r.status, version};
        h.set(http::field::content_type, r.content_type);
        h.content_length(size);
        h.keep_alive(keep);
        co_await http::async_write(stream, h, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return !ec && keep;
    }
  }
  http::response<http::string_body> res{r.status, version};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  if (!r.location.empty()) res.set(http::field::location, r.location);
  res.keep_alive(keep);
  res.body() = std::move(r.body);
  res.prepare_payload();
  if (head) {
    http::response<http::empty_body> h{r.status, version};
    h.base() = res.base();
    co_await http::async_write(stream, h, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec && keep;
}

/// Ends a connection whose request body was not read to its end: stops sending, then reads and drops what the
/// client still sends (at most kDrainLimit bytes, within kDrainTime), so that closing does not reset the
/// connection before the client has read the reply.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kDrainTime);
  std::vector<char> sink(65536);
  std::size_t drained = 0;
  while (!ec && drained < kDrainLimit) {
    drained += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

/// The first `limit` bytes of a body of `length` bytes whose start is in `buffer`; an error when the client
/// stops sending first.
asio::awaitable<std::expected<std::string, beast::error_code>> read_prefix(beast::tcp_stream& stream,
                                                                            beast::flat_buffer& buffer,
                                                                            std::size_t limit) {
  std::string body;
  const auto have = std::min(buffer.size(), limit);
  body.append(static_cast<const char*>(buffer.data().data()), have);
  buffer.consume(have);
  std::vector<char> chunk(65536);
  while (body.size() < limit) {
    beast::error_code ec;
    const std::size_t want = std::min(chunk.size(), limit - body.size());
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(chunk.data(), want), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    body.append(chunk.data(), n);
  }
  co_return body;
}

// ---- HTTP/2 with prior knowledge (h2c) ----------------------------------------------------------------------
// A connection that starts with the HTTP/2 client preface is served by the shared HTTP/2 layer over the same
// socket; each request is answered with the router above once its body is complete.

using util::h2::kPreface;
/// Streams a client may have open at once (each may hold an upload body of kMaxUploadBody).
constexpr std::uint32_t kH2MaxStreams = 16;
/// The most bytes of header names and values one request may carry.
constexpr std::size_t kH2MaxHeaderBytes = 65536;

/// One request stream: its header, then its body as it arrives; answered when the body is complete.
class H2Request final : public util::h2::StreamHandler {
 public:
  explicit H2Request(util::h2::Request& r) {
    req_.version(20);
    req_.method_string(r.method);
    req_.target(r.path);
    for (const auto& [n, v] : r.headers) req_.insert(n, v);
  }

  void on_data(util::h2::Session& s, std::int32_t id, std::string_view data) override {
    const std::size_t limit = is_upload(req_) ? kMaxUploadBody : kMaxOtherBody;
    const std::size_t take = dropped_ > 0 ? 0 : std::min(data.size(), limit - body_.size());
    body_.append(data.data(), take);
    dropped_ += data.size() - take;
    s.consume(id, data.size());
    // A client that goes on sending far beyond the limit loses its connection.
    if (dropped_ > kDrainLimit) s.terminate();
  }

  /// Answers the complete request through the router (the same one as HTTP/1.1).
  void on_end(util::h2::Session& s, std::int32_t id) override {
    Reply r;
    if (dropped_ > 0 && !is_upload(req_)) {
      r = empty(http::status::payload_too_large);
    } else {
      // An upload beyond the limit keeps the parts whole within it, as over HTTP/1.1.
      r = route(req_.base(), &body_);
    }
    body_.clear();
    body_.shrink_to_fit();
    int fd = -1;
    std::uint64_t size = 0;
    if (r.file) {
      fd = ::open(r.file->c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(std::exchange(fd, -1));
        r = empty(http::status::not_found);
      } else {
        size = static_cast<std::uint64_t>(st.st_size);
      }
    }
    util::h2::Headers h{{":status", std::to_string(static_cast<unsigned>(r.status))}};
    if (!r.content_type.empty()) h.emplace_back("content-type", std::string(r.content_type));
    if (!r.location.empty()) h.emplace_back("location", r.location);
    h.emplace_back("content-length", std::to_string(fd >= 0 ? size : r.body.size()));
    const bool head = req_.method() == http::verb::head;
    const bool has_body = !head && (fd >= 0 ? size > 0 : !r.body.empty());
    if (!s.respond(id, h, !has_body)) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (has_body) {
      if (fd >= 0) {
        s.send_file(id, std::exchange(fd, -1), size);
      } else {
        s.send(id, r.body);
      }
      s.finish(id, {});
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  http::request<http::empty_body> req_;
  std::string body_;
  std::size_t dropped_ = 0;  // body bytes beyond the route's limit, read and dropped
};

/// Serves an HTTP/2 connection whose first bytes (the preface at least) are in `buffer`.
asio::awaitable<void> h2_session(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 std::chrono::milliseconds idle) {
  std::string prefix(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  util::h2::Settings settings;
  settings.max_streams = kH2MaxStreams;
  settings.max_header_bytes = kH2MaxHeaderBytes;
  settings.idle = idle;
  co_await util::h2::serve(stream.release_socket(), std::move(prefix), settings,
                           [](util::h2::Session&, std::int32_t, util::h2::Request& r) {
                             return std::make_unique<H2Request>(r);
                           });
}

/// Reads the connection's first bytes into `buffer` until they either are the HTTP/2 preface or cannot become
/// it; true for HTTP/2. False also when the client is gone (`ec` set).
asio::awaitable<bool> starts_with_preface(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          std::chrono::milliseconds idle, beast::error_code& ec) {
  for (;;) {
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(have.size(), kPreface.size());
    if (have.substr(0, n) != kPreface.substr(0, n)) co_return false;
    if (n == kPreface.size()) co_return true;
    stream.expires_after(idle);
    const std::size_t got =
        co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    buffer.commit(got);
  }
}

/// Holds one of the server's connection slots for a session's life.
using Slot = util::accept::Slots::Slot;

// A session runs on a strand of its own: the socket's executor is that strand, so the stream's deadline timer,
// its reads and writes and the session's own code never run at the same time, and the socket is closed only
// from there (by the deadline or the session's end).
asio::awaitable<void> session(tcp::socket socket, [[maybe_unused]] Slot slot, std::chrono::milliseconds idle) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  {
    beast::error_code ec;
    const bool h2 = co_await starts_with_preface(stream, buffer, idle, ec);
    if (ec) co_return;
    if (h2) {
      co_await h2_session(stream, buffer, idle);
      co_return;
    }
  }
  for (;;) {
    beast::error_code ec;
    stream.expires_after(idle);
    http::request_parser<http::empty_body> header_parser;
    header_parser.body_limit(boost::none);  // judged below, once the route is known
    co_await http::async_read_header(stream, buffer, header_parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const http::request_header<> h = header_parser.get().base();
    const unsigned version = h.version();
    const bool keep_alive = header_parser.get().keep_alive();
    const bool head = h.method() == http::verb::head;
    const bool upload = is_upload(h);
    if (upload && !multipart_boundary(std::string_view(h[http::field::content_type]))) {
      (void)co_await send(stream, route(h, nullptr), version, false, head);
      co_await close_gracefully(stream);
      co_return;
    }
    if (upload && iequals(std::string_view(h[http::field::expect]), "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    const auto length = header_parser.content_length();
    if (upload && length && *length > kMaxUploadBody) {
      // Too big: the parts whole within the first kMaxUploadBody bytes are stored, then the connection ends.
      stream.expires_after(idle);
      auto body = co_await read_prefix(stream, buffer, kMaxUploadBody);
      if (!body) co_return;
      (void)co_await send(stream, route(h, &*body), version, false, head);
      co_await close_gracefully(stream);
      co_return;
    }
    http::request_parser<http::string_body> parser(std::move(header_parser));
    parser.body_limit(upload ? kMaxUploadBody : kMaxOtherBody);
    // A request without a body (most of them: GET) is complete with its header; reading it would only post
    // one more turn of the session.
    if (!parser.is_done()) {
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    bool cut = false;
    if (ec == http::error::body_limit && upload) {
      cut = true;  // a chunked body over the limit: the parts read so far count, the connection cannot go on
    } else if (ec == http::error::body_limit) {
      (void)co_await send(stream, empty(http::status::payload_too_large), version, false, false);
      co_await close_gracefully(stream);
      co_return;
    } else if (ec) {
      co_return;
    }
    const Request& req = parser.get();
    // Blocking file work stays short: uploads are at most 2 MiB, static files are streamed by the writer.
    Reply r = route(req.base(), &req.body());
    r.close = r.close || cut;
    if (!co_await send(stream, std::move(r), version, keep_alive, head)) {
      if (cut) co_await close_gracefully(stream);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Limits limits, std::function<void()> on_stopped) {
  // Over the cap a connection is closed at once: the descriptors the robot ports need stay free.
  auto slots = std::make_shared<util::accept::Slots>(limits.max_connections);
  util::accept::OnConnection on_connection = [idle = limits.idle](tcp::socket s, Slot slot) {
    const auto ex = s.get_executor();
    asio::co_spawn(ex, session(std::move(s), std::move(slot), idle), asio::detached);
  };
  const auto ec = co_await util::accept::serve(acceptor, std::move(slots), std::move(on_connection));
  util::log::error(kTarget, "failed to start web ui: {}", ec.message());
  if (on_stopped) on_stopped();
}

std::size_t default_max_connections() { return util::accept::share(kMaxConnections, 4, 16); }

}  // namespace

std::uint16_t serve(asio::io_context& io, std::uint16_t port, std::function<void()> on_stopped, Limits limits) {
  std::error_code fs_ec;
  fs::create_directories(util::paths::sys(kUserFileDir), fs_ec);
  fs::create_directories(util::paths::sys(std::string(kUserFileDir) + "/.log"), fs_ec);

  tcp::acceptor acceptor(io);
  beast::error_code ec = util::accept::listen(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
  const std::uint16_t bound = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec) {
    util::log::error(kTarget, "failed to bind web ui: {}", ec.message());
    if (on_stopped) on_stopped();
    return 0;
  }
  if (limits.max_connections == 0) limits.max_connections = default_max_connections();
  asio::co_spawn(io, accept_loop(std::move(acceptor), limits, std::move(on_stopped)), asio::detached);
  return bound;
}

}  // namespace web

namespace tavrin::runtime::ui {

void start_ui(boost::asio::io_context&, std::uint16_t port) {
  // The web server's own io_context and threads: file work and many connections on port 3000 never hold up
  // the robot ports' workers. Never destroyed (the process ends with _exit).
  static auto* io = new boost::asio::io_context(static_cast<int>(web::kThreads));
  static auto* guard = new auto(boost::asio::make_work_guard(*io));
  (void)guard;
  web::serve(*io, port, [] { util::log::warn("tavrin::runtime::ui", "web server stopped"); });
  static const bool started = [] {
    for (unsigned i = 0; i < web::kThreads; ++i) util::thread::new_thread("orvik-web", [] { io->run(); }).detach();
    return true;
  }();
  (void)started;
}

}  // namespace tavrin::runtime::ui
