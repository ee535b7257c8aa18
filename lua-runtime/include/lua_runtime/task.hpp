#pragma once
// One queued program of the script runtime (no dependency beyond the standard library: the program framer's
// fuzz target builds with it alone).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lua::task {

/// One queued program.
struct LuaTask {
  std::uint32_t id = 0;       ///< the task record's id
  std::uint32_t loop_to = 0;  ///< passes; 0: until stopped
  std::string code;
  std::vector<std::string> params;
  /// What the program holds until its run ends (a received program's file: lua_runtime/stored.hpp).
  std::shared_ptr<const void> held{};
  bool operator==(const LuaTask&) const = default;
};

}  // namespace lua::task
