#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_support/temp_root.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"
#include "util/root_lock.hpp"

namespace file_root_lock_test {
namespace {

std::string written_id() {
  auto text = util::fs::read_file(util::paths::sys(util::paths::kRootLockFile));
  return text ? *text : "(none)";
}

// A data root is held by one process at a time: a second one learns which process holds it, and takes it once the
// holder has ended (however it ended: the kernel releases the lock); a forked child holds none of its parent's
// roots, and the holder itself may ask again.
TEST(RootLock, ASecondProcessLearnsWhoHoldsTheRootUntilItsHolderEnds) {
  test_support::TempRoot root;
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::fflush(nullptr);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (!util::paths::hold_data_root()) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(2);
    char b = 0;
    (void)::read(release[0], &b, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);

  const auto refused = util::paths::hold_data_root();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().holder, holder);
  EXPECT_FALSE(refused.error().error);
  EXPECT_EQ(refused.error().display(),
            "the data root " + root.path().string() + " is held by process " + std::to_string(holder));
  EXPECT_EQ(written_id(), std::to_string(holder) + "\n");

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(util::paths::hold_data_root()) << "the root of an ended holder was not taken";
  EXPECT_EQ(written_id(), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(util::paths::hold_data_root()) << "the holder was refused its own root";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto r = util::paths::hold_data_root();
    ::_exit(r ? 1 : r.error().holder == ::getppid() ? 0 : r.error().error ? 2 : 3);
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a forked child took its parent's root, or did not learn who holds it: " << status;
  ::close(ready[0]);
}

// A data root where the lock file cannot be made is not held either, and says why.
TEST(RootLock, ARootWhereTheFileCannotBeMadeIsRefusedWithTheReason) {
  test_support::TempRoot root;
  std::ofstream(root.path() / "data") << "a file where the folder would be";
  const auto refused = util::paths::hold_data_root();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().error);
  EXPECT_EQ(refused.error().holder, 0);
  EXPECT_NE(refused.error().display().find("the data root " + root.path().string() + " cannot be locked ("),
            std::string::npos)
      << refused.error().display();
}

}  // namespace
}  // namespace file_root_lock_test
