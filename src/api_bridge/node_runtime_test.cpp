/*
 * Tests locating node, the package rule, the engine PATH and the copy out of a package, using
 * temporary folders, a temporary home whose data directory receives runtime, a scoped PATH, and a
 * LogCapture whose file shows what was logged.
 */
#include "api_bridge/node_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "platform/log.h"
#include "support/temp_dir.h"

namespace morvane::api_bridge {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

TEST(NodeRuntimeTest, RecognisesAnApplicationPackageByExactNames) {
  struct Case {
    const char* node;
    bool inside;
  };
  // Only the three folder names matter, compared exactly: any file name, a bare .app or a relative
  // path pass, while a case change, an extra suffix or folder, a missing level or a name that is
  // not UTF-8 fail.
  const auto cases = std::to_array<Case>({
      {"/Applications/Morvane.app/Contents/MacOS/node", true},
      {"Morvane.app/Contents/MacOS/node", true},
      {"/x/.app/Contents/MacOS/node", true},
      {"/x/Morvane.app/Contents/MacOS/other-name", true},
      {"/x/Morvane.app/Contents/macos/node", false},
      {"/x/Morvane.app/contents/MacOS/node", false},
      {"/x/Morvane.APP/Contents/MacOS/node", false},
      {"/x/Morvane.app.d/Contents/MacOS/node", false},
      {"/x/Morvane/Contents/MacOS/node", false},
      {"/x/Morvane.app/Contents/Resources/MacOS/node", false},
      {"/x/Morvane.app/MacOS/node", false},
      {"/Contents/MacOS/node", false},
      {"Contents/MacOS/node", false},
      {"MacOS/node", false},
      {"node", false},
      {"", false},
      {"/x/Mor\xffvane.app/Contents/MacOS/node", false},
  });
  for (const auto& c : cases) EXPECT_EQ(is_inside_app_package(c.node), c.inside) << c.node;
}

TEST(NodeRuntimeTest, ServerPathPutsTheNodeFolderFirst) {
  struct Case {
    std::optional<std::string> launcher_path;
    const char* node;
    const char* expected;
  };
  // nullopt leaves PATH unset; an unset or non-UTF-8 PATH adds nothing, leaving "/data/runtime:"
  // after node's folder, or an empty string for a bare name.
  const auto cases = std::to_array<Case>({
      {"/usr/bin:/bin", "/data/runtime/node", "/data/runtime:/usr/bin:/bin"},
      {std::nullopt, "/data/runtime/node", "/data/runtime:"},
      {"/usr/bin:/bin", "node", "/usr/bin:/bin"},
      {std::nullopt, "node", ""},
      {"/usr/\xff/bin", "/opt/node", "/opt:"},
      {"/usr/\xff/bin", "node", ""},
  });
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.launcher_path);
    EXPECT_EQ(server_path(c.node), c.expected) << c.node;
  }
}

// Installs test.log in its own temporary folder; lines() gives an empty string while no file has
// been written yet.
class LogCapture {
 public:
  LogCapture() { EXPECT_TRUE(log::install_file(dir_.path(), "test.log")); }
  std::string lines() const {
    return fs::exists(dir_.path() / "test.log") ? read_file(dir_.path() / "test.log") : "";
  }

 private:
  TempDir dir_;
};

TEST(NodeRuntimeTest, LocatesNodeBesideTheLauncherOrFallsBackToPath) {
  TempDir dir;
  const LogCapture log;
  // A regular node in bin, a folder named node, and the chain link/node to linked-node to
  // bin/node, which resolves to a regular file and is returned as it stands.
  write_file(dir.path() / "bin" / "node", "node");
  fs::create_directories(dir.path() / "dir-named-node" / "node");
  fs::create_symlink(dir.path() / "bin" / "node", dir.path() / "linked-node");
  fs::create_directories(dir.path() / "link");
  fs::create_symlink(dir.path() / "linked-node", dir.path() / "link" / "node");

  EXPECT_EQ(locate_node_beside(dir.path() / "bin" / "launcher"), dir.path() / "bin" / "node");
  EXPECT_EQ(locate_node_beside(dir.path() / "link" / "launcher"), dir.path() / "link" / "node");
  EXPECT_EQ(log.lines(), "");

  EXPECT_EQ(locate_node_beside(dir.path() / "dir-named-node" / "launcher"), "node");
  EXPECT_EQ(locate_node_beside(dir.path() / "empty" / "launcher"), "node");
  EXPECT_EQ(locate_node_beside(""), "node");
  // Each of the three fallbacks (folder named node, missing folder, empty path) logs one warning,
  // counted by searching for the whole line.
  const std::string lines = log.lines();
  const std::string warning =
      "[morvane_desktop_lib::api_bridge][WARN] bundled Node.js runtime not found; falling back "
      "to `node` on PATH\n";
  int warnings = 0;
  for (auto at = lines.find(warning); at != std::string::npos; at = lines.find(warning, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 3) << lines;
}

TEST(NodeRuntimeTest, LocateNodeLooksBesideThisExecutable) {
  // The test executable has no node beside it.
  EXPECT_EQ(locate_node(), "node");
}

// A launcher inside Name.app/Contents/MacOS with a stand-in `node` beside it: only its bytes
// matter here, since nothing is run.
class PackagedNodeTest : public ::testing::Test {
 protected:
  // Only the size of this content matters to node_for_spawn.
  void SetUp() override {
    write_file(packaged_, "#!packaged node, first build\n");
    // A strict umask shows that the copy's mode is set, not inherited.
    old_umask_ = ::umask(077);
  }
  void TearDown() override { ::umask(old_umask_); }

  fs::path runtime_dir() const { return home_.data_dir() / "runtime"; }
  fs::path copy() const { return runtime_dir() / "node"; }

  TempHome home_;
  TempDir install_;
  // Declared after install_, since members are initialised in declaration order and this path is
  // built from it.
  const fs::path packaged_ = install_.path() / "Morvane.app" / "Contents" / "MacOS" / "node";
  LogCapture log_;
  mode_t old_umask_ = 0;
};

TEST_F(PackagedNodeTest, CopiesOutOfThePackageOnce) {
  const auto first = node_for_spawn(packaged_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, copy());
  EXPECT_EQ(read_file(copy()), read_file(packaged_));
  // 0755 under the 077 umask from SetUp shows the mode is set, not inherited.
  EXPECT_EQ(fs::status(copy()).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(runtime_dir() / "node.partial"));
  const std::string copied_line =
      "[morvane_desktop_lib::api_bridge][INFO] copied bundled Node out of the app bundle \u2192 " +
      copy().string() + "\n";
  EXPECT_TRUE(log_.lines().ends_with(copied_line)) << log_.lines();
  // Kept to show that a reuse adds no log line.
  const auto lines_after_copy = log_.lines();

  // Same size: reused as it is, even though the bytes differ, and nothing is logged.
  write_file(packaged_, "#!packaged node, other build\n");
  const auto second = node_for_spawn(packaged_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, copy());
  EXPECT_EQ(read_file(copy()), "#!packaged node, first build\n");
  EXPECT_EQ(log_.lines(), lines_after_copy);

  // Another size: replaced.
  write_file(packaged_, "#!packaged node, a longer update build\n");
  const auto third = node_for_spawn(packaged_);
  ASSERT_TRUE(third) << third.error();
  // The longer text changes the size, so the copy is replaced and another copied line is logged.
  EXPECT_EQ(read_file(copy()), "#!packaged node, a longer update build\n");
  EXPECT_EQ(fs::status(copy()).permissions(), fs::perms(0755));
  EXPECT_TRUE(log_.lines().ends_with(copied_line));
  EXPECT_GT(log_.lines().size(), lines_after_copy.size());
}

TEST_F(PackagedNodeTest, OverwritesALeftOverPartialCopy) {
  // The leftover is longer than the packaged node, so the read-back comparison shows it was
  // overwritten in full rather than partly.
  write_file(runtime_dir() / "node.partial", "an interrupted copy that was much longer than node");
  const auto node = node_for_spawn(packaged_);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(read_file(copy()), read_file(packaged_));
  EXPECT_FALSE(fs::exists(runtime_dir() / "node.partial"));
}

TEST_F(PackagedNodeTest, UsesNodeInPlaceOutsideAPackage) {
  // Lowercase macos is not a package folder, so the file is used in place, and nothing is created
  // or logged.
  const fs::path plain = install_.path() / "Morvane.app" / "Contents" / "macos" / "node";
  write_file(plain, "#!development node\n");
  const auto node = node_for_spawn(plain);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(*node, plain);
  EXPECT_EQ(node_for_spawn("node").value(), "node");
  EXPECT_FALSE(fs::exists(runtime_dir()));
  EXPECT_EQ(log_.lines(), "");
}

TEST_F(PackagedNodeTest, ReportsEachFailedStepAndKeepsThePreviousCopy) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error;
  };
  // Each case blocks one step: a file where runtime should be, a folder at node.partial so the
  // copy fails, and a non-empty folder at node so the rename fails; each error names its step,
  // then the OS error text.
  const auto cases = std::to_array<Case>({
      {"runtime is a file", [&] { write_file(runtime_dir(), "not a folder"); },
       "create runtime dir: Not a directory (os error 20)"},
      {"partial copy cannot be written",
       [&] { fs::create_directories(runtime_dir() / "node.partial" / "busy"); },
       "copy Node runtime: Invalid argument (os error 22)"},
      {"copy cannot be put in place", [&] { fs::create_directories(copy() / "busy"); },
       "install Node runtime: Is a directory (os error 21)"},
  });
  for (const auto& c : cases) {
    // The data directory is wiped first so only this case's obstacle is present.
    fs::remove_all(home_.data_dir());
    c.arrange();
    const auto node = node_for_spawn(packaged_);
    ASSERT_FALSE(node) << c.what;
    EXPECT_EQ(node.error(), c.error) << c.what;
  }
  // Only a finished copy is logged, so failures leave the log empty.
  EXPECT_EQ(log_.lines(), "");
}

TEST_F(PackagedNodeTest, CopyFailureLeavesAnEarlierCopyInPlace) {
  ASSERT_TRUE(node_for_spawn(packaged_));
  const std::string earlier = read_file(copy());
  write_file(packaged_, "#!packaged node, a longer update build\n");
  // The new size forces a copy, and a folder at node.partial makes it fail before the rename, so
  // the earlier copy's bytes stay.
  fs::create_directories(runtime_dir() / "node.partial" / "busy");
  const auto node = node_for_spawn(packaged_);
  ASSERT_FALSE(node);
  EXPECT_EQ(read_file(copy()), earlier);
}

}  // namespace
}  // namespace morvane::api_bridge
