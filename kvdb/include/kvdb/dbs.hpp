#pragma once
// Store roots: a root directory holding numbered databases ("0", "1", ...). Database 0 is the root's default
// database and holds the directory table ("list_dir", protobuf `orvik.db.Dirs`); databases 1 to 20 belong to
// named directories of the user data store, each with a user file directory "/data/user/file/.dir_<name>".
//
// Thread: any. The list of open databases sits behind a readers-writer lock held only while a database is
// picked or added; directory operations are serialised among themselves.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvdb/db.hpp"

namespace orvik { namespace db { class Dirs; } }  // namespace orvik

namespace orvik_kvdb::dbs {

/// The four store roots (pass them through util::paths::sys).
inline constexpr std::string_view kUserDb = "/data/user/db";
inline constexpr std::string_view kUserCfg = "/data/user/cfg";
inline constexpr std::string_view kArmCfg = "/data/data/rc/arm_cfg";
inline constexpr std::string_view kTmpDb = "/data/data/rc/tmp_db";
/// The parent of the user file directories of named directories.
inline constexpr std::string_view kUserFileRoot = "/data/user/file";

/// At most this many named directories; they take the database numbers 1 to kMaxDirs.
inline constexpr std::uint32_t kMaxDirs = 20;

/// Failures of the directory operations; the display texts go to the client unchanged.
struct DirError {
  enum Kind : std::uint8_t {
    EmptyName,      ///< "Dir name can't be empty"
    InvalidName,    ///< a name with "/" or NUL, "." or "..", or one that is not UTF-8
    AlreadyExists,  ///< "Dir already exists"
    UpperLimit,     ///< "The num of dir has reached the upper limit"
    CreateFailed,   ///< "failed to create db" (then ": " and `why` when it is known)
    NotExists,      ///< "Dir isn't exists"
    DamagedTable,   ///< the stored table does not decode; it is kept and not rewritten
    NoDatabase,     ///< database 0 of the root is not open
    TableNotStored, ///< the table's record was refused by the store; the stored table stays
  };
  DirError(Kind k, std::string reason = {}) : kind(k), why(std::move(reason)) {}  // NOLINT: a kind is an error
  Kind kind;
  /// CreateFailed: why the database was not made, when that is worth the client's reading ("the directory <dir> is
  /// held by process <id>": another process writes it). Empty otherwise.
  std::string why;
  bool operator==(Kind k) const noexcept { return kind == k; }
  bool operator==(const DirError&) const = default;
};
std::string display(const DirError& e);

/// The directories of the numbered databases of the store root `root` that exist (`root`/0 to `root`/kMaxDirs,
/// links followed), in number order: those Dbs::open opens.
/// Thread: any; blocking I/O.
std::vector<std::filesystem::path> database_dirs(const std::filesystem::path& root);

class Dbs {
 public:
  /// Opens the store root `root` (`Dbs::new`): creates root/0 (with parents) and opens every existing numbered
  /// database 0 to kMaxDirs; one that fails to open is logged and left out. When root/0 cannot be created the
  /// process stops through the panic path.
  /// Thread: start-up; blocking I/O.
  static std::shared_ptr<Dbs> open(const std::filesystem::path& root);

  /// The database of a directory: database 0 for the empty name (the table is not read), else the database
  /// whose number the table's first entry of exactly that name gives; none when there is no such entry or
  /// its database is not open.
  std::shared_ptr<db::Db> db(std::string_view dir) const;

  /// The directory table; empty when there is none or it does not decode (logged at Warn).
  orvik::db::Dirs get_dirs() const;
  /// Stores the table under "list_dir" of database 0: the change as database 0 took it. Errors: NoDatabase,
  /// TableNotStored.
  std::expected<Taken, DirError> set_dirs(const orvik::db::Dirs& dirs);

  /// Creates a named directory with the next free number, its database and its user file directory; the table's
  /// change as set_dirs gives it. A database directory that another process holds (util::paths::hold_directory:
  /// the number's directory a link to another daemon's) is not made a database: CreateFailed, naming the holder.
  /// A user file directory that cannot be made (a name too long for ".dir_" before it) is logged, not refused.
  /// Errors, tested in this order: EmptyName, InvalidName, DamagedTable, AlreadyExists, UpperLimit,
  /// CreateFailed (the table is then unchanged), NoDatabase, TableNotStored.
  /// Thread: any; blocking I/O (creates directories).
  std::expected<Taken, DirError> create_dir(std::string_view name);

  /// Renames a directory (its number stays) and moves its user file directory; the table's change as set_dirs
  /// gives it (none when `to` is `from`).
  /// Errors, tested in this order: EmptyName, InvalidName (of `to`), DamagedTable, NotExists, AlreadyExists
  /// (`to` names another directory), NoDatabase, TableNotStored.
  std::expected<Taken, DirError> update_dir(std::string_view from, std::string_view to);

  /// Reads every open database again from its directory (FileDb::reload) and opens the numbered databases that
  /// appeared meanwhile: for a restore or wipe that changed the root while the stores were held and no restart
  /// followed. A database that cannot be read again keeps what it had (logged at Error).
  /// Thread: any; blocking I/O.
  void reload();

  const std::filesystem::path& root() const noexcept { return root_; }

  explicit Dbs(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::shared_ptr<db::Db> by_id(std::uint32_t id) const;
  // The table, or DamagedTable when stored bytes do not decode (logged).
  std::expected<orvik::db::Dirs, DirError> read_table() const;

  const std::filesystem::path root_;
  mutable std::shared_mutex list_mutex_;
  std::map<std::uint32_t, std::shared_ptr<db::Db>> dbs_;  // by database number; guarded by list_mutex_
  std::mutex dir_ops_;                                     // serialises create_dir and update_dir
};

}  // namespace orvik_kvdb::dbs
