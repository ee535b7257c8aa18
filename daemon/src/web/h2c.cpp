// HTTP/2 with prior knowledge (h2c): a connection that starts with the HTTP/2 client preface is served by the
// shared HTTP/2 layer over the same socket; each request is answered with the router once its body is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "daemon/web_server.hpp"
#include "util/h2.hpp"
#include "web/web.hpp"

namespace web {

namespace {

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

}  // namespace

/// Serves an HTTP/2 connection whose first bytes (the preface at least) are in `buffer`.
asio::awaitable<void> h2_session(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 std::chrono::milliseconds idle, util::Reactors* threads) {
  std::string prefix(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  util::h2::Settings settings;
  settings.max_streams = kH2MaxStreams;
  settings.max_header_bytes = kH2MaxHeaderBytes;
  settings.idle = idle;
  co_await util::h2::serve(stream.release_socket(), std::move(prefix), settings,
                           [](util::h2::Session&, std::int32_t, util::h2::Request& r) {
                             return std::make_unique<H2Request>(r);
                           },
                           threads);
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

}  // namespace web
