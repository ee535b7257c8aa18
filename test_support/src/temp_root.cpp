#include "test_support/temp_root.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace test_support {

TempRoot::TempRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "orvik-root-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  if (const char* prev = std::getenv("ORVIK_ROOT")) {
    had_previous_ = true;
    previous_ = prev;
  }
  ::setenv("ORVIK_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  const char* now = std::getenv("ORVIK_ROOT");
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

TempRootWithDev::TempRootWithDev() { std::filesystem::create_directory_symlink("/dev", path() / "dev"); }

}  // namespace test_support
