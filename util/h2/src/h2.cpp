#include "util/h2.hpp"

#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include "turns.hpp"
#include "util/idle.hpp"
#include "util/reactors.hpp"

namespace util::h2 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string* Request::find(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

namespace {

/// Bytes handed to the socket per write, and taken from it per read. A socket call on loopback does the peer's
/// side of the transfer too, in the calling thread, and a turn ends only between handlers: small calls keep a busy
/// connection's handlers, and so its turns, short. (With 64 KiB writes and 16 KiB reads, a connection flooding
/// small requests made a quiet connection on its thread wait through handlers of up to a millisecond.) A read is
/// small only while another connection of the thread waits for a turn or has had one of the thread's last
/// kSharedTurns or within kSharedFor (a connection flooding small requests may run hundreds of short turns while a
/// quiet neighbour waits for its next call's reply): a connection that has the thread to itself reads kReadChunk at
/// a time, as a large upload needs.
/// The size is chosen as a read starts: one that waits for bytes keeps it (the first read of a request after a
/// quiet spell; a busy connection finds bytes waiting at every read).
constexpr std::size_t kWriteChunk = 16 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kSharedReadChunk = 2 * 1024;
constexpr std::uint64_t kSharedTurns = 256;
constexpr std::chrono::milliseconds kSharedFor{10};
/// Received bytes handed to the session at once: the most a turn reads beyond its end (frames whose data cannot
/// pause the session, many small messages in one frame).
constexpr std::size_t kReceiveSlice = 4096;
/// A connection's turn on its thread: the handlers of its calls, frames received, request items taken and reply
/// items made count one unit each. A connection that was done with its work at the end of its last turn gets a
/// longer one: a quiet call is read, run and answered in one turn (detail::Turns).
constexpr detail::Turns::Budget kTurn{std::chrono::microseconds(50), 64, std::chrono::microseconds(200)};

struct Chunk {
  std::string bytes;
  std::size_t off = 0;
  int fd = -1;  // a file region instead of bytes
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
};

struct Stream {
  Request req;
  std::size_t header_bytes = 0;
  bool trailers = false;  // the header block being received is the request's trailers
  Headers trailer_block;
  std::unique_ptr<StreamHandler> handler;
  std::size_t unconsumed = 0;  // received body bytes not yet given back to the window
  std::deque<Chunk> out;
  std::size_t queued = 0;
  bool deferred = false;   // the data provider waits for bytes
  bool finishing = false;  // end after the queued bytes
  bool stop_request = false;  // reset (NO_ERROR) once the response has left, if the request is still open
  Headers end_trailers;
  ~Stream() {
    for (auto& c : out) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
};

std::vector<nghttp2_nv> to_nv(const Headers& headers) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (const auto& [n, v] : headers) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

class Conn final : public Session {
 public:
  /// `inner`: the executor of the thread (or of the context) that serves the connection, in turns.
  Conn(tcp::socket socket, asio::any_io_executor inner, Settings settings, Accept accept)
      : socket_(std::move(socket)),
        turns_(std::make_shared<detail::Turns>(std::move(inner), kTurn)),
        executor_(detail::TurnExecutor(turns_)),
        settings_(settings),
        accept_(std::move(accept)),
        wake_(executor_, 1),
        watchdog_(executor_) {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Conn::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Conn::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Conn::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Conn::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Conn::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Conn::on_frame_send);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) == 0) {
      nghttp2_option_set_no_auto_window_update(opt, 1);
      if (nghttp2_session_server_new2(&session_, cb, this, opt) != 0) session_ = nullptr;
      nghttp2_option_del(opt);
    }
    nghttp2_session_callbacks_del(cb);
    if (session_ == nullptr) return;
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(settings_.max_header_bytes)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window}};
    const std::uint64_t conn_window = std::min<std::uint64_t>(
        settings_.connection_window != 0
            ? std::uint64_t{settings_.connection_window}
            : std::uint64_t{settings_.stream_window} * std::max<std::uint32_t>(settings_.max_streams, 1),
        std::numeric_limits<std::int32_t>::max());
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(conn_window)) !=
            0) {
      nghttp2_session_del(std::exchange(session_, nullptr));
    }
  }
  ~Conn() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string prefix) {
    using namespace asio::experimental::awaitable_operators;
    if (session_ == nullptr) co_return;
    last_ = Clock::now();
    // Replies are written at once from the reader's turn when the socket takes them (write_now), so the
    // socket must never block.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) co_return;
    co_await (reader(std::move(prefix)) && writer() && watchdog());
    teardown();
  }

  // ---- Session ------------------------------------------------------------------------------------------
  asio::any_io_executor executor() const override { return executor_; }
  bool open() const override { return open_; }

  bool respond(std::int32_t id, const Headers& headers, bool end_stream) override {
    if (!open_ || find(id) == nullptr) return false;
    const auto nv = to_nv(headers);
    nghttp2_data_provider body{};
    body.read_callback = &Conn::read_body;
    const int r = nghttp2_submit_response(session_, id, nv.data(), nv.size(), end_stream ? nullptr : &body);
    kick();
    return r == 0;
  }

  void send(std::int32_t id, std::string_view bytes) override {
    Stream* s = open_ ? find(id) : nullptr;
    if (s == nullptr || bytes.empty()) return;
    Chunk c;
    c.bytes = std::string(bytes);
    s->out.push_back(std::move(c));
    s->queued += bytes.size();
    resume(id, *s);
  }

  void send_file(std::int32_t id, int fd, std::uint64_t size) override {
    Stream* s = open_ ? find(id) : nullptr;
    if (s == nullptr) {
      ::close(fd);
      return;
    }
    Chunk c;
    c.fd = fd;
    c.size = size;
    s->out.push_back(std::move(c));
    s->queued += static_cast<std::size_t>(size);
    resume(id, *s);
  }

  void finish(std::int32_t id, Headers trailers) override {
    Stream* s = open_ ? find(id) : nullptr;
    if (s == nullptr) return;
    s->finishing = true;
    s->end_trailers = std::move(trailers);
    resume(id, *s);
  }

  std::size_t queued(std::int32_t id) const override {
    const auto it = streams_.find(id);
    return it == streams_.end() ? 0 : it->second->queued;
  }

  void consume(std::int32_t id, std::size_t n) override {
    Stream* s = open_ ? find(id) : nullptr;
    if (s == nullptr) return;
    n = std::min(n, s->unconsumed);
    if (n == 0) return;
    s->unconsumed -= n;
    nghttp2_session_consume(session_, id, n);
    kick();
  }

  void reset(std::int32_t id, std::uint32_t error) override {
    if (!open_ || find(id) == nullptr) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error);
    kick();
  }

  void stop_request(std::int32_t id) override {
    Stream* s = open_ ? find(id) : nullptr;
    if (s == nullptr) return;
    if (nghttp2_session_get_stream_local_close(session_, id) == 1) {
      if (nghttp2_session_get_stream_remote_close(session_, id) == 0) reset(id, NGHTTP2_NO_ERROR);
      return;
    }
    s->stop_request = true;
  }

  void terminate() override {
    if (!open_) return;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    kick();
  }

  bool spend() override { return turns_->spend(); }

 private:
  static Conn& self(void* user) { return *static_cast<Conn*>(user); }
  Stream* find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  /// Has the writer look for bytes to send; while the reader hands bytes to the session, write_now does so after
  /// each slice.
  void kick() {
    if (!in_receive_) wake();
  }
  /// Wakes the writer. A channel, not a timer: its completion is queued in the connection's own turns, where a
  /// cancelled timer's would go through the shared queue and wake another thread for every reply.
  void wake() { (void)wake_.try_send(boost::system::error_code{}); }
  void resume(std::int32_t id, Stream& s) {
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
    kick();
  }

  /// Lets the thread's other connections run first once this one's turn is over.
  asio::awaitable<void> take_turn() {
    if (turns_->spent()) co_await asio::post(executor_, asio::use_awaitable);
  }

  /// Hands received bytes to the session a slice at a time, and after each sends what its handlers answered;
  /// between slices the connection's turn may end (a data chunk pauses the session once it is over). False on a
  /// protocol error.
  asio::awaitable<bool> receive(const char* data, std::size_t n) {
    while (open_ && (n > 0 || paused_)) {
      const std::size_t slice = std::min(n, kReceiveSlice);
      paused_ = false;
      in_receive_ = true;
      const ssize_t r = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), slice);
      in_receive_ = false;
      // Paused, the session has taken part of the slice, and finishes the frame at its next call, even one
      // without bytes.
      if (r < 0 || (!paused_ && static_cast<std::size_t>(r) != slice)) {
        wake();  // the writer sends the GOAWAY and ends the connection
        co_return false;
      }
      data += r;
      n -= static_cast<std::size_t>(r);
      write_now();
      if (n > 0 || paused_) co_await take_turn();
    }
    co_return true;
  }

  /// Takes what the session has to send into out_ (at most about kWriteChunk bytes); false when the session
  /// failed (the connection is then stopped).
  bool fill() {
    while (out_.size() < kWriteChunk) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        stop();
        return false;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Sends what the session has as far as the socket takes it without waiting, unless the writer is at work;
  /// what is left, and the end of the connection, go to the writer. A reply thus leaves in the turn that
  /// completed its request, with no hand-over to another thread.
  void write_now() {
    if (!open_ || writing_) return;
    if (!out_.empty() || !fill()) {
      if (open_) wake();
      return;
    }
    while (!out_.empty()) {
      boost::system::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(out_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        stop();
        return;
      }
      last_ = Clock::now();
      out_.erase(0, n);
      if (out_.empty()) {
        notify_drained();
        if (!open_) return;
        if (turns_->spent()) {
          wake();  // the rest is the writer's, in the connection's next turn
          return;
        }
        if (!fill()) return;
      }
    }
    // Bytes the socket did not take, or a session that is done or still has something to say: the writer's.
    if (!out_.empty() || !receiving_ || nghttp2_session_want_read(session_) == 0 ||
        nghttp2_session_want_write(session_) != 0) {
      wake();
    }
  }

  asio::awaitable<void> reader(std::string prefix) {
    // A protocol error: the session has queued its GOAWAY, which the writer still sends.
    if (!co_await receive(prefix.data(), prefix.size())) receiving_ = false;
    std::vector<char> chunk(kReadChunk);
    while (receiving_ && open_) {
      boost::system::error_code ec;
      const std::size_t want = turns_->others_lately(kSharedTurns, kSharedFor) ? kSharedReadChunk : kReadChunk;
      const std::size_t n = co_await socket_.async_read_some(asio::buffer(chunk.data(), want),
                                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        stop();
        co_return;
      }
      last_ = Clock::now();
      if (!co_await receive(chunk.data(), n)) receiving_ = false;
    }
  }

  asio::awaitable<void> writer() {
    while (open_) {
      if (out_.empty() && !fill()) co_return;
      if (!out_.empty()) {
        writing_since_ = Clock::now();
        writing_ = true;
        const bool sent = co_await write_all(out_);
        writing_ = false;
        out_.clear();
        last_ = Clock::now();
        if (!sent) {
          stop();
          co_return;
        }
        notify_drained();
        co_await take_turn();
        continue;
      }
      if (!receiving_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
        stop();
        co_return;
      }
      boost::system::error_code ec;
      co_await wake_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  /// Writes `bytes` straight from the connection's turn while the socket's buffer takes them, and waits for room
  /// only when it is full: a reply leaves without a completion handed to another thread. False on a socket error.
  asio::awaitable<bool> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      boost::system::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(bytes), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !open_) co_return false;
        continue;
      }
      if (ec) co_return false;
      bytes.remove_prefix(n);
    }
    co_return true;
  }

  /// Ends a connection without streams once nothing has come in or gone out for the idle time, and one whose
  /// write has been stuck that long (the peer reads nothing).
  asio::awaitable<void> watchdog() {
    const auto idle = settings_.idle;
    auto deadline = [this, idle]() -> std::optional<util::accept::IdleClock::time_point> {
      if (!open_) return std::nullopt;
      return std::min(streams_.empty() ? last_ + idle : util::accept::kBusy,
                      writing_ ? writing_since_ + idle : util::accept::kBusy);
    };
    auto expire = [this] {
      stop();
      return true;
    };
    const auto period = std::max<std::chrono::milliseconds>(idle, std::chrono::milliseconds(10));
    co_await util::accept::watch_idle(watchdog_, period, std::move(deadline), std::move(expire));
  }

  /// Ends the connection: the socket is closed, which ends the reader and the writer.
  void stop() {
    if (!open_) return;
    open_ = false;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    wake_.cancel();
    watchdog_.cancel();
  }

  void teardown() {
    stop();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      if (s->handler) s->handler->on_close(*this, id, NGHTTP2_CANCEL);
    }
  }

  /// Streams whose queue has emptied hear about it once the bytes are on their way.
  void notify_drained() {
    std::vector<std::int32_t> ids;
    for (const auto& [id, s] : streams_) {
      if (s->queued == 0 && s->handler && !s->finishing) ids.push_back(id);
    }
    for (const auto id : ids) {
      if (Stream* s = find(id); s != nullptr && open_) s->handler->on_drain(*this, id);
    }
  }

  // ---- nghttp2 callbacks --------------------------------------------------------------------------------
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Conn& c = self(user);
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c.streams_[frame->hd.stream_id] = std::make_unique<Stream>();
    } else if (Stream* s = c.find(frame->hd.stream_id); s != nullptr) {
      s->trailers = true;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = self(user).find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->header_bytes += namelen + valuelen;
    if (s->header_bytes > self(user).settings_.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (s->trailers) {
      s->trailer_block.emplace_back(std::move(n), std::move(v));
    } else if (n == ":method") {
      s->req.method = std::move(v);
    } else if (n == ":path") {
      s->req.path = std::move(v);
    } else if (n == ":authority") {
      s->req.authority = std::move(v);
    } else if (!n.starts_with(':')) {
      s->req.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user) {
    Conn& c = self(user);
    Stream* s = c.find(id);
    if (s == nullptr) {
      nghttp2_session_consume_connection(c.session_, len);
      return 0;
    }
    s->unconsumed += len;
    if (s->handler) s->handler->on_data(c, id, std::string_view(reinterpret_cast<const char*>(data), len));
    // The rest waits for the connection's next turn.
    if (c.turns_->spent()) {
      c.paused_ = true;
      return NGHTTP2_ERR_PAUSE;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Conn& c = self(user);
    c.turns_->spend();
    const std::int32_t id = frame->hd.stream_id;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      Stream* s = c.find(id);
      if (s == nullptr) return 0;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        s->handler = c.accept_(c, id, s->req);
        if (!s->handler) {
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
          return 0;
        }
      } else if (s->trailers && s->handler) {
        s->handler->on_trailers(c, id, std::exchange(s->trailer_block, {}));
      }
      s = c.find(id);
      if (end && s != nullptr && s->handler) s->handler->on_end(c, id);
    } else if (frame->hd.type == NGHTTP2_DATA && end) {
      Stream* s = c.find(id);
      if (s != nullptr && s->handler) s->handler->on_end(c, id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t error, void* user) {
    Conn& c = self(user);
    const auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    std::unique_ptr<Stream> s = std::move(it->second);
    c.streams_.erase(it);
    // Bytes the handler never gave back still count against the connection's window.
    if (s->unconsumed > 0) nghttp2_session_consume_connection(session, s->unconsumed);
    if (s->handler) s->handler->on_close(c, id, error);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    const std::int32_t id = frame->hd.stream_id;
    Stream* s = self(user).find(id);
    if (s != nullptr && s->stop_request && nghttp2_session_get_stream_remote_close(session, id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Conn& c = self(user);
    Stream* s = c.find(id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = 0;
    while (n < length && !s->out.empty()) {
      Chunk& ch = s->out.front();
      std::size_t took = 0;
      if (ch.fd >= 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - n, ch.size - ch.pos));
        const ssize_t got = ::pread(ch.fd, buf + n, want, static_cast<off_t>(ch.pos));
        if (got < 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        took = static_cast<std::size_t>(got);
        // A file that shrank ends here; the queue counted its announced size.
        const std::uint64_t advance = got == 0 ? ch.size - ch.pos : took;
        ch.pos += advance;
        s->queued -= std::min<std::size_t>(s->queued, static_cast<std::size_t>(advance));
        if (ch.pos >= ch.size) {
          ::close(ch.fd);
          s->out.pop_front();
        }
      } else {
        took = std::min(length - n, ch.bytes.size() - ch.off);
        std::memcpy(buf + n, ch.bytes.data() + ch.off, took);
        ch.off += took;
        s->queued -= took;
        if (ch.off == ch.bytes.size()) s->out.pop_front();
      }
      n += took;
    }
    if (!s->out.empty()) return static_cast<ssize_t>(n);
    if (s->finishing) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->end_trailers.empty()) {
        const auto nv = to_nv(s->end_trailers);
        if (nghttp2_submit_trailer(session, id, nv.data(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  tcp::socket socket_;
  std::shared_ptr<detail::Turns> turns_;
  asio::any_io_executor executor_;  // the connection's turns on its thread (or context)
  Settings settings_;
  Accept accept_;
  asio::experimental::channel<void(boost::system::error_code)> wake_;
  asio::steady_timer watchdog_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;  // bytes taken from the session and not yet written
  bool open_ = true;
  bool receiving_ = true;
  bool writing_ = false;  // the writer has out_ on the socket
  bool in_receive_ = false;  // the reader is handing received bytes to the session
  bool paused_ = false;   // the session stopped inside the received bytes: the connection's turn was over
  Clock::time_point last_{};
  Clock::time_point writing_since_{};
};

/// The socket moved onto `io` (its descriptor re-registered with that context's reactor), or nothing.
std::optional<tcp::socket> move_to(tcp::socket& socket, asio::io_context& io) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto fd = socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(io);
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

/// The connection of `socket` moved onto `io`, or null when the socket could not be moved.
std::shared_ptr<Conn> conn_on(tcp::socket& socket, asio::io_context& io, const Settings& settings, Accept accept) {
  auto moved = move_to(socket, io);
  if (!moved) return nullptr;
  return std::make_shared<Conn>(std::move(*moved), io.get_executor(), settings, std::move(accept));
}

/// Runs `work` (a connection's coroutine, or the one that runs it on a connection thread) as a task of its own on
/// `executor` and returns once it has ended. A plain co_spawn rather than util::to_the_end, whose strand would
/// queue every step of the connection behind a strand's on top of its turns. Of the two faults that helper avoids,
/// the first cannot happen here: the spawn is bound to no cancellation slot, so no cancellation of the caller is
/// handed on into a slot the caller frees when it resumes (a connection ends by its peer, its idle watch or its
/// own GOAWAY, never by its caller's cancellation). The second, a caller resumed through an executor that is
/// gone, each use rules out beside it.
template <class Executor>
asio::awaitable<void> until_ended(Executor executor, asio::awaitable<void> work) {
  co_await asio::co_spawn(std::move(executor), std::move(work),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

/// Runs the connection, which only this coroutine holds, in its turns: the caller's frame keeps nothing of the
/// other context, so it may be destroyed after that context.
asio::awaitable<void> run_alone(std::shared_ptr<Conn> conn, std::string prefix) {
  const auto executor = conn->executor();
  // The caller runs on the same context as the connection (the connection thread's): it is never resumed
  // through a context that has gone, since both frames go with that context.
  co_await until_ended(executor, conn->run(std::move(prefix)));
}

}  // namespace

asio::awaitable<void> serve(tcp::socket socket, std::string prefix, Settings settings, Accept accept,
                            util::Reactors* threads) {
  if (threads != nullptr) {
    const util::Reactors::Lease lease = threads->take();
    auto conn = conn_on(socket, lease.io(), settings, std::move(accept));
    if (!conn) co_return;  // the socket is closed (released or not, it is of no use now)
    // The caller resumes through its own executor, the listener's, whose context outlives the connection threads
    // it hands connections to (the process keeps both; a test makes the threads after that context and ends them
    // first). Should the threads end first, the connection's frame goes with them, and the caller's with it.
    co_await until_ended(lease.io().get_executor(), run_alone(std::move(conn), std::move(prefix)));
    co_return;
  }
  // A connection's handlers mostly schedule one another (a read starts a call, the call wakes the writer). As
  // continuations they stay on the thread that runs the connection instead of waking another worker each time;
  // its turns keep them in order as a strand would.
  auto inner = asio::prefer(socket.get_executor(), asio::execution::relationship.continuation);
  auto conn = std::make_shared<Conn>(std::move(socket), std::move(inner), settings, std::move(accept));
  const auto executor = conn->executor();
  // The connection runs on the socket's own context, the caller's (every caller serves the socket it accepted
  // there): the caller is never resumed through a context that has gone.
  co_await until_ended(executor, conn->run(std::move(prefix)));
}

}  // namespace util::h2
