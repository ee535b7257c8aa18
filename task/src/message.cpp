#include "task/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "controller/event/event_async.hpp"
#include "proto/parsers.hpp"
#include "rc/cmd/record_writer.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "util/watch_async.hpp"

namespace velmar::app::message {

namespace asio = boost::asio;
namespace ev = controller::event::ev;

namespace {

Message make(orvik::message::MessageLevel level, orvik::message::MessageKind kind, std::string detail) {
  Message m;
  m.set_level(level);
  m.set_kind(kind);
  m.set_detail(std::move(detail));
  const auto [seconds, nanos] = proto::timestamp::chrono2timestamp(proto::timestamp::now());
  m.mutable_time()->set_seconds(seconds);
  m.mutable_time()->set_nanos(nanos);
  return m;
}

struct ToMessage {
  std::optional<Message> operator()(const ev::Estop& e) const {
    return make(orvik::message::INFO, orvik::message::ESTOP, std::string(controller::status::name(e.reason)));
  }
  std::optional<Message> operator()(const ev::HardEstopLock&) const {
    return make(orvik::message::INFO, orvik::message::HARD_ESTOP_LOCK, "");
  }
  std::optional<Message> operator()(const ev::ErrDriver& e) const {
    return make(orvik::message::ERROR, orvik::message::DRIVER_ERROR,
                std::string(controller::event::debug_text(e.fault).view()));
  }
  std::optional<Message> operator()(const ev::ErrReachJointLimit& e) const {
    return make(orvik::message::ERROR, orvik::message::REACH_JOINT_LIMIT,
                fmt::format("joint[{}] reach {}", e.index, e.pose));
  }
  std::optional<Message> operator()(const ev::ErrCollisionDetected& e) const {
    return make(orvik::message::ERROR, orvik::message::COLLISION_DETECTED,
                fmt::format("joint[{}] collision {}", e.index, e.diff));
  }
  std::optional<Message> operator()(const ev::ErrJointVExceed& e) const {
    return make(orvik::message::ERROR, orvik::message::JONIT_SPEED_EXCEED,
                fmt::format("joint[{}] speed: {}/{}", e.index, e.target, e.max));
  }
  std::optional<Message> operator()(const ev::ErrTrajector& e) const {
    return make(orvik::message::ERROR, orvik::message::TRAJECTOR_ERROR,
                fmt::format("trajector error code: {}", e.code));
  }
  std::optional<Message> operator()(const ev::ErrOtaFailed&) const {
    return make(orvik::message::ERROR, orvik::message::OTA_FAILED, "");
  }
  template <class Other>
  std::optional<Message> operator()(const Other&) const {
    return std::nullopt;
  }
};

Messages to_list(const std::deque<Message>& queue) { return Messages(queue.begin(), queue.end()); }

constexpr std::string_view kTarget = "velmar::app::message";

// Hands each list the recorder publishes to the list's writer, which stores the newest one after its wait for room
// in the stores' backlog and keeps one the store refuses until it is written (velmar::cmd::RecordWriter). Beside
// the recorder, so that a disk that is behind holds up neither the publication nor the reading of the robot's
// events. Ends once the recorder has ended; the writer stores its last list after that.
asio::awaitable<void> store(util::watch::Subscribe<Messages> sub, const Velmar& rc, asio::io_context& io) {
  velmar::cmd::RecordWriter writer(io, kTarget);
  while (co_await util::watch::changed(sub)) {
    const std::shared_ptr<const Messages> list = sub.borrow_and_update();
    auto db = rc.tmp_db();
    if (!db) continue;
    orvik::message::Messages log;
    log.mutable_messages()->Reserve(static_cast<int>(list->size()));
    for (const auto& item : *list) *log.add_messages() = item;
    const std::size_t bytes = log.ByteSizeLong();
    writer.save("message", bytes, [db = *db, log = std::move(log)] { return db->save_messages(log); });
  }
}

asio::awaitable<void> record(util::watch::Watch<Messages> cell, const Velmar& rc, std::chrono::milliseconds delay,
                             asio::io_context& io) {
  asio::steady_timer pause(co_await asio::this_coro::executor, delay);
  co_await pause.async_wait(asio::use_awaitable);

  // Listening first: an event that comes while the stored log is read is recorded after it, and whoever sees
  // the log published knows that the recorder listens.
  auto rx = rc.listen_event();
  std::deque<Message> queue;
  if (auto db = rc.tmp_db()) {
    if (auto stored = (*db)->load_messages()) {
      for (auto& m : *stored->mutable_messages()) insert_message(queue, std::move(m));
    }
  }
  // The stored log is shown at once, not only with the first new message; it is not stored again.
  cell.send(to_list(queue));
  auto saved = cell.subscribe();
  (void)saved.borrow_and_update();
  asio::co_spawn(co_await asio::this_coro::executor, store(std::move(saved), rc, io), asio::detached);

  for (;;) {
    auto e = co_await controller::event::recv(rx);
    if (!e) {
      if (e.error().kind == controller::event::RecvError::Kind::Closed) co_return;  // the robot is gone
      continue;
    }
    auto m = event2message(**e);
    if (!m) continue;
    insert_message(queue, std::move(*m));
    cell.send(to_list(queue));
  }
}

}  // namespace

std::optional<Message> event2message(const controller::event::Event& e) { return std::visit(ToMessage{}, e); }

void insert_message(std::deque<Message>& queue, Message m) {
  while (queue.size() >= kMaxMessages) queue.pop_front();
  queue.push_back(std::move(m));
}

std::shared_ptr<MessageServer> start(const Velmar& rc, asio::io_context& io, std::chrono::milliseconds delay) {
  util::watch::Watch<Messages> cell(Messages{});
  auto server = std::make_shared<MessageServer>(cell.subscribe());
  asio::co_spawn(io, record(std::move(cell), rc, delay, io), asio::detached);
  return server;
}

}  // namespace velmar::app::message
