#include "key_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "support/temp_dir.h"

namespace morvane::bundle_tool {
namespace {

namespace fs = std::filesystem;
using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void openssl(const std::string& arguments) {
  ASSERT_EQ(std::system(  // NOLINT(concurrency-mt-unsafe)
                ("openssl " + arguments + " 2>/dev/null").c_str()),
            0)
      << arguments;
}

TEST(KeyFileTest, WrittenKeyReadsBackAndOnlyItsOwnerCanReadIt) {
  const TempDir dir;
  const auto pair = crypto::generate_key();
  ASSERT_TRUE(pair);
  const fs::path file = dir.path() / "signing.pem";

  ASSERT_TRUE(write_private_key(file, pair->private_key));

  EXPECT_THAT(read_file(file), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(read_private_key(file), pair->private_key);
}

TEST(KeyFileTest, NeverOverwritesAnExistingFile) {
  const TempDir dir;
  const auto key = crypto::generate_key()->private_key;
  const fs::path file = dir.path() / "signing.pem";
  const fs::path dangling = dir.path() / "dangling.pem";
  write_file(file, "the only copy of the release key");
  fs::create_symlink(dir.path() / "nowhere", dangling);

  for (const auto& path : {file, dangling}) {
    SCOPED_TRACE(path);
    const auto written = write_private_key(path, key);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), path.string() + " already exists; not overwriting it");
  }
  EXPECT_EQ(read_file(file), "the only copy of the release key");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(KeyFileTest, ReadsAnEd25519KeyMadeByOpenSsl) {
  const TempDir dir;
  const fs::path file = dir.path() / "openssl.pem";
  openssl("genpkey -algorithm ED25519 -out " + file.string());
  const auto key = read_private_key(file);
  ASSERT_TRUE(key) << key.error();
  // The same key as OpenSSL sees it: both derive the same public key.
  const fs::path public_file = dir.path() / "public.der";
  openssl("pkey -in " + file.string() + " -pubout -outform DER -out " + public_file.string());
  const std::string der = read_file(public_file);
  const auto derived = crypto::public_key_of(*key);
  ASSERT_TRUE(derived);
  EXPECT_THAT(
      der, EndsWith(std::string(reinterpret_cast<const char*>(derived->data()), derived->size())));
}

TEST(KeyFileTest, RefusesFilesThatHoldNoUsableKey) {
  const TempDir dir;
  const auto path = [&](std::string_view name) { return dir.path() / name; };
  write_file(path("text.pem"), "not a key\n");
  openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
          path("p256.pem").string());
  openssl("genpkey -algorithm ED25519 -aes256 -pass pass:secret -out " +
          path("encrypted.pem").string());
  struct Case {
    std::string name;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"missing.pem", "No such file or directory (os error 2)"},
      {"text.pem", "not a PEM private key"},
      {"p256.pem", "not an Ed25519 private key"},
      // Refused without asking for a pass phrase on the terminal.
      {"encrypted.pem", "not a PEM private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = read_private_key(path(c.name));
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error(), StartsWith(path(c.name).string() + ": " + c.error_start));
  }
}

}  // namespace
}  // namespace morvane::bundle_tool
