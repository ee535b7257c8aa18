#include "rc/cmd/stored.hpp"

#include "kvdb/room.hpp"
#include "rc/error.hpp"
#include "util/log.hpp"
#include "util/will_exit.hpp"

namespace velmar::cmd {

Async<orvik_kvdb::Taken> handed_to_store(std::string_view target, std::size_t bytes,
                                         std::function<orvik_kvdb::db::Written()> write) {
  if (auto room = co_await orvik_kvdb::room_for(bytes); !room) {
    co_return std::unexpected(Error::busy(orvik_kvdb::display(room.error())));
  }
  // No suspension from here on: the write follows the wait at once.
  const orvik_kvdb::db::Written w = write();
  if (w) co_return *w;
  // The stores refuse a change only for now: held for a restore, behind the disk, or unable to write until a pass
  // succeeds; each of their texts says when to try again.
  if (w.error().refused) co_return std::unexpected(Error::busy(w.error().display()));
  util::log::warn(target, "{} not stored: {}", w.error().key, w.error().display());
  co_return orvik_kvdb::Taken{};
}

Async<void> on_disk_answer(orvik_kvdb::Taken taken) {
  if (auto d = co_await orvik_kvdb::on_disk(taken); !d) co_return std::unexpected(Error::busy(d.error()));
  co_return Result<void>{};
}

Async<void> stored(std::string_view target, std::size_t bytes, std::function<orvik_kvdb::db::Written()> write) {
  auto taken = co_await handed_to_store(target, bytes, std::move(write));
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  // From the exit's signal on, every change is answered once it is on disk: the final write at the end of the
  // grace period may meet a disk that another program slows, and would leave what it was given. The wait is for
  // the store that holds the change alone (the one the write gave), and a refusal is its own.
  if (will_exit::will_exit()) co_return co_await on_disk_answer(*taken);
  co_return Result<void>{};
}

}  // namespace velmar::cmd
