/*
 * Checks ota_status against an active pointer written under a temporary home. It covers three
 * states: null members when nothing is active, path and version serialized in name order once
 * write_active succeeds, and nulls again when the active bundle has lost its server.js. The last
 * case reads captured stdout to show that the warning is logged on every call, not only on the
 * first.
 */
#include "bundle_manager/ota_status.h"

#include <gtest/gtest.h>

#include "bundle_manager/active_bundle.h"
#include "support/temp_dir.h"

namespace morvane::bundle_manager {
namespace {

namespace fs = std::filesystem;

class OtaStatusTest : public ::testing::Test {
 protected:
  morvane::testing::TempHome home_;
};

TEST_F(OtaStatusTest, FreshInstallationHasNoActiveBundle) {
  const auto status = ota_status();
  // Comparing the whole dump rather than single members also pins the member order and shows that
  // a missing bundle serializes as JSON null.
  EXPECT_EQ(status.dump(), R"({"activePath":null,"activeVersion":null,"manifestUrl":")" +
                               std::string(config::kManifestUrl) + R"("})");
}

TEST_F(OtaStatusTest, NamesTheActiveBundleWithMembersInAlphabeticalOrder) {
  const auto dir = home_.data_dir() / "bundles" / "v1.4.0";
  morvane::testing::write_file(dir / "server.js", "");
  ASSERT_TRUE(write_active("1.4.0", dir).has_value());
  const auto status = ota_status("https://updates.example.test/manifest.json");
  EXPECT_EQ(
      status.dump(),
      R"({"activePath":")" + dir.string() +
          R"(","activeVersion":"1.4.0","manifestUrl":"https://updates.example.test/manifest.json"})");
}

TEST_F(OtaStatusTest, BundleWithoutItsEntryFileCountsAsNoneAndWarnsEachTime) {
  const auto dir = home_.data_dir() / "bundles" / "v1.4.0";
  morvane::testing::write_file(dir / "server.js", "");
  ASSERT_TRUE(write_active("1.4.0", dir).has_value());
  // The file is removed after write_active has accepted the directory, so only the read side sees
  // the bundle as unusable.
  fs::remove(dir / "server.js");
  for (int call = 0; call < 2; ++call) {
    ::testing::internal::CaptureStdout();
    const auto status = ota_status();
    const auto log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status.at("activePath").is_null());
    EXPECT_TRUE(status.at("activeVersion").is_null());
    EXPECT_EQ(status.at("manifestUrl"), config::kManifestUrl);
    EXPECT_NE(log.find("[WARN] cached bundle has no server.js (" + dir.string() +
                       "); ignoring active pointer\n"),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace morvane::bundle_manager
