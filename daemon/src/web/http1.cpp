// HTTP/1.1 sessions: requests read and answered one after another on a connection, replies written (small
// files with their header in one write, larger ones streamed), bodies beyond their limit drained.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <vector>

#include "daemon/web_server.hpp"
#include "web/web.hpp"

namespace web {

namespace {

using Request = http::request<http::string_body>;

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

}  // namespace

// A session runs on a strand of its own: the socket's executor is that strand, so the stream's deadline timer,
// its reads and writes and the session's own code never run at the same time, and the socket is closed only
// from there (by the deadline or the session's end).
asio::awaitable<void> connection(tcp::socket socket, std::chrono::milliseconds idle, util::Reactors* h2_threads) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  {
    beast::error_code ec;
    const bool h2 = co_await starts_with_preface(stream, buffer, idle, ec);
    if (ec) co_return;
    if (h2) {
      co_await h2_session(stream, buffer, idle, h2_threads);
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

}  // namespace web
