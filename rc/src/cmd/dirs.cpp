#include "rc/cmd/dirs.hpp"

#include <optional>
#include <string_view>

#include "kvdb/db.hpp"
#include "rc/cmd/stored.hpp"
#include "rc/error.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"

namespace velmar::cmd::dirs {

namespace {

using orvik_kvdb::dbs::DirError;

constexpr std::string_view kDirsTarget = "velmar::cmd::dirs";

orvik_kvdb::dbs::Dbs* user_db() {
  velmar::tool::Tool* tool = velmar::get_tool();
  return tool == nullptr ? nullptr : tool->kvdb.get();
}

/// Runs `change` (a directory operation that writes the table) once the backlog has room for the table.
template <class F>
DirAnswer<void> with_room(std::size_t bytes, F change) {
  std::optional<DirError> failed;
  const auto written = co_await stored(kDirsTarget, bytes, [&]() -> orvik_kvdb::db::Written {
    auto r = change();
    if (!r) {
      failed = r.error();
      return {};
    }
    return *r;  // the table's change, which an answer from the exit's signal on waits for
  });
  if (failed) co_return std::unexpected(*failed);
  // Refused before the change was made: the table stays as it was, as when the store refuses its write.
  if (!written) co_return std::unexpected(DirError::TableNotStored);
  co_return std::expected<void, DirError>{};
}

/// What the table takes with one more entry of `name`.
std::size_t table_bytes(const orvik_kvdb::dbs::Dbs& dbs, std::string_view name) {
  return dbs.get_dirs().ByteSizeLong() + name.size() + 16;
}

}  // namespace

DirAnswer<void> create_dir(std::string name) {
  orvik_kvdb::dbs::Dbs* dbs = user_db();
  if (dbs == nullptr) co_return std::unexpected(DirError::NoDatabase);
  co_return co_await with_room(table_bytes(*dbs, name), [&] { return dbs->create_dir(name); });
}

DirAnswer<void> update_dir(std::string from, std::string to) {
  orvik_kvdb::dbs::Dbs* dbs = user_db();
  if (dbs == nullptr) co_return std::unexpected(DirError::NoDatabase);
  co_return co_await with_room(table_bytes(*dbs, to), [&] { return dbs->update_dir(from, to); });
}

std::expected<orvik::db::Dirs, DirError> get_dirs() {
  orvik_kvdb::dbs::Dbs* dbs = user_db();
  if (dbs == nullptr) return std::unexpected(DirError::NoDatabase);
  return dbs->get_dirs();
}

}  // namespace velmar::cmd::dirs
