// Points of a piecewise joint path: what each point kind sends per joint, and how a client stream of points ends.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "public_ops.hpp"
#include "recording_robot.hpp"
#include "test_support/run_coro.hpp"

namespace file_point_stream_test {
namespace {

namespace g = orvik_grpc;
using controller::cmd::state::CmdError;
using controller::cmd::state::CmdState;
using g::testing::describe;
using g::testing::RecordingRobot;
using test_support::run;

velmar::Error refused_tg() { return velmar::Error::cmd(CmdState::faild(CmdError::Kind::TgGroup)); }

robotc::PvatRequest point(double duration, std::vector<double> q, std::vector<double> v = {},
                          std::vector<double> acc = {}) {
  robotc::PvatRequest p;
  p.set_duration(duration);
  for (double x : q) p.add_q(x);
  for (double x : v) p.add_v(x);
  for (double x : acc) p.add_acc(x);
  return p;
}

std::string joints(std::vector<std::array<double, 3>> pva) {
  std::vector<orvik::motion::JointMove> out;
  for (const auto& [p, v, a] : pva) {
    orvik::motion::JointMove m;
    m.set_pose(p);
    m.set_velocity(v);
    m.set_acc(a);
    out.push_back(m);
  }
  return describe(out);
}

class PointStreams : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingRobot> robot = std::make_shared<RecordingRobot>();
  g::GRpcServer srv = robot->server();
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
       joints({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}})},
      // PVT: joints beyond v get velocity 0; acc is not read.
      {"pvt", &g::move_pvt, point(0.2, {1, 2, 3, 4, 5, 6}, {0.1, 0.2, 0.3, 0.4}, {7}),
       joints({{1, 0.1, 0}, {2, 0.2, 0}, {3, 0.3, 0}, {4, 0.4, 0}, {5, 0, 0}, {6, 0, 0}})},
      // PVAT: each joint its three values; entries beyond q are ignored.
      {"pvat", &g::move_pvat, point(0.3, {1, 2}, {0.1, 0.2, 0.3}, {0.01, 0.02, 0.03}),
       joints({{1, 0.1, 0.01}, {2, 0.2, 0.02}})},
      // An empty q: an empty point with the duration.
      {"empty", &g::move_pt, point(0.4, {}), "[]"},
  };
  for (const auto& c : cases) {
    robot->calls.clear();
    auto r = run(c.op(srv, c.req));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->ByteSizeLong(), 0u);
    ASSERT_EQ(robot->calls.size(), 1u) << c.name;
    EXPECT_EQ(robot->calls[0].name, "move_pvat");
    EXPECT_EQ(robot->calls[0].args, (std::vector<std::string>{c.sent, describe(c.req.duration())})) << c.name;
  }
}

TEST_F(PointStreams, PvatWithShortVelocityOrAccelerationIsInvalid) {
  EXPECT_EQ(run(g::move_pvat(srv, point(0.1, {1, 2, 3}, {1, 2}, {1, 2, 3}))).error(), (g::Status{3, "v"}));
  EXPECT_EQ(run(g::move_pvat(srv, point(0.1, {1, 2, 3}, {1, 2, 3}, {1}))).error(), (g::Status{3, "acc"}));
  EXPECT_EQ(run(g::move_pvat(srv, point(0.1, {1, 2, 3}))).error(), (g::Status{3, "v"}));
  EXPECT_TRUE(robot->calls.empty());
}

TEST_F(PointStreams, RefusedPointAnswersAborted) {
  robot->fail("move_pvat", refused_tg());
  EXPECT_EQ(run(g::move_pt(srv, point(0.1, {1}))).error(), (g::Status{10, "Cmd(Faild(TgGroup))"}));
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
  s->items = {point(0.1, {1}), point(0.2, {2}), point(0.3, {3}), std::nullopt};
  auto r = run(g::move_pvt_stream(srv, stream_of(s)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ByteSizeLong(), 0u);
  ASSERT_EQ(robot->calls.size(), 3u);
  const double durations[] = {0.1, 0.2, 0.3};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(robot->calls[i].args[1], describe(durations[i]));
}

TEST_F(PointStreams, EmptyStreamQueuesNothing) {
  auto s = std::make_shared<Script>();
  auto r = run(g::move_pvat_stream(srv, stream_of(s)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(robot->calls.empty());
}

TEST_F(PointStreams, FailingPointEndsTheStreamUnread) {
  auto s = std::make_shared<Script>();
  s->items = {point(0.1, {1}), point(0.2, {2}), point(0.3, {3}), point(0.4, {4}), point(0.5, {5})};
  int n = 0;
  robot->on_call = [&](const RecordingRobot::Call&) {
    if (++n == 3) robot->fail("move_pvat", refused_tg());
  };
  auto r = run(g::move_pt_stream(srv, stream_of(s)));
  EXPECT_EQ(r.error(), (g::Status{10, "Cmd(Faild(TgGroup))"}));
  EXPECT_EQ(robot->calls.size(), 3u);
  EXPECT_EQ(s->reads, 3u);  // items after the failing one are not read
}

TEST_F(PointStreams, UndecodableItemAnswersItsStatusAfterQueuedPoints) {
  const g::Status bad{13, "failed to decode Protobuf message: PvatRequest.q: invalid wire type"};
  auto t = std::make_shared<Script>();
  t->items = {point(0.1, {1}), std::unexpected(bad), point(0.3, {3})};
  auto r2 = run(g::move_pt_stream(srv, stream_of(t)));
  EXPECT_EQ(r2.error(), bad);
  EXPECT_EQ(robot->calls.size(), 1u);  // the point before the bad item stays queued
  EXPECT_EQ(t->reads, 2u);
}

}  // namespace
}  // namespace file_point_stream_test
