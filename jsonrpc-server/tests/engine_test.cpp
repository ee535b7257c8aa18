// Requests, batches, errors and subscriptions of one connection, without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine.hpp"
#include "test_area.hpp"

namespace jsonrpc_server {
namespace file_engine_test {
namespace {

using detail::Connection;
using testing::run;

// Drives one connection by hand on the test thread. An io_context that no other thread runs
// executes the coroutines, so each test decides when pending work goes on. Replies to ordinary
// calls come back from process(), while subscribe answers and notifications pass through the
// connection's outbox and are read with next_out(). GoogleTest builds a new fixture for each test,
// so the probe's counters start afresh and can be compared with exact numbers.
class EngineTest : public ::testing::Test {
 protected:
  // With websocket false, subscribe and unsubscribe calls are answered with -32603; with true they
  // work and use the outbox. Connections made in one test share methods_, and so the same probe:
  // its counts are sums over them.
  std::shared_ptr<Connection> connect(bool websocket, ServerSettings s = {}) {
    return std::make_shared<Connection>(methods_, s, websocket);
  }
  std::optional<std::string> process(Connection& c, std::string_view body) {
    // The coroutine gets a named copy that lives until run() has returned its result, so the text
    // cannot vanish while the call is suspended.
    std::string text(body);
    return run(io_, c.process(text));
  }
  // The next queued outgoing message, after letting every ready task run.
  std::optional<std::string> next_out(Connection& c) {
    // Settling first lets a pump or a parked batch put its message into the queue before the pop
    // looks for one.
    settle();
    return run(io_, c.outbox()->pop());
  }
  void settle() {
    // An io_context that has run out of work stays stopped, and poll() would then return at once
    // without running anything. restart() clears that state.
    io_.restart();
    // poll() runs what is ready and does not block, so a coroutine waiting for room in the outbox
    // simply stays parked. Tests rely on this to look at half-finished work.
    io_.poll();
  }

  boost::asio::io_context io_;
  // Must stay declared before methods_: members are initialised in declaration order, and the
  // initialiser of methods_ passes this pointer on.
  std::shared_ptr<testing::Probe> probe_ = std::make_shared<testing::Probe>();
  std::shared_ptr<const rpc::Methods> methods_ =
      std::make_shared<const rpc::Methods>(testing::test_methods(probe_));
};

struct CallCase {
  const char* name;
  std::string_view request;
  // Empty when nothing may be sent back, as for a notification. This differs from an empty string,
  // which would be a reply.
  std::optional<std::string_view> reply;
};

// The rows run in order on one connection, so an error must not spoil the call after it. An error
// reply keeps the id if a valid one could be read (version "1.0" with id 9 answers 9); otherwise,
// as with malformed text or id -1, it is null.
TEST_F(EngineTest, SingleCallsAndTheirReplies) {
  // Spacing inside params matters in two rows: "[]" counts as no request and gives the default
  // message, while "[ ]" is refused as invalid params. The 64-bit intervals are numbers in the
  // request but strings in the reply.
  const CallCase cases[] = {
      {"params reach the method as written, trimmed", R"({"jsonrpc":"2.0","id":1,"method":"echo","params" :  [1,  {"a" : 2}]  })",
       R"({"jsonrpc":"2.0","id":1,"result":[1,  {"a" : 2}]})"},
      {"null params are none", R"({"jsonrpc":"2.0","id":"x","method":"echo","params":null})",
       R"({"jsonrpc":"2.0","id":"x","result":null})"},
      {"null id", R"({"id":null,"jsonrpc":"2.0","method":"echo"})", R"({"jsonrpc":"2.0","id":null,"result":null})"},
      {"unknown members ignored", R"({"jsonrpc":"2.0","id":2,"method":"echo","x":{"y":[]}})",
       R"({"jsonrpc":"2.0","id":2,"result":null})"},
      {"typed request and reply", R"({"jsonrpc":"2.0","id":3,"method":"get_interval","params":{"args":{"interval_min":5}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"interval_min":"5","interval_max":"0"}})"},
      {"no request gives the default", R"({"jsonrpc":"2.0","id":3,"method":"get_interval","params":[]})",
       R"({"jsonrpc":"2.0","id":3,"result":{"interval_min":"0","interval_max":"0"}})"},
      {"empty reply", R"({"jsonrpc":"2.0","id":4,"method":"count"})", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      {"handler failure", R"({"jsonrpc":"2.0","id":5,"method":"fail"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32001,"message":"error: boom"}})"},
      {"invalid params", R"({"jsonrpc":"2.0","id":6,"method":"get_interval","params":[ ]})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params","data":"expected value at line 1 column 2"}})"},
      {"bare params", R"({"jsonrpc":"2.0","id":6,"method":"get_interval","params":5})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params","data":"Invalid params. Expected one of '[', ']' or ',' but found \"5\""}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {"malformed JSON", R"({"jsonrpc":"2.0","id":8,"method":)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"trailing text", R"({"jsonrpc":"2.0","id":8,"method":"echo"} x)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"not an object", "5", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {"empty batch", " [ ] ", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {"wrong version", R"({"jsonrpc":"1.0","id":9,"method":"echo"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid request"}})"},
      {"no method", R"({"jsonrpc":"2.0","id":9})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid request"}})"},
      {"negative id", R"({"jsonrpc":"2.0","id":-1,"method":"echo"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"count"})", std::nullopt},
      {"notification of an unknown method", R"({"jsonrpc":"2.0","method":"nope"})", std::nullopt},
      {"subscribe over HTTP", R"({"jsonrpc":"2.0","id":10,"method":"sub_ticks"})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"Internal error"}})"},
      {"unsubscribe over HTTP", R"({"jsonrpc":"2.0","id":11,"method":"unsub_ticks","params":[1]})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32603,"message":"Internal error"}})"},
  };
  auto c = connect(false);
  for (const auto& k : cases) EXPECT_EQ(process(*c, k.request), k.reply) << k.name;
  // Two rows call "count": the one with id 4 and the notification. The row with a reply therefore
  // accounts for the first, and the second can only come from the notification.
  EXPECT_EQ(probe_->calls.load(), 2);  // the notification ran
}

// Replies stand in the order of the calls, and the notification leaves no gap between them. The
// bare 7 has no id to echo, so its error carries null and its neighbours are still answered.
TEST_F(EngineTest, BatchAnswersEveryCallWithAnIdInOneArray) {
  auto c = connect(false);
  EXPECT_EQ(process(*c, R"([{"jsonrpc":"2.0","id":1,"method":"echo","params":[1]},
                            {"jsonrpc":"2.0","method":"count"},
                            {"jsonrpc":"2.0","id":2,"method":"nope"},
                            7])"),
            R"([{"jsonrpc":"2.0","id":1,"result":[1]},)"
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}},)"
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}}])");
  // With nothing to answer there is no reply at all, not an empty array.
  EXPECT_EQ(process(*c, R"([{"jsonrpc":"2.0","method":"count"},{"jsonrpc":"2.0","method":"count"}])"), std::nullopt);
  // One notification in the first batch and two in the second make 3.
  EXPECT_EQ(probe_->calls.load(), 3);
  // A malformed element makes the whole body a parse error; nothing runs.
  EXPECT_EQ(process(*c, R"([{"jsonrpc":"2.0","method":"count"}, {"jsonrpc":])"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // The count stays at 3 although the first element was well formed, so the whole text has to be
  // parsed before the first call runs.
  EXPECT_EQ(probe_->calls.load(), 3);

  std::string big = "[";
  for (int i = 0; i < 5000; ++i) big += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":1,"method":"count"})";
  big += "]";
  auto reply = process(*c, big);
  ASSERT_TRUE(reply);
  // Each reply is {"jsonrpc":"2.0","id":1,"result":{}} with two opening braces, so 5000 answers
  // hold 10000 of them. Counting braces avoids building the expected text.
  EXPECT_EQ(std::count(reply->begin(), reply->end(), '{'), 2 * 5000);
}

TEST_F(EngineTest, ReplyAboveTheLimitBecomesResponseTooBig) {
  ServerSettings s;
  // Small enough that a params value of 150 still fits with its envelope and 300 does not. The
  // limit is on the whole reply text, not just on the result.
  s.max_response_body = 200;
  auto c = connect(false, s);
  auto fits = process(*c, R"({"jsonrpc":"2.0","id":1,"method":"big","params":150})");
  ASSERT_TRUE(fits);
  EXPECT_LE(fits->size(), 200u);
  EXPECT_EQ(process(*c, R"({"jsonrpc":"2.0","id":1,"method":"big","params":300})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32008,"message":"Response is too big","data":"Exceeded max limit of 200"}})");
  // The limit applies to the whole array: two results of 100 are refused together although a
  // single one of 150 passed. The error replaces the array and has a null id, since it answers no
  // single call.
  EXPECT_EQ(process(*c, R"([{"jsonrpc":"2.0","id":1,"method":"big","params":100},{"jsonrpc":"2.0","id":2,"method":"big","params":100}])"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32008,"message":"Response is too big","data":"Exceeded max limit of 200"}})");
  // This is the answer for an incoming message that is too long. It uses the separate request
  // limit, left here at its default of 10485760 bytes (10 * 1024 * 1024), so the 200 set above
  // does not appear.
  EXPECT_EQ(c->too_big_reply(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32007,"message":"Request is too big","data":"Exceeded max limit of 10485760"}})");
}

TEST_F(EngineTest, BatchEndsOnceItsReplyPassesTheLimit) {
  // A batch whose replies would pass the limit is answered -32008 as soon as they do: the calls after that point
  // neither run nor add to the reply.
  ServerSettings s;
  s.max_response_body = 200;
  auto c = connect(false, s);
  std::string batch = "[";
  for (int i = 0; i < 1000; ++i) batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":1,"method":"count"})";
  batch += "]";
  EXPECT_EQ(process(*c, batch),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32008,"message":"Response is too big","data":"Exceeded max limit of 200"}})");
  // A count reply is 36 characters. Five of them with four commas and two brackets make 186, and a
  // sixth brings it to 223, past 200. The batch should thus stop after about six calls; the bound
  // of 10 leaves some slack but still rules out running the 1000.
  EXPECT_LT(probe_->calls.load(), 10);
}

TEST_F(EngineTest, LongBatchLetsOtherTasksRun) {
  // Calls that complete at once would keep the worker for the whole batch; it gives other tasks turns.
  auto c = connect(false);
  std::string batch = "[";
  for (int i = 0; i < 5000; ++i) batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"count"})";
  batch += "]";
  bool done = false;
  // Spawned by hand and not through process(), so that a second task can be queued before the loop
  // starts.
  boost::asio::co_spawn(io_, c->process(batch), [&](std::exception_ptr, std::optional<std::string> reply) {
    EXPECT_EQ(reply, std::nullopt);
    done = true;
  });
  // A start value that no count can have: if the posted task did not run, the check for more than
  // 0 fails.
  int seen = -1;
  // Queued behind the batch on the same single-threaded loop. It reads the counter in the middle
  // of the batch only if the batch gives up its turn; otherwise it would see 5000.
  boost::asio::post(io_, [&] { seen = probe_->calls.load(); });
  // Returns once no work is left, so both tasks have finished, and batch and the captured locals
  // outlive them.
  io_.run();
  EXPECT_TRUE(done);
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, 5000);
  EXPECT_EQ(probe_->calls.load(), 5000);
}

TEST_F(EngineTest, SubscribeAnswersQueuedAheadAreBounded) {
  // Each subscribe call answers ahead of the queue; a batch of them waits while message_buffer such answers
  // wait to be sent.
  ServerSettings s;
  // Two answers may wait, and the batch below makes six, so it has to stop partway until answers
  // are taken.
  s.message_buffer = 2;
  auto c = connect(true, s);
  std::string batch = "[";
  for (int i = 0; i < 6; ++i) batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":4,"method":"sub_drop"})";
  batch += "]";
  bool done = false;
  // The process() helper waits for the end of the call, and this batch cannot end while nobody
  // empties the outbox. It is spawned here so the test itself can be the reader.
  boost::asio::co_spawn(io_, c->process(batch), [&](std::exception_ptr, std::optional<std::string> reply) {
    EXPECT_EQ(reply, std::nullopt);
    done = true;
  });
  settle();
  // Parked, not finished: the outbox is full with answers still to come.
  EXPECT_FALSE(done);
  EXPECT_TRUE(c->outbox()->full());
  // Each next_out() settles before it pops, so the batch can move up into the room left by the
  // previous pop. Six answers come through a queue meant for two.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(next_out(*c), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"Internal error"}})");
  // Gives the batch a turn to finish and call its completion handler, which sets done.
  settle();
  EXPECT_TRUE(done);
  EXPECT_FALSE(c->outbox()->full());
}

// The subscription id in a subscribe answer {"jsonrpc":"2.0","id":<id>,"result":<sub>}.
std::uint64_t sub_id(const std::string& answer) {
  const auto at = answer.find("\"result\":");
  // The key with its quotes and colon is 9 characters, so at + 9 is the first digit, and stoull
  // stops at the closing brace. The answer must hold a result: callers check that first, because
  // an error answer has no such key.
  return std::stoull(answer.substr(at + 9));
}

// Follows one subscription through its life: the answer comes first in the outbox, then the
// notifications, which carry the same id, and the pump ends only after the unsubscribe call.
TEST_F(EngineTest, SubscriptionAnswersThenNotifiesUntilUnsubscribed) {
  auto c = connect(true);
  EXPECT_EQ(process(*c, R"({"jsonrpc":"2.0","id":1,"method":"sub_ticks","params":[{"interval_max":2}]})"), std::nullopt);
  auto answer = next_out(*c);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << *answer;
  const std::uint64_t id = sub_id(*answer);
  // Below 2^53 a whole number is exact in a double, so clients that read JSON numbers as doubles
  // can send the same id back.
  EXPECT_LT(id, std::uint64_t{1} << 53);
  const std::string prefix =
      R"({"jsonrpc":"2.0","method":"sub_ticks","params":{"subscription":)" + std::to_string(id) + R"(,"result":)";
  EXPECT_EQ(next_out(*c), prefix + R"({"interval_min":"0","interval_max":"0"}}})");
  EXPECT_EQ(next_out(*c), prefix + R"({"interval_min":"1","interval_max":"0"}}})");
  // Both notifications have been sent, yet the subscription stays open until it is cancelled.
  EXPECT_EQ(probe_->pumps_ended.load(), 0);

  // Ids written as strings are read exactly: beyond 64 bits they name no subscription (they used to wrap).
  unsigned __int128 wrapped = (static_cast<unsigned __int128>(1) << 64) + id;
  std::string beyond;
  // Writes the 128-bit number digit by digit from the right, as std::to_string has no overload for
  // it. With id 5 the text is 18446744073709551621, whose low 64 bits are again 5: a parser that
  // wraps would cancel the live subscription.
  for (; wrapped != 0; wrapped /= 10) beyond.insert(beyond.begin(), static_cast<char>('0' + wrapped % 10));
  // The second value, forty nines, is too large even for 128 bits.
  for (const std::string& other : {beyond, std::string(40, '9')}) {
    EXPECT_EQ(process(*c, R"({"jsonrpc":"2.0","id":2,"method":"unsub_ticks","params":[")" + other + "\"]}"),
              R"({"jsonrpc":"2.0","id":2,"result":false})")
        << other;
  }
  // The refused ids must have left the real subscription in place.
  EXPECT_EQ(c->subscription_count(), 1u);
  const std::string unsub = R"({"jsonrpc":"2.0","id":2,"method":"unsub_ticks","params":[)" + std::to_string(id) + "]}";
  EXPECT_EQ(process(*c, unsub), R"({"jsonrpc":"2.0","id":2,"result":true})");
  // The reply to the unsubscribe call does not wait for the pump; it ends when the loop next runs.
  settle();
  EXPECT_EQ(probe_->pumps_ended.load(), 1);
  EXPECT_EQ(process(*c, unsub), R"({"jsonrpc":"2.0","id":2,"result":false})");
  // Text that is no number is an error in the params, unlike a number that names no subscription,
  // which gives false.
  EXPECT_EQ(process(*c, R"({"jsonrpc":"2.0","id":3,"method":"unsub_ticks","params":["x"]})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params","data":"Invalid subscription ID"}})");
  EXPECT_EQ(c->subscription_count(), 0u);
}

TEST_F(EngineTest, SubscribeWithBadParamsIsRefusedAndCreatesNothing) {
  auto c = connect(true);
  // On a websocket even this refusal goes through the outbox, so process() itself returns nothing.
  EXPECT_EQ(process(*c, R"({"jsonrpc":"2.0","id":1,"method":"sub_ticks","params":{"args":"x"}})"), std::nullopt);
  auto answer = next_out(*c);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":"invalid type: string \"x\", expected struct orvik.SubscribeRequest at line 1 column 12"}})"))
      << *answer;
  EXPECT_EQ(c->subscription_count(), 0u);
  // The params are checked before the subscription is accepted, so no pump has started.
  EXPECT_EQ(probe_->accepted.load(), 0);
}

// A handler that lets go of its subscription request without accepting or refusing it must not
// leave the client waiting: an error is sent in its place and no subscription remains.
TEST_F(EngineTest, SubscribeCallLeftUnansweredGetsInternalError) {
  auto c = connect(true);
  EXPECT_EQ(process(*c, R"({"jsonrpc":"2.0","id":4,"method":"sub_drop"})"), std::nullopt);
  EXPECT_EQ(next_out(*c), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"Internal error"}})");
  EXPECT_EQ(c->subscription_count(), 0u);
}

TEST_F(EngineTest, SubscriptionsAboveTheLimitAreRefused) {
  ServerSettings s;
  s.max_subscriptions_per_connection = 3;
  auto c = connect(true, s);
  // The accepted subscriptions stay open while later ones are made, and next_out() takes whatever
  // stands first. The test therefore needs them to add no notifications ahead of the next answer.
  const std::string sub = R"({"jsonrpc":"2.0","id":1,"method":"sub_ticks","params":[{"interval_max":0,"interval_min":100000}]})";
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(process(*c, sub), std::nullopt);
    auto a = next_out(*c);
    ASSERT_TRUE(a && a->find("\"result\":") != std::string::npos) << a.value_or("");
    ids.insert(sub_id(*a));
  }
  EXPECT_EQ(ids.size(), 3u);
  // This refusal is returned by process() directly, unlike the bad-params one, which is queued in
  // the outbox.
  EXPECT_EQ(process(*c, sub),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32006,"message":"Too many subscriptions on the connection","data":"Exceeded max limit of 3"}})");
  EXPECT_EQ(c->subscription_count(), 3u);
}

TEST_F(EngineTest, ClosingTheConnectionEndsItsSubscriptionsOnly) {
  auto a = connect(true);
  auto b = connect(true);
  const std::string sub = R"({"jsonrpc":"2.0","id":1,"method":"sub_ticks","params":[{"interval_max":1}]})";
  process(*a, sub);
  process(*a, sub);
  process(*b, sub);
  // Lets the pumps of the three subscriptions start, so that closing has running work to end.
  settle();
  EXPECT_EQ(probe_->accepted.load(), 3);
  a->close();
  settle();
  // Only the two pumps of the first connection end; the second shares the methods and the loop but
  // keeps its subscription.
  EXPECT_EQ(probe_->pumps_ended.load(), 2);
  EXPECT_EQ(b->subscription_count(), 1u);
  // A subscribe answered after the client left fails to accept and starts nothing.
  process(*a, sub);
  settle();
  // Still 3: the late subscribe was not accepted.
  EXPECT_EQ(probe_->accepted.load(), 3);
  b->close();
  settle();
  EXPECT_EQ(probe_->pumps_ended.load(), 3);
}

TEST_F(EngineTest, FullOutboxMakesSendersWait) {
  ServerSettings s;
  // Far fewer than the 20 notifications asked for, so the pump cannot finish before the reader
  // starts.
  s.message_buffer = 4;
  auto c = connect(true, s);
  // An unpaced pump sends as fast as it can: it must stop at the buffer's size and go on as messages leave.
  process(*c, R"({"jsonrpc":"2.0","id":1,"method":"sub_ticks","params":[{"interval_max":20}]})");
  settle();
  auto answer = next_out(*c);
  ASSERT_TRUE(answer && answer->find("\"result\":") != std::string::npos);
  // The numbers must run from 0 to 19 without a gap: waiting for room may neither drop a message
  // nor change the order.
  for (int i = 0; i < 20; ++i) {
    auto n = next_out(*c);
    ASSERT_TRUE(n);
    EXPECT_NE(n->find("\"interval_min\":\"" + std::to_string(i) + "\""), std::string::npos) << *n;
  }
  EXPECT_EQ(probe_->pumps_ended.load(), 0);
}


TEST_F(EngineTest, EverySenderWaitingForRoomGetsThrough) {
  // Many senders parked on a full queue: each message taken wakes one of them, and none is left behind.
  auto outbox = std::make_shared<detail::Outbox>(2);
  constexpr int kSenders = 50, kEach = 3;
  int done = 0;
  for (int i = 0; i < kSenders; ++i) {
    // The outbox and the number are parameters, not captures. Parameters are copied into the
    // coroutine's frame, while captures would stay in the temporary lambda object, which is gone
    // when the coroutine resumes.
    boost::asio::co_spawn(
        io_,
        [](std::shared_ptr<detail::Outbox> o, int id) -> boost::asio::awaitable<void> {
          for (int k = 0; k < kEach; ++k) EXPECT_TRUE(co_await o->push(std::to_string(id) + ":" + std::to_string(k)));
        }(outbox, i),
        [&done](std::exception_ptr) { ++done; });
  }
  // Fills the two places and parks the other pushes before the first pop.
  settle();
  std::map<int, int> next;  // per sender, the part expected next
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto m = run(io_, outbox->pop());
    ASSERT_TRUE(m);
    // A message looks like "12:2", meaning sender 12, part 2. stoi stops at the colon, which gives
    // the sender; the text after it gives the part.
    const int id = std::stoi(*m), k = std::stoi(m->substr(m->find(':') + 1));
    // Order is checked per sender only, since the senders may interleave freely.
    EXPECT_EQ(k, next[id]++) << *m;
    // Gives the woken sender its turn to push before the next pop.
    settle();
  }
  // A sender that was left behind would show up here as a missing count, even if the messages seen
  // so far were in order.
  EXPECT_EQ(done, kSenders);
  EXPECT_FALSE(outbox->try_pop());
}

}  // namespace
}  // namespace file_engine_test
}  // namespace jsonrpc_server
