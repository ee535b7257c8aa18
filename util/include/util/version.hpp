#pragma once
// The program's version text: the release number, "+" and the build number. Printed by the command line's
// version option; the release number names the upgrade package the daemon looks for.
#include <string_view>

namespace util {

inline constexpr std::string_view kProgramVersion = "3.1.38+25031216";

}  // namespace util
