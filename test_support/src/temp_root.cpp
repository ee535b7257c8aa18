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
  if (had_previous_) {
    ::setenv("ORVIK_ROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("ORVIK_ROOT");
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RootAt::RootAt(const std::filesystem::path& root) {
  if (const char* prev = std::getenv("ORVIK_ROOT")) {
    had_previous_ = true;
    previous_ = prev;
  }
  ::setenv("ORVIK_ROOT", root.c_str(), 1);
}

RootAt::~RootAt() {
  if (had_previous_) {
    ::setenv("ORVIK_ROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("ORVIK_ROOT");
  }
}

}  // namespace test_support
