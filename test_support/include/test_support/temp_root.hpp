#pragma once
// A fresh temporary data root for one test: sets ORVIK_ROOT to a new directory and removes it after.
#include <filesystem>
#include <string>

namespace test_support {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  bool had_previous_ = false;
  std::string previous_;
};

/// Points ORVIK_ROOT at an existing directory while alive (e.g. "/" for devices under the real /dev), then
/// restores the previous value.
class RootAt {
 public:
  explicit RootAt(const std::filesystem::path& root);
  ~RootAt();
  RootAt(const RootAt&) = delete;
  RootAt& operator=(const RootAt&) = delete;

 private:
  bool had_previous_ = false;
  std::string previous_;
};

}  // namespace test_support
