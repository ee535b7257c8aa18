// "sub_kin_data" over real WebSocket connections to a served kinematic table of the simulated robot.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "area_helpers.hpp"
#include "jsonrpc_server/areas.hpp"
#include "jsonrpc_server/server.hpp"
#include "rc/error.hpp"
#include "test_support/net_client.hpp"

namespace file_kinematic_socket_test {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

/// The kinematic area of the simulated side, served on a free port by two threads.
class Served {
 public:
  Served() {
    (void)areas_test::robot();
    static constexpr std::array kArea{jsonrpc_server::Area{"kinematic", &jsonrpc_server::kinematic_methods}};
    auto table = jsonrpc_server::build_table(kArea, jsonrpc_server::common::Cfg{true, &io_});
    EXPECT_TRUE(table);
    jsonrpc_server::RobotRpcServer server(std::move(*table), true);
    auto h = server.serve(io_, 0);
    EXPECT_TRUE(h);
    handle_.emplace(*h);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Served() {
    handle_->stop();
    asio::co_spawn(io_, handle_->stopped(), asio::use_future).wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return handle_->port(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<jsonrpc_server::ServerHandle> handle_;
  std::vector<std::thread> threads_;
};

using test_support::WsClient;

std::string subscribe(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":"sub_kin_data","params":)" + params + "}";
}

TEST(KinDataSocket, SubscribeRefuseAndDisconnect) {
  Served served;
  WsClient a(served.port());
  const auto asked = Clock::now();
  const std::string answer = a.call(R"({"jsonrpc":"2.0","id":1,"method":"sub_kin_data"})");
  ASSERT_NE(answer.find(R"("id":1,"result":)"), std::string::npos) << answer;
  // With no interval_max, an unchanged table would never be pushed: the first value comes without waiting for a
  // change. A minute means "never" here, whatever else the machine is doing.
  const std::string first = a.read();
  EXPECT_LT(Clock::now() - asked, std::chrono::minutes(1));
  EXPECT_NE(first.find(R"("method":"sub_kin_data","params":{"subscription":)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("actual_joint_pose":[)"), std::string::npos) << first;

  WsClient b(served.port());
  const std::string refused = b.call(subscribe(R"({"args":{"interval_max":-1}})"));
  EXPECT_NE(refused.find(R"("code":-32602)"), std::string::npos) << refused;
  ASSERT_NE(b.call(subscribe(R"({"args":{"interval_max":100}})")).find(R"("result":)"), std::string::npos);
  // Timed from the subscription: notifications that queued while `a` was closing are no faster than the interval.
  const auto t0 = Clock::now();

  // a leaves; b's notifications go on every 100 ms.
  a.close();
  for (int i = 0; i < 4; ++i) EXPECT_NE(b.read().find(R"("method":"sub_kin_data")"), std::string::npos);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
  b.close();
}

}  // namespace
}  // namespace file_kinematic_socket_test
