#pragma once
// What every operation of the robot services does the same way: find the robot of its side, call one operation
// of the robot command handle, map a failure to its gRPC status, answer its reply.
//
//   AsyncReply<robotc::CmdId> sync(GRpcServer srv, google::protobuf::Empty) {
//     auto robot = srv.robot();                     // the handle of the side's robot, task id 0
//     if (!robot) co_return std::unexpected(map_err(robot.error()));
//     co_return co_await acted(robot->sync());      // CmdId 0, or ABORTED (10) with the error's debug form
//   }
//   // in the method table:  {"Sync", ..., "sync", unary(srv, &sync)}
//
// Operations take the request message by value (metadata and extensions are never read) and answer their reply
// message or a status. They hold no lock of their own and keep no state between calls; each call runs as its
// own coroutine on its connection's strand and waits only for its own commands.
//
// The handle is that of the robot in the side's slot (RC_REAL or RC_SIMU) with task id 0; tests put the robot
// handle's fake controller behind the slots (tests/fake_arms.hpp) and check the commands it received.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "controller/status/status.hpp"
#include "controller/status/watcher.hpp"
#include "orvik/io.pb.h"
#include "orvik/led.pb.h"
#include "orvik/claw.pb.h"
#include "orvik/motion.pb.h"
#include "orvik/posture.pb.h"
#include "orvik_grpc/server.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/error.hpp"
#include "rc/init.hpp"
#include "rc/velmar.hpp"
#include "util/to_the_end.hpp"
#include "robotc/common.pb.h"
#include "robotc/status.pb.h"
#include "task/signal.hpp"
#include "vqz/types.h"

namespace orvik_grpc {

inline constexpr int kAborted = 10;
inline constexpr int kUnavailable = 14;

/// The answer of an operation: its reply message, or a status.
template <class T>
using Reply = std::expected<T, Status>;
template <class T>
using AsyncReply = boost::asio::awaitable<Reply<T>>;

/// ABORTED (10) whose message is the error's debug form ("Cmd(Faild(Moving))", "Custom(\"non dir\")").
Status map_err(const velmar::Error& e);
/// INVALID_ARGUMENT (3) whose message is the name of the field at fault ("cog").
Status invalid_argument(std::string_view field);

/// The `Io` message of a status snapshot's IO block: for each list one element per entry, `pin` its position;
/// digital `mode` 0 for inputs, 1 for outputs; analog `mode` from the parallel mode list (0 past its end) and
/// `value` the signed raw count / 100.0. The list with tag 7 stays empty. Pure; never fails.
robotc::Io get_io(const controller::status::Status& s);

/// What the services ask of a robot that is not one operation of the robot command handle. Each takes the
/// handle of the side's robot (task id 0) and runs on the caller's executor; none blocks a thread.
/// A controller sleep of `span` (not logged); answers once it has passed.
velmar::cmd::Async<void> sleep_for(const velmar::cmd::Robot& robot, std::chrono::milliseconds span);
/// Whether the side has a main task (unfinished, not parallel, of this side).
velmar::Result<bool> has_main_task(const velmar::cmd::Robot& robot);
/// State requests for the side's main task (id 0 without one); the store's verdict is not looked at.
velmar::Result<void> cancel_main_task(const velmar::cmd::Robot& robot);
velmar::Result<void> pause_main_task(const velmar::cmd::Robot& robot);
velmar::Result<void> resume_main_task(const velmar::cmd::Robot& robot);
/// The process-wide signal table (both sides share it). Errors: Custom "services not ready".
velmar::Result<velmar::tool::signal::Signal*> signal_table();

/// Where operations that compute for long (a large batch) run, so that their connection's thread, which serves
/// other connections too, keeps its turns short.
struct Compute {
  /// Empty: on the caller's own executor (tests of single operations).
  boost::asio::any_io_executor executor;
  /// Permits for the computations that run at once (the rest wait for one); null: no bound.
  std::shared_ptr<velmar::Semaphore> gate;
};

/// What the operations of one robot side share: fixed at start-up, read-only afterwards, copied into every
/// operation of the side's four services.
struct GRpcServer {
  /// True: the simulated robot; false: the real one.
  bool simu = false;
  /// One permit per robot side: held by an operation that reads a stored or applied table, changes one entry
  /// and writes it back (LED styles, servo parameters), from its read until its write has been applied, so
  /// that two such calls never lose each other's entry.
  std::shared_ptr<velmar::Semaphore> settings_gate;
  /// Where long computations run (see `computed`).
  Compute compute;

  /// The side of the robot slots with the process-wide gate of that side, computing on `compute`.
  static GRpcServer of_side(bool simu, Compute compute = {});

  /// The robot command handle of the side's slot with task id 0; Custom "robot not found" when that robot does
  /// not exist. The instance lives until the process ends. Never waits.
  velmar::Result<velmar::cmd::Robot> robot() const;
};

/// The method table of robotc.RobotController whose operations act on the robot of `srv`.
std::shared_ptr<Service> robot_controller_service(GRpcServer srv);

/// Holds the settings gate of a side for the rest of a scope: `auto held = co_await hold_settings(srv);`.
class SettingsHold {
 public:
  explicit SettingsHold(std::shared_ptr<velmar::Semaphore> gate) : gate_(std::move(gate)) {}
  SettingsHold(SettingsHold&& o) noexcept : gate_(std::move(o.gate_)) {}
  SettingsHold& operator=(SettingsHold&&) = delete;
  ~SettingsHold() {
    if (gate_) gate_->add_permits(1);
  }

 private:
  std::shared_ptr<velmar::Semaphore> gate_;
};
boost::asio::awaitable<SettingsHold> hold_settings(const GRpcServer& srv);

/// Runs `f()` on `srv.compute` (at most as many at once as its gate has permits) and gives its result on the
/// caller's executor; without a compute executor, runs it right here. `f` owns what it reads. Not cancellable: a
/// caller cancelled meanwhile resumes when `f` has ended (util::to_the_end).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> computed(const GRpcServer& srv, F f) {
  if (!srv.compute.executor) co_return f();
  std::shared_ptr<velmar::Semaphore> gate = srv.compute.gate;
  if (gate) co_await gate->acquire();
  const SettingsHold permit(std::move(gate));  // gives the permit back (the settings gate's hold serves any gate)
  co_return co_await util::to_the_end(srv.compute.executor, std::move(f));
}

/// `CmdId` with `id` 0 (an empty message): the reply of every acting public operation.
robotc::CmdId cmd_id_zero();

/// Steps of an acting operation after the robot call: `CmdId` 0 on success, else map_err of the error.
AsyncReply<robotc::CmdId> acted(velmar::cmd::Async<void> op);
/// The same for a motion: its id is not passed on.
AsyncReply<robotc::CmdId> acted(velmar::cmd::Async<std::uint32_t> op);

/// The request stream of a client-streaming or bidirectional operation.
template <class Req>
class ItemStream {
 public:
  using Next = std::function<boost::asio::awaitable<std::expected<std::unique_ptr<google::protobuf::Message>, Status>>()>;
  explicit ItemStream(Next next) : next_(std::move(next)) {}

  /// The next item; nullopt at the end of the stream; the status of an item that does not decode or of a
  /// broken transport (13 with the decoder's text).
  boost::asio::awaitable<std::expected<std::optional<Req>, Status>> next() {
    auto item = co_await next_();
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item) co_return std::optional<Req>();
    auto* typed = dynamic_cast<Req*>(item->get());
    if (!typed) co_return std::unexpected(Status{kInternal, "unexpected request type"});
    co_return std::optional<Req>(std::move(*typed));
  }

 private:
  Next next_;
};

/// An operation of the method table for a unary (or server-streaming request) handler.
template <class Req, class Rep>
Operation unary(GRpcServer srv, AsyncReply<Rep> (*handler)(GRpcServer, Req)) {
  return [srv = std::move(srv), handler](Call& call) -> boost::asio::awaitable<Outcome> {
    const std::unique_ptr<google::protobuf::Message> owned = call.take_message();
    auto* req = dynamic_cast<Req*>(owned.get());
    if (!req) co_return Outcome::fail({kInternal, "unexpected request type"});
    // Moved, not copied: a request of a large batch is not copied on the connection's thread.
    Reply<Rep> r = co_await handler(srv, std::move(*req));
    if (!r) co_return Outcome::fail(std::move(r.error()));
    co_return Outcome::of(std::make_unique<Rep>(std::move(*r)));
  };
}

/// An operation of the method table for a client-streaming handler.
template <class Req, class Rep>
Operation client_streaming(GRpcServer srv, AsyncReply<Rep> (*handler)(GRpcServer, ItemStream<Req>)) {
  return [srv = std::move(srv), handler](Call& call) -> boost::asio::awaitable<Outcome> {
    ItemStream<Req> items([&call] { return call.next(); });
    Reply<Rep> r = co_await handler(srv, std::move(items));
    if (!r) co_return Outcome::fail(std::move(r.error()));
    co_return Outcome::of(std::make_unique<Rep>(std::move(*r)));
  };
}

/// A status answered without looking up the robot (retired methods).
Status fixed_status(int code, std::string_view message);

/// A unary operation that answers `Rep`'s default at once, reading nothing (accepted stubs).
template <class Rep>
Operation default_reply() {
  return [](Call&) -> boost::asio::awaitable<Outcome> { co_return Outcome::of(std::make_unique<Rep>()); };
}

/// An operation that answers `code` and `message` at once (retired methods).
Operation fixed(int code, std::string_view message);

}  // namespace orvik_grpc
