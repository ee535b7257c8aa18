#pragma once
// Another process holding something: a forked child that takes it (a directory's exclusive flock, the lock the
// daemon's holds take, util::paths::hold_directory; or whatever a test's function takes) and keeps it until the
// object ends. For the tests of what a process refused says and leaves.
//   test_support::DirHolder other(dir, "locker");   // a program that is not a daemon, named "locker"
//   ASSERT_TRUE(other.held());  ... other.pid() ...
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace test_support {

class ChildHolder {
 public:
  /// Runs `take` in a forked child named `name` (its /proc/<id>/comm; none: this process's name, as a second copy
  /// of the program under test would have), which keeps what it took until end(). held() says whether it took it.
  explicit ChildHolder(const std::function<bool()>& take, const char* name = nullptr) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      if (name != nullptr) ::prctl(PR_SET_NAME, name);
      if (!take()) ::_exit(1);
      if (::write(ready[1], "r", 1) != 1) ::_exit(2);
      char b = 0;
      (void)::read(release_[0], &b, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char b = 0;
    held_ = pid_ > 0 && ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
  }
  ~ChildHolder() { end(); }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  bool held() const noexcept { return held_; }
  pid_t pid() const noexcept { return pid_; }

  /// Lets what it holds go: the child ends, and is waited for. Its wait status (0: it held and ended well); -1
  /// when there was no child to end.
  int end() {
    if (pid_ <= 0) return -1;
    ::close(release_[1]);
    int status = -1;
    if (::waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = 0;
    held_ = false;
    return status;
  }

 private:
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

/// Holds `dir` (followed when it is a symbolic link) with its exclusive flock from a forked child named `name`.
class DirHolder : public ChildHolder {
 public:
  explicit DirHolder(const std::filesystem::path& dir, const char* name = nullptr)
      : ChildHolder(
            [&dir] {
              const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
              return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            },
            name) {}
};

}  // namespace test_support
