#include "task/interaction.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "util/log.hpp"

namespace velmar::tool::interaction {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "velmar::tool::interaction";
}  // namespace

// The waiting prompts. Each has an id, so that the cancellation of its task can take it out again; whoever takes
// a prompt out of the list (an answer or the cancellation) is the one that completes it.
struct Interaction::Waiters {
  using Resume = std::move_only_function<void(boost::system::error_code, const std::string&)>;

  Resume take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    const auto it = std::find_if(list.begin(), list.end(), [id](const auto& w) { return w.first == id; });
    if (it == list.end()) return {};
    Resume r = std::move(it->second);
    list.erase(it);
    return r;
  }

  std::mutex mutex;
  std::uint64_t next = 0;                               // guarded by mutex
  std::vector<std::pair<std::uint64_t, Resume>> list;  // guarded by mutex
};

Interaction::Interaction()
    : event_(util::broadcast::channel<Event>(kCapacity).first), waiters_(std::make_shared<Waiters>()) {}

Interaction::~Interaction() = default;

void Interaction::user_input(std::string text) {
  std::vector<std::pair<std::uint64_t, Waiters::Resume>> ready;
  {
    std::lock_guard lock(waiters_->mutex);
    ready.swap(waiters_->list);
  }
  if (ready.empty()) {
    util::log::warn(kTarget, "unknown user_input: {}", text);
    return;
  }
  // One answer for several prompts: each of them takes it, whichever prompt the operator meant.
  if (ready.size() > 1) util::log::warn(kTarget, "user_input answers {} prompts: {}", ready.size(), text);
  for (auto& [id, resume] : ready) resume({}, text);
}

asio::awaitable<std::string> Interaction::wait_input() { co_return co_await prompt(std::nullopt); }

// The waiter is registered before the prompt leaves, so an answer given on another thread as soon as the prompt
// is seen always finds it. A prompt whose caller is cancelled (its task stopped, its script state closed) leaves
// the list at once: left there, it would swallow the next answer and resume a coroutine on an executor that may
// be gone by then.
asio::awaitable<std::string> Interaction::prompt(std::optional<Event> event) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, std::string)>(
      [this, &event](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto waiters = waiters_;
        std::uint64_t id = 0;
        {
          std::lock_guard lock(waiters->mutex);
          id = waiters->next++;
        }
        // The slot belongs to the caller's executor: it is assigned here and cleared there, in the completion.
        if (slot.is_connected()) {
          slot.assign([waiters, id](asio::cancellation_type type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
                asio::cancellation_type::none) {
              return;
            }
            if (auto resume = waiters->take(id)) resume(asio::error::operation_aborted, {});
          });
        }
        Waiters::Resume resume = [h = std::move(handler), ex, slot](boost::system::error_code ec,
                                                                    const std::string& text) mutable {
          asio::post(ex, [h = std::move(h), slot, ec, text]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec, std::move(text));
          });
        };
        {
          std::lock_guard lock(waiters->mutex);
          waiters->list.emplace_back(id, std::move(resume));
        }
        if (event) (void)event_.send(std::move(*event));
      },
      asio::use_awaitable);
}

void Interaction::alert(std::string msg) { (void)event_.send(ev::Alert{std::move(msg)}); }

asio::awaitable<bool> Interaction::confirm(std::string msg) {
  // Named, not a temporary inside the co_await: GCC 12 destroys such a temporary twice.
  std::optional<Event> event(ev::Confirm{std::move(msg)});
  const std::string answer = co_await prompt(std::move(event));
  co_return answer == "ok" || answer == "true";
}

asio::awaitable<std::string> Interaction::input(std::string msg) {
  std::optional<Event> event(ev::Input{std::move(msg)});
  co_return co_await prompt(std::move(event));
}

asio::awaitable<std::vector<std::string>> Interaction::select(std::string msg,
                                                              std::map<std::string, std::string> options,
                                                              std::int16_t num) {
  std::optional<Event> event(ev::Select{std::move(msg), std::move(options), num});
  co_return split_answer(co_await prompt(std::move(event)));
}

std::size_t Interaction::waiting() const {
  std::lock_guard lock(waiters_->mutex);
  return waiters_->list.size();
}

std::vector<std::string> split_answer(std::string_view answer) {
  std::vector<std::string> out;
  for (;;) {
    const auto bar = answer.find('|');
    out.emplace_back(answer.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    answer.remove_prefix(bar + 1);
  }
}

}  // namespace velmar::tool::interaction
