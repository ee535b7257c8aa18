// Points of a piecewise joint path: what each point kind sends per joint (the points the fake controller
// received), and how a client stream of points ends.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include "controller/cmd/cmd.hpp"
#include "public_ops.hpp"
#include "fake_arms.hpp"
#include "test_support/run_coro.hpp"

namespace file_point_stream_test {
namespace {

namespace g = orvik_grpc;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using test_support::run;

CmdState refused_tg() { return CmdState::faild(CmdError::Kind::TgGroup); }

robotc::PvatRequest point(double duration, std::vector<double> q, std::vector<double> v = {},
                          std::vector<double> acc = {}) {
  robotc::PvatRequest p;
  p.set_duration(duration);
  for (double x : q) p.add_q(x);
  for (double x : v) p.add_v(x);
  for (double x : acc) p.add_acc(x);
  return p;
}

/// A point of six joints, each at `q`.
robotc::PvatRequest six(double duration, double q) { return point(duration, {q, q, q, q, q, q}); }

/// A number as the controller's command texts write it: shortest form, whole numbers with ".0".
std::string num(double v) {
  std::string t = fmt::format("{}", v);
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

/// The text of the point the controller receives: its duration and each joint's position, velocity and
/// acceleration.
std::string sent(double duration, std::vector<std::array<double, 3>> pva) {
  std::string out = "MotionCmd(MoveP { duration: " + num(duration) + ", data: [";
  for (std::size_t i = 0; i < pva.size(); ++i) {
    if (i > 0) out += ", ";
    out += "JointMove { pose: " + num(pva[i][0]) + ", velocity: Some(" + num(pva[i][1]) + "), acc: Some(" +
           num(pva[i][2]) + ") }";
  }
  return out + "], id_ch: Sender { .. } })";
}

/// The points the controller received (their texts up to the reply channel), in order.
std::vector<std::string> points(const rc_test::FakeRobot& robot) {
  std::vector<std::string> out;
  for (const auto& t : robot.controller.texts()) {
    if (t.starts_with("MotionCmd(MoveP")) out.push_back(t);
  }
  return out;
}

class PointStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    controller::status::Status s;
    s.tg_group = 1;  // the piecewise group is in force: points go out without a group change
    grpc_test::publish(true, s);
    robot.controller.clear();
  }
  rc_test::FakeRobot& robot = grpc_test::arm(true);
  g::GRpcServer srv = grpc_test::server(true);
};

TEST_F(PointStreams, EveryJointCarriesVelocityAndAcceleration) {
  using Op = g::AsyncReply<robotc::CmdId> (*)(g::GRpcServer, robotc::PvatRequest);
  struct Case {
    const char* name;
    Op op;
    robotc::PvatRequest req;
    std::string sent;
  };
  const Case cases[] = {
      // PT: v and acc are not read.
      {"pt", &g::move_pt, point(0.1, {1, 2, 3, 4, 5, 6}, {9, 9, 9, 9, 9, 9}, {8, 8, 8, 8, 8, 8}),
       sent(0.1, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}})},
      // PVT: joints beyond v get velocity 0; acc is not read.
      {"pvt", &g::move_pvt, point(0.2, {1, 2, 3, 4, 5, 6}, {0.1, 0.2, 0.3, 0.4}, {7}),
       sent(0.2, {{1, 0.1, 0}, {2, 0.2, 0}, {3, 0.3, 0}, {4, 0.4, 0}, {5, 0, 0}, {6, 0, 0}})},
      // PVAT: each joint its three values; entries beyond q are ignored.
      {"pvat", &g::move_pvat, point(0.3, {1, 2, 3, 4, 5, 6}, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7},
                                    {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07}),
       sent(0.3, {{1, 0.1, 0.01}, {2, 0.2, 0.02}, {3, 0.3, 0.03}, {4, 0.4, 0.04}, {5, 0.5, 0.05}, {6, 0.6, 0.06}})},
  };
  for (const auto& c : cases) {
    robot.controller.clear();
    auto r = run(c.op(srv, c.req));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->ByteSizeLong(), 0u);
    EXPECT_EQ(points(robot), std::vector<std::string>{c.sent}) << c.name;
  }
}

TEST_F(PointStreams, PvatWithShortVelocityOrAccelerationIsInvalid) {
  EXPECT_EQ(run(g::move_pvat(srv, point(0.1, {1, 2, 3}, {1, 2}, {1, 2, 3}))).error(), (g::Status{3, "v"}));
  EXPECT_EQ(run(g::move_pvat(srv, point(0.1, {1, 2, 3}, {1, 2, 3}, {1}))).error(), (g::Status{3, "acc"}));
  EXPECT_EQ(run(g::move_pvat(srv, point(0.1, {1, 2, 3}))).error(), (g::Status{3, "v"}));
  EXPECT_TRUE(robot.controller.texts().empty());
}

TEST_F(PointStreams, RefusedPointAnswersAborted) {
  grpc_test::refuse(robot, "MoveP", refused_tg());
  EXPECT_EQ(run(g::move_pt(srv, six(0.1, 1))).error(), (g::Status{10, "Cmd(Faild(TgGroup))"}));
  // A point without a value for every joint is the robot handle's to refuse; nothing reaches the controller.
  robot.controller.set_handler({});
  robot.controller.clear();
  const auto empty = run(g::move_pt(srv, point(0.4, {})));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, 10);
  EXPECT_TRUE(points(robot).empty());
}

/// A request stream of scripted items; counts the reads.
struct Script {
  std::vector<std::expected<std::optional<robotc::PvatRequest>, g::Status>> items;
  std::size_t reads = 0;
};

boost::asio::awaitable<std::expected<std::unique_ptr<google::protobuf::Message>, g::Status>> next_of(
    std::shared_ptr<Script> s) {
  if (s->reads >= s->items.size()) co_return std::unique_ptr<google::protobuf::Message>();
  auto& item = s->items[s->reads++];
  if (!item) co_return std::unexpected(item.error());
  if (!*item) co_return std::unique_ptr<google::protobuf::Message>();
  co_return std::make_unique<robotc::PvatRequest>(**item);
}

g::ItemStream<robotc::PvatRequest> stream_of(const std::shared_ptr<Script>& s) {
  return g::ItemStream<robotc::PvatRequest>([s] { return next_of(s); });
}

TEST_F(PointStreams, StreamQueuesPointsInOrderUntilItsEnd) {
  auto s = std::make_shared<Script>();
  s->items = {six(0.1, 1), six(0.2, 2), six(0.3, 3), std::nullopt};
  auto r = run(g::move_pvt_stream(srv, stream_of(s)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ByteSizeLong(), 0u);
  const auto sent_points = points(robot);
  ASSERT_EQ(sent_points.size(), 3u);
  const double durations[] = {0.1, 0.2, 0.3};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(sent_points[i].starts_with("MotionCmd(MoveP { duration: " + num(durations[i]) + ","))
        << sent_points[i];
  }
}

TEST_F(PointStreams, EmptyStreamQueuesNothing) {
  auto s = std::make_shared<Script>();
  auto r = run(g::move_pvat_stream(srv, stream_of(s)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(robot.controller.texts().empty());
}

TEST_F(PointStreams, FailingPointEndsTheStreamUnread) {
  auto s = std::make_shared<Script>();
  s->items = {six(0.1, 1), six(0.2, 2), six(0.3, 3), six(0.4, 4), six(0.5, 5)};
  int n = 0;
  robot.controller.set_handler([&](rc_test::FakeController::Command& c) {
    if (controller::cmd::cmd::name(c.cmd()) != std::string_view("MoveP") || ++n < 3) return false;
    c.set_state(refused_tg());
    return true;
  });
  auto r = run(g::move_pt_stream(srv, stream_of(s)));
  EXPECT_EQ(r.error(), (g::Status{10, "Cmd(Faild(TgGroup))"}));
  EXPECT_EQ(points(robot).size(), 3u);
  EXPECT_EQ(s->reads, 3u);  // items after the failing one are not read
}

// A point the robot handle refuses (a duration of 0, joint 3 beyond its limit of 2.79 rad) ends the call with
// the module's status, never sent: a stream no longer drops such a point and answers OK.
TEST_F(PointStreams, PointsOfNoDurationOrBeyondTheLimitsAreRefused) {
  controller::status::Status st;
  st.tg_group = 1;
  st.clock_ms = 2;
  for (int k = 0; k < 6; ++k) st.joint_limits.push_back({-2.79, 2.79, 10, 3});
  grpc_test::publish(true, st);
  robot.controller.clear();

  const auto beyond = run(g::move_pt(srv, point(0.5, {0, 0, 3.0, 0, 0, 0})));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code, 10);
  EXPECT_NE(beyond.error().message.find("joint 3 of the point is 3, beyond its limit 2.79"), std::string::npos)
      << beyond.error().message;
  EXPECT_TRUE(points(robot).empty());

  auto s = std::make_shared<Script>();
  s->items = {six(0.1, 1), six(0, 2), six(0.3, 2.5), std::nullopt};
  auto r = run(g::move_pt_stream(srv, stream_of(s)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 10);
  EXPECT_NE(r.error().message.find("duration of the point is 0, below one control cycle of 0.01"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(points(robot).size(), 1u);  // the point before the refused one stays queued
  EXPECT_EQ(s->reads, 2u);
}

TEST_F(PointStreams, UndecodableItemAnswersItsStatusAfterQueuedPoints) {
  const g::Status bad{13, "failed to decode Protobuf message: PvatRequest.q: invalid wire type"};
  auto t = std::make_shared<Script>();
  t->items = {six(0.1, 1), std::unexpected(bad), six(0.3, 3)};
  auto r2 = run(g::move_pt_stream(srv, stream_of(t)));
  EXPECT_EQ(r2.error(), bad);
  EXPECT_EQ(points(robot).size(), 1u);  // the point before the bad item stays queued
  EXPECT_EQ(t->reads, 2u);
}

}  // namespace
}  // namespace file_point_stream_test
