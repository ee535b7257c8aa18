// The file store (kvdb/kvdb.hpp): its opening (its directory held, read whole, its writer started), the reads from
// memory, the changes offered to its writer under the map's lock (waiting for room when the backlog is full), and
// the refusals' texts.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "disk.hpp"
#include "file_io.hpp"
#include "kvdb/kvdb.hpp"
#include "kvdb/ops.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "writer.hpp"

namespace orvik_kvdb {

using detail::Disk;

namespace {
constexpr std::string_view kRestoringText = "the stores are being restored: try again after the restart";
constexpr std::string_view kBusyText = "the stores could not write the earlier changes in time: try again later";
constexpr std::string_view kStoreUnwritableText = "a store cannot write to its directory: try again once it can";

// The caller of a change made after the final write began waits here for the end of the process, so that no
// answer says it is stored. Called outside every lock of the store.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace

std::string display(Refusal r) {
  switch (r) {
    case Refusal::Restoring: return std::string(kRestoringText);
    case Refusal::Busy: return std::string(kBusyText);
    case Refusal::Unwritable: return Disk::process().refusal_text();
    case Refusal::StoreUnwritable: return std::string(kStoreUnwritableText);
  }
  return "the store refused the change";
}

Backlog backlog() noexcept { return Disk::process().backlog(); }

FileDb::Opened::Opened() = default;
FileDb::Opened::Opened(Opened&&) noexcept = default;
FileDb::Opened::~Opened() = default;

namespace {
// Every key and value the directory holds: one key per regular file (a long key's file holds its key); temporary
// files are removed.
std::expected<KeyMap<Bytes>, std::error_code> read_values(const std::filesystem::path& dir) {
  KeyMap<Bytes> values;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    const std::string name = it->path().filename().string();
    if (is_temp_file_name(name)) {
      // Left by a write that a crash interrupted (the value file still holds its previous content), unless
      // another process that runs is writing it.
      if (detail::is_abandoned_temp_file(name)) std::filesystem::remove(it->path(), sec);
      continue;
    }
    std::optional<std::string> key = file_name_to_key(name);  // none only for names of "&" alone
    if (!key) continue;
    auto content = util::fs::read_file(it->path());
    if (!content) return std::unexpected(content.error());
    if (auto long_key = detail::read_long_key_file(name, *content)) {
      values.insert_or_assign(std::move(long_key->first), Bytes::copy_of(long_key->second));
      continue;
    }
    values.insert_or_assign(std::move(*key), Bytes::copy_of(*content));
  }
  if (ec) return std::unexpected(ec);
  return values;
}
}  // namespace

std::expected<FileDb::Opened, std::error_code> FileDb::open_parts(const std::filesystem::path& dir,
                                                                  std::chrono::milliseconds flush_period,
                                                                  detail::Disk& disk) {
  Opened o;
  o.dir = dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  // One process writes a store's directory: one that another process holds (reached from another data root through
  // a link or a mount) is not opened, and nothing in it is read or removed.
  auto held = util::paths::hold_directory(dir);
  if (!held) {
    util::log::error(kFileDbTarget, "the store {} is not opened: {}", dir.string(), held.error().display());
    return std::unexpected(held.error().error ? held.error().error
                                              : std::make_error_code(std::errc::device_or_resource_busy));
  }
  disk.check_device(dir);
  auto values = read_values(dir);
  if (!values) return std::unexpected(values.error());
  o.values = std::move(*values);
  o.writer = std::make_unique<Writer>(disk, dir, std::move(*held), flush_period);
  if (auto sec = o.writer->start()) return std::unexpected(sec);
  return o;
}

std::expected<FileDb::Opened, std::error_code> FileDb::open_parts(const std::filesystem::path& dir,
                                                                  std::chrono::milliseconds flush_period) {
  // The process's one disk: its stores share it (and its exit).
  return open_parts(dir, flush_period, Disk::process());
}

std::expected<std::unique_ptr<FileDb>, std::error_code> FileDb::open(const std::filesystem::path& dir,
                                                                     std::chrono::milliseconds flush_period,
                                                                     detail::Disk& disk) {
  auto o = open_parts(dir, flush_period, disk);
  if (!o) return std::unexpected(o.error());
  return std::unique_ptr<FileDb>(new FileDb(std::move(*o)));
}

std::expected<std::unique_ptr<FileDb>, std::error_code> FileDb::open(const std::filesystem::path& dir,
                                                                     std::chrono::milliseconds flush_period) {
  return open(dir, flush_period, Disk::process());
}

FileDb::FileDb(Opened&& o) : dir_(std::move(o.dir)), mem_(std::move(o.values)), writer_(std::move(o.writer)) {}

FileDb::~FileDb() {
  if (writer_) writer_->stop();
}

std::vector<std::string> FileDb::scan_keys(const std::function<bool(std::string_view)>& pred) const {
  return mem_.scan_keys(pred);
}

std::optional<Bytes> FileDb::get(std::string_view key) const { return mem_.get(key); }

KeyMap<Bytes> FileDb::get_many(std::span<const std::string> keys) const { return mem_.get_many(keys); }

namespace {
// Offers a change until it is taken or refused: a full backlog is waited for (at most FileDb::kRoomWait).
template <class F>
Changed change(Disk& disk, F&& offer) {
  const auto deadline = std::chrono::steady_clock::now() + FileDb::kRoomWait;
  for (;;) {
    disk.count_on_the_reserve();
    const Offer o = offer();
    switch (o.kind) {
      case Offer::Queued: return o.taken_as;
      case Offer::Exiting: wait_for_the_end();
      case Offer::Held: return std::unexpected(Refusal::Restoring);
      case Offer::Unwritable: return std::unexpected(Refusal::Unwritable);
      case Offer::StoreUnwritable: return std::unexpected(Refusal::StoreUnwritable);
      case Offer::Full: break;
    }
    // Outside every lock of the store; a writer that cannot write ends the wait too: the change is refused then.
    if (!disk.wait_for_room(o.need, o.disk, deadline)) {
      util::log::warn(kFileDbTarget, "a change was refused: the stores' backlog stayed full for {} ms",
                      FileDb::kRoomWait.count());
      return std::unexpected(Refusal::Busy);
    }
  }
}
}  // namespace

Changed FileDb::set(std::string key, Bytes value) {
  return change(writer_->disk(), [&] {
    Offer o;
    mem_.set_if(key, value, [&](std::string_view k, const Bytes& v) {
      o = writer_->offer(k, std::optional<Bytes>(v));
      return o.taken();
    });
    return o;
  });
}

Changed FileDb::remove(std::string_view key) {
  return change(writer_->disk(), [&] {
    Offer o;
    mem_.remove_if(key, [&] {
      o = writer_->offer(key, std::nullopt);
      return o.taken();
    });
    return o;
  });
}

bool FileDb::flush(std::chrono::milliseconds timeout) { return writer_->flush(timeout); }

detail::Disk& FileDb::disk() const noexcept { return writer_->disk(); }

Changed FileDb::takes_changes() const {
  if (const auto r = writer_->refusal_now()) return std::unexpected(*r);
  return {};
}

std::string FileDb::explain(Refusal r) const {
  if (r == Refusal::StoreUnwritable) return writer_->own_failure_text();
  if (r == Refusal::Unwritable) return writer_->disk().refusal_text();
  return display(r);
}

std::expected<void, std::error_code> FileDb::reload() {
  // Held and all written: nothing is queued, and nothing is taken until the hold ends.
  if (!writer_->held_and_written()) {
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  }
  auto values = read_values(dir_);
  if (!values) return std::unexpected(values.error());
  mem_.replace(std::move(*values));
  return {};
}

}  // namespace orvik_kvdb
