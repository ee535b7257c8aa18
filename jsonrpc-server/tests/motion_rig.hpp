#pragma once
// The simulated robot of this test program, its JSON-RPC table and a caller. Robot slots are process-wide and
// set once, so the program builds the robot once (the first rig() call) and every test shares it; a test sets
// up the arm state it needs (enabled, idle) itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrpc_server/rpc.hpp"
#include "test_support/eventually.hpp"

namespace areas_test {

/// Calls `name` with `params` (nullopt: no params) on the shared runtime; the future gives its answer.
std::future<jsonrpc_server::rpc::MethodResult> start_call(std::string name, std::optional<std::string> params = {});
/// start_call and wait for the answer (at most a minute; a call still open then fails the test with -32603).
jsonrpc_server::rpc::MethodResult call(std::string name, std::optional<std::string> params = {});
/// As call, expecting success: the result text ("" after a failure, which is reported).
std::string ok(std::string name, std::optional<std::string> params = {});

/// A call whose caller goes away: start_call on a strand of the shared runtime with a cancellation slot of its
/// own, which cancel() emits on (terminal cancellation, as the servers do once a peer has gone) on that strand,
/// after everything posted to it before.
class CancellableCall {
 public:
  CancellableCall(std::string name, std::optional<std::string> params = {});
  /// Waits for the answer (at most 20 s): the call's slot lives until then.
  ~CancellableCall();
  CancellableCall(const CancellableCall&) = delete;
  CancellableCall& operator=(const CancellableCall&) = delete;
  /// Posts the cancellation and waits until it has been emitted.
  void cancel();
  std::future<jsonrpc_server::rpc::MethodResult>& answer() { return answer_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::future<jsonrpc_server::rpc::MethodResult> answer_;
};

/// Powers the arm on and enables the joints (recovering from an emergency stop), then waits until it is idle.
void ready_arm();
/// The "id" of a MotionIndex result.
std::uint32_t motion_id(const std::string& result);
/// get_motion_state of `id`: "WAIT", "RUNNING" or "FINISHED".
std::string motion_state(std::uint32_t id);
/// The simulated robot's status: its trajectory group in force, robot state, finished motion id.
std::int32_t tg_group();
std::uint32_t robot_state();
/// Waits until `pred` holds (checked every 5 ms, at most `limit`).
using test_support::eventually;
/// A MoveRequest's JSON with a joint target, velocity and acceleration.
std::string joint_move(const std::vector<double>& q, double velocity = 1.0, double acc = 2.0);

/// One WebSocket client's connection to the table, without the transport: requests go in as texts, and every
/// text the connection sends out (answers and notifications) is kept with the moment it was taken.
class Client {
 public:
  struct Message {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  Client();
  /// Ends the connection (its subscriptions close).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Processes one request; a direct reply is kept like the sent texts.
  void send(std::string request);
  std::vector<Message> messages() const;
  /// Waits until at least `n` texts were sent (at most `limit`).
  bool wait_messages(std::size_t n, std::chrono::milliseconds limit = std::chrono::minutes(1)) const;
  std::size_t subscriptions() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// The "result" of a notification text (the JSON between "result": and the closing braces), or "".
std::string result_of(const std::string& notification);

/// Expects a paced subscription's notifications (`m`: the answer, then the values) to keep the pacing's promise,
/// which is a lower bound: the k-th value after the first is sent no sooner than k intervals after `asked`, a
/// moment taken before the subscription was asked for (k + 1 intervals when the first value waits for
/// interval_min too). A connection takes a notification late when the machine is busy, so a single gap between
/// two stamps proves nothing; their distance from `asked` does.
void expect_no_sooner(const std::vector<Client::Message>& m, std::chrono::steady_clock::time_point asked,
                      std::chrono::milliseconds interval, bool first_waits = false);

}  // namespace areas_test
