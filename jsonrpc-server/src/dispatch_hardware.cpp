// The hardware area: firmware transfers to the boards of the side's robot from images in the user file root's
// ".hardware" directory, partition switches, and the transfer's progress from the robot's status.
#include <google/protobuf/empty.pb.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "controller/status/status.hpp"
#include "jsonrpc_server/areas.hpp"
#include "orvik/hardware.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "reply.hpp"
#include "task/file.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace jsonrpc_server {

namespace {

using area::or_default;
using area::Reply;
using google::protobuf::Empty;
using orvik::hardware::Address;
using orvik::hardware::FirmwarePartition;
using orvik::hardware::OtaState;
using orvik::hardware::StartOtaRequest;
using orvik::hardware::SwitchPartitionRequest;

/// Board addresses 1 to 10 and 13 to 15 as given; any other becomes 0 (no board).
Address board(int a) { return static_cast<Address>((a >= 1 && a <= 10) || (a >= 13 && a <= 15) ? a : 0); }
/// Partitions 0 to 3 as given; any other becomes 0.
FirmwarePartition partition(int p) { return static_cast<FirmwarePartition>(p >= 0 && p <= 3 ? p : 0); }

/// The image's path: `file` in ".hardware" of the user file root, never outside it.
std::expected<std::string, rpc::ErrorObject> image_path(const std::string& file) {
  velmar::tool::Tool* tool = velmar::get_tool();
  auto path = tool != nullptr && tool->file
                  ? tool->file->get_path(".hardware", file)
                  : velmar::tool::file::FileSystem(util::paths::sys("/data/user/file")).get_path(".hardware", file);
  if (!path) return std::unexpected(rpc::ErrorObject::server_error(path.error().display()));
  return util::utf8::lossy(*path);
}

}  // namespace

rpc::Methods hardware_methods(common::Cfg cfg) {
  rpc::Methods m;
  common::add_method<StartOtaRequest, Empty>(m, "start_ota", [cfg](std::optional<StartOtaRequest> req) -> Reply<Empty> {
    const StartOtaRequest r = or_default(std::move(req));
    auto path = image_path(r.file());
    if (!path) co_return std::unexpected(std::move(path.error()));
    controller::status::ota::Partition target;
    target.value = static_cast<std::uint32_t>(partition(r.partition()));
    const velmar::cmd::Robot robot = cfg.rc_cmd();
    co_return area::empty_of(co_await robot.start_ota(board(r.address()), target, std::move(*path), std::nullopt));
  });
  common::add_method<SwitchPartitionRequest, Empty>(
      m, "switch_partition", [cfg](std::optional<SwitchPartitionRequest> req) -> Reply<Empty> {
        const SwitchPartitionRequest r = or_default(std::move(req));
        const velmar::cmd::Robot robot = cfg.rc_cmd();
        co_return area::empty_of(co_await robot.switch_partition(board(r.address()), partition(r.partition())));
      });
  common::add_method<Empty, OtaState>(m, "get_ota_state", [cfg](std::optional<Empty>) -> Reply<OtaState> {
    co_return cfg.rc_cmd().get_ota_state();
  });
  return m;
}

}  // namespace jsonrpc_server
