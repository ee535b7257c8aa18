#include "task/interaction.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"

namespace velmar::tool::interaction {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "velmar::tool::interaction";
}  // namespace

Interaction::Interaction() : event_(util::broadcast::channel<Event>(kCapacity).first) {}

Interaction::~Interaction() = default;

void Interaction::user_input(std::string text) {
  std::vector<std::move_only_function<void(const std::string&)>> ready;
  {
    std::lock_guard lock(mutex_);
    ready.swap(waiters_);
  }
  if (ready.empty()) {
    util::log::warn(kTarget, "unknown user_input: {}", text);
    return;
  }
  // One answer for several prompts: each of them takes it, whichever prompt the operator meant.
  if (ready.size() > 1) util::log::warn(kTarget, "user_input answers {} prompts: {}", ready.size(), text);
  for (auto& resume : ready) resume(text);
}

asio::awaitable<std::string> Interaction::wait_input() { co_return co_await prompt(std::nullopt); }

// The waiter is registered before the prompt leaves, so an answer given on another thread as soon as the prompt
// is seen always finds it.
asio::awaitable<std::string> Interaction::prompt(std::optional<Event> event) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [this, &event](auto handler) {
        {
          std::lock_guard lock(mutex_);
          waiters_.emplace_back([h = std::move(handler)](const std::string& text) mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), text]() mutable { std::move(h)(std::move(text)); });
          });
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
  std::lock_guard lock(mutex_);
  return waiters_.size();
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
