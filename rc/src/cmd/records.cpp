// Named structures, the numbered shortcuts and the free text items of the user data store.
#include <fmt/format.h>

#include "call_text.hpp"
#include "shared.hpp"
#include "orvik/shortcut.pb.h"
#include "orvik/structure.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"

namespace velmar::cmd {

using orvik::shortcut::Shortcut;
using orvik::structure::Structure;
using detail::log_call;
using detail::stored;

namespace {

constexpr std::string_view kStructureTarget = "velmar::cmd::structure";
constexpr std::string_view kStorage = "velmar::cmd::storage";

}  // namespace

Async<void> Robot::save_structure(std::string name, std::optional<Structure> s, std::string dir) const {
  log_call(kStructureTarget, "save_structure", name, s, dir);
  auto db = rc.kvdb(dir);
  if (!db) co_return std::unexpected(std::move(db.error()));
  if (auto room = co_await detail::room_for(s ? s->ByteSizeLong() : 0); !room) co_return room;
  if (!s) co_return stored(kStructureTarget, "structure_" + name, (*db)->delete_structure(name));
  co_return stored(kStructureTarget, "structure_" + name, (*db)->save_structure(name, *s));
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

void Robot::set_short_pose(const Shortcut& s) const {
  auto db = rc.kvdb("");
  if (!db) return;
  if (s.name().empty()) {
    (*db)->delete_short_pose(s.id());
  } else {
    (void)(*db)->save_short_pose(s.id(), s);
  }
}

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

void Robot::set_short_task(const Shortcut& s) const {
  auto db = rc.kvdb("");
  if (!db) return;
  if (s.name().empty()) {
    (*db)->delete_short_task(s.id());
  } else {
    (void)(*db)->save_short_task(s.id(), s);
  }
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
  if (key.size() <= kMaxItemKey) return {};
  return std::unexpected(Error::custom(fmt::format("set_item: key is longer than {} bytes", kMaxItemKey)));
}

Async<void> Robot::set_item(std::string key, std::string value) const {
  if (auto k = check_item_key(key); !k) co_return k;
  log_call(kStorage, "set_item", key, value);
  auto db = rc.kvdb("");
  if (!db) co_return std::unexpected(std::move(db.error()));
  // A client may send these as fast as it likes: when the stores' backlog is full, the call waits for room
  // without holding its thread, then stores at once (no suspension in between).
  if (auto room = co_await detail::room_for(key.size() + value.size()); !room) co_return room;
  co_return stored(kStorage, "data_" + key, (*db)->save_item(key, value));
}

Result<std::string> Robot::get_item(std::string_view key) const {
  auto db = rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  return (*db)->load_item(key).value_or(std::string());
}

Result<std::vector<std::pair<std::string, std::string>>> Robot::get_items(std::string_view prefix) const {
  auto db = rc.kvdb("");
  if (!db) return std::unexpected(std::move(db.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : (*db)->load_items(prefix)) out.emplace_back(k, std::move(v));
  return out;
}

}  // namespace velmar::cmd
