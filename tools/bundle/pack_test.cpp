#include "pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <functional>
#include <map>
#include <vector>

#include "bundle_manager/extract_zip.h"
#include "crypto/hex.h"
#include "crypto/verify_bundle.h"
#include "key_file.h"
#include "support/temp_dir.h"

namespace morvane::bundle_tool {
namespace {

namespace fs = std::filesystem;
using bundle_manager::OtaManifest;
using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct ZipEntry {
  std::string name;
  std::uint16_t method;
  bool operator==(const ZipEntry&) const = default;
};

std::vector<ZipEntry> entries_of(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (zip == nullptr) throw std::runtime_error("not a zip archive");
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
    entries.push_back({stat.name, stat.comp_method});
  }
  zip_discard(zip);
  return entries;
}

std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto name = entry.path().lexically_relative(dir).generic_string();
    files[entry.is_directory() ? name + "/" : name] =
        entry.is_regular_file() ? read_file(entry.path()) : "";
  }
  return files;
}

class PackTest : public ::testing::Test {
 protected:
  PackTest() {
    const auto pair = crypto::generate_key();
    public_key_hex_ = crypto::hex_encode(pair->public_key);
    if (!write_private_key(key_file(), pair->private_key)) throw std::runtime_error("key");
    write_file(engine() / "server.js", "require('./lib/app.js');\n");
    write_file(engine() / "lib" / "app.js", std::string(100000, 'a'));
    write_file(engine() / "lib" / "deep" / "data.json", "{}\n");
    write_file(engine() / "public" /
                   "donn\xC3\xA9"
                   "es.bin",
               std::string("\0\xFF\x01", 3));
    write_file(engine() / "empty.txt", "");
    fs::create_directories(engine() / "assets" / "empty");
  }

  fs::path engine() const { return dir_.path() / "engine"; }
  fs::path key_file() const { return dir_.path() / "signing.pem"; }
  fs::path out() const { return dir_.path() / "release"; }

  PackOptions options() const {
    return {.dir = engine(),
            .version = "1.4.0",
            .url = "https://bundles.example/morvane-engine-1.4.0.zip",
            .key_file = key_file(),
            .min_app_version = "1.0.0",
            .out_dir = out()};
  }

  TempDir dir_;
  std::string public_key_hex_;
};

TEST_F(PackTest, WritesAnArchiveTheLauncherVerifiesAndUnpacksToTheSameFiles) {
  const auto packed = pack(options());
  ASSERT_TRUE(packed) << packed.error();

  EXPECT_EQ(packed->archive, out() / "morvane-engine-1.4.0.zip");
  EXPECT_EQ(packed->manifest_file, out() / "manifest.json");
  EXPECT_THAT(files_below(out()), ::testing::SizeIs(2)) << "no temporary file is left";
  const std::string archive = read_file(packed->archive);
  const auto manifest = OtaManifest::parse(read_file(packed->manifest_file));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, packed->manifest);
  EXPECT_EQ(manifest->version, "1.4.0");
  EXPECT_EQ(manifest->min_app_version, "1.0.0");
  EXPECT_EQ(manifest->url, "https://bundles.example/morvane-engine-1.4.0.zip");
  EXPECT_EQ(manifest->size, archive.size());
  EXPECT_TRUE(
      crypto::verify_bundle(archive, manifest->sha256, manifest->signature, public_key_hex_));

  const fs::path unpacked = dir_.path() / "unpacked";
  ASSERT_TRUE(bundle_manager::extract_zip_secure(archive, unpacked));
  EXPECT_EQ(files_below(unpacked), files_below(engine()));

  // Entries in byte order of their paths, each directory as an entry before its contents.
  EXPECT_THAT(
      entries_of(archive),
      ElementsAre(ZipEntry{"assets/", ZIP_CM_STORE}, ZipEntry{"assets/empty/", ZIP_CM_STORE},
                  ZipEntry{"empty.txt", ZIP_CM_DEFLATE}, ZipEntry{"lib/", ZIP_CM_STORE},
                  ZipEntry{"lib/app.js", ZIP_CM_DEFLATE}, ZipEntry{"lib/deep/", ZIP_CM_STORE},
                  ZipEntry{"lib/deep/data.json", ZIP_CM_DEFLATE}, ZipEntry{"public/", ZIP_CM_STORE},
                  ZipEntry{"public/donn\xC3\xA9"
                           "es.bin",
                           ZIP_CM_DEFLATE},
                  ZipEntry{"server.js", ZIP_CM_DEFLATE}));
  EXPECT_LT(archive.size(), 100000U) << "contents are compressed";
}

TEST_F(PackTest, LeavesOutMinAppVersionWhenNotGivenAndReplacesAnEarlierRelease) {
  ASSERT_TRUE(pack(options()));
  auto next = options();
  next.version = "1.5.0";
  next.min_app_version.reset();

  const auto packed = pack(next);

  ASSERT_TRUE(packed) << packed.error();
  const std::string text = read_file(out() / "manifest.json");
  EXPECT_THAT(text, Not(HasSubstr("minAppVersion")));
  EXPECT_EQ(OtaManifest::parse(text), packed->manifest);
  EXPECT_TRUE(fs::exists(out() / "morvane-engine-1.5.0.zip"));
}

// What a launcher could not install is refused before anything is written: an earlier release
// in the output directory stays exactly as it was.
TEST_F(PackTest, RefusesWhatALauncherWouldRefuseAndWritesNothing) {
  ASSERT_TRUE(pack(options()));
  const auto before = files_below(out());
  const std::string engine_dir = engine().string();
  struct Case {
    std::string name;
    std::function<void(PackOptions&)> arrange;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"no server.js", [&](PackOptions&) { fs::remove(engine() / "server.js"); },
       engine_dir + " has no regular file server.js at its top"},
      {"server.js only in a subdirectory",
       [&](PackOptions&) { fs::rename(engine() / "server.js", engine() / "lib" / "server.js"); },
       "has no regular file server.js at its top"},
      {"server.js is a directory",
       [&](PackOptions&) {
         fs::remove(engine() / "server.js");
         fs::create_directory(engine() / "server.js");
       },
       "has no regular file server.js at its top"},
      {"server.js is a symbolic link",
       [&](PackOptions&) {
         fs::rename(engine() / "server.js", engine() / "main.js");
         fs::create_symlink("main.js", engine() / "server.js");
       },
       "has no regular file server.js at its top"},
      {"a symbolic link inside",
       [&](PackOptions&) { fs::create_symlink("/etc/passwd", engine() / "lib" / "passwd"); },
       engine_dir + "/lib/passwd is a symbolic link; a bundle holds only regular files and "
                    "directories"},
      {"a linked directory inside",
       [&](PackOptions&) { fs::create_directory_symlink("/etc", engine() / "etc"); },
       "/etc is a symbolic link"},
      {"a named pipe inside", [&](PackOptions&) { ::mkfifo((engine() / "pipe").c_str(), 0600); },
       engine_dir + "/pipe is neither a regular file nor a directory"},
      {"a backslash in a name", [&](PackOptions&) { write_file(engine() / "a\\b.js", ""); },
       "the name holds a backslash"},
      {"a name that is not UTF-8", [&](PackOptions&) { write_file(engine() / "bad\xFF.js", ""); },
       "the name is not valid UTF-8"},
      {"an empty version", [](PackOptions& o) { o.version = ""; }, R"(invalid bundle version "")"},
      {"a version with a slash", [](PackOptions& o) { o.version = "1/2"; },
       R"(invalid bundle version "1/2")"},
      {"a version of 65 characters", [](PackOptions& o) { o.version = std::string(65, '7'); },
       "invalid bundle version \"" + std::string(65, '7') + "\""},
      {"an FTP URL", [](PackOptions& o) { o.url = "ftp://bundles.example/x.zip"; },
       R"(--url must be an http:// or https:// URL, got "ftp://bundles.example/x.zip")"},
      {"a file URL", [](PackOptions& o) { o.url = "file:///srv/x.zip"; }, "--url must be"},
      {"no URL", [](PackOptions& o) { o.url = ""; }, "--url must be"},
      {"no key file", [&](PackOptions& o) { o.key_file = dir_.path() / "missing.pem"; },
       "missing.pem: No such file or directory (os error 2)"},
      {"a key file of another kind",
       [&](PackOptions& o) {
         write_file(dir_.path() / "other.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
         o.key_file = dir_.path() / "other.pem";
       },
       "other.pem: not a PEM private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir scratch;
    fs::copy(engine(), scratch.path() / "saved", fs::copy_options::recursive);
    auto refused = options();
    refused.version = "9.9.9";
    c.arrange(refused);

    const auto packed = pack(refused);

    ASSERT_FALSE(packed);
    EXPECT_THAT(packed.error(), HasSubstr(c.error_part));
    EXPECT_EQ(files_below(out()), before);
    fs::remove_all(engine());
    fs::copy(scratch.path() / "saved", engine(), fs::copy_options::recursive);
  }
}

TEST_F(PackTest, AnOutputDirectoryIsCreatedButAFileInItsPlaceIsAnError) {
  auto nested = options();
  nested.out_dir = dir_.path() / "a" / "b" / "release";
  ASSERT_TRUE(pack(nested));
  EXPECT_TRUE(fs::exists(nested.out_dir / "manifest.json"));

  write_file(dir_.path() / "plain-file", "");
  auto blocked = options();
  blocked.out_dir = dir_.path() / "plain-file";
  const auto packed = pack(blocked);
  ASSERT_FALSE(packed);
  EXPECT_THAT(packed.error(), HasSubstr("create " + blocked.out_dir.string() + ": "));
}

}  // namespace
}  // namespace morvane::bundle_tool
