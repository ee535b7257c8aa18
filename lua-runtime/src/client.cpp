// The output channel of a state, the task queue and the client thread's loop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <exception>

#include "internal.hpp"
#include "rc/error.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "util/log.hpp"

namespace lua {

namespace task {

// Programs travel from LuaCh handles through a shared TaskQueue to the client thread, and their
// output travels back over a broadcast channel. The deamon loop pops one task at a time and
// exec_task drives it to its end on the client's own io_context, so programs never overlap. The
// loop ends once the queue is empty and the last sender has gone.
std::string debug(const LuaTask& t) {
  std::string out = "LuaTask { id: " + std::to_string(t.id) + ", loop_to: " + std::to_string(t.loop_to) + ", code: ";
  velmar::error::append_quoted(out, t.code);
  out += ", params: [";
  for (std::size_t k = 0; k < t.params.size(); ++k) {
    if (k > 0) out += ", ";
    velmar::error::append_quoted(out, t.params[k]);
  }
  out += "] }";
  return out;
}

}  // namespace task

namespace exec {

LuaStdOut::LuaStdOut()
    : tx_(util::broadcast::channel<std::string>(kCapacity).first),
      task_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

void LuaStdOut::send(std::string text) const {
  // One shared string serves both the task's record and the broadcast. Without the process-wide
  // tool only the broadcast gets it.
  auto item = std::make_shared<const std::string>(std::move(text));
  if (velmar::tool::Tool* t = velmar::get_tool()) t->task.add_task_stdout(task_id(), item);
  (void)tx_.send_shared(std::move(item));
}

}  // namespace exec

namespace client {

namespace asio = boost::asio;

void TaskQueue::push(lua::task::LuaTask t, std::shared_ptr<const void> turn) {
  {
    std::lock_guard l(m_);
    q_.push_back({std::move(t), std::move(turn)});
  }
  cv_.notify_one();
}

std::optional<lua::task::LuaTask> TaskQueue::pop() {
  std::shared_ptr<const void> turn;  // given back once the queue's lock is released
  std::unique_lock l(m_);
  // Tasks already queued are still handed out after the last sender has left: with two queued and
  // no senders, two calls return tasks and the third returns nothing.
  cv_.wait(l, [&] { return !q_.empty() || senders_ == 0; });
  if (q_.empty()) return std::nullopt;
  auto t = std::move(q_.front().task);
  turn = std::move(q_.front().turn);
  q_.pop_front();
  l.unlock();
  return t;
}

void TaskQueue::add_sender() {
  std::lock_guard l(m_);
  ++senders_;
}

void TaskQueue::drop_sender() {
  {
    std::lock_guard l(m_);
    --senders_;
  }
  // Notified after the lock is released, so a woken waiter can take the mutex and see the new
  // count.
  cv_.notify_all();
}

LuaCh::LuaCh(std::shared_ptr<TaskQueue> q, util::broadcast::Receiver<std::string> o) : q_(std::move(q)), out(std::move(o)) {
  q_->add_sender();
}

LuaCh::~LuaCh() {
  // A handle without a queue was moved from, and its place in the count went with the queue
  // pointer.
  if (q_) q_->drop_sender();
}

bool LuaCh::send(lua::task::LuaTask t, std::shared_ptr<const void> turn) const {
  if (!q_) return false;
  q_->push(std::move(t), std::move(turn));
  return true;
}

struct LuaClient::Impl {
  asio::io_context io;
  std::shared_ptr<TaskQueue> q;
  std::unique_ptr<lua::exec::LuaExecutor> ex;
};

LuaClient::LuaClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LuaClient::LuaClient(LuaClient&&) noexcept = default;
LuaClient& LuaClient::operator=(LuaClient&&) noexcept = default;
LuaClient::~LuaClient() = default;

std::pair<std::expected<LuaClient, lua::Error>, std::optional<LuaCh>> LuaClient::create(bool simu) {
  auto impl = std::make_unique<Impl>();
  lua::exec::LuaStdOut out;
  impl->q = std::make_shared<TaskQueue>();
  auto ex = lua::exec::LuaExecutor::create(out, simu, impl->io);
  // On failure no LuaCh is made, so there is no handle that could queue work for a missing
  // executor.
  if (!ex) return {std::unexpected(std::move(ex.error())), std::nullopt};
  impl->ex = std::move(*ex);
  LuaCh ch(impl->q, out.listen());
  return {LuaClient(std::move(impl)), std::optional<LuaCh>(std::move(ch))};
}

const lua::exec::LuaStdOut& LuaClient::out() const noexcept { return impl_->ex->out(); }

void LuaClient::exec_task(lua::task::LuaTask t) {
  util::log::info("lua::client", "lua exec task: {}", lua::task::debug(t));
  // Set before the program starts, so that its first output already carries its id.
  impl_->ex->out().set_task_id(t.id);
  bool done = false;
  // Capturing done by reference holds because this function does not return before the handler has
  // set it. An exception is logged and goes no further, which lets deamon take the next task.
  asio::co_spawn(impl_->io, impl_->ex->exec(std::move(t)), [&done](std::exception_ptr e) {
    if (e) util::log::error("lua::client", "lua task ended by an exception");
    done = true;
  });
  // An io_context that ran out of work stays stopped, and run_one would return at once without
  // this.
  impl_->io.restart();
  // Keeps run_one blocking while the program waits for something that is not queued on this
  // context.
  auto work = asio::make_work_guard(impl_->io);
  while (!done) impl_->io.run_one();
  work.reset();
  // Runs what is ready now without waiting for more, such as handlers of operations the task has
  // just cancelled.
  impl_->io.poll();
}

void LuaClient::deamon() {
  while (auto t = impl_->q->pop()) exec_task(std::move(*t));
}

}  // namespace client

}  // namespace lua
