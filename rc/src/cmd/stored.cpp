#include "rc/cmd/stored.hpp"

#include "kvdb/room.hpp"
#include "rc/error.hpp"
#include "util/log.hpp"

namespace velmar::cmd {

Async<void> stored(std::string_view target, std::size_t bytes, std::function<orvik_kvdb::db::Written()> write) {
  if (auto room = co_await orvik_kvdb::room_for(bytes); !room) {
    co_return std::unexpected(Error::busy(std::string(orvik_kvdb::display(room.error()))));
  }
  // No suspension from here on: the write follows the wait at once.
  const orvik_kvdb::db::Written w = write();
  if (w) co_return Result<void>{};
  // The stores refuse a change only for now: held for a restore, or behind the disk.
  if (w.error().refused) co_return std::unexpected(Error::busy(w.error().display()));
  util::log::warn(target, "{} not stored: {}", w.error().key, w.error().display());
  co_return Result<void>{};
}

}  // namespace velmar::cmd
