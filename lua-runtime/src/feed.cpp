#include "lua_runtime/feed.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lua_runtime/parser.hpp"
#include "util/log.hpp"
#include "util/pools.hpp"

namespace lua::parser {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The framers' thread: compiles of received text never run on the workers that serve the other ports.
constinit util::ProcessPool g_framers{"lua-framer", 1};

// Where a feed's programs go: the connection's executor and its taker. Both belong to the connection's
// execution context, which may end (its destructor) while the framers' thread still holds the feed; so the
// context's Outlets service drops every outlet's pair at its shutdown, while the context's services still
// exist, and nothing is posted or dropped through it afterwards.
class Outlet;

struct OutletsState {
  std::mutex m;
  bool dead = false;  // the context has shut down
  std::vector<std::weak_ptr<Outlet>> open;
};

class Outlet {
 public:
  using Take = Feed::Take;
  Outlet(std::shared_ptr<OutletsState> state, asio::any_io_executor ex, std::shared_ptr<Take> take)
      : state_(std::move(state)), ex_(std::move(ex)), take_(std::move(take)) {}
  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;
  ~Outlet() {
    std::lock_guard l(state_->m);
    // The context ended while this outlet was being dropped: what it holds belongs to freed services.
    if (state_->dead && ex_) {
      (void)new asio::any_io_executor(std::move(*ex_));
      (void)new std::shared_ptr<Take>(std::move(take_));
    }
    ex_.reset();
    take_.reset();
  }

  /// Hands `t` to the taker on the executor; nothing once the outlet is closed or the context has ended.
  void post(lua::task::LuaTask t) {
    std::lock_guard l(state_->m);
    if (state_->dead || !ex_ || !take_) return;
    asio::post(*ex_, [take = take_, t = std::move(t)]() mutable { (*take)(std::move(t)); });
  }

  /// Drops the executor and the taker (deliveries already posted keep the taker until they have run).
  void close() {
    std::lock_guard l(state_->m);
    if (state_->dead) return;
    ex_.reset();
    take_.reset();
  }

 private:
  friend class Outlets;
  std::shared_ptr<OutletsState> state_;
  std::optional<asio::any_io_executor> ex_;
  std::shared_ptr<Take> take_;
};

class Outlets final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Outlets(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<OutletsState>()) {}

  std::shared_ptr<Outlet> open(asio::any_io_executor ex, Feed::Take take) {
    auto o = std::make_shared<Outlet>(state_, std::move(ex), std::make_shared<Feed::Take>(std::move(take)));
    std::lock_guard l(state_->m);
    auto& open = state_->open;
    if (open.size() >= 64 && open.size() == open.capacity()) {
      std::erase_if(open, [](const std::weak_ptr<Outlet>& w) { return w.expired(); });
    }
    open.push_back(o);
    return o;
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Outlet>> live;
    {
      std::lock_guard l(state_->m);
      state_->dead = true;
      for (auto& w : state_->open) {
        if (auto o = w.lock()) {
          o->ex_.reset();
          o->take_.reset();
          live.push_back(std::move(o));
        }
      }
      state_->open.clear();
    }
    // `live` is dropped here, out of the lock: an outlet whose last holder was this list ends with nothing.
  }

  std::shared_ptr<OutletsState> state_;
};

class FeedImpl final : public Feed, public std::enable_shared_from_this<FeedImpl> {
 public:
  FeedImpl(asio::any_io_executor deliver, Take take)
      : outlet_(asio::use_service<Outlets>(asio::query(deliver, asio::execution::context))
                    .open(deliver, std::move(take))),
        strand_(asio::make_strand(g_framers.get())),
        timer_(strand_) {}

  void receive(std::string_view bytes, bool cut) override {
    std::lock_guard l(m_);
    if (closing_) return;
    // The connection's pending bytes (those the framer holds and those waiting for it) are bounded as the
    // framer's own buffer is: past the bound they are dropped together, as the framer drops its buffer.
    // (With a drop pending, the framer's buffer is as good as gone.)
    const std::size_t held = drop_ ? 0 : held_.bytes;
    if (held + incoming_.size() + bytes.size() > LuaPreParser::kMaxBuffer) {
      std::string().swap(incoming_);
      cuts_.clear();
      drop_ = true;
      if (bytes.size() > LuaPreParser::kMaxBuffer) return;
    }
    incoming_.append(bytes);
    if (cut) cuts_.push_back(incoming_.size());
    schedule();
  }

  void close() override {
    std::lock_guard l(m_);
    closing_ = true;
    schedule();
  }

  std::size_t large_checks() const override { return large_checks_.load(); }

  Held held() const override {
    std::lock_guard l(m_);
    return {held_.bytes + incoming_.size(), held_.capacity + incoming_.capacity()};
  }

 private:
  // With m_ held.
  void schedule() {
    if (posted_) return;
    posted_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->drain(); });
  }

  // On the strand from here on.
  void drain() {
    // The reader's bytes are taken over whole (the reader starts a new buffer), so no large buffer stays
    // behind on either side; each byte is then held once: by the framer, or in the tail until the next cut.
    std::string bytes;
    std::vector<std::size_t> cuts;
    bool drop = false, closing = false;
    {
      std::lock_guard l(m_);
      bytes.swap(incoming_);
      // Until the framer's share is published again, the bytes taken over count with it: what the connection
      // holds never reads low in between (for the reader's bound and held()).
      held_.bytes += bytes.size();
      held_.capacity += bytes.capacity();
      cuts.swap(cuts_);
      drop = std::exchange(drop_, false);
      closing = closing_;
      posted_ = false;
    }
    if (done_) {
      publish_held();
      return;
    }
    if (drop) {
      util::log::warn("lua::parser", "lua program buffer over {} bytes: dropped", LuaPreParser::kMaxBuffer);
      framer_ = LuaPreParser();
      checked_size_ = 0;
      std::string().swap(tail_);
    }
    if (!bytes.empty()) last_bytes_ = Clock::now();
    // Bytes after the last cut wait in the tail for the next one, so that every check is made at a cut. The
    // framer is handed the tail and the bytes up to the cut one after the other, as one read.
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      if (!tail_.empty()) {
        framer_.receive(tail_);
        std::string().swap(tail_);
      }
      framer_.receive(std::string_view(bytes).substr(at, cut - at));
      at = cut;
      at_cut();
    }
    if (at == 0 && tail_.empty()) {
      tail_.swap(bytes);
    } else {
      tail_.append(bytes, at);
      std::string().swap(bytes);
    }
    publish_held();
    if (closing) {
      if (due_) check();
      done_ = true;
      timer_.cancel();
      outlet_->close();
    }
  }

  void at_cut() {
    const std::size_t size = framer_.check_size();
    due_ = false;
    if (size == 0) return;
    if (size <= kEagerCheck || (size >= 2 * checked_size_ && Clock::now() >= rested())) {
      check();
      return;
    }
    due_ = true;
    deadline_ = std::max(last_bytes_ + kPause, rested());
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && self->due_ && !self->done_ && Clock::now() >= self->deadline_) self->check();
    });
  }

  Clock::time_point rested() const { return last_end_ + kRestFactor * last_cost_; }

  void publish_held() {
    const Held h{framer_.size() + tail_.size(), framer_.capacity() + tail_.capacity()};
    std::lock_guard l(m_);
    held_ = h;
  }

  void check() {
    due_ = false;
    const std::size_t size = framer_.check_size();
    const auto t0 = Clock::now();
    auto task = framer_.parser();
    if (size > kEagerCheck) {
      large_checks_.fetch_add(1);
      last_end_ = Clock::now();
      last_cost_ = last_end_ - t0;
    }
    checked_size_ = framer_.size();
    publish_held();
    if (task) outlet_->post(std::move(*task));
  }

  const std::shared_ptr<Outlet> outlet_;  // closed at close; each delivery holds the taker until it has run
  asio::strand<asio::thread_pool::executor_type> strand_;

  // Reader -> strand.
  mutable std::mutex m_;
  std::string incoming_;
  std::vector<std::size_t> cuts_;  // offsets in incoming_ after which the reader had nothing more at hand
  bool drop_ = false;
  bool closing_ = false;
  bool posted_ = false;
  // What the framer and the tail hold (the strand's, published for the reader's bound and held()).
  Held held_;

  // The strand's.
  asio::steady_timer timer_;
  LuaPreParser framer_;
  std::string tail_;  // received after the last cut
  bool due_ = false;  // a large check waits for the timer
  bool done_ = false;
  std::size_t checked_size_ = 0;  // the buffer's size after the last check
  Clock::time_point last_bytes_{};
  Clock::time_point last_end_{};
  Clock::duration last_cost_{};
  Clock::time_point deadline_{};
  std::atomic<std::size_t> large_checks_{0};
};

}  // namespace

std::shared_ptr<Feed> Feed::create(asio::any_io_executor deliver, Take take) {
  return std::make_shared<FeedImpl>(std::move(deliver), std::move(take));
}

}  // namespace lua::parser
