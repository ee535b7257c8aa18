// Operator interaction: prompts go out on the broadcast, an answer completes every waiting prompt, an answer
// without a prompt is discarded.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "task/interaction.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_interaction_test {
namespace {

using velmar::tool::interaction::Interaction;
namespace ev = velmar::tool::interaction::ev;

/// Runs `a` on `io` and stores its result in `out`.
template <class T>
void spawn(boost::asio::io_context& io, boost::asio::awaitable<T> a, std::optional<T>& out) {
  // The lambda captures nothing and takes both as parameters, which live in the coroutine frame;
  // captures would die with the temporary lambda at the end of this statement. `out` is held by
  // reference, so it must outlive the work on `io`.
  boost::asio::co_spawn(
      io,
      [](boost::asio::awaitable<T> inner, std::optional<T>& dst) -> boost::asio::awaitable<void> {
        // Runs only once the inner coroutine has returned, so an empty `out` means the prompt
        // still waits. An exception would leave it empty too, as detached drops it.
        dst.emplace(co_await std::move(inner));
      }(std::move(a), out),
      boost::asio::detached);
}

// Confirming needs an exact match: "OK" and "true " come back as false, as does empty text, and
// none of them is an error.
TEST(Interaction, ConfirmAnswers) {
  const std::pair<std::string, bool> cases[] = {{"ok", true},   {"true", true}, {"OK", false},
                                                {"yes", false}, {"true ", false}, {"", false}};
  Interaction i;
  for (const auto& [answer, expected] : cases) {
    // Each case needs a fresh context: once the prompt completes, poll() runs out of work and
    // stops the context, and a stopped one runs nothing until it is restarted.
    boost::asio::io_context io;
    std::optional<bool> out;
    spawn(io, i.confirm("sure?"), out);
    // Brings the prompt to its wait; an answer given before this would find nobody waiting and be
    // dropped.
    io.poll();
    ASSERT_EQ(i.waiting(), 1u);
    i.user_input(answer);
    io.poll();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, expected) << answer;
  }
}

TEST(Interaction, SelectSplitsTheAnswer) {
  using velmar::tool::interaction::split_answer;
  // n separators give n + 1 untrimmed pieces: " a||" has two, hence " a" and two empty pieces, and
  // "" gives one empty piece, not an empty list.
  EXPECT_EQ(split_answer("a|b|c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split_answer("one"), (std::vector<std::string>{"one"}));
  EXPECT_EQ(split_answer(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_answer(" a||"), (std::vector<std::string>{" a", "", ""}));

  Interaction i;
  auto rx = i.subscribe_event();
  boost::asio::io_context io;
  std::optional<std::vector<std::string>> out;
  spawn(io, i.select("pick", {{"a", "A"}, {"b", "B"}}, -3), out);
  io.poll();
  const auto prompt = rx.try_recv();
  ASSERT_TRUE(prompt);
  const auto* select = std::get_if<ev::Select>(prompt->get());
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->msg, "pick");
  EXPECT_EQ(select->options.size(), 2u);
  EXPECT_EQ(select->num, -3);
  i.user_input("a|b");
  io.poll();
  EXPECT_EQ(*out, (std::vector<std::string>{"a", "b"}));
}

TEST(Interaction, OneAnswerCompletesEveryWaitingPrompt) {
  test_support::LogCapture log(test_support::temp_path("interaction_answers.log"));
  Interaction i;
  boost::asio::io_context io;
  std::optional<std::string> text;
  std::optional<bool> confirmed;
  spawn(io, i.input("name?"), text);
  spawn(io, i.confirm("go?"), confirmed);
  io.poll();
  EXPECT_EQ(i.waiting(), 2u);
  // "ok" suits both prompts: input returns the text as it is, confirm reads it as true.
  i.user_input("ok");
  io.poll();
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(confirmed, true);
  EXPECT_EQ(i.waiting(), 0u);
  // Waking more than one prompt is worth a warning: the operator answered one of them.
  EXPECT_TRUE(log.wait_for("WARN velmar::tool::interaction - user_input answers 2 prompts: ok"));
}

TEST(Interaction, AnswerWithoutPromptIsDiscarded) {
  Interaction i;
  i.user_input("early");  // logged and dropped
  boost::asio::io_context io;
  std::optional<std::string> text;
  spawn(io, i.input("name?"), text);
  io.poll();
  EXPECT_FALSE(text);  // the earlier answer is not seen
  i.user_input("late");
  io.poll();
  EXPECT_EQ(text, "late");
}

TEST(Interaction, CancelledPromptsLeaveAndTakeNoAnswer) {
  test_support::LogCapture log(test_support::temp_path("interaction_cancelled.log"));
  Interaction i;
  // Two prompts wait; the first one's caller is cancelled (its task ended), the other goes on waiting.
  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  // Keeps three outcomes apart: empty while the prompt runs, a success code if it was answered, an
  // error code if it was cancelled.
  std::optional<boost::system::error_code> ended;
  // Spawned directly, not through spawn(), because the test needs a completion handler that
  // carries the slot and receives the exception.
  boost::asio::co_spawn(io, i.confirm("go?"),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, bool) {
                          try {
                            if (e) std::rethrow_exception(e);
                            ended.emplace();
                          } catch (const boost::system::system_error& err) {
                            ended = err.code();
                          }
                        }));
  std::optional<std::string> text;
  spawn(io, i.input("name?"), text);
  io.poll();
  ASSERT_EQ(i.waiting(), 2u);
  // Terminal is the type that co_spawn coroutines react to by default. The effect shows only after
  // the next poll, which runs the cancelled coroutine to its end.
  stop.emit(boost::asio::cancellation_type::terminal);  // reaches the coroutine through its executor
  io.poll();
  EXPECT_EQ(i.waiting(), 1u);
  EXPECT_EQ(ended, boost::asio::error::operation_aborted);
  // The wait still there takes the answer, alone; after it, nobody waits.
  i.user_input("first");
  io.poll();
  EXPECT_EQ(text, "first");
  // With both prompts gone this answer is unknown. Waiting for its warning also means that an
  // earlier warning about "first" would already be in the log when its absence is checked.
  i.user_input("late");
  EXPECT_TRUE(log.wait_for("WARN velmar::tool::interaction - unknown user_input: late"));
  EXPECT_EQ(log.text().find("user_input answers"), std::string::npos);
}

TEST(Interaction, AlertsGoToSubscribersWithoutWaiting) {
  Interaction i;
  i.alert("nobody listens");  // returns at once
  auto rx = i.subscribe_event();
  i.alert("hello");
  const auto prompt = rx.try_recv();
  ASSERT_TRUE(prompt);
  ASSERT_TRUE(std::holds_alternative<ev::Alert>(**prompt));
  EXPECT_EQ(std::get<ev::Alert>(**prompt).msg, "hello");
  // The queue held "hello" alone: the alert sent before the subscription is not replayed.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(i.waiting(), 0u);
}

}  // namespace
}  // namespace file_interaction_test
