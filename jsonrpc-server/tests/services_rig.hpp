#pragma once
// The global services the file, plugin, upgrade, backup and discovery area tests reach through velmar::TOOL:
// the shared rig's record (built with the stores only) gets the task library's services once.
#include "motion_rig.hpp"
#include "area_helpers.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "task/services.hpp"
#include "util/paths.hpp"

namespace areas_test {

inline velmar::tool::Tool& services() {
  (void)robot();
  static const bool added = [] {
    velmar::tool::Tool& tool = *velmar::get_tool();
    if (!tool.file) velmar::tool::add_services(tool);
    return true;
  }();
  (void)added;
  return *velmar::get_tool();
}

/// The user file root of the rig's data root.
inline std::filesystem::path file_root() { return util::paths::sys("/data/user/file"); }

}  // namespace areas_test
