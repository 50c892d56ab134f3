// The command line as a publisher's script meets it: output, exit status, refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <vector>

#include "bundle_manager/extract_zip.h"
#include "bundle_manager/manifest.h"
#include "crypto/verify_bundle.h"
#include "support/temp_dir.h"

namespace morvane::bundle_tool {
namespace {

namespace fs = std::filesystem;
using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// status holds the exit code from WEXITSTATUS, or -1 when the shell did not exit normally, for
// example when a signal killed it.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  // Builds an engine tree with server.js at its top, which pack requires, and a nested
  // lib/util.js, so extraction can be checked through a subdirectory.
  CliTest() {
    write_file(engine() / "server.js", "// engine\n");
    write_file(engine() / "lib" / "util.js", "// util\n");
  }

  // Runs the tool with `arguments` (already shell-quoted where needed) in the temp directory.
  ToolRun run(const std::string& arguments) const {
    // Both capture files live in the temp directory, and stdin comes from /dev/null, so a prompt
    // would read end of input instead of blocking.
    const fs::path out = dir_.path() / "stdout";
    const fs::path err = dir_.path() / "stderr";
    // MORVANE_BUNDLE_TOOL must expand to a string literal, because it is joined to its neighbours
    // by literal concatenation; the cd makes relative paths such as release.pem and site resolve
    // inside the temp directory.
    const std::string command = "cd " + dir_.path().string() + " && " MORVANE_BUNDLE_TOOL " " +
                                arguments + " >" + out.string() + " 2>" + err.string() +
                                " </dev/null";
    const int status = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe)
    // std::system returns a wait status rather than an exit code, so it is decoded before the
    // captured files are read.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
  }

  fs::path engine() const { return dir_.path() / "engine"; }

  TempDir dir_;
};

// keygen prints the public key as 64 lowercase hex digits, which is 32 bytes; pack must sign with
// the matching private key, so verification with that public key has to pass.
TEST_F(CliTest, KeygenPrintsThePublicKeyAndPackSignsWithThePrivateOne) {
  const ToolRun keygen = run("keygen --out release.pem");
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  EXPECT_THAT(keygen.out, MatchesRegex("[0-9a-f]{64}\n"));
  EXPECT_THAT(keygen.err, HasSubstr("release.pem"));
  // Drops the trailing newline that the regex requires.
  const std::string public_key = keygen.out.substr(0, 64);

  const ToolRun packed =
      run("pack engine --version 2.1.0 --url https://bundles.example/e.zip --key release.pem "
          "--min-app-version 1.2 --out site");
  ASSERT_EQ(packed.status, 0) << packed.err;
  const std::string archive = read_file(dir_.path() / "site" / "morvane-engine-2.1.0.zip");
  // The byte count in the message must equal the size of the archive on disk.
  EXPECT_EQ(packed.out, "wrote site/morvane-engine-2.1.0.zip (" + std::to_string(archive.size()) +
                            " bytes)\nwrote site/manifest.json\n");
  EXPECT_EQ(packed.err, "");
  const auto manifest =
      bundle_manager::OtaManifest::parse(read_file(dir_.path() / "site" / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->min_app_version, "1.2");
  EXPECT_TRUE(crypto::verify_bundle(archive, manifest->sha256, manifest->signature, public_key));
  ASSERT_TRUE(bundle_manager::extract_zip_secure(archive, dir_.path() / "unpacked"));
  EXPECT_EQ(read_file(dir_.path() / "unpacked" / "lib" / "util.js"), "// util\n");
}

// The file must stay byte for byte as it was; the message carries the already-exists text from
// write_private_key behind a "keygen:" prefix.
TEST_F(CliTest, KeygenKeepsAnExistingKeyFile) {
  write_file(dir_.path() / "release.pem", "precious");
  const ToolRun keygen = run("keygen --out release.pem");
  EXPECT_EQ(keygen.status, 1);
  EXPECT_EQ(keygen.out, "");
  EXPECT_EQ(keygen.err, "morvane-bundle keygen: release.pem already exists; not overwriting it\n");
  EXPECT_EQ(read_file(dir_.path() / "release.pem"), "precious");
}

// Usage errors exit with 2 and append the usage text; failures after parsing exit with 1; neither
// writes to stdout or creates site.
TEST_F(CliTest, FailuresGoToStandardErrorWithANonZeroStatus) {
  // A real key exists, so each pack case fails for its own reason and not for the key.
  ASSERT_EQ(run("keygen --out k.pem").status, 0);
  const std::string pack = "pack engine --version 1 --url https://x/e.zip --key k.pem --out site";
  struct Case {
    std::string arguments;
    int status;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {"", 2, "morvane-bundle: no command given\nusage:"},
      {"sign x", 2, "morvane-bundle: unknown command sign\nusage:"},
      {"keygen", 2, "morvane-bundle: keygen needs --out KEYFILE\nusage:"},
      {"keygen --out", 2, "morvane-bundle: --out needs a value\nusage:"},
      {"keygen --out a --out b", 2, "morvane-bundle: --out given twice\nusage:"},
      {"keygen extra --out a", 2, "morvane-bundle: keygen takes no positional arguments"},
      {"pack --version 1 --url https://x/e.zip --key k.pem --out site", 2,
       "morvane-bundle: pack takes exactly one DIR"},
      {"pack engine --url https://x/e.zip --key k.pem --out site", 2,
       "morvane-bundle: pack needs --version"},
      {pack + " --force", 2, "morvane-bundle: unknown option --force"},
      {"pack engine --version '1 0' --url https://x/e.zip --key k.pem --out site", 1,
       "morvane-bundle pack: invalid bundle version \"1 0\"\n"},
      {"pack missing --version 1 --url https://x/e.zip --key k.pem --out site", 1,
       "morvane-bundle pack: missing has no regular file server.js at its top\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun refused = run(c.arguments);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, StartsWith(c.err_start));
    // site never appearing shows that every refusal happens before anything is written.
    EXPECT_FALSE(fs::exists(dir_.path() / "site"));
  }
}

}  // namespace
}  // namespace morvane::bundle_tool
