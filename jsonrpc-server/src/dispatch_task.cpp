// The task area: user programs started as tasks of the process-wide task store (run by the execution daemon of
// their kind and side), their records, their output (read, waited for, followed by subscription) and the
// pause, resume and cancel requests. An absent id, or id 0, is the side's main task.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <variant>

#include "jsonrpc_server/areas.hpp"
#include "orvik/task.pb.h"
#include "paced.hpp"
#include "rc/task/exec.hpp"
#include "reply.hpp"
#include "task/commands.hpp"
#include "util/broadcast_async.hpp"

namespace jsonrpc_server {

namespace {

namespace asio = boost::asio;
namespace tasks = velmar::cmd::task;
namespace event = ::task::event;
using area::empty_of;
using area::or_default;
using area::Reply;
using area::value_of;
using google::protobuf::Empty;
using namespace orvik::task;

std::optional<std::uint32_t> id_of(const std::optional<TaskIndex>& req) {
  if (req && req->id() != 0) return req->id();
  return std::nullopt;
}

TaskStdout chunk(std::string text, std::uint32_t id, bool done) {
  TaskStdout out;
  out.set_stdout(std::move(text));
  out.set_id(id);
  out.set_done(done);
  return out;
}

/// Sends the output so far, then each new piece of output of the task, then an empty notification with `done`
/// once it has ended. `rx` was created together with `first` (which ends at byte `end` of all the task printed),
/// so nothing is lost or sent twice between them.
asio::awaitable<void> stdout_pump(rpc::SubscriptionSink sink, velmar::cmd::Robot robot, event::Receiver rx,
                                  TaskStdout first, std::uint64_t end) {
  if (!co_await common::send_msg(sink, first) || first.done()) co_return;
  const std::uint32_t id = first.id();
  std::uint64_t sent = end;  // of all the task printed
  // Once the receiver has lagged, the events no longer tell which output was missed; the task's record holds
  // its newest output in order, so from then on each event only prompts a read of what came after `sent` (a
  // note of the bytes the record no longer holds first).
  bool from_record = false;
  for (;;) {
    if (sink.is_closed()) co_return;
    auto ev = co_await util::broadcast::recv(rx);
    // Closed, or cancelled because the client has gone.
    if (!ev && ev.error().kind != util::broadcast::RecvError::Kind::Lagged) co_return;
    if (!ev || from_record) {
      from_record = true;
      const auto since = tasks::task_output_since(robot, id, sent);
      if (!since || !*since) co_return;
      if (!(*since)->text.empty()) {
        if (!co_await common::send_msg(sink, chunk(std::move((*since)->text), id, false))) co_return;
      }
      sent = (*since)->end;
      if ((*since)->ended) {
        (void)co_await common::send_msg(sink, chunk("", id, true));
        co_return;
      }
      continue;
    }
    bool ended = false;
    if (const auto* out = std::get_if<event::ev::Stdout>(ev->get())) {
      if (out->id != id || !out->text) continue;
      if (!co_await common::send_msg(sink, chunk(*out->text, id, false))) co_return;
      sent += out->text->size();
      continue;
    }
    if (const auto* change = std::get_if<event::ev::StateChange>(ev->get()); change != nullptr && change->id == id) {
      ended = ::task::exec::is_final(change->state);
      if (!ended && change->state == INTERRUPTING) {
        // A task cancelled while it waited is recorded as Interrupt at once, without a further event.
        const auto stored = tasks::load_task(robot, id);
        ended = stored && (!*stored || ::task::exec::is_final((*stored)->state()));
      }
    }
    if (ended) {
      (void)co_await common::send_msg(sink, chunk("", id, true));
      co_return;
    }
  }
}

asio::awaitable<void> subscribe_stdout(common::Cfg cfg, rpc::PendingSubscription pending,
                                       std::optional<TaskIndex> req) {
  const velmar::cmd::Robot robot = cfg.rc_cmd();
  // The listener and the first answer come before the acceptance: what the task writes from now on is kept.
  auto followed = tasks::follow_task_stdout(robot, id_of(req));
  if (!followed) {
    pending.reject(common::map_err(std::move(followed.error())));
    co_return;
  }
  auto sink = pending.accept();
  if (!sink) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  rpc::SubscriptionSink watched = *sink;
  auto body = stdout_pump(std::move(*sink), robot, std::move(followed->rx), std::move(followed->out), followed->end);
  asio::co_spawn(strand, paced::until_closed(std::move(watched), std::move(body)), asio::detached);
}

}  // namespace

rpc::Methods task_methods(common::Cfg cfg) {
  rpc::Methods m;
  using velmar::cmd::Robot;

  common::add_method<TaskIndex, Task>(m, "load_task", [cfg](std::optional<TaskIndex> r) -> Reply<Task> {
    auto t = tasks::load_task(cfg.rc_cmd(), id_of(r));
    if (!t) co_return std::unexpected(common::map_err(std::move(t.error())));
    co_return t->value_or(Task{});
  });
  common::add_method<Empty, TaskIds>(m, "load_task_list", [cfg](std::optional<Empty>) -> Reply<TaskIds> {
    auto ids = tasks::load_task_list(cfg.rc_cmd());
    if (!ids) co_return std::unexpected(common::map_err(std::move(ids.error())));
    TaskIds out;
    out.mutable_ids()->Add(ids->begin(), ids->end());
    co_return out;
  });
  common::add_method<Empty, Tasks>(m, "load_running_tasks", [cfg](std::optional<Empty>) -> Reply<Tasks> {
    auto running = tasks::load_running_tasks(cfg.rc_cmd());
    if (!running) co_return std::unexpected(common::map_err(std::move(running.error())));
    Tasks out;
    for (auto& t : *running) *out.add_tasks() = std::move(t);
    co_return out;
  });
  common::add_method<StartTaskRequest, TaskIndex>(
      m, "start_task", [cfg](std::optional<StartTaskRequest> r) -> Reply<TaskIndex> {
        StartTaskRequest req = or_default(std::move(r));
        const TaskKind kind = req.kind() == APP ? APP : LUA;
        std::vector<std::string> params(req.params().begin(), req.params().end());
        const Robot robot = cfg.rc_cmd();
        std::string name = req.name();
        std::string dir = req.dir();
        auto id = co_await tasks::start_task(robot, std::move(name), req.is_parallel(), req.loop_to(), std::move(dir),
                                             kind, std::move(params));
        if (!id) co_return std::unexpected(common::map_err(std::move(id.error())));
        TaskIndex out;
        out.set_id(*id);
        co_return out;
      });
  common::add_method<TaskIndex, TaskStdout>(m, "get_task_stdout", [cfg](std::optional<TaskIndex> r) -> Reply<TaskStdout> {
    co_return value_of(tasks::get_task_stdout(cfg.rc_cmd(), id_of(r)));
  });
  common::add_method<TaskIndex, TaskStdout>(m, "wait_task", [cfg](std::optional<TaskIndex> r) -> Reply<TaskStdout> {
    const std::optional<std::uint32_t> id = id_of(r);
    const Robot robot = cfg.rc_cmd();
    co_return value_of(co_await tasks::wait_task(robot, id));
  });
  common::add_method<TaskIndex, Empty>(m, "pause_task", [cfg](std::optional<TaskIndex> r) -> Reply<Empty> {
    co_return empty_of(tasks::pause_task(cfg.rc_cmd(), id_of(r)));
  });
  common::add_method<TaskIndex, Empty>(m, "resume_task", [cfg](std::optional<TaskIndex> r) -> Reply<Empty> {
    co_return empty_of(tasks::resume_task(cfg.rc_cmd(), id_of(r)));
  });
  common::add_method<TaskIndex, Empty>(m, "cancel_task", [cfg](std::optional<TaskIndex> r) -> Reply<Empty> {
    auto ref = tasks::cancel_task(cfg.rc_cmd(), id_of(r));
    if (!ref) co_return std::unexpected(common::map_err(std::move(ref.error())));
    co_return Empty{};
  });

  common::add_subscription<TaskIndex>(
      m, "sub_task_stdout", [cfg](rpc::PendingSubscription pending, std::optional<TaskIndex> req) {
        return subscribe_stdout(cfg, std::move(pending), std::move(req));
      });
  return m;
}

}  // namespace jsonrpc_server
