#pragma once
// The user file area of the tool, for the file area.
#include <expected>
#include <memory>

#include "jsonrpc_server/rpc.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/file.hpp"

namespace jsonrpc_server::area {

/// The tool's user file area, or a server error before the tool has one.
inline std::expected<std::shared_ptr<const velmar::tool::file::FileSystem>, rpc::ErrorObject> user_files() {
  velmar::tool::Tool* tool = velmar::get_tool();
  if (tool == nullptr || !tool->file) return std::unexpected(rpc::ErrorObject::server_error("no user file area"));
  return std::shared_ptr<const velmar::tool::file::FileSystem>(tool->file);
}

}  // namespace jsonrpc_server::area
