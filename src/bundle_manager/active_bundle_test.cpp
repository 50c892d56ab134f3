/*
 * Tests for the pointer functions, each run in a TempHome so the data directory starts out
 * missing. read_active() captures standard output around active_bundle(), so every reading test
 * can assert both the result and that nothing, or exactly the warning, was logged. Reading cases
 * cover missing, malformed, non-regular and unusable pointers; writing cases cover the exact text
 * format, escaping, atomic replacement and the error texts for blocked directories.
 */
#include "bundle_manager/active_bundle.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_dir.h"

namespace morvane::bundle_manager {
namespace {

namespace fs = std::filesystem;
using morvane::testing::read_file;
using morvane::testing::TempHome;
using morvane::testing::write_file;

class ActiveBundleTest : public ::testing::Test {
 protected:
  fs::path pointer_file() const { return home_.data_dir() / "active.json"; }

  // A bundle directory with a regular server.js.
  static fs::path make_bundle(const fs::path& dir) {
    write_file(dir / "server.js", "// engine\n");
    return dir;
  }

  // active_bundle() with whatever it printed to the log.
  static std::pair<std::optional<Bundle>, std::string> read_active() {
    ::testing::internal::CaptureStdout();
    // Capture starts before the call and is collected right after it, so only this call's log
    // lines are returned.
    auto bundle = active_bundle();
    return {std::move(bundle), ::testing::internal::GetCapturedStdout()};
  }

  TempHome home_;
};

TEST_F(ActiveBundleTest, NoPointerFileIsNoBundleAndNoLog) {
  const auto [bundle, log] = read_active();
  EXPECT_EQ(bundle, std::nullopt);
  EXPECT_EQ(log, "");
}

// The path in these cases names a real bundle, so each can only fail in the UTF-8 check or in
// parse(), which log nothing; the server.js warning must not appear.
TEST_F(ActiveBundleTest, UnusablePointerFilesAreIgnoredSilently) {
  const auto dir = make_bundle(home_.home() / "engine").string();
  struct Case {
    std::string_view name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"path missing", R"({"version": "1.0.0"})"},
      {"version missing", R"({"path": ")" + dir + R"("})"},
      {"version is a number", R"({"version": 1, "path": ")" + dir + R"("})"},
      {"path is null", R"({"version": "1.0.0", "path": null})"},
      {"repeated member", R"({"version": "1.0.0", "version": "2.0.0", "path": ")" + dir + R"("})"},
      {"text after the object", R"({"version": "1.0.0", "path": ")" + dir + R"("} x)"},
      {"second object", R"({"version": "1.0.0", "path": ")" + dir + R"("}{})"},
      {"cut short", R"({"version": "1.0.0", "path": ")" + dir},
      {"an array", R"(["1.0.0", ")" + dir + R"("])"},
      {"not UTF-8", "{\"version\": \"1.0\xFF\", \"path\": \"" + dir + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same pointer file, so no case depends on an earlier one.
    write_file(pointer_file(), c.content);
    const auto [bundle, log] = read_active();
    EXPECT_EQ(bundle, std::nullopt);
    EXPECT_EQ(log, "");
  }
}

// A directory named active.json opens but fails read_text_file's regular-file check.
TEST_F(ActiveBundleTest, PointerThatIsADirectoryIsNoBundle) {
  std::filesystem::create_directories(pointer_file());
  const auto [bundle, log] = read_active();
  EXPECT_EQ(bundle, std::nullopt);
  EXPECT_EQ(log, "");
}

// A bundle outside the bundles root is accepted; its server.js only has to be a regular file once
// symbolic links are followed.
TEST_F(ActiveBundleTest, UsablePointerFiles) {
  const auto dir = make_bundle(home_.home() / "elsewhere" / "engine");
  const auto target = make_bundle(home_.home() / "real");
  fs::create_directories(home_.home() / "linked");
  // Only server.js is linked; the directory itself is real.
  fs::create_symlink(target / "server.js", home_.home() / "linked" / "server.js");
  struct Case {
    std::string_view name;
    std::string content;
    Bundle expected;
  };
  const std::vector<Case> cases = {
      {"outside the bundles root, extra member ignored",
       R"({"version": "1.4.0", "path": ")" + dir.string() + R"(", "channel": "beta"})",
       {"1.4.0", dir}},
      {"white space around, members in any order",
       "\n {\"path\": \"" + dir.string() + "\", \"version\": \"v-odd\"}\n\t",
       {"v-odd", dir}},
      {"server.js reached through a symbolic link",
       R"({"version": "2.0.0", "path": ")" + (home_.home() / "linked").string() + R"("})",
       {"2.0.0", home_.home() / "linked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(pointer_file(), c.content);
    const auto [bundle, log] = read_active();
    EXPECT_EQ(bundle, c.expected);
    EXPECT_EQ(log, "");
  }
}

// Four ways for server.js not to be a regular file: no entry, a directory, a dangling link, and no
// bundle directory at all. Each reads as no bundle and logs the warning.
TEST_F(ActiveBundleTest, PointerToADirectoryWithoutARegularServerJsIsIgnoredWithAWarning) {
  const auto no_entry = home_.home() / "empty";
  fs::create_directories(no_entry);
  const auto entry_is_dir = home_.home() / "dir-entry";
  fs::create_directories(entry_is_dir / "server.js");
  const auto dangling = home_.home() / "dangling";
  fs::create_directories(dangling);
  fs::create_symlink(home_.home() / "gone.js", dangling / "server.js");
  for (const auto& dir : {no_entry, entry_is_dir, dangling, home_.home() / "missing"}) {
    SCOPED_TRACE(dir.string());
    write_file(pointer_file(), R"({"version": "1.0.0", "path": ")" + dir.string() + R"("})");
    for (int call = 0; call < 2; ++call) {  // warned again on every read
      const auto [bundle, log] = read_active();
      EXPECT_EQ(bundle, std::nullopt);
      // ends_with ignores whatever the logger prints before the target tag.
      EXPECT_TRUE(
          log.ends_with("[morvane_desktop_lib::bundle_manager][WARN] cached bundle has no "
                        "server.js (" +
                        dir.string() + "); ignoring active pointer\n"))
          << log;
    }
  }
}

// Writing then reading must round-trip to the same Bundle.
TEST_F(ActiveBundleTest, WrittenPointerHasTheExactFormatAndReadsBack) {
  const auto dir = make_bundle(home_.data_dir() / "bundles" / "v1.4.0");
  const auto written = write_active("1.4.0", dir);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(read_file(pointer_file()),
            "{\n  \"version\": \"1.4.0\",\n  \"path\": \"" + dir.string() + "\"\n}\n");
  const auto [bundle, log] = read_active();
  EXPECT_EQ(bundle, (Bundle{"1.4.0", dir}));
}

// Quote and backslash come out as escape sequences, the invalid byte in the path becomes the UTF-8
// form of U+FFFD, and valid non-ASCII text is written unescaped.
TEST_F(ActiveBundleTest, WritingEscapesAndRendersPathsAsText) {
  struct Case {
    std::string_view name;
    std::string version;
    fs::path dir;
    std::string expected_path_json;
  };
  const std::vector<Case> cases = {
      {"quote and backslash", "1.0.0", "/opt/a\"b\\c", R"(/opt/a\"b\\c)"},
      {"invalid UTF-8 becomes U+FFFD", "1.0.0", "/opt/bad\xFFname", "/opt/bad\xEF\xBF\xBDname"},
      {"non-ASCII kept", "1.0.0-\xC3\xA9", "/opt/caf\xC3\xA9", "/opt/caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_active(c.version, c.dir).has_value());
    EXPECT_EQ(read_file(pointer_file()), "{\n  \"version\": \"" + c.version +
                                             "\",\n  \"path\": \"" + c.expected_path_json +
                                             "\"\n}\n");
  }
}

// Two writes in a row must leave the second pointer and only active.json in the data directory, so
// replacing leaves no temporary file behind.
TEST_F(ActiveBundleTest, WriteCreatesTheDataDirectoryAndLeavesNoTemporaryFile) {
  ASSERT_FALSE(fs::exists(home_.data_dir()));
  const auto first = make_bundle(home_.home() / "one");
  const auto second = make_bundle(home_.home() / "two");
  ASSERT_TRUE(write_active("1", first).has_value());
  ASSERT_TRUE(write_active("2", second).has_value());
  EXPECT_EQ(active_bundle(), (Bundle{"2", second}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_.data_dir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"active.json"});
}

// The error texts carry errno values: 20 is ENOTDIR, from creating a directory below a regular
// file, and 21 is EISDIR, when the pointer path is a directory.
TEST_F(ActiveBundleTest, WriteFailures) {
  const auto dir = make_bundle(home_.home() / "engine");
  {
    SCOPED_TRACE("data directory blocked by a file");
    write_file(home_.home() / ".local" / "share", "not a directory");
    const auto written = write_active("1.0.0", dir);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "create data dir: Not a directory (os error 20)");
    // Removing the blocking file lets the next case reach the data directory.
    fs::remove(home_.home() / ".local" / "share");
  }
  {
    SCOPED_TRACE("pointer file blocked by a directory");
    fs::create_directories(pointer_file() / "keep");
    const auto written = write_active("1.0.0", dir);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Is a directory (os error 21)");
    std::vector<fs::path> left;
    // Only the blocking directory remains, so the failed write left no other file.
    for (const auto& entry : fs::directory_iterator(home_.data_dir())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{pointer_file()});
  }
}

TEST_F(ActiveBundleTest, BundlesRootIsCreatedOnceAndFound) {
  const auto first = bundles_root();
  const auto second = bundles_root();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, home_.data_dir() / "bundles");
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(fs::is_directory(*first));

  // A file where the bundles directory was makes create_directories fail, where an existing
  // directory would simply be found.
  fs::remove(*first);
  write_file(*first, "in the way");
  const auto blocked = bundles_root();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "create bundles dir: Not a directory (os error 20)");
}

// With XDG_DATA_HOME set, the data directory is the application's folder directly inside it, with
// bundles below that.
TEST_F(ActiveBundleTest, DataDirectoryFollowsXdgDataHome) {
  const auto data = home_.home() / "xdg";
  morvane::testing::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  EXPECT_EQ(morvane_data_dir(), data / "dev.morvane.desktop");
  EXPECT_EQ(bundles_root(), data / "dev.morvane.desktop" / "bundles");
}

}  // namespace
}  // namespace morvane::bundle_manager
