#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "test_support/dir_holder.hpp"
#include "test_support/files.hpp"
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

/// A forked child that holds the data root (or what `take` holds) until the end of this object (its end's status is
/// checked then).
class Holder : public test_support::ChildHolder {
 public:
  explicit Holder(const std::function<bool()>& take = [] { return util::paths::hold_data_root().has_value(); })
      : ChildHolder(take) {}
  ~Holder() { end(); }
  /// Lets the child end, and waits for it.
  void end() {
    if (pid() <= 0) return;
    const int status = ChildHolder::end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

// A data root is held by one process at a time: a second one learns which process holds it, and takes it once the
// holder has ended (however it ended: the kernel releases the lock); a forked child holds none of its parent's
// roots, and the holder itself may ask again.
TEST(RootLock, ASecondProcessLearnsWhoHoldsTheRootUntilItsHolderEnds) {
  test_support::TempRoot root;
  Holder other;
  ASSERT_TRUE(other.held());
  const pid_t holder = other.pid();

  const auto refused = util::paths::hold_data_root();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().holder, holder);
  EXPECT_FALSE(refused.error().error);
  EXPECT_EQ(refused.error().display(),
            "the data root " + root.path().string() + " is held by process " + std::to_string(holder));
  EXPECT_EQ(written_id(), std::to_string(holder) + "\n");

  other.end();
  ASSERT_TRUE(util::paths::hold_data_root()) << "the root of an ended holder was not taken";
  EXPECT_EQ(written_id(), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(util::paths::hold_data_root()) << "the holder was refused its own root";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto r = util::paths::hold_data_root();
    ::_exit(r ? 1 : r.error().holder == ::getppid() ? 0 : r.error().error ? 2 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a forked child took its parent's root, or did not learn who holds it: " << status;
}

/// Every path under `dir` with its kind and, for a file, its content: what a refused process must leave as it is.
std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string& kept = out[e.path().string()];
    if (e.is_directory()) {
      kept = "(folder)";
    } else if (const auto text = util::fs::read_file(e.path())) {
      kept = *text;
    } else {
      kept = "(unreadable)";
    }
  }
  return out;
}

// The lock is the data root's own, not its file's: whatever becomes of the file or of the folders under the root
// while a process holds it (removed, replaced by a rename, /data renamed aside), a second process is refused,
// names the holder and writes nothing; once the holder has ended the root is taken and the file names the new
// holder. When the lock was the file's, the file removed or replaced and /data made anew each let a second daemon
// start beside the first, and a folder in the file's place made it say that the root could not be locked.
TEST(RootLock, WhateverBecomesOfTheFileTheHolderKeepsTheRoot) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& root)> change;
  };
  const auto file = [](const std::filesystem::path& root) { return root / "data/orvikd.lock"; };
  const Case cases[] = {
      {"the file removed", [&](const auto& root) { std::filesystem::remove(file(root)); }},
      {"an empty file renamed over it",
       [&](const auto& root) {
         test_support::write_text(root / "data/new", "");
         std::filesystem::rename(root / "data/new", file(root));
       }},
      // The id of a running process that is not the holder: the kernel's word goes before the file's.
      {"a file naming another process renamed over it",
       [&](const auto& root) {
         test_support::write_text(root / "data/new", "1\n");
         std::filesystem::rename(root / "data/new", file(root));
       }},
      {"a folder in its place",
       [&](const auto& root) {
         std::filesystem::remove(file(root));
         std::filesystem::create_directory(file(root));
       }},
      {"/data renamed aside and made again",
       [&](const auto& root) {
         std::filesystem::rename(root / "data", root / "data.aside");
         std::filesystem::create_directory(root / "data");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempRoot root;
    Holder holder;
    ASSERT_TRUE(holder.held());
    c.change(root.path());
    const auto before = tree(root.path());
    const auto refused = util::paths::hold_data_root();
    if (refused) {
      ADD_FAILURE() << "a second process took the root";
      continue;
    }
    EXPECT_FALSE(refused.error().error) << refused.error().display();
    EXPECT_EQ(refused.error().display(),
              "the data root " + root.path().string() + " is held by process " + std::to_string(holder.pid()));
    EXPECT_EQ(tree(root.path()), before) << "the refused process wrote under the root";
    holder.end();
    if (std::filesystem::is_directory(file(root.path()))) std::filesystem::remove(file(root.path()));
    ASSERT_TRUE(util::paths::hold_data_root()) << "the root of an ended holder was not taken";
    EXPECT_EQ(written_id(), std::to_string(::getpid()) + "\n");
  }
}

/// The mounts a case makes, undone at its end (lazily: a refused process leaves nothing open there).
class Mounts {
 public:
  Mounts() = default;
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  ~Mounts() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  /// False, with the reason in `why`, where this process may not mount (not root, no mount namespace of its own).
  bool mount(const char* source, const std::filesystem::path& target, const char* type, unsigned long flags) {
    if (::mount(source, target.c_str(), type, flags, nullptr) != 0) {
      why = std::strerror(errno);
      return false;
    }
    made_.push_back(target);
    return true;
  }
  std::string why;

 private:
  std::vector<std::filesystem::path> made_;
};

// The lock guards the directory the stores, their reserve and the lock file live in, not only the root's name for
// it: a process on another data root whose "data" is the holder's (a symbolic link to it, a bind mount of it, the
// one volume that both roots mount there) is refused, names the holder and that directory, writes nothing and
// lets its own root go again; once the holder has ended it takes both. When the lock was the root's alone, each
// of these let a second daemon serve beside the first and write the same store files.
TEST(RootLock, AnotherRootReachingTheHeldDataDirectoryIsRefused) {
  struct Case {
    const char* what;
    bool volume;  // the holder's data directory is a file system of its own (a tmpfs), mounted at its root
    bool bind;    // the second root's "data" is a bind mount of it, else a symbolic link to it
  };
  const Case cases[] = {
      {"a symbolic link to it", false, false},
      {"a bind mount of it", false, true},
      {"the holder's volume mounted there as well", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared so that each mount is undone before the root it lies in is removed.
    test_support::TempRoot first;
    const auto data = first.path() / "data";
    Mounts volume;
    if (c.volume) {
      std::filesystem::create_directory(data);
      if (!volume.mount("tmpfs", data, "tmpfs", 0)) {
        std::printf("note: %s not tried: a tmpfs cannot be mounted here (%s)\n", c.what, volume.why.c_str());
        continue;
      }
    }
    Holder holder;
    ASSERT_TRUE(holder.held());
    test_support::TempRoot second;
    const auto reached = second.path() / "data";
    Mounts bound;
    if (c.bind) {
      std::filesystem::create_directory(reached);
      if (!bound.mount(data.c_str(), reached, nullptr, MS_BIND)) {
        std::printf("note: %s not tried: no bind mount here (%s)\n", c.what, bound.why.c_str());
        continue;
      }
    } else {
      std::filesystem::create_directory_symlink(data, reached);
    }
    const auto before = tree(first.path());
    const auto before_second = tree(second.path());
    const auto refused = util::paths::hold_data_root();
    if (refused) {
      ADD_FAILURE() << "a process on another root took the held data directory";
      continue;
    }
    EXPECT_FALSE(refused.error().error) << refused.error().display();
    EXPECT_EQ(refused.error().holder, holder.pid());
    EXPECT_EQ(refused.error().display(), "the data directory " + reached.string() + " of the data root " +
                                             second.path().string() + " is held by process " +
                                             std::to_string(holder.pid()));
    EXPECT_EQ(tree(first.path()), before) << "the refused process wrote in the data directory";
    EXPECT_EQ(tree(second.path()), before_second) << "the refused process wrote under its root";
    {
      const int fd = ::open(second.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the refused process kept its root: " << std::strerror(errno);
      ::close(fd);
    }
    holder.end();
    ASSERT_TRUE(util::paths::hold_data_root()) << "the data directory of an ended holder was not taken";
    EXPECT_EQ(written_id(), std::to_string(::getpid()) + "\n");
  }
}

/// The status a forked child ends with, which runs `f`.
int in_child(const std::function<int()>& f) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A store's directory is held as the data directory is, by the directory itself: a process on another data root
// that reaches it through a link or a bind mount of a folder above it (its "user" or "data" folder) is refused and
// learns which process holds it. The holder may hold it again by any path, and lets it go when its last hold ends;
// a forked child holds none of its parent's. When only the data directory was locked, a root whose "user" folder
// was a link to a running daemon's started beside it, and both wrote the same store files.
TEST(RootLock, AStoreDirectoryIsHeldWhateverPathReachesIt) {
  struct Case {
    const char* what;
    const char* folder;  // the folder of the second root that reaches the first's
    bool bind;           // a bind mount of the first's, else a symbolic link to it
  };
  const Case cases[] = {
      {"the same path", nullptr, false},
      {"\"user\" a symbolic link to the holder's", "data/user", false},
      {"\"data\" a bind mount of the holder's", "data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempRoot first;
    const auto store = first.path() / "data/user/db/0";
    std::filesystem::create_directories(store);
    test_support::TempRoot second;
    auto reached = store;
    Mounts bound;
    if (c.folder != nullptr) {
      const auto at = second.path() / c.folder;
      std::filesystem::create_directories(at.parent_path());
      if (c.bind) {
        std::filesystem::create_directory(at);
        if (!bound.mount((first.path() / c.folder).c_str(), at, nullptr, MS_BIND)) {
          std::printf("note: %s not tried: no bind mount here (%s)\n", c.what, bound.why.c_str());
          continue;
        }
      } else {
        std::filesystem::create_directory_symlink(first.path() / c.folder, at);
      }
      reached = second.path() / "data/user/db/0";
    }
    std::optional<util::paths::HeldDirectory> in_holder;
    Holder holder([&] {
      auto h = util::paths::hold_directory(store);
      if (h) in_holder.emplace(std::move(*h));
      return h.has_value();
    });
    ASSERT_TRUE(holder.held());
    const auto refused = util::paths::hold_directory(reached);
    ASSERT_FALSE(refused) << "a second process took the held store directory";
    EXPECT_FALSE(refused.error().error) << refused.error().display();
    EXPECT_EQ(refused.error().holder, holder.pid());
    EXPECT_EQ(refused.error().display(),
              "the directory " + reached.string() + " is held by process " + std::to_string(holder.pid()));
    holder.end();

    auto by_reached = util::paths::hold_directory(reached);
    ASSERT_TRUE(by_reached) << by_reached.error().display();
    auto by_store = util::paths::hold_directory(store);
    ASSERT_TRUE(by_store) << "the holder was refused its own store directory: " << by_store.error().display();
    const auto child_refused = [&] {
      const auto r = util::paths::hold_directory(store);
      return r ? 1 : r.error().holder == ::getppid() ? 0 : 2;
    };
    EXPECT_EQ(in_child(child_refused), 0) << "a forked child took its parent's store directory";
    by_reached = util::paths::HeldDirectory();
    EXPECT_EQ(in_child(child_refused), 0) << "let go while another hold of it lived";
    *by_store = util::paths::HeldDirectory();
    EXPECT_EQ(in_child([&] { return util::paths::hold_directory(reached) ? 0 : 1; }), 0)
        << "not let go once its last hold ended";
  }
}

// A root taken without its file (take_data_root) is held as firmly, and nothing is written under it until the holder
// names itself: a caller that holds more under the root first (the stores' directories) and is refused there has
// written nothing.
TEST(RootLock, ARootTakenIsHeldAndWrittenOnlyOnceItsHolderIsNamed) {
  test_support::TempRoot root;
  std::filesystem::create_directories(root.path() / "data");
  const auto before = tree(root.path());
  Holder holder([] { return util::paths::take_data_root().has_value(); });
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(tree(root.path()), before) << "taking the root wrote under it";
  const auto refused = util::paths::hold_data_root();
  ASSERT_FALSE(refused) << "a second process took a root held without its file";
  EXPECT_EQ(refused.error().holder, holder.pid()) << refused.error().display();
  EXPECT_EQ(tree(root.path()), before) << "the refused process wrote under the root";
  holder.end();

  ASSERT_TRUE(util::paths::take_data_root());
  EXPECT_EQ(tree(root.path()), before);
  ASSERT_TRUE(util::paths::name_root_holder());
  EXPECT_EQ(written_id(), std::to_string(::getpid()) + "\n");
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
