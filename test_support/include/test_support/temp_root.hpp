#pragma once
// A fresh temporary data root for one test: sets ORVIK_ROOT to a new directory and removes it after.
#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

/// The path `name` in a temporary directory of this process's own (made on first use, removed when the process
/// ends): for a file a test names itself, such as a log capture's, which another run of the same test on the
/// machine must not share.
std::filesystem::path temp_path(std::string_view name);

class TempRoot {
 public:
  TempRoot();
  /// Removes the directory. ORVIK_ROOT gets its value from before this root only while it still names this root:
  /// a root set later and still alive (one built once for the whole process) stays in effect, so components that
  /// run on never meet an unset root, which would be the machine's paths.
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  bool had_previous_ = false;
  std::string previous_;
};

/// A TempRoot whose /dev is the machine's ("dev" is a link to /dev), for tests that open a pseudo-terminal, which
/// lives under the real /dev; everything else stays under the temporary root. Removing the root removes the link,
/// never what it points to.
class TempRootWithDev : public TempRoot {
 public:
  TempRootWithDev();
};

}  // namespace test_support
