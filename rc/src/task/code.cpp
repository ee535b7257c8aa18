#include "rc/task/code.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <vector>

#include "controller/cmd/state_async.hpp"
#include "util/log.hpp"

namespace task::code {

namespace asio = boost::asio;

/// A recorded line, or (line null) the end of task `ended`.
struct CodeBlock::Message {
  std::unique_ptr<CodeLine> line;
  std::uint32_t ended = 0;
};

struct CodeBlock::Impl {
  Impl(asio::io_context& io, event::Eventer ev) : channel(io, kChannel), eventer(std::move(ev)) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Message)> channel;
  event::Eventer eventer;
  std::atomic<std::size_t> held{0};  // entries of the runner's table
};

namespace {

/// True when the line's command ended in Success; false for any other end.
asio::awaitable<bool> run_line(Line& line) {
  for (;;) {
    const auto s = co_await controller::cmd::state::recv(line.receiver());
    if (!s) co_return false;
    if (s->is_final()) co_return s->tag() == controller::cmd::state::CmdState::Tag::Success;
  }
}

struct Pending {
  event::SharedText block;
  std::vector<Line> lines;
};

asio::awaitable<void> run(std::shared_ptr<CodeBlock::Impl> impl) {
  std::map<std::uint32_t, Pending> table;
  for (;;) {
    impl->held.store(table.size(), std::memory_order_relaxed);
    auto [ec, received] = co_await impl->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!received.line) {
      // The task ended: its pending lines are no longer awaited (no later block announces their result).
      table.erase(received.ended);
      continue;
    }
    CodeLine& cl = *received.line;
    auto it = table.find(cl.id);
    if (it == table.end()) {
      it = table.emplace(cl.id, Pending{cl.block, {}}).first;
      it->second.lines.reserve(CodeBlock::kBlock);
    }
    Pending& p = it->second;
    if (*p.block == *cl.block) {
      if (p.lines.size() < CodeBlock::kBlock) {
        p.lines.push_back(std::move(cl.line));
      } else {
        util::log::warn("task::code", "task({}) code({}) len: {}", cl.id, *p.block, p.lines.size());
      }
      continue;
    }
    // Another block: the old block's lines are awaited (all of them; they only watch their commands' states,
    // so awaiting one after the other ends when the last one ends) before anything else is received.
    event::SharedText old_block = std::exchange(p.block, cl.block);
    std::vector<Line> old = std::exchange(p.lines, {});
    p.lines.reserve(CodeBlock::kBlock);
    p.lines.push_back(std::move(cl.line));
    bool ok = true;
    for (Line& l : old) {
      if (!co_await run_line(l)) ok = false;
    }
    impl->eventer.send(event::ev::BlockState{std::move(old_block), cl.id, cl.event_id,
                                             ok ? orvik::task::SUCCESS : orvik::task::FAIL});
    impl->eventer.send(event::ev::BlockState{cl.block, cl.id, cl.event_id, orvik::task::RUNNING});
  }
}

}  // namespace

CodeBlock::CodeBlock(asio::io_context& io, event::Eventer eventer)
    : impl_(std::make_shared<Impl>(io, std::move(eventer))) {
  asio::co_spawn(io, run(impl_), asio::detached);
}

CodeBlock::~CodeBlock() {
  if (impl_) impl_->channel.close();
}

bool CodeBlock::try_send(CodeLine line) {
  return impl_->channel.try_send(boost::system::error_code{}, Message{std::make_unique<CodeLine>(std::move(line))});
}

bool CodeBlock::try_end(std::uint32_t id) {
  return impl_->channel.try_send(boost::system::error_code{}, Message{nullptr, id});
}

std::size_t CodeBlock::tasks_held() const noexcept { return impl_->held.load(std::memory_order_relaxed); }

}  // namespace task::code
