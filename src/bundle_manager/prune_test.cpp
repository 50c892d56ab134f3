/*
 * Drives prune_inactive against a bundles root inside a temporary home and checks which entries
 * survive by listing the root afterwards. The prune helper captures stdout, so the tests can match
 * the info and warning lines exactly and count them. The permission test needs a removal to fail,
 * which the superuser would not see, so without_privileges runs that prune in a child process
 * under an unprivileged user.
 */
#include "bundle_manager/prune.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "support/temp_dir.h"

namespace morvane::bundle_manager {
namespace {

namespace fs = std::filesystem;
using morvane::testing::write_file;

class PruneTest : public ::testing::Test {
 protected:
  fs::path root() const { return home_.data_dir() / "bundles"; }

  // Each directory gets an empty server.js, so it exists and looks like an installed bundle.
  void make_dir(const std::string& name) const { write_file(root() / name / "server.js", ""); }

  std::set<std::string> names_in_root() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Prunes for `running` and returns the log lines it wrote.
  static std::string prune(const Bundle& running) {
    ::testing::internal::CaptureStdout();
    prune_inactive(running);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string info_line(const std::string& name) const {
    return "[morvane_desktop_lib::bundle_manager][INFO] pruned old bundle " +
           (root() / name).string() + "\n";
  }

  morvane::testing::TempHome home_;
};

TEST_F(PruneTest, KeepsTheRunningBundleAndWhatIsNoBundle) {
  make_dir("v1.0.0");
  make_dir("v1.1.0");
  make_dir("staging");
  write_file(root() / "notes.txt", "mine");
  const auto log = prune({"1.1.0", root() / "v1.1.0"});
  EXPECT_EQ(names_in_root(), (std::set<std::string>{"v1.1.0", "notes.txt"}));
  EXPECT_NE(log.find(info_line("v1.0.0")), std::string::npos) << log;
  EXPECT_NE(log.find(info_line("staging")), std::string::npos) << log;
  // Exactly two lines show that the kept bundle and notes.txt produce no log at all.
  EXPECT_EQ(std::ranges::count(log, '\n'), 2);
}

TEST_F(PruneTest, WhichEntriesCountAsBundles) {
  const auto outside = home_.home() / "outside";
  write_file(outside / "keep.txt", "kept");
  // vendor, v and v\xFF start with a lowercase v and are removed; Version and Staging fail on
  // case, and staging2 fails because only the exact name counts.
  for (const auto* name : {"vendor", "v", "Version", "old", "Staging", "staging2", "v\xFF"}) {
    make_dir(name);
  }
  // A plain file named like a bundle stays, because only directories are removed.
  write_file(root() / "v2.0.0", "a plain file");
  // This name shares a prefix with staging but is not that exact name, so it stays.
  write_file(root() / "staging-file" / "x", "");
  fs::create_directory_symlink(outside, root() / "vlink");
  prune({"9.9.9", root() / "v9.9.9"});
  // Directories named v..., and links to directories, go; links go without their targets.
  EXPECT_EQ(names_in_root(), (std::set<std::string>{"Version", "old", "Staging", "staging2",
                                                    "v2.0.0", "staging-file"}));
  EXPECT_EQ(morvane::testing::read_file(outside / "keep.txt"), "kept");
}

TEST_F(PruneTest, OnlyTheLastNameOfTheRunningBundleIsCompared) {
  struct Case {
    std::string_view name;
    fs::path running;
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {"running bundle elsewhere, same name", home_.home() / "old-place" / "v1.1.0", {"v1.1.0"}},
      {"running bundle elsewhere, other name", home_.home() / "old-place" / "v7", {}},
      {"trailing separator", root().string() + "/v1.1.0/", {"v1.1.0"}},
      {"trailing dot", root() / "v1.1.0" / ".", {"v1.1.0"}},
      {"invalid UTF-8 name compared byte for byte", root() / "v\xFF", {"v\xFF"}},
      {"path ending in a parent reference keeps nothing", root() / "v1.1.0" / "..", {}},
      {"bare root keeps nothing", "/", {}},
      {"empty path keeps nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto* name : {"v1.0.0", "v1.1.0", "v\xFF"}) make_dir(name);
    // The version "x" matches nothing; only the path decides what is kept.
    prune({"x", c.running});
    EXPECT_EQ(names_in_root(), c.left);
    // Clearing the root gives the next case a fresh start.
    fs::remove_all(root());
  }
}

TEST_F(PruneTest, MissingRootIsCreatedEmptyWithoutLog) {
  ASSERT_FALSE(fs::exists(root()));
  EXPECT_EQ(prune({"1.0.0", root() / "v1.0.0"}), "");
  // Resolving the root leaves an empty directory behind, and an empty root logs nothing.
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(PruneTest, UnusableRootEndsSilently) {
  // A file sitting where the root should be makes resolving or listing it fail, and prune_inactive
  // returns without a log line.
  write_file(home_.data_dir() / "bundles", "not a directory");
  EXPECT_EQ(prune({"1.0.0", root() / "v1.0.0"}), "");
}

// Runs `body` without the power to ignore permissions: as is for an ordinary user, in a child
// switched to the unprivileged user `nobody` (which must own `tree`) when running as root.
void without_privileges(const fs::path& tree, const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  constexpr uid_t kNobody = 65534;
  // lchown changes the links themselves, so a link's target outside the tree keeps its owner.
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(tree.c_str(), kNobody, kNobody), 0);
  // Flushing before the fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 3 marks a failed switch to nobody; the parent's status check then fails the test.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
    body();
    std::fflush(stdout);
    // _exit skips the child's exit handlers and stdio flushing, which is why the flush comes just
    // before it.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PruneTest, DirectoryThatCannotBeRemovedIsLoggedAndSkipped) {
  make_dir("v1.0.0");
  make_dir("v2.0.0");
  make_dir("v3.0.0");
  write_file(root() / "v2.0.0" / "locked" / "file.js", "");
  // With only read and execute on locked, file.js cannot be unlinked, so removing v2.0.0 fails
  // once the process cannot override permissions.
  fs::permissions(root() / "v2.0.0" / "locked", fs::perms::owner_read | fs::perms::owner_exec);

  ::testing::internal::CaptureStdout();
  // Capture starts before the fork, so the child's flushed log lines reach the same capture.
  without_privileges(home_.home(), [&] { prune_inactive({"3.0.0", root() / "v3.0.0"}); });
  const auto log = ::testing::internal::GetCapturedStdout();

  // v1.0.0 is gone while v2.0.0 remains: one failed removal does not stop the walk.
  EXPECT_EQ(names_in_root(), (std::set<std::string>{"v2.0.0", "v3.0.0"}));
  EXPECT_NE(log.find(info_line("v1.0.0")), std::string::npos) << log;
  EXPECT_NE(log.find("[morvane_desktop_lib::bundle_manager][WARN] prune " +
                     (root() / "v2.0.0").string() + ": Permission denied (os error 13)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::ranges::count(log, '\n'), 2);
}

}  // namespace
}  // namespace morvane::bundle_manager
