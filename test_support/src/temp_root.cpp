/*
 * Creates scratch directories for tests and removes them again: one per process behind
 * temp_path(), and one per TempRoot, which also points ORVIK_ROOT at its directory. The
 * environment belongs to the whole process, so TempRoot objects should nest and not overlap.
 */
#include "test_support/temp_root.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {
// Removed by the process that made it only: a forked child that ends through exit() leaves it to its parent.
class ProcessDir {
 public:
  ProcessDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvik-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~ProcessDir() {
    if (::getpid() != owner_) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ProcessDir(const ProcessDir&) = delete;
  ProcessDir& operator=(const ProcessDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  pid_t owner_ = ::getpid();
  std::filesystem::path path_;
};
}  // namespace

std::filesystem::path temp_path(std::string_view name) {
  static const ProcessDir dir;
  return dir.path() / name;
}

TempRoot::TempRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "orvik-root-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  if (const char* prev = std::getenv("ORVIK_ROOT")) {
    // The flag tells a variable that was set but empty from one that was unset.
    had_previous_ = true;
    previous_ = prev;
  }
  ::setenv("ORVIK_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  const char* now = std::getenv("ORVIK_ROOT");
  // Restores only while the variable still names this directory, so a later change by other code
  // survives.
  if (now != nullptr && path_ == now) {
    if (had_previous_) {
      ::setenv("ORVIK_ROOT", previous_.c_str(), 1);
    } else {
      ::unsetenv("ORVIK_ROOT");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Cleanup with remove_all() deletes the link itself and does not follow it into the real /dev.
TempRootWithDev::TempRootWithDev() { std::filesystem::create_directory_symlink("/dev", path() / "dev"); }

}  // namespace test_support
