#pragma once
// A fresh temporary data root for one test: sets ORVIK_ROOT to a new directory and removes it after.
#include <filesystem>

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

}  // namespace test_support
