/*
 * Keeps a root's numbered databases and the table that gives them names. The table is one protobuf
 * record under a key of database 0; a lookup by name decodes it, takes the entry's number and
 * finds the open database in a map, while the empty name goes straight to database 0. Creating,
 * renaming and reloading run one at a time under dir_ops_, so a table read there is still current
 * when it is written back. The map has its own lock, shared for lookups and exclusive for inserts,
 * so lookups do not wait for a whole creation or reload.
 */
#include "kvdb/dbs.hpp"

#include <orvik/db.pb.h>

#include <fmt/format.h>

#include "kvdb/proto.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/paths.hpp"
#include "util/root_lock.hpp"
#include "util/utf8.hpp"

namespace orvik_kvdb {

namespace db {
std::expected<std::shared_ptr<Db>, std::error_code> Db::open(const std::filesystem::path& dir) {
  auto o = open_parts(dir, kFlushPeriod);
  if (!o) return std::unexpected(o.error());
  return std::make_shared<Db>(std::move(*o));
}

// The same on the caller's disk, which must outlive the store opened on it.
std::expected<std::shared_ptr<Db>, std::error_code> Db::open(const std::filesystem::path& dir, detail::Disk& disk) {
  auto o = open_parts(dir, kFlushPeriod, disk);
  if (!o) return std::unexpected(o.error());
  return std::make_shared<Db>(std::move(*o));
}
}  // namespace db

namespace dbs {
namespace {
constexpr std::string_view kTarget = "orvik_kvdb::dbs";
constexpr std::string_view kListDir = "list_dir";

// A name the table can hold (its record keeps only UTF-8 text) and a plain file name.
bool valid_name(std::string_view name) { return util::paths::is_plain_name(name) && util::utf8::valid(name); }

// The name "a" gives ".dir_a" under the root. Callers check first that the name is a plain one: a
// "/" in it would lead to another place.
std::filesystem::path user_file_dir(std::string_view name) {
  return util::paths::sys(kUserFileRoot) / (".dir_" + std::string(name));
}
}  // namespace

std::string display(const DirError& e) {
  switch (e.kind) {
    case DirError::EmptyName: return "Dir name can't be empty";
    case DirError::InvalidName:
      return "Dir name can't contain \"/\" or a NUL byte, be \".\" or \"..\", or be other than UTF-8";
    case DirError::AlreadyExists: return "Dir already exists";
    case DirError::UpperLimit: return "The num of dir has reached the upper limit";
    // `why` is filled only when another process holds the directory (create_dir); other failures
    // give the short text.
    case DirError::CreateFailed: return e.why.empty() ? "failed to create db" : "failed to create db: " + e.why;
    case DirError::NotExists: return "Dir isn't exists";
    case DirError::DamagedTable: return "The dir list can't be read; it is kept unchanged";
    case DirError::NoDatabase: return "non dir";
    case DirError::TableNotStored: return "The dir list can't be stored; it is kept unchanged";
  }
  return "unknown dir error";
}

// Probes the numbers 0 to kMaxDirs instead of listing the root, so other entries there are ignored
// and the result is in numeric order. A path that cannot be examined counts as absent.
std::vector<std::filesystem::path> database_dirs(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> dirs;
  for (std::uint32_t i = 0; i <= kMaxDirs; ++i) {
    std::filesystem::path dir = root / std::to_string(i);
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::shared_ptr<Dbs> Dbs::open(const std::filesystem::path& root) {
  auto dbs = std::make_shared<Dbs>(root);
  std::error_code ec;
  std::filesystem::create_directories(root / "0", ec);
  // Database 0 holds the table, so a start without its directory ends here.
  if (ec) util::panic(fmt::format("creating {} failed: {}", (root / "0").string(), ec.message()));
  for (const std::filesystem::path& dir : database_dirs(root)) {
    auto db = db::Db::open(dir);
    // One database that does not open does not stop the others: by_id gives null for its number,
    // and reload tries it again.
    if (!db) {
      util::log::warn(kTarget, "opening database {} failed: {}", dir.string(), db.error().message());
      continue;
    }
    // The name parses because database_dirs made it from a number. No lock is needed, since nobody
    // else has this object yet.
    dbs->dbs_.emplace(static_cast<std::uint32_t>(std::stoul(dir.filename().string())), std::move(*db));
  }
  return dbs;
}

void Dbs::reload() {
  std::lock_guard ops(dir_ops_);
  for (std::uint32_t i = 0; i <= kMaxDirs; ++i) {
    const std::filesystem::path dir = root_ / std::to_string(i);
    // An open database is read again in place, so callers that already hold its pointer see the
    // new content too.
    if (auto open = by_id(i)) {
      if (auto r = open->reload(); !r) {
        util::log::error(kTarget, "reading database {} again failed: {}; it keeps what it held", dir.string(),
                         r.error().message());
      }
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) continue;
    auto db = db::Db::open(dir);
    if (!db) {
      util::log::error(kTarget, "opening database {} failed: {}", dir.string(), db.error().message());
      continue;
    }
    // Locked for the insert alone: the open above does disk work, and lookups go on meanwhile.
    std::unique_lock lock(list_mutex_);
    dbs_.emplace(i, std::move(*db));
  }
}

// The pointer is copied under the lock and keeps the database alive after it is released.
std::shared_ptr<db::Db> Dbs::by_id(std::uint32_t id) const {
  std::shared_lock lock(list_mutex_);
  auto it = dbs_.find(id);
  return it == dbs_.end() ? nullptr : it->second;
}

// Null for an unknown name, for a listed one whose database is not open, and for every name but
// the empty one while the table is damaged.
std::shared_ptr<db::Db> Dbs::db(std::string_view dir) const {
  if (dir.empty()) return by_id(0);
  const orvik::db::Dirs dirs = get_dirs();
  for (const auto& d : dirs.dirs()) {
    if (d.name() == dir) return by_id(d.id());
  }
  return nullptr;
}

// No database 0 or no record yet means an empty table. Only a record that does not decode is an
// error, which keeps create_dir and update_dir from writing a new table over it.
std::expected<orvik::db::Dirs, DirError> Dbs::read_table() const {
  orvik::db::Dirs dirs;
  auto db0 = by_id(0);
  if (!db0) return dirs;
  std::optional<Bytes> v = db0->get(kListDir);
  if (!v) return dirs;
  if (auto r = decode_proto_into(v->view(), dirs); !r) {
    util::log::warn(kTarget, "the dir list of {} does not decode: {}", root_.string(), r.error());
    return std::unexpected(DirError::DamagedTable);
  }
  return dirs;
}

// A damaged table looks empty here, so a caller that means to write the table back must use
// read_table.
orvik::db::Dirs Dbs::get_dirs() const {
  auto t = read_table();
  return t ? std::move(*t) : orvik::db::Dirs{};
}

// Replaces the whole record. Callers hold dir_ops_ from their read to this write; otherwise, of
// two changes made at once, the later write would drop the earlier one.
std::expected<Taken, DirError> Dbs::set_dirs(const orvik::db::Dirs& dirs) {
  auto db0 = by_id(0);
  if (!db0) return std::unexpected(DirError::NoDatabase);
  auto r = set_proto(*db0, std::string(kListDir), dirs);
  if (!r) {
    util::log::warn(kTarget, "the dir list of {} was not stored: {}", root_.string(), r.error().text);
    return std::unexpected(DirError::TableNotStored);
  }
  return *r;
}

// The table entry is written last: until then no lookup finds the name, and a creation that failed
// halfway can be tried again, normally getting the same number.
std::expected<Taken, DirError> Dbs::create_dir(std::string_view name) {
  std::lock_guard ops(dir_ops_);
  if (name.empty()) return std::unexpected(DirError::EmptyName);
  if (!valid_name(name)) return std::unexpected(DirError::InvalidName);
  auto table = read_table();
  if (!table) return std::unexpected(table.error());
  for (const auto& d : table->dirs()) {
    if (d.name() == name) return std::unexpected(DirError::AlreadyExists);
  }
  if (table->dirs_size() >= static_cast<int>(kMaxDirs)) return std::unexpected(DirError::UpperLimit);
  // Checked before anything is made on disk; set_dirs would notice it only at the end.
  if (!by_id(0)) return std::unexpected(DirError::NoDatabase);

  std::error_code ec;
  std::filesystem::create_directories(user_file_dir(name), ec);  // a failure here does not stop the creation
  if (ec) {
    util::log::warn(kTarget, "the file directory {} of dir {:?} was not made: {}", user_file_dir(name).string(), name,
                    ec.message());
  }

  // The next number; should a damaged or hand-edited table already use it, the smallest unused one.
  std::uint32_t id = static_cast<std::uint32_t>(table->dirs_size()) + 1;
  auto used = [&](std::uint32_t n) {
    for (const auto& d : table->dirs()) {
      if (d.id() == n) return true;
    }
    return false;
  };
  // With entries numbered 1 and 3, the size gives 3, which is used, so the search from 1 settles
  // on 2.
  if (used(id)) {
    for (id = 1; id <= kMaxDirs && used(id); ++id) {
    }
    if (id > kMaxDirs) return std::unexpected(DirError::UpperLimit);
  }

  // A database of that number may be there already: one of a creation whose table write a crash lost (its values
  // written, its entry not) or the store refused. A new directory starts empty: what that one held is removed, and
  // on disk, before the entry is written, so that no start shows it under the new name.
  auto db = by_id(id);
  if (!db) {
    // A directory of that number that another process holds (a link to another daemon's database) is not made a
    // database of this one, and the client learns who holds it; the open would only say it is busy.
    const std::filesystem::path dir = root_ / std::to_string(id);
    std::filesystem::create_directories(dir, ec);
    const auto held = util::paths::hold_directory(dir);  // kept while the database opens
    // Only an error without a system code ends the creation here; with one, the open below
    // decides.
    if (!held && !held.error().error) {
      util::log::warn(kTarget, "creating dir {:?} as database {} failed: {}", name, id, held.error().display());
      return std::unexpected(DirError(DirError::CreateFailed, held.error().display()));
    }
    auto opened = db::Db::open(dir);
    if (!opened) {
      util::log::warn(kTarget, "creating dir {:?} as database {} failed: {}", name, id, opened.error().message());
      return std::unexpected(DirError::CreateFailed);
    }
    db = *opened;
    std::unique_lock lock(list_mutex_);
    dbs_.emplace(id, std::move(*opened));
  }
  // The predicate accepts every key, so this lists all the database holds.
  if (const auto left = db->scan_keys([](std::string_view) { return true; }); !left.empty()) {
    util::log::info(kTarget, "database {} of {} holds {} key(s) of a directory never created: removed for {:?}", id,
                    root_.string(), left.size(), name);
    bool removed = true;
    // The removal stands before `&& removed`, so it runs for every key even after one has failed.
    for (const auto& key : left) removed = db->remove(key).has_value() && removed;
    if (!removed || !db->flush()) {
      util::log::warn(kTarget, "creating dir {:?} as database {} failed: what it held could not be removed", name, id);
      return std::unexpected(DirError::CreateFailed);
    }
  }
  orvik::db::Dir* d = table->add_dirs();
  d->set_name(std::string(name));
  d->set_id(id);
  return set_dirs(*table);
}

// Changes the name alone: the entry keeps its number, so the values stay in the same database.
std::expected<Taken, DirError> Dbs::update_dir(std::string_view from, std::string_view to) {
  std::lock_guard ops(dir_ops_);
  if (from.empty() || to.empty()) return std::unexpected(DirError::EmptyName);
  if (!valid_name(to)) return std::unexpected(DirError::InvalidName);
  auto table = read_table();
  if (!table) return std::unexpected(table.error());
  // Points into `table`, which gains no entries before the name is set through it.
  orvik::db::Dir* entry = nullptr;
  for (auto& d : *table->mutable_dirs()) {
    if (d.name() == from) {
      entry = &d;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(DirError::NotExists);
  // Comes after the search, so an unknown name renamed to itself is still NotExists, and before
  // the duplicate check, where the entry would clash with itself.
  if (from == to) return {};
  for (const auto& d : table->dirs()) {
    if (d.name() == to) return std::unexpected(DirError::AlreadyExists);
  }
  // `from` was checked only for being empty; a listed name that is not a plain one must not be
  // made into a path.
  if (util::paths::is_plain_name(from)) {
    std::error_code ec;
    std::filesystem::rename(user_file_dir(from), user_file_dir(to), ec);  // a failure does not stop the rename
  }
  entry->set_name(std::string(to));
  return set_dirs(*table);
}

}  // namespace dbs
}  // namespace orvik_kvdb
