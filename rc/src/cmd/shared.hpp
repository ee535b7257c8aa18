#pragma once
// Small helpers the robot handle's operation files share.
#include <memory>
#include <string_view>

#include "controller/status/status.hpp"
#include "kvdb/db.hpp"
#include "rc/velmar.hpp"

namespace velmar::cmd::detail {

/// The newest status snapshot, or an empty one before the first has arrived.
std::shared_ptr<const controller::status::Status> snapshot(const Velmar& rc);
/// Logs at Warn under `target` that `key` could not be stored; nothing when it was.
void warn_unstored(std::string_view target, std::string_view key, const orvik_kvdb::db::Written& w);

}  // namespace velmar::cmd::detail
