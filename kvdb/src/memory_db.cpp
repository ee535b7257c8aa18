/*
 * Keeps records in one map in memory: readers share mutex_, replace takes it exclusively, and set
 * and remove go through set_if and remove_if with a condition that is always true.
 */
#include <mutex>
#include <utility>

#include "kvdb/kvdb.hpp"

namespace orvik_kvdb {

// pred runs under the shared lock, so it must not call replace on this store, which would wait for
// that same lock.
std::vector<std::string> MenoryDb::scan_keys(const std::function<bool(std::string_view)>& pred) const {
  std::vector<std::string> keys;
  std::shared_lock lock(mutex_);
  for (const auto& [k, v] : map_) {
    if (pred(k)) keys.push_back(k);
  }
  return keys;
}

std::optional<Bytes> MenoryDb::get(std::string_view key) const {
  std::shared_lock lock(mutex_);
  if (auto it = map_.find(key); it != map_.end()) return it->second;
  return std::nullopt;
}

KeyMap<Bytes> MenoryDb::get_many(std::span<const std::string> keys) const {
  KeyMap<Bytes> out;
  std::shared_lock lock(mutex_);
  for (const auto& k : keys) {
    // Keys not found are left out of the result, and a key listed twice gives one entry.
    if (auto it = map_.find(k); it != map_.end()) out.emplace(k, it->second);
  }
  return out;
}

Changed MenoryDb::set(std::string key, Bytes value) {
  set_if(key, value, [](std::string_view, const Bytes&) { return true; });
  return {};
}

Changed MenoryDb::remove(std::string_view key) {
  remove_if(key, [] { return true; });
  return {};
}

void MenoryDb::replace(KeyMap<Bytes> all) {
  KeyMap<Bytes> old;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(map_, std::move(all));
  }
  // The old values go outside the lock.
}

std::size_t MenoryDb::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

}  // namespace orvik_kvdb
