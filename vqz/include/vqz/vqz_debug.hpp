#pragma once
// Debug text of the motion library's plain records, for logs: the type name and, in braces, the fields
// in declaration order as name-value pairs, nested records alike, e.g.
//   vqz_translation { x: 0.1, y: 0.0, z: 0.5 }
// Numbers in the shortest form that reads back to the same value, always with a decimal point or an
// exponent. Allocates; not for the realtime cycle. Any thread.
#include <string>

#include "vqz/types.h"

namespace vqz {

std::string debug_string(const vqz_translation& v);
std::string debug_string(const vqz_euler_zyx& v);
std::string debug_string(const vqz_transform& v);
std::string debug_string(const vqz_twist& v);
std::string debug_string(const vqz_wrench& v);
std::string debug_string(const vqz_link_dh_config& v);
std::string debug_string(const vqz_link_dyn_config& v);
std::string debug_string(const vqz_link_config& v);
std::string debug_string(const vqz_tool_payload& v);
std::string debug_string(const vqz_joint_point& v);

}  // namespace vqz
