/*
 * Checks extract_zip_secure against archives built in memory with ZipBuilder and against sample
 * archives read from the shared test data. Each test gets a fresh temporary directory, and the
 * fixture places the destination "staging" beside an empty sibling "v1.0.0" under one parent.
 * tree() turns the destination into a sorted name-to-content map, so one comparison checks every
 * path written and every byte. expect_nothing_outside() then checks that nothing appeared next to
 * or inside the sibling. Failure cases also compare the exact error text and what was left in the
 * destination.
 */
#include "bundle_manager/extract_zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace morvane::bundle_manager {
namespace {

namespace fs = std::filesystem;
using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;
using morvane::testing::ZipBuilder;
using morvane::testing::ZipMethod;

// Everything below `dir`: directories as "name/", files as their content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // A std::map keeps names sorted, so the comparison with an expected map does not depend on the
  // order the iterator visits entries.
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto name = entry.path().lexically_relative(dir).string();
    // The link test comes before is_directory, which follows links. Any link left by extraction is
    // recorded with a marker that no expected map holds, so it always fails the comparison.
    if (entry.is_symlink()) {
      found[name] = "symlink!";
    } else if (entry.is_directory()) {
      // The trailing slash tells an empty directory apart from an empty file such as zero.txt,
      // whose value is also "".
      found[name + "/"] = "";
    } else {
      found[name] = read_file(entry.path());
    }
  }
  return found;
}

std::string random_bytes(std::size_t size) {
  // The fixed seed 7 gives the same bytes on every run, so a failing comparison reproduces.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  // Each mt19937 draw is a 32-bit value; the conversion to char keeps only its low byte.
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The destination sits in `parent` beside an empty sibling; nothing may ever appear in the
// parent but those two, nor inside the sibling.
class ExtractZipTest : public ::testing::Test {
 protected:
  // create_directories also makes the shared parent "bundles", so each test starts with exactly
  // two empty directories in it.
  ExtractZipTest() {
    fs::create_directories(sibling());
    fs::create_directories(dest());
  }

  fs::path parent() const { return temp_.path() / "bundles"; }
  fs::path dest() const { return parent() / "staging"; }
  fs::path sibling() const { return parent() / "v1.0.0"; }

  // Sorting makes the check independent of directory order; any stray entry such as evil.js shows
  // up as a third name.
  void expect_nothing_outside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent())) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"staging", "v1.0.0"}));
    EXPECT_TRUE(fs::is_empty(sibling()));
  }

  TempDir temp_;
};

TEST_F(ExtractZipTest, WritesFilesAndDirectoriesBelowTheDestination) {
  const auto big = random_bytes(1 << 20);  // several reads through the copy buffer
  // canonical resolves any links in the temporary path, so this absolute name lies textually below
  // the real destination directory.
  const auto inside = fs::canonical(dest()) / "absolute-inside.txt";
  const auto archive = ZipBuilder()
                           .file("server.js", "console.log('hi')\n")
                           .file("stored.txt", "kept as is", ZipMethod::Store)
                           .file("node_modules/pkg/lib/index.js", "module.exports = 1;\n")
                           .file("node_modules/pkg/lib/big.bin", big)
                           .directory("public/")
                           .directory("empty/nested/")
                           .file("a/./b.txt", "dot inside")
                           .file("./c.txt", "dot first")
                           .file("deep//double.txt", "double slash")
                           .directory("w\\")
                           .file("x\\y.txt", "backslash is a name character")
                           .file("zero.txt", "")
                           .file(inside.string(), "absolute but inside")
                           .build();
  const auto result = extract_zip_secure(archive, dest());
  ASSERT_TRUE(result.has_value()) << result.error();
  // The expected map shows how names are normalised. "." components and doubled slashes vanish, so
  // "a/./b.txt" becomes a/b.txt. A backslash stays part of a name, so "w\" is one directory and
  // "x\y.txt" is one top-level file. Parents such as node_modules/pkg/ appear although no entry
  // names them.
  EXPECT_EQ(tree(dest()), (std::map<std::string, std::string>{
                              {"server.js", "console.log('hi')\n"},
                              {"stored.txt", "kept as is"},
                              {"node_modules/", ""},
                              {"node_modules/pkg/", ""},
                              {"node_modules/pkg/lib/", ""},
                              {"node_modules/pkg/lib/index.js", "module.exports = 1;\n"},
                              {"node_modules/pkg/lib/big.bin", big},
                              {"public/", ""},
                              {"empty/", ""},
                              {"empty/nested/", ""},
                              {"a/", ""},
                              {"a/b.txt", "dot inside"},
                              {"c.txt", "dot first"},
                              {"deep/", ""},
                              {"deep/double.txt", "double slash"},
                              {"w\\/", ""},
                              {"x\\y.txt", "backslash is a name character"},
                              {"zero.txt", ""},
                              {"absolute-inside.txt", "absolute but inside"},
                          }));
  expect_nothing_outside();
}

TEST_F(ExtractZipTest, ByteSpanAndTextFormsAgree) {
  const auto archive = ZipBuilder().file("server.js", "x").build();
  // as_bytes views the same string as std::byte, so this reaches the span overload with identical
  // input.
  ASSERT_TRUE(extract_zip_secure(std::as_bytes(std::span(archive)), dest()).has_value());
  EXPECT_EQ(read_file(dest() / "server.js"), "x");
}

TEST_F(ExtractZipTest, EmptyArchiveLeavesAnEmptyDestination) {
  ASSERT_TRUE(extract_zip_secure(ZipBuilder().build(), dest()).has_value());
  EXPECT_TRUE(fs::is_directory(dest()));
  // An archive with no entries still succeeds; the destination exists and is empty, not removed.
  EXPECT_TRUE(fs::is_empty(dest()));
}

TEST_F(ExtractZipTest, EarlierContentOfTheDestinationIsGone) {
  write_file(dest() / "old.js", "stale");
  write_file(dest() / "node_modules" / "x" / "index.js", "stale");
  // The read-only file in a nested directory checks that clearing removes stale content at any
  // depth.
  fs::permissions(dest() / "node_modules" / "x" / "index.js", fs::perms::owner_read);
  // ASSERT_TRUE on std::expected<void, std::string> uses its bool conversion: true on success.
  ASSERT_TRUE(extract_zip_secure(ZipBuilder().file("server.js", "new").build(), dest()));
  EXPECT_EQ(tree(dest()), (std::map<std::string, std::string>{{"server.js", "new"}}));
}

TEST_F(ExtractZipTest, MissingDestinationIsCreated) {
  // With the destination gone, extraction must create it; the parent still exists.
  fs::remove(dest());
  ASSERT_TRUE(extract_zip_secure(ZipBuilder().file("server.js", "x").build(), dest()));
  EXPECT_EQ(read_file(dest() / "server.js"), "x");
}

TEST_F(ExtractZipTest, NoPermissionBitsAndNoSymbolicLinks) {
  const auto archive = ZipBuilder()
                           .file("bin/tool", "#!/bin/sh\n", ZipMethod::Deflate, 0100755)
                           .file("secret", "s", ZipMethod::Deflate, 0100600)
                           .symlink("link", "../outside")
                           .build();
  ASSERT_TRUE(extract_zip_secure(archive, dest()).has_value());
  // The umask can only be read by setting it, so it is set to 0 and at once put back; `mask` holds
  // the process value.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto* name : {"bin/tool", "secret", "link"}) {
    SCOPED_TRACE(name);
    struct stat info {};
    // lstat does not follow links, so an entry extracted as a link would fail S_ISREG instead of
    // reporting its target.
    ASSERT_EQ(::lstat((dest() / name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Every file gets the default creation mode 0666 less the umask, for example 0644 with umask
    // 022, whatever mode the archive stored.
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
  }
  EXPECT_EQ(read_file(dest() / "link"), "../outside");
}

TEST_F(ExtractZipTest, HostileNamesAreRefusedAndNothingIsWrittenForThem) {
  // `outside` is a sibling of the destination in the shared parent, where expect_nothing_outside
  // would notice it.
  const auto outside = parent() / "evil.js";
  struct Case {
    std::string_view name;
    std::string entry;
  };
  // "a/../b.js" would stay inside yet is still refused, because any ".." component is. The last
  // case's text begins with the destination's text but names a neighbouring directory, so a plain
  // string-prefix comparison would not catch it.
  const std::vector<Case> cases = {
      {"parent reference", "../evil.js"},
      {"parent reference that climbs out", "a/../../evil.js"},
      {"parent reference that stays inside", "a/../b.js"},
      {"parent reference of a directory", "a/../"},
      {"many parent references", "../../../../../../../../../../../../tmp/evil.js"},
      {"trailing parent reference", "a/.."},
      {"absolute name outside", outside.string()},
      {"absolute name of the parent", parent().string() + "/"},
      {"root", "/"},
      {"absolute name sharing a prefix with the destination",
       fs::canonical(dest()).string() + "-other/evil.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // good.txt comes first so each case also shows that earlier entries stay while the refused one
    // writes nothing.
    const auto archive =
        ZipBuilder().file("good.txt", "first entry").file(c.entry, "payload").build();
    const auto result = extract_zip_secure(archive, dest());
    ASSERT_FALSE(result.has_value());
    // The message carries the entry name exactly as stored, not a normalised form.
    EXPECT_EQ(result.error(), "zip slip rejected: " + c.entry);
    // The entry before the refused one stays; nothing else is written.
    EXPECT_EQ(tree(dest()), (std::map<std::string, std::string>{{"good.txt", "first entry"}}));
    expect_nothing_outside();
  }
}

TEST_F(ExtractZipTest, EntryFailuresNameTheStep) {
  auto corrupted = ZipBuilder()
                       .file("first.txt", "written before the fault")
                       .file("bad.txt", "content whose checksum will not match", ZipMethod::Store)
                       .build();
  // bad.txt is stored uncompressed, so "checksum" appears verbatim in the archive bytes. Changing
  // one byte keeps the length but no longer matches the recorded CRC.
  corrupted[corrupted.find("checksum")] = 'C';
  struct Case {
    std::string_view name;
    std::string archive;
    std::string error;
    std::map<std::string, std::string> left;
  };
  // Errors 20 and 21 are ENOTDIR and EISDIR. An empty name resolves to the destination itself, a
  // directory. A link entry becomes a plain file holding its target text, so "out/evil.js" has a
  // file as its parent. The corrupted bad.txt is left on disk with its wrong bytes. Unsupported
  // and encrypted entries fail before anything is written.
  const std::vector<Case> cases = {
      {"file below a file",
       ZipBuilder().file("a", "file").file("a/b", "x").build(),
       "mkdir parent: Not a directory (os error 20)",
       {{"a", "file"}}},
      {"directory over a file",
       ZipBuilder().file("a", "file").directory("a/").build(),
       "mkdir: Not a directory (os error 20)",
       {{"a", "file"}}},
      {"file over a directory",
       ZipBuilder().directory("a/").file("a", "x").build(),
       "create file: Is a directory (os error 21)",
       {{"a/", ""}}},
      {"empty name",
       ZipBuilder().file("", "x").build(),
       "create file: Is a directory (os error 21)",
       {}},
      {"a link is a file, never a way out",
       ZipBuilder().symlink("out", parent().string()).file("out/evil.js", "x").build(),
       "mkdir parent: Not a directory (os error 20)",
       {{"out", parent().string()}}},
      {"checksum mismatch",
       corrupted,
       "extract file: CRC error",
       {{"first.txt", "written before the fault"},
        {"bad.txt", "content whose Checksum will not match"}}},
      {"unsupported compression",
       ZipBuilder().file("bz.txt", "x", ZipMethod::Bzip2).build(),
       "zip entry: Compression method not supported",
       {}},
      {"encrypted entry",
       ZipBuilder().encrypted_file("secret.txt", "x", "password").build(),
       "zip entry: No password provided",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination is cleared on every call, so one case's leftovers cannot affect the next.
    const auto result = extract_zip_secure(c.archive, dest());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(tree(dest()), c.left);
    expect_nothing_outside();
  }
}

TEST_F(ExtractZipTest, ArchiveAndDestinationFailures) {
  const auto valid = ZipBuilder().file("server.js", "x").build();
  {
    SCOPED_TRACE("not an archive");
    const auto result = extract_zip_secure("this is not a zip file at all", dest());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "zip open: Not a zip archive");
  }
  {
    SCOPED_TRACE("no bytes");
    // An empty view gives the same error as arbitrary text.
    const auto result = extract_zip_secure(std::string_view(), dest());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "zip open: Not a zip archive");
  }
  {
    SCOPED_TRACE("destination is a file");
    // With a file in the destination's place, clearing fails and the file keeps its content.
    fs::remove_all(dest());
    write_file(dest(), "a file");
    const auto result = extract_zip_secure(valid, dest());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "clear dest: Not a directory (os error 20)");
    EXPECT_EQ(read_file(dest()), "a file");
    fs::remove(dest());
  }
  {
    SCOPED_TRACE("destination below a file");
    // "plain" is a file in the temporary root, so creating a directory below it fails.
    write_file(temp_.path() / "plain", "x");
    const auto result = extract_zip_secure(valid, temp_.path() / "plain" / "staging");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "create dest: Not a directory (os error 20)");
  }
}

TEST_F(ExtractZipTest, SymbolicLinkAtTheDestinationIsReplacedNotFollowed) {
  fs::create_directories(temp_.path() / "elsewhere");
  write_file(temp_.path() / "elsewhere" / "keep.txt", "kept");
  fs::remove(dest());
  // The destination is a link to a directory holding keep.txt. Extraction must replace the link
  // itself and leave that directory untouched.
  fs::create_directory_symlink(temp_.path() / "elsewhere", dest());
  ASSERT_TRUE(extract_zip_secure(ZipBuilder().file("server.js", "x").build(), dest()));
  EXPECT_FALSE(fs::is_symlink(dest()));
  EXPECT_EQ(read_file(temp_.path() / "elsewhere" / "keep.txt"), "kept");
  EXPECT_EQ(tree(dest()), (std::map<std::string, std::string>{{"server.js", "x"}}));
}

TEST_F(ExtractZipTest, SameNameTwiceKeepsTheLaterContent) {
  const auto archive =
      read_file(MORVANE_SOURCE_DIR "/../shared/testdata/zip/libzip_filename_duplicate.zip");
  const auto result = extract_zip_secure(archive, dest());
  ASSERT_TRUE(result.has_value()) << result.error();
  // The sample holds the name test1 twice; only the later content survives.
  EXPECT_EQ(tree(dest()), (std::map<std::string, std::string>{{"test1", "test2\n"}}));
}

// Hostile and malformed archives from other projects: each is refused or unpacked entirely
// inside the destination.
TEST_F(ExtractZipTest, PublicSamplesStayInside) {
  const fs::path samples = MORVANE_SOURCE_DIR "/../shared/testdata/zip";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(samples)) files.push_back(entry.path());
  std::ranges::sort(files);
  // An empty directory would make the loop below pass without checking anything.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    (void)extract_zip_secure(read_file(file), dest());
    expect_nothing_outside();
  }
  // The slip samples put a good file first, then the hostile one.
  for (const auto* name : {"snyk_zip-slip.zip", "snyk_zip-slip-win.zip"}) {
    SCOPED_TRACE(name);
    const auto result = extract_zip_secure(read_file(samples / name), dest());
    // The good file was written before the hostile entry, whether that entry was refused or
    // accepted.
    EXPECT_EQ(read_file(dest() / "good.txt").empty(), false);
    if (std::string_view(name) == "snyk_zip-slip.zip") {
      ASSERT_FALSE(result.has_value());
      // starts_with keeps the check to the refused name's "../../" start rather than the rest of
      // the name.
      EXPECT_TRUE(result.error().starts_with("zip slip rejected: ../../")) << result.error();
    } else {
      // On this system a backslash is part of a file name: one odd name inside the destination.
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(tree(dest()).size(), 2U);
    }
  }
}

}  // namespace
}  // namespace morvane::bundle_manager
