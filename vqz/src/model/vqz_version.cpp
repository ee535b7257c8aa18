/*
 * Returns the version text from static storage; callers must not free it.
 */
#include "vqz/vqz_version.h"

extern "C" const char* vqz_version(void) {
  static constexpr char kVersion[] = "3.1.6";
  return kVersion;
}
