#pragma once
// Another process holding a directory: a forked child that takes the directory's exclusive flock, the lock the
// daemon's holds take (util::paths::hold_directory), and keeps it until the object ends. For the tests of what a
// process refused a directory says and leaves.
//   test_support::DirHolder other(dir, "locker");   // a program that is not a daemon, named "locker"
//   ASSERT_TRUE(other.held());  ... other.pid() ...
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace test_support {

class DirHolder {
 public:
  /// Holds `dir` (followed when it is a symbolic link) from a forked child named `name` (its /proc/<id>/comm; none:
  /// this process's name, as a second copy of the program under test would have). held() says whether it does.
  explicit DirHolder(const std::filesystem::path& dir, const char* name = nullptr) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      if (name != nullptr) ::prctl(PR_SET_NAME, name);
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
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
  ~DirHolder() { end(); }
  DirHolder(const DirHolder&) = delete;
  DirHolder& operator=(const DirHolder&) = delete;

  bool held() const noexcept { return held_; }
  pid_t pid() const noexcept { return pid_; }

  /// Lets the directory go: the child ends, and is waited for.
  void end() {
    if (pid_ <= 0) return;
    ::close(release_[1]);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    pid_ = 0;
    held_ = false;
  }

 private:
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace test_support
