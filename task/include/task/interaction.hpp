#pragma once
// Operator interaction: user programs show a notice, ask for a confirmation, a line of text or a choice. Prompts
// go out as events on a broadcast (the private gRPC service's script event stream subscribes); the operator's
// answer comes back through user_input and completes every prompt waiting at that moment with the same text.
// One instance for the whole process, shared by both robot sides.
//   auto& i = *velmar::get_tool()->interaction;
//   bool ok = co_await i.confirm("Remove the part?");        // waits for the answer
//   gRPC confirmation call:  i.user_input(answer);
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/broadcast.hpp"

namespace velmar::tool::interaction {

namespace ev {
struct Alert {
  std::string msg;
};
struct Confirm {
  std::string msg;
};
struct Input {
  std::string msg;
};
struct Select {
  std::string msg;
  std::map<std::string, std::string> options;
  std::int16_t num = 0;  ///< passed through unchanged
};
}  // namespace ev

/// A prompt.
using Event = std::variant<ev::Alert, ev::Confirm, ev::Input, ev::Select>;

class Interaction {
 public:
  /// Prompts the broadcast keeps for a slow subscriber.
  static constexpr std::size_t kCapacity = 32;

  /// No subscriber and no waiting prompt.
  Interaction();
  ~Interaction();
  Interaction(const Interaction&) = delete;
  Interaction& operator=(const Interaction&) = delete;

  /// Hands the operator's answer to every prompt waiting now. With none waiting the answer is discarded and
  /// Warn "unknown user_input: <text>" is logged (target "velmar::tool::interaction"); a later prompt does
  /// not see it. Thread: any.
  void user_input(std::string text);
  /// A new subscriber of the prompts; it receives the prompts sent after this call.
  util::broadcast::Receiver<Event> subscribe_event() const { return event_.subscribe(); }
  /// Waits for the next answer. The wait is registered before the coroutine first yields. Resumes on the
  /// caller's executor. A terminal or partial cancellation of the caller (its task ended) withdraws the wait:
  /// the coroutine ends with `operation_aborted`, and an answer after that is not delivered to it.
  boost::asio::awaitable<std::string> wait_input();

  /// Sends an Alert; returns at once (a prompt without subscriber is lost).
  void alert(std::string msg);
  /// Sends Confirm and waits for the answer: true exactly for "ok" or "true".
  boost::asio::awaitable<bool> confirm(std::string msg);
  /// Sends Input and waits for the answer, returned unchanged.
  boost::asio::awaitable<std::string> input(std::string msg);
  /// Sends Select and waits for the answer, split at every "|" (no trimming; "" gives one empty string).
  boost::asio::awaitable<std::vector<std::string>> select(std::string msg, std::map<std::string, std::string> options,
                                                          std::int16_t num);

  /// Prompts waiting for an answer (tests).
  std::size_t waiting() const;

 private:
  struct Waiters;

  /// Registers a waiter, then sends `event` (when given), then waits for the answer.
  boost::asio::awaitable<std::string> prompt(std::optional<Event> event);

  util::broadcast::Sender<Event> event_;
  /// Shared with the cancellation handlers of the waiting prompts, which may run after a test's instance is gone.
  std::shared_ptr<Waiters> waiters_;
};

/// The answer split at every "|".
std::vector<std::string> split_answer(std::string_view answer);

}  // namespace velmar::tool::interaction
