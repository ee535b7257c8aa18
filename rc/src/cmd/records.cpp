// Named structures, the numbered shortcuts and the free text items of the user data store, and the automatic
// start-up flags of the user configuration store.
#include <fmt/format.h>

#include "call_text.hpp"
#include "shared.hpp"
#include "orvik/auto.pb.h"
#include "orvik/shortcut.pb.h"
#include "orvik/structure.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"

namespace velmar::cmd {

using orvik::shortcut::Shortcut;
using orvik::structure::Structure;
using detail::log_call;

namespace {

// Each call goes straight to a key-value store and sends no controller command. Structures live in
// the store picked by `dir`, shortcuts and items share one fixed store, and the start-up flags use
// the user configuration store. Writes pass through `stored` with a log target and a size in
// bytes. Some readers return a failure to open the store as an error, while the shortcut and flag
// readers turn it into an empty result.
constexpr std::string_view kStructureTarget = "velmar::cmd::structure";
constexpr std::string_view kStorage = "velmar::cmd::storage";
constexpr std::string_view kShortcut = "velmar::cmd::shortcut";
constexpr std::string_view kAuto = "velmar::cmd::auto";

}  // namespace

// Without a structure the record of that name is deleted, and the size counted for the write is 0.
Async<void> Robot::save_structure(std::string name, std::optional<Structure> s, std::string dir) const {
  log_call(kStructureTarget, "save_structure", name, s, dir);
  auto db = rc.kvdb(dir);
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return co_await stored(kStructureTarget, s ? s->ByteSizeLong() : 0, [&] {
    return s ? (*db)->save_structure(name, *s) : (*db)->delete_structure(name);
  });
}

Result<std::optional<Structure>> Robot::load_structure(std::string_view name, std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_structure(name);
}

Result<std::vector<std::string>> Robot::load_structure_list(std::string_view dir) const {
  auto db = rc.kvdb(dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_structure_list();
}

// An empty name means delete: a shortcut with id 3 and no name removes entry 3, one with a name
// replaces it. The id serves as the key and is also kept inside the stored message.
Async<void> Robot::set_short_pose(Shortcut s) const {
  auto db = rc.kvdb("");
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return co_await stored(kShortcut, s.ByteSizeLong(), [&] {
    return s.name().empty() ? (*db)->delete_short_pose(s.id()) : (*db)->save_short_pose(s.id(), s);
  });
}

// A store that cannot be opened looks the same to the caller as an id with no shortcut.
std::optional<Shortcut> Robot::get_short_pose(std::uint32_t id) const {
  auto db = rc.kvdb("");
  if (!db) return std::nullopt;
  return (*db)->load_short_pose(id);
}

std::vector<Shortcut> Robot::get_short_poses() const {
  auto db = rc.kvdb("");
  if (!db) return {};
  return (*db)->load_all_short_poses();
}

// Follows the same empty-name rule as `set_short_pose`, using the store's calls for tasks.
Async<void> Robot::set_short_task(Shortcut s) const {
  auto db = rc.kvdb("");
  if (!db) co_return std::unexpected(std::move(db.error()));
  co_return co_await stored(kShortcut, s.ByteSizeLong(), [&] {
    return s.name().empty() ? (*db)->delete_short_task(s.id()) : (*db)->save_short_task(s.id(), s);
  });
}

std::optional<Shortcut> Robot::get_short_task(std::uint32_t id) const {
  auto db = rc.kvdb("");
  if (!db) return std::nullopt;
  return (*db)->load_short_task(id);
}

std::vector<Shortcut> Robot::get_short_tasks() const {
  auto db = rc.kvdb("");
  if (!db) return {};
  return (*db)->load_all_short_tasks();
}

// Items live in the default database whatever the robot side; no controller command.
Result<void> Robot::check_item_key(std::string_view key) {
  // The length is counted in bytes, not characters, so an accented letter in UTF-8 takes two or
  // more. A key of exactly `kMaxItemKey` bytes passes, and so does an empty one.
  if (key.size() <= kMaxItemKey) return {};
  return std::unexpected(Error::custom(fmt::format("set_item: key is longer than {} bytes", kMaxItemKey)));
}

Async<void> Robot::set_item(std::string key, std::string value) const {
  // Checked first, so an overlong key is neither logged nor brought to the store.
  if (auto k = check_item_key(key); !k) co_return k;
  log_call(kStorage, "set_item", key, value);
  auto db = rc.kvdb("");
  if (!db) co_return std::unexpected(std::move(db.error()));
  // A client may send these as fast as it likes: when the stores' backlog is full, the call waits for room
  // without holding its thread, then stores at once (no suspension in between).
  co_return co_await stored(kStorage, key.size() + value.size(), [&] { return (*db)->save_item(key, value); });
}

Result<std::string> Robot::get_item(std::string_view key) const {
  auto db = rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  // A missing key reads as an empty string, so a caller cannot tell it from an item saved with an
  // empty value. Only a store that fails to open gives an error.
  return (*db)->load_item(key).value_or(std::string());
}

Result<std::vector<std::pair<std::string, std::string>>> Robot::get_items(std::string_view prefix) const {
  auto db = rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  std::vector<std::pair<std::string, std::string>> out;
  // Values are moved out of the loaded result to spare a copy of long texts; keys are copied.
  for (auto& [k, v] : (*db)->load_items(prefix)) out.emplace_back(k, std::move(v));
  return out;
}

Async<void> Robot::set_auto(orvik::auto_::AutoCfg which, bool value) const {
  auto db = rc.user_cfg();
  // Without a user configuration store the call succeeds and writes nothing, so success alone does
  // not prove that the flag was kept.
  if (!db) co_return Result<void>{};
  co_return co_await stored(kAuto, 0, [&] { return (*db)->set_auto(which, value); });
}

// An empty result also covers a store that cannot be opened, so callers need a default of their
// own.
std::optional<bool> Robot::get_auto(orvik::auto_::AutoCfg which) const {
  auto db = rc.user_cfg();
  if (!db) return std::nullopt;
  return (*db)->get_auto(which);
}

}  // namespace velmar::cmd
