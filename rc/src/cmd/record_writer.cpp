#include "rc/cmd/record_writer.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rc/cmd/stored.hpp"
#include "rc/error.hpp"
#include "util/log.hpp"
#include "util/will_exit.hpp"

namespace velmar::cmd {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

struct RecordWriter::State {
  State(boost::asio::io_context& runtime, std::string_view log_target) : io(runtime), target(log_target) {}

  struct Copy {
    std::size_t bytes = 0;
    RecordWrite write;
  };
  struct Entry {
    std::optional<Copy> next;  // the newest copy the store has not taken
    bool writing = false;      // a copy of the record is being written
    bool timed = false;        // a retry timer runs for the record
    int refusals = 0;          // since the record was last written
    Clock::time_point due{};   // a refused copy waits until then, unless a newer one comes
  };

  boost::asio::io_context& io;
  const std::string target;
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::map<std::string, Entry, std::less<>> entries;  // guarded by mutex
  std::string last;                                    // guarded by mutex: the record written last
  bool running = false;   // guarded by mutex: the writer coroutine runs
  bool draining = false;  // guarded by mutex: drain() waits for the writer to end

  // The next record to write: the first due one after the last written, so that a record changed all the time
  // does not keep the others waiting. With the lock held.
  std::map<std::string, Entry, std::less<>>::iterator next_due_locked(Clock::time_point now) {
    const auto due = [&](const auto& kv) { return kv.second.next && !kv.second.writing && kv.second.due <= now; };
    const auto after = entries.upper_bound(last);
    if (auto it = std::find_if(after, entries.end(), due); it != entries.end()) return it;
    const auto it = std::find_if(entries.begin(), after, due);
    return it != after ? it : entries.end();
  }
};

namespace {

using State = RecordWriter::State;

std::chrono::milliseconds retry_wait(int refusals) {
  auto wait = RecordWriter::kFirstRetry;
  for (int k = 1; k < refusals && wait < RecordWriter::kLastRetry; ++k) wait *= 2;
  return std::min(wait, RecordWriter::kLastRetry);
}

// The writers of the process, for the exit's count of what they still hold. Never destroyed: the exit's steps
// run while the static destructors may.
std::mutex& writers_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::weak_ptr<State>>& writers() {
  static auto* w = new std::vector<std::weak_ptr<State>>;
  return *w;
}

boost::asio::awaitable<void> write_records(std::shared_ptr<State> s);

// Wakes a refused record when its back-off has passed (later again while a newer refusal moved it on), and
// starts the writer for it.
boost::asio::awaitable<void> retry_later(std::shared_ptr<State> s, std::string key) {
  boost::asio::steady_timer timer(s->io);
  Clock::time_point until;
  {
    std::lock_guard lock(s->mutex);
    const auto it = s->entries.find(key);
    if (it == s->entries.end()) co_return;
    until = it->second.due;
  }
  for (;;) {
    timer.expires_at(until);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    bool start = false;
    {
      std::lock_guard lock(s->mutex);
      const auto it = s->entries.find(key);
      if (it == s->entries.end()) co_return;
      State::Entry& e = it->second;
      // Written, or being written (the writer arms a timer of its own after a refusal): nothing to wake.
      if (!e.next || e.writing) {
        e.timed = false;
        co_return;
      }
      if (e.due > Clock::now()) {
        until = e.due;
        continue;
      }
      e.timed = false;
      start = !s->running && !s->draining;
      if (start) s->running = true;
    }
    if (start) boost::asio::co_spawn(s->io, write_records(s), boost::asio::detached);
    co_return;
  }
}

// The one writer of a State: takes the due records one at a time and stores each through `stored`; ends once
// none is due (a refused record waits for its timer, or for a newer copy, which starts the writer again).
boost::asio::awaitable<void> write_records(std::shared_ptr<State> s) {
  std::string key;                  // the record being written
  std::optional<State::Copy> copy;  // its copy, while it is written
  // However the frame ends (also destroyed unfinished with a stopped runtime): the copy being written goes back
  // to its record unless a newer one came, and the writer is marked gone, so that drain() stops waiting for it.
  struct Ended {
    State& s;
    std::string& key;
    std::optional<State::Copy>& copy;
    bool writing = false;
    bool done = false;
    ~Ended() {
      if (done) return;
      std::lock_guard lock(s.mutex);
      if (writing) {
        if (const auto it = s.entries.find(key); it != s.entries.end()) {
          it->second.writing = false;
          if (!it->second.next && copy) it->second.next = std::move(copy);
        }
      }
      s.running = false;
      s.idle.notify_all();
    }
  } ended{*s, key, copy};
  for (;;) {
    // The copy written or replaced ends before the writer may mark itself gone: an owner that drains the writer
    // may then reopen the stores the copy held.
    copy.reset();
    {
      std::lock_guard lock(s->mutex);
      const auto it = s->draining ? s->entries.end() : s->next_due_locked(Clock::now());
      if (it == s->entries.end()) {
        s->running = false;
        ended.done = true;
        s->idle.notify_all();
        co_return;
      }
      key = it->first;
      copy = std::move(it->second.next);
      it->second.next.reset();
      it->second.writing = true;
      ended.writing = true;
      s->last = key;
    }
    auto w = co_await stored(s->target, copy->bytes, [&] { return copy->write(); });
    bool arm = false;
    {
      std::lock_guard lock(s->mutex);
      ended.writing = false;
      const auto it = s->entries.find(key);
      if (it == s->entries.end()) continue;
      State::Entry& e = it->second;
      e.writing = false;
      if (w) {
        if (e.refusals > 0) util::log::info(s->target, "{} saved after {} refusal(s)", key, e.refusals);
        e.refusals = 0;
        if (!e.next) s->entries.erase(it);
      } else {
        ++e.refusals;
        if (e.next) {
          util::log::warn(s->target, "{} not saved: {}; a newer copy follows", key, w.error().display());
        } else {
          const auto wait = retry_wait(e.refusals);
          util::log::warn(s->target, "{} not saved: {}; tried again in {} ms", key, w.error().display(),
                          wait.count());
          e.next = std::move(copy);
          e.due = Clock::now() + wait;
          arm = !e.timed;
          e.timed = true;
        }
      }
    }
    if (arm) boost::asio::co_spawn(s->io, retry_later(s, key), boost::asio::detached);
  }
}

}  // namespace

namespace detail {

// The exit's last step, after the stores' final write: the records whose newest copy the stores never took.
// Never waits for a writer's lock (its holder may be stopped for good).
void say_unwritten(std::chrono::milliseconds /*limit*/) {
  std::vector<std::shared_ptr<State>> all;
  {
    std::unique_lock lock(writers_mutex(), std::try_to_lock);
    if (!lock) return;
    for (const auto& w : writers()) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
  }
  for (const auto& s : all) {
    std::unique_lock lock(s->mutex, std::try_to_lock);
    if (!lock) continue;
    std::size_t count = 0;
    std::string keys;
    for (const auto& [key, e] : s->entries) {
      if (!e.next) continue;
      if (++count <= 8) keys += (keys.empty() ? "" : ", ") + key;
    }
    if (count == 0) continue;
    if (count > 8) keys += ", ...";
    // The logger's queue is not printed once the process ends, and this line comes at its very end.
    util::log::write_now(util::log::Level::Error, s->target,
                         fmt::format("{} record(s) the stores did not take are not written: {}", count, keys));
  }
}

}  // namespace detail

RecordWriter::RecordWriter(boost::asio::io_context& io, std::string_view target)
    : state_(std::make_shared<State>(io, target)) {
  {
    std::lock_guard lock(writers_mutex());
    auto& all = writers();
    std::erase_if(all, [](const std::weak_ptr<State>& w) { return w.expired(); });
    all.push_back(state_);
  }
  if (!will_exit::add_exit_step(detail::say_unwritten)) {
    util::log::error(target, "the count of unwritten records at the exit could not be registered");
  }
}

RecordWriter::~RecordWriter() = default;

void RecordWriter::save(std::string key, std::size_t bytes, RecordWrite write, std::chrono::milliseconds delay) {
  bool start = false;
  bool arm = false;
  std::string timed_key;
  {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->entries.try_emplace(std::move(key)).first;
    State::Entry& e = it->second;
    e.next = State::Copy{bytes, std::move(write)};
    if (delay > std::chrono::milliseconds::zero()) {
      // Woken by its timer, one per record: a running one (a refused copy's) keeps its time when that is later.
      const Clock::time_point due = Clock::now() + delay;
      e.due = e.timed ? std::max(e.due, due) : due;
      arm = !e.timed;
      e.timed = true;
      if (arm) timed_key = it->first;
    } else {
      e.due = {};  // a newer copy is tried at once
      start = !state_->running && !state_->draining;
      if (start) state_->running = true;
    }
  }
  if (arm) boost::asio::co_spawn(state_->io, retry_later(state_, std::move(timed_key)), boost::asio::detached);
  if (start) boost::asio::co_spawn(state_->io, write_records(state_), boost::asio::detached);
}

void RecordWriter::drain() {
  std::vector<std::pair<std::string, State::Copy>> left;
  {
    std::unique_lock lock(state_->mutex);
    state_->draining = true;
    state_->idle.wait(lock, [&] { return !state_->running; });
    for (auto& [key, e] : state_->entries) {
      if (e.next) left.emplace_back(key, std::move(*e.next));
    }
    state_->entries.clear();
    state_->draining = false;
  }
  for (auto& [key, copy] : left) {
    const auto w = copy.write();
    if (!w && w.error().refused) {
      util::log::error(state_->target, "{} not saved: {}; dropped", key, w.error().display());
    } else if (!w) {
      util::log::warn(state_->target, "{} not stored: {}", w.error().key, w.error().display());
    }
  }
}

std::size_t RecordWriter::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace velmar::cmd
