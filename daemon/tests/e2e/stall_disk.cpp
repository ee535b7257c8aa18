// Preloaded into the daemon by the end-to-end cases that need a stalled disk: while the file named by
// ORVIK_E2E_STALL exists, a rename whose target lies under ORVIK_E2E_STALL_UNDER waits. The stores' writers
// replace every value file by a rename, so they stop there with their pass under way and nothing leaves the
// stores' backlog; once the file is removed, the renames go on and nothing is lost.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using RenameFn = int (*)(const char*, const char*);

RenameFn real_rename() {
  static const auto fn = reinterpret_cast<RenameFn>(::dlsym(RTLD_NEXT, "rename"));
  return fn;
}

bool stalled(const char* to) {
  static const char* const flag = std::getenv("ORVIK_E2E_STALL");
  static const char* const under = std::getenv("ORVIK_E2E_STALL_UNDER");
  if (flag == nullptr || under == nullptr || to == nullptr) return false;
  if (std::strncmp(to, under, std::strlen(under)) != 0) return false;
  return ::access(flag, F_OK) == 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  while (stalled(to)) ::usleep(10'000);
  const RenameFn fn = real_rename();
  if (fn == nullptr) std::abort();
  return fn(from, to);
}
