// The task area on the shared task store, with the test in the role of the execution daemon: records and their
// output, start_task answered once the task has begun, the state requests, and the output subscription, which
// loses and repeats nothing written while it subscribes and closes with `done`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "area_helpers.hpp"
#include "orvik/task.pb.h"
#include "rc/tool.hpp"

namespace file_task_methods_test {
namespace {

using namespace areas_test;
using namespace std::chrono_literals;
using orvik::task::Task;
using orvik::task::TaskStdout;

velmar::tool::task::TaskExec& store() {
  (void)robot();
  return velmar::TOOL.get()->task;
}

/// A task of this side in `state`, with `out` as its output so far.
std::uint32_t make_task(orvik::task::TaskState state, const std::string& out = "", bool parallel = true) {
  Task t;
  t.set_state(state);
  t.set_is_simu(true);
  t.set_is_parallel(parallel);
  const std::uint32_t id = store().new_task(t, false);
  if (!out.empty()) store().add_task_stdout(id, std::make_shared<const std::string>(out));
  return id;
}

std::string index(std::uint32_t id) { return args(R"({"id":)" + std::to_string(id) + "}"); }

std::string sub(std::uint32_t id) {
  return R"({"jsonrpc":"2.0","id":1,"method":"sub_task_stdout","params":{"args":{"id":)" + std::to_string(id) + "}}}";
}

/// Whether the subscription of `client` ends, within `limit`, with the notification that says `done`.
bool ends_done(Client& client, std::chrono::milliseconds limit) {
  return eventually([&] {
    const auto m = client.messages();
    return !m.empty() && result_of(m.back().text).find(R"("done":true)") != std::string::npos;
  }, limit);
}

TEST(TaskArea, RecordsAndOutput) {
  (void)store();
  // No main task of this side: an empty record, no output, done.
  const auto none = parse<Task>(ok("load_task"));
  EXPECT_EQ(none.id(), 0u);
  EXPECT_EQ(none.state(), orvik::task::NONE);
  EXPECT_EQ(ok("get_task_stdout"), R"({"id":0,"done":true,"stdout":""})");

  const std::uint32_t other_side = store().new_task(Task{}, false);  // real robot's, state NONE
  const std::uint32_t id = make_task(orvik::task::RUNNING, "hello", false);
  EXPECT_EQ(parse<Task>(ok("load_task")).id(), id);  // the main task
  EXPECT_EQ(parse<Task>(ok("load_task", index(other_side))).id(), other_side);
  const auto running = parse<orvik::task::Tasks>(ok("load_running_tasks"));
  ASSERT_EQ(running.tasks_size(), 1);
  EXPECT_EQ(running.tasks(0).id(), id);
  EXPECT_EQ(ok("load_task_list"), R"({"ids":[)" + std::to_string(other_side) + "," + std::to_string(id) + "]}");
  EXPECT_EQ(parse<TaskStdout>(ok("get_task_stdout", index(id))).stdout(), "hello");

  // State requests: a finished task stays as it is, a waiting one cancelled is interrupted at once.
  EXPECT_EQ(ok("pause_task"), "{}");
  EXPECT_EQ(store().load_task(id)->state(), orvik::task::PAUSE);
  EXPECT_EQ(ok("resume_task", index(id)), "{}");
  EXPECT_EQ(store().load_task(id)->state(), orvik::task::RUNNING);
  store().set_task_state(id, orvik::task::SUCCESS, "");
  EXPECT_EQ(ok("pause_task", index(id)), "{}");
  EXPECT_EQ(store().load_task(id)->state(), orvik::task::SUCCESS);
  const std::uint32_t waiting = make_task(orvik::task::WAIT);
  EXPECT_EQ(ok("cancel_task", index(waiting)), "{}");
  EXPECT_EQ(store().load_task(waiting)->state(), orvik::task::INTERRUPT);

  EXPECT_EQ(error_of("load_task", args(R"({"id":-1})")).code, -32602);
  EXPECT_EQ(error_of("start_task", args(R"({"kind":"PYTHON"})")).code, -32602);
  EXPECT_EQ(error_of("start_task", args(R"({"params":"a"})")).code, -32602);
}

TEST(TaskArea, StartAnswersOnceTheTaskHasBegunAndWaitAppendsTheEndingText) {
  (void)store();
  auto started = start_call("start_task", args(R"({"name":"p","dir":"d","kind":"APP","is_parallel":true})"));
  std::uint32_t id = 0;
  ASSERT_TRUE(eventually([&] {
    const auto ids = store().load_task_list();
    for (auto i : ids)
      if (store().load_task(i)->name() == "p") id = i;
    return id != 0;
  }));
  EXPECT_EQ(started.wait_for(200ms), std::future_status::timeout);  // still waiting for its daemon
  const Task created = *store().load_task(id);
  EXPECT_EQ(created.kind(), orvik::task::APP);
  EXPECT_TRUE(created.is_simu());
  store().set_task_state(id, orvik::task::BEGIN, "");
  ASSERT_EQ(started.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(*started.get(), R"({"id":)" + std::to_string(id) + "}");

  store().add_task_stdout(id, std::make_shared<const std::string>("out;"));
  auto waited = start_call("wait_task", index(id));
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  store().set_task_state(id, orvik::task::FAIL, "boom");
  ASSERT_EQ(waited.wait_for(1min), std::future_status::ready);
  const auto out = parse<TaskStdout>(*waited.get());
  EXPECT_EQ(out.stdout(), "out;boom");
  EXPECT_TRUE(out.done());
}

TEST(TaskArea, SubscriptionOfAFinishedTaskSendsOneNotification) {
  const std::uint32_t id = make_task(orvik::task::SUCCESS, "all");
  Client client;
  client.send(sub(id));
  ASSERT_TRUE(client.wait_messages(2));
  EXPECT_EQ(result_of(client.messages()[1].text), R"({"id":)" + std::to_string(id) + R"(,"done":true,"stdout":"all"})");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client.messages().size(), 2u);

  Client none;  // no such task
  none.send(sub(999999));
  ASSERT_TRUE(none.wait_messages(2));
  EXPECT_EQ(result_of(none.messages()[1].text), R"({"id":0,"done":true,"stdout":""})");
}

TEST(TaskArea, SubscriptionLosesAndRepeatsNothingWrittenWhileItSubscribes) {
  const std::uint32_t id = make_task(orvik::task::RUNNING, "0;");
  // A writer appends while the subscription is made: every piece must arrive exactly once.
  std::atomic<bool> stop{false};
  std::atomic<int> written{1};
  std::thread writer([&] {
    for (int i = 1; !stop.load() && i < 5000; ++i) {
      store().add_task_stdout(id, std::make_shared<const std::string>(std::to_string(i) + ";"));
      written.store(i + 1);
      if (i % 8 == 0) std::this_thread::yield();
    }
  });
  Client client;
  client.send(sub(id));
  ASSERT_TRUE(eventually([&] { return written.load() > 100; }));
  stop.store(true);
  writer.join();
  store().set_task_state(id, orvik::task::SUCCESS, "");

  ASSERT_TRUE(ends_done(client, 10s));
  std::string joined;
  const auto m = client.messages();
  for (std::size_t i = 1; i + 1 < m.size(); ++i) {
    const auto piece = parse<TaskStdout>(result_of(m[i].text));
    EXPECT_EQ(piece.id(), id);
    EXPECT_FALSE(piece.done());
    joined += piece.stdout();
  }
  EXPECT_EQ(result_of(m.back().text), R"({"id":)" + std::to_string(id) + R"(,"done":true,"stdout":""})");
  EXPECT_EQ(joined, store().load_task(id)->stdout());
}

// A subscriber of a task that prints far more than the task keeps gets its output to the end: where it has
// missed output the record no longer holds, a note says how much.
TEST(TaskArea, SubscriptionFollowsATaskPastWhatItKeeps) {
  const std::uint32_t id = make_task(orvik::task::RUNNING);
  Client client;
  client.send(sub(id));
  ASSERT_TRUE(client.wait_messages(2));
  std::size_t printed = 0;
  for (int k = 0; k < 3000; ++k) {
    const std::string line = fmt::format("{:<999}\n", k);
    store().add_task_stdout(id, std::make_shared<const std::string>(line));
    printed += line.size();
  }
  store().set_task_state(id, orvik::task::SUCCESS, "");
  ASSERT_TRUE(ends_done(client, 1min));
  std::string joined;
  const auto m = client.messages();
  for (std::size_t i = 1; i + 1 < m.size(); ++i) joined += parse<TaskStdout>(result_of(m[i].text)).stdout();
  // Every byte printed is either in the output sent or counted by a note.
  const std::regex note(R"(\[(\d+) bytes of earlier output dropped\]\n)");
  std::size_t counted = 0, notes = 0;
  for (auto it = std::sregex_iterator(joined.begin(), joined.end(), note); it != std::sregex_iterator(); ++it) {
    counted += std::stoul((*it)[1]);
    notes += it->length();
  }
  EXPECT_EQ(joined.size() - notes + counted, printed);
  const std::string kept = store().load_task(id)->stdout();
  EXPECT_TRUE(joined.ends_with(kept.substr(kept.find('\n') + 1))) << "the output's end was not sent";
}

TEST(TaskArea, SubscriptionOfATaskCancelledWhileWaitingEnds) {
  const std::uint32_t id = make_task(orvik::task::WAIT);
  Client client;
  client.send(sub(id));
  ASSERT_TRUE(client.wait_messages(2));
  EXPECT_EQ(ok("cancel_task", index(id)), "{}");
  ASSERT_TRUE(client.wait_messages(3));
  EXPECT_EQ(result_of(client.messages()[2].text), R"({"id":)" + std::to_string(id) + R"(,"done":true,"stdout":""})");
}

}  // namespace
}  // namespace file_task_methods_test
