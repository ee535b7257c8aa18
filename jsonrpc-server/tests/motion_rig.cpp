/*
 * Builds one simulated robot with its JSON-RPC method table on first use and lets tests call it
 * without a network. A call looks up its entry by name and runs as a coroutine on an io_context
 * served by two threads, while the test thread blocks on a future. Cancellable calls add a strand
 * and a cancellation signal; a client instead feeds request texts to a connection and gathers what
 * comes back in a list guarded by a mutex. Code that reads the robot's status must go through
 * rig() first, since that fills the process-wide slots.
 */
#include "motion_rig.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "config/config.hpp"
#include "controller/sim_arm/arm.hpp"
#include "engine.hpp"
#include "jsonrpc_server/server.hpp"
#include "orvik/motion.pb.h"
#include "proto/json_mapping.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/services.hpp"
#include "test_support/temp_root.hpp"
#include "rc/testing/simulated.hpp"

namespace areas_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jsonrpc_server::rpc::MethodResult;

namespace {

/// Everything lives until the process ends: detached threads (the controller's; the io's, which run the status
/// feed) use it to the end.
struct Rig {
  // The tool and robot slots are filled before the server is created, and the worker threads start
  // last, when the server pointer is set. The wait for a first status keeps tests from seeing the
  // empty record.
  Rig() {
    root = new test_support::TempRoot();
    auto* tool_io = new asio::io_context();
    auto tool = velmar::tool::Tool::open(*tool_io);
    velmar::tool::add_services(*tool);  // signals, Modbus and serial pools (no discovery pause)
    velmar::TOOL.set(std::move(tool));
    std::thread([tool_io] {
      // Without the guard, run() would return as soon as the context had no work, and later work
      // would never be served.
      auto guard = asio::make_work_guard(*tool_io);
      tool_io->run();
    }).detach();

    // The simulation is given the address of `exiting`, so the flag has to outlive it; the Rig is
    // never deleted.
    auto sim = rc_test::start_simulated(rc_test::asset_config(), &exiting);
    velmar::RC_SIMU.set(std::move(sim.rc));
    // The first snapshot of the running controller (the cell starts with an empty record).
    EXPECT_TRUE(eventually([] { return !velmar::RC_SIMU.get()->get_status()->dh_params.empty(); }));

    server = new jsonrpc_server::RobotRpcServer(jsonrpc_server::RobotRpcServer::create(io, true));
    // With two threads, handlers on io can run at the same time. State shared between them needs a
    // strand or a mutex, as in the two State types below.
    for (int i = 0; i < 2; ++i) {
      std::thread([this] {
        auto guard = asio::make_work_guard(io);
        io.run();
      }).detach();
    }
  }
  test_support::TempRoot* root = nullptr;
  std::atomic<bool> exiting{false};
  jsonrpc_server::RobotRpcServer* server = nullptr;
  asio::io_context io;
};

Rig& rig() {
  // A local static is initialised once even when several threads arrive together. Holding a
  // pointer means no destructor runs at exit under the detached threads.
  static Rig* r = new Rig();
  return *r;
}

// Name and params are taken by value so that the coroutine frame owns them; the view passed to the
// method points into that copy and stays valid across suspensions. The entry is only pointed to
// and must stay in the table.
asio::awaitable<MethodResult> run_call(const jsonrpc_server::rpc::Entry* entry, std::string name,
                                       std::optional<std::string> params) {
  // A subscription or unsubscribe name gets the same answer as an unknown one, as only plain
  // methods can be called this way.
  if (entry == nullptr || entry->kind != jsonrpc_server::rpc::Entry::Kind::Method) {
    co_return std::unexpected(jsonrpc_server::rpc::ErrorObject{-32601, "Method not found: " + name, {}});
  }
  // Stays empty when there are no params, so the method can tell absent params from an empty text.
  std::optional<std::string_view> view;
  if (params) view = *params;
  co_return co_await entry->method(view);
}

}  // namespace

std::future<MethodResult> start_call(std::string name, std::optional<std::string> params) {
  Rig& r = rig();
  // Looked up before the name is moved into the coroutine on the next line.
  const auto* entry = r.server->methods().find(name);
  return asio::co_spawn(r.io, run_call(entry, std::move(name), std::move(params)), asio::use_future);
}

MethodResult call(std::string name, std::optional<std::string> params) {
  // The name is copied here, not moved, because the failure message still needs it.
  auto f = start_call(name, std::move(params));
  if (f.wait_for(1min) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    // Giving up does not stop the coroutine, which goes on running on the shared io. Dropping its
    // future does not block.
    return std::unexpected(jsonrpc_server::rpc::ErrorObject::internal_error());
  }
  return f.get();
}

// The signal is not thread-safe, so the call and the emission both run on this strand. Shared
// ownership keeps the signal alive while a posted cancellation still refers to it.
struct CancellableCall::State {
  explicit State(asio::io_context& io) : strand(asio::make_strand(io)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
};

CancellableCall::CancellableCall(std::string name, std::optional<std::string> params)
    : state_(std::make_shared<State>(rig().io)) {
  const auto* entry = rig().server->methods().find(name);
  answer_ = asio::co_spawn(state_->strand, run_call(entry, std::move(name), std::move(params)),
                           asio::bind_cancellation_slot(state_->signal.slot(), asio::use_future));
}

CancellableCall::~CancellableCall() {
  // A test that has already taken the answer with get() leaves the future invalid, and waiting on
  // it then would be undefined.
  if (answer_.valid()) answer_.wait_for(20s);
}

void CancellableCall::cancel() {
  std::promise<void> emitted;
  // Capturing `emitted` by reference works because the function waits below until it is set. That
  // wait also means cancel() must not be called from the strand itself.
  asio::post(state_->strand, [state = state_, &emitted] {
    state->signal.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
}

// A failure is recorded without ending the test, so the caller goes on with an empty string.
std::string ok(std::string name, std::optional<std::string> params) {
  auto r = call(name, std::move(params));
  if (!r) {
    ADD_FAILURE() << name << ": " << r.error().code << " " << r.error().message;
    return "";
  }
  return *r;
}

void ready_arm() {
  (void)rig();
  ok("start_sys");
  EXPECT_TRUE(eventually([] { return robot_state() == 5; })) << robot_state();  // IDLE
  // The arm is shared, so motions left over from an earlier test are waited out before the next
  // one starts.
  ok("wait_move");
}

std::uint32_t motion_id(const std::string& result) {
  auto m = orvik_proto::json::from_json<orvik::motion::MotionIndex>(result);
  EXPECT_TRUE(m) << result;
  return m ? m->id() : 0;
}

std::string motion_state(std::uint32_t id) {
  auto r = ok("get_motion_state", "{\"args\":{\"id\":" + std::to_string(id) + "}}");
  auto m = orvik_proto::json::from_json<orvik::motion::GetMotionStateResponse>(r);
  EXPECT_TRUE(m) << r;
  return m ? std::string(orvik::motion::MotionState_Name(m->state())) : "";
}

// The comma operator builds the rig before the robot slot is read.
std::int32_t tg_group() { return (void)rig(), velmar::RC_SIMU.get()->get_status()->tg_group; }

std::uint32_t robot_state() {
  (void)rig();
  return static_cast<std::uint32_t>(velmar::RC_SIMU.get()->get_status()->robot_state);
}

// std::to_string writes six decimals: {0.1, -0.2} becomes 0.100000,-0.200000, and anything finer
// is lost.
std::string joint_move(const std::vector<double>& q, double velocity, double acc) {
  std::string joints;
  for (double v : q) joints += (joints.empty() ? "" : ",") + std::to_string(v);
  return R"({"args":{"pose":{"kind":"JOINT","joint":{"joint":[)" + joints + R"(]}},"param":{"velocity":)" +
         std::to_string(velocity) + R"(,"acc":)" + std::to_string(acc) + "}}}";
}

struct Client::State {
  std::shared_ptr<jsonrpc_server::detail::Connection> conn;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Message> messages;  // guarded by m

  void add(std::string text) {
    {
      // The time is taken under the lock, so stamps never run backwards along the list.
      std::lock_guard lock(m);
      messages.push_back({std::chrono::steady_clock::now(), std::move(text)});
    }
    cv.notify_all();
  }
};

Client::Client() : state_(std::make_shared<State>()) {
  Rig& r = rig();
  state_->conn = std::make_shared<jsonrpc_server::detail::Connection>(
      std::make_shared<const jsonrpc_server::rpc::Methods>(r.server->methods()), jsonrpc_server::ServerSettings{},
      true);
  // The lambda captures nothing on purpose: parameters live in the coroutine frame, while captures
  // would go with the lambda object. Holding the state keeps the list valid if the Client goes
  // first.
  auto collect = [](std::shared_ptr<jsonrpc_server::detail::Outbox> outbox,
                    std::shared_ptr<State> state) -> asio::awaitable<void> {
    while (auto m = co_await outbox->pop()) state->add(std::move(*m));
  };
  asio::co_spawn(r.io, collect(state_->conn->outbox(), state_), asio::detached);
}

Client::~Client() { state_->conn->close(); }

void Client::send(std::string request) {
  auto process = [](std::shared_ptr<State> state, std::string text) -> asio::awaitable<void> {
    if (auto reply = co_await state->conn->process(text)) state->add(std::move(*reply));
  };
  // Blocks until the request is processed, so a direct reply is in the list when send returns.
  // Texts from the outbox arrive separately and may come later.
  asio::co_spawn(rig().io, process(state_, std::move(request)), asio::use_future).get();
}

std::vector<Client::Message> Client::messages() const {
  std::lock_guard lock(state_->m);
  return state_->messages;
}

// Counts all texts since the client was made, not just new ones; false means that the limit passed
// first.
bool Client::wait_messages(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->messages.size() >= n; });
}

std::size_t Client::subscriptions() const { return state_->conn->subscription_count(); }

// The marker is 9 characters long and the last 2 are the closing braces, so a text ending in
// "result":5}} gives 5. This needs the result to be the last member; the size check keeps the
// length from wrapping below zero.
std::string result_of(const std::string& notification) {
  const auto at = notification.find("\"result\":");
  if (at == std::string::npos || notification.size() < at + 11) return "";
  return notification.substr(at + 9, notification.size() - at - 9 - 2);
}

void expect_no_sooner(const std::vector<Client::Message>& m, std::chrono::steady_clock::time_point asked,
                      std::chrono::milliseconds interval, bool first_waits) {
  // Index 0 is the answer to the subscription, so values start at 1. With an interval of 100 ms,
  // m[3] may come no sooner than 200 ms after `asked`, or 300 ms when the first value waits too.
  for (std::size_t i = 1; i < m.size(); ++i) {
    const auto intervals = static_cast<long>(i - 1 + (first_waits ? 1 : 0));
    EXPECT_GE(m[i].at - asked, intervals * interval) << "value " << i << " sent sooner than its pacing allows";
  }
}

}  // namespace areas_test
