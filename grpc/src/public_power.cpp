// Power-down, controller sleeps, synchronisation with the motion queue, teach mode.
#include "public_ops.hpp"

#include <algorithm>

#include "log_targets.hpp"
#include "util/log.hpp"

namespace orvik_grpc {

// The robot lookup comes first in each call here: without a robot the call ends with the mapped
// lookup error and no command is sent.
AsyncReply<robotc::CmdId> power_down(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->powerdown());
}

AsyncReply<robotc::CmdId> sleep(GRpcServer srv, robotc::SleepRequest req) {
  // A negative time counts as 0: -5 gives a span of 0 ms, 250 gives 250 ms.
  const std::chrono::milliseconds span(std::max(req.time(), 0));
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(sleep_for(*robot, span));
}

AsyncReply<robotc::CmdId> sync(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->sync());
}

AsyncReply<robotc::CmdId> sync_for(GRpcServer srv, robotc::SyncRequest req) {
  // The request's type goes into this log line and no further. The call then runs sync, so its
  // reply and its errors are those of sync.
  util::log::info(kRcsTarget, "sync for {}", req.type());
  Empty none;
  co_return co_await sync(std::move(srv), std::move(none));
}

AsyncReply<robotc::CmdId> teach_mode(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->teach_mode());
}

AsyncReply<robotc::CmdId> end_teach_mode(GRpcServer srv, Empty) {
  auto robot = srv.robot();
  if (!robot) co_return std::unexpected(map_err(robot.error()));
  co_return co_await acted(robot->end_teach_mode());
}

}  // namespace orvik_grpc
