#pragma once
// One database of a store root: a file store flushed every 300 ms, with the record operations of the
// records the system keeps in it.
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "kvdb/kvdb.hpp"

namespace orvik_kvdb::db {

class Db final : public FileDb {
 public:
  /// Opens the database in `dir` (`Db::new`). Errors: as FileDb::open.
  static std::expected<std::shared_ptr<Db>, std::error_code> open(const std::filesystem::path& dir);

  explicit Db(Opened&& o) : FileDb(std::move(o)) {}
};

}  // namespace orvik_kvdb::db
