#include <mutex>

#include "kvdb/kvdb.hpp"

namespace orvik_kvdb {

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
    if (auto it = map_.find(k); it != map_.end()) out.emplace(k, it->second);
  }
  return out;
}

void MenoryDb::set(std::string key, Bytes value) {
  set_then(std::move(key), std::move(value), [](const std::string&, const Bytes&) {});
}

void MenoryDb::remove(std::string_view key) {
  remove_then(key, [] {});
}

std::size_t MenoryDb::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

}  // namespace orvik_kvdb
