#include "turns.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <vector>

namespace util::h2::detail {

namespace asio = boost::asio;

namespace {
/// The turn running on this thread, if any.
thread_local Turns* current = nullptr;

/// The io_context of `e` when it is one's executor (with or without the continuation hint), else null.
asio::io_context* io_of(const asio::any_io_executor& e) {
  using Continuation = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                             asio::execution::relationship.continuation));
  if (const auto* plain = e.target<asio::io_context::executor_type>()) return &plain->context();
  if (const auto* hinted = e.target<Continuation>()) return &hinted->context();
  return nullptr;
}
}  // namespace

/// The queues of a context, so that its shutdown can drop what they hold: a queued handler holds the executor,
/// which holds its queue.
class TurnService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit TurnService(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(Turns& t) {
    std::lock_guard lock(mutex_);
    t.next_ = first_;
    if (first_ != nullptr) first_->prev_ = &t;
    first_ = &t;
  }
  void remove(Turns& t) {
    std::lock_guard lock(mutex_);
    if (t.prev_ != nullptr) t.prev_->next_ = t.next_;
    if (t.next_ != nullptr) t.next_->prev_ = t.prev_;
    if (first_ == &t) first_ = t.next_;
    t.next_ = t.prev_ = nullptr;
    if (latest_ == &t) latest_ = nullptr;  // its last turn still counts as another's, for whoever comes next
  }

  /// A turn is posted to the context (+1), or starts or is dropped (-1).
  void posted(int n) noexcept { waiting_.fetch_add(n, std::memory_order_relaxed); }

  /// `t` starts a turn at `now`.
  void started(const Turns& t, Turns::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    ++turns_;
    if (latest_ != &t) {
      others_ = latest_turn_;
      latest_ = &t;
    }
    latest_turn_ = {turns_, now};
  }

  /// Whether a connection other than `t` (which is running) has a turn posted, or had one of the last `turns`
  /// or within the last `time`.
  bool others_lately(const Turns& t, std::uint64_t turns, std::chrono::nanoseconds time) {
    if (waiting_.load(std::memory_order_relaxed) > 0) return true;
    Turn theirs;
    std::uint64_t count = 0;
    {
      std::lock_guard lock(mutex_);
      theirs = latest_ == &t ? others_ : latest_turn_;
      count = turns_;
    }
    if (theirs.number == 0) return false;
    return count - theirs.number < turns || Turns::Clock::now() - theirs.started < time;
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Turns>> live;
    {
      std::lock_guard lock(mutex_);
      for (Turns* t = first_; t != nullptr; t = t->next_) {
        if (auto held = t->weak_from_this().lock()) live.push_back(std::move(held));
      }
    }
    for (auto& t : live) t->drop_queue();
  }

  std::mutex mutex_;
  Turns* first_ = nullptr;
  // The context's turns, numbered from 1 as they start.
  struct Turn {
    std::uint64_t number = 0;  // 0: none
    Turns::Clock::time_point started{};
  };
  std::uint64_t turns_ = 0;
  const Turns* latest_ = nullptr;  // the connection of the latest turn (null once it is gone)
  Turn latest_turn_;
  Turn others_;  // the latest turn of a connection other than `latest_`
  std::atomic<int> waiting_{0};    // turns posted and not yet started
};

Turns::Turns(asio::any_io_executor inner, Budget budget)
    : inner_(std::move(inner)),
      context_(asio::query(inner_, asio::execution::context)),
      io_(io_of(inner_)),
      budget_(budget),
      service_(&asio::use_service<TurnService>(context_)) {
  service_->add(*this);
}

Turns::~Turns() { service_->remove(*this); }

void Turns::drop_queue() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
    dropped.swap(queue_);
  }
  // Destroyed here, with no lock held: a handler's frame may end other connections' work.
}

void Turns::execute(std::move_only_function<void()> f, bool may_run_here) {
  // Dispatched from the connection's own turn: run now, as a strand runs what is dispatched from inside it (Asio
  // relies on that, e.g. a cancellation handler dispatches with a pointer into itself).
  if (may_run_here && current == this) {
    f();
    return;
  }
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (shut_) return;  // `f` is destroyed outside the lock, on return
    queue_.push_back(std::move(f));
    if (!scheduled_) scheduled_ = start = true;
  }
  if (!start) return;
  if (may_run_here && current == nullptr && io_ != nullptr && io_->get_executor().running_in_this_thread()) {
    run_turn();
  } else {
    schedule();
  }
}

/// A turn posted to the context: counted as waiting from its post until it starts (or is dropped unrun).
class Turns::Posted {
 public:
  Posted(std::shared_ptr<Turns> t, void (Turns::*then)()) : t_(std::move(t)), then_(then) { t_->service_->posted(1); }
  Posted(Posted&& o) noexcept : t_(std::move(o.t_)), then_(o.then_) {}
  Posted& operator=(Posted&&) = delete;
  ~Posted() {
    if (t_) t_->service_->posted(-1);
  }
  void operator()() {
    const std::shared_ptr<Turns> t = std::move(t_);
    t->service_->posted(-1);
    (t.get()->*then_)();
  }

 private:
  std::shared_ptr<Turns> t_;
  void (Turns::*then_)();
};

void Turns::schedule() { asio::post(inner_, Posted(shared_from_this(), &Turns::run_turn)); }

void Turns::schedule_behind_events() { asio::post(inner_, Posted(shared_from_this(), &Turns::schedule)); }

bool Turns::others_lately(std::uint64_t turns, std::chrono::nanoseconds time) const {
  return service_->others_lately(*this, turns, time);
}

bool Turns::spent() const noexcept {
  if (current != this) return false;
  return units_ >= budget_.units || Clock::now() >= ends_;
}

bool Turns::spend(unsigned units) noexcept {
  if (current != this) return false;
  units_ += units;
  return spent();
}

void Turns::run_turn() {
  Turns* const outer = current;
  current = this;
  const auto now = Clock::now();
  service_->started(*this, now);
  units_ = 0;
  ends_ = now + (caught_up_ ? budget_.idle_time : budget_.time);
  // Ends the turn: the next one is posted while handlers wait, also when one of them threw.
  struct End {
    Turns& t;
    Turns* outer;
    ~End() {
      current = outer;
      bool more = false;
      {
        std::lock_guard lock(t.mutex_);
        more = !t.queue_.empty() && !t.shut_;
        if (!more) t.scheduled_ = false;
        t.caught_up_ = !more;
      }
      if (more) t.schedule_behind_events();
    }
  } end{*this, outer};
  for (;;) {
    std::move_only_function<void()> f;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || shut_) return;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
    f = nullptr;
    ++units_;
    if (spent()) return;
  }
}

}  // namespace util::h2::detail
