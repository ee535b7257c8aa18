// Free text items of the user data store's default database (shared by both robot sides); no controller
// command.
#include <fmt/format.h>

#include "call_text.hpp"
#include "kvdb/db.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"

namespace velmar::cmd {

namespace {

constexpr std::string_view kStorage = "velmar::cmd::storage";

}  // namespace

// The limit counts bytes, not characters, so a key in multi-byte UTF-8 reaches it sooner; a key of
// exactly kMaxItemKey bytes passes.
Result<void> Robot::check_item_key(std::string_view key) {
  if (key.size() > kMaxItemKey) {
    return std::unexpected(Error::custom(fmt::format("set_item: key is longer than {} bytes", kMaxItemKey)));
  }
  return {};
}

Result<void> Robot::set_item(std::string_view key, std::string_view value) const {
  // The check comes before the log line, so an over-long key is neither logged nor stored.
  if (auto k = check_item_key(key); !k) return k;
  detail::log_call(kStorage, "set_item", key, value);
  auto db = rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  (void)(*db)->save_item(key, value);
  return {};
}

Result<std::string> Robot::get_item(std::string_view key) const {
  auto db = rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  // A key that is not found reads as an empty string, not as an error, so the caller cannot tell
  // it from a stored empty value.
  return (*db)->load_item(key).value_or(std::string());
}

Result<std::vector<std::pair<std::string, std::string>>> Robot::get_items(std::string_view prefix) const {
  auto db = rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  std::vector<std::pair<std::string, std::string>> out;
  // Values are moved out of the list just loaded, keys are copied; no match gives an empty vector.
  for (auto& [k, v] : (*db)->load_items(prefix)) out.emplace_back(k, std::move(v));
  return out;
}

}  // namespace velmar::cmd
