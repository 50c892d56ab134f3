/*
 * Tests manifest parsing and writing, bundle version checking and debug_quoted, mostly as tables
 * of inputs with exact expected outputs. kFull serves as parse input and as the exact text to_text
 * must produce. The round trip therefore also fixes member order, two-space indentation and
 * spacing.
 */
#include "bundle_manager/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::bundle_manager {
namespace {

using ::testing::HasSubstr;

// Laid out exactly as to_text writes it, apart from the trailing newline added there.
constexpr std::string_view kFull = R"({
  "version": "1.4.0",
  "minAppVersion": "1.0.0",
  "url": "https://bundles.example/morvane-engine-1.4.0.zip",
  "sha256": "ab",
  "signature": "cd",
  "size": 1234
})";

TEST(OtaManifestTest, ReadsEveryMember) {
  const auto manifest = OtaManifest::parse(kFull);
  ASSERT_TRUE(manifest) << manifest.error();
  // The defaulted operator== compares all six members, so one check covers every field, including
  // both optionals.
  EXPECT_EQ(*manifest, (OtaManifest{.version = "1.4.0",
                                    .min_app_version = "1.0.0",
                                    .url = "https://bundles.example/morvane-engine-1.4.0.zip",
                                    .sha256 = "ab",
                                    .signature = "cd",
                                    .size = 1234}));
}

TEST(OtaManifestTest, OptionalMembersMayBeAbsentOrNullAndUnknownOnesAreIgnored) {
  // The cases are absent members, explicit nulls and an unknown member with nested values; all
  // three must give the same empty optionals.
  for (const std::string_view text : {
           R"({"version":"1","url":"u","sha256":"s","signature":"g"})",
           R"({"version":"1","url":"u","sha256":"s","signature":"g","minAppVersion":null,
               "size":null})",
           R"({"version":"1","url":"u","sha256":"s","signature":"g","notes":[1,{"a":2}]})",
       }) {
    SCOPED_TRACE(text);
    const auto manifest = OtaManifest::parse(text);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->min_app_version, std::nullopt);
    EXPECT_EQ(manifest->size, std::nullopt);
    EXPECT_EQ(manifest->signature, "g");
  }
}

TEST(OtaManifestTest, RefusesBrokenManifests) {
  struct Case {
    std::string_view text;
    std::string_view error_part;
  };
  // An empty error_part is matched by any message, so those cases only require that parsing fails.
  const std::vector<Case> cases = {
      {R"({"version":"1","url":"u","sha256":"s"})", "missing field `signature`"},
      {R"({"url":"u","sha256":"s","signature":"g"})", "missing field `version`"},
      {R"({"version":1,"url":"u","sha256":"s","signature":"g"})", "invalid type for `version`"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","size":-1})",
       "invalid type for `size`"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","size":1.5})",
       "invalid type for `size`"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","size":"12"})",
       "invalid type for `size`"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","minAppVersion":2})",
       "invalid type for `minAppVersion`"},
      // A second `url` could point the download elsewhere than the one a reviewer saw.
      {R"({"version":"1","url":"u","url":"v","sha256":"s","signature":"g"})", ""},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g"} x)", ""},
      {R"(["version"])", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto manifest = OtaManifest::parse(c.text);
    ASSERT_FALSE(manifest);
    EXPECT_THAT(manifest.error(), HasSubstr(std::string(c.error_part)));
  }
}

TEST(OtaManifestTest, WritesPrettyJsonThatReadsBack) {
  const OtaManifest full = *OtaManifest::parse(kFull);
  // to_text appends "\n" to the dumped JSON, hence the added newline.
  EXPECT_EQ(full.to_text(), std::string(kFull) + "\n");

  const OtaManifest bare{.version = "2", .url = "u", .sha256 = "s", .signature = "g"};
  EXPECT_EQ(bare.to_text(),
            "{\n  \"version\": \"2\",\n  \"url\": \"u\",\n  \"sha256\": \"s\",\n"
            "  \"signature\": \"g\"\n}\n");
  // Parsing the written text gives back an equal manifest, with absent optionals still absent.
  EXPECT_EQ(OtaManifest::parse(*bare.to_text()), bare);

  // The byte 0xFF never occurs in valid UTF-8, so dumping throws and to_text returns an error.
  const OtaManifest broken{.version = "\xFF", .url = "u", .sha256 = "s", .signature = "g"};
  EXPECT_FALSE(broken.to_text());
}

TEST(BundleVersionTest, AcceptsOneOrdinaryFileName) {
  // ".." passes because dots are allowed characters; 64 nines is the longest accepted version.
  for (const std::string& version : {std::string("1.4.0"), std::string("2.0.0-rc.1+build_7"),
                                     std::string("A"), std::string(".."), std::string(64, '9')}) {
    SCOPED_TRACE(version);
    EXPECT_TRUE(check_bundle_version(version));
  }
}

TEST(BundleVersionTest, RefusesAnythingElseWithTheVersionQuoted) {
  struct Case {
    std::string version;
    std::string error;
  };
  // std::string("1\0", 2) keeps the NUL, which a plain literal would cut off. The last case starts
  // with 0xC3, not 0xC2, so its bytes are refused yet copied into the message unchanged.
  const std::vector<Case> cases = {
      {"", R"(invalid bundle version "")"},
      {std::string(65, '1'), "invalid bundle version \"" + std::string(65, '1') + "\""},
      {"1/2", R"(invalid bundle version "1/2")"},
      {"../x", R"(invalid bundle version "../x")"},
      {"1 2", R"(invalid bundle version "1 2")"},
      {"1\\2", R"(invalid bundle version "1\\2")"},
      {"say \"hi\"", R"(invalid bundle version "say \"hi\"")"},
      {"1\n2", R"(invalid bundle version "1\n2")"},
      {std::string("1\0", 2), R"(invalid bundle version "1\0")"},
      {"1.0\xC3\xA9", "invalid bundle version \"1.0\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto checked = check_bundle_version(c.version);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

TEST(DebugQuotedTest, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain 1.0", R"("plain 1.0")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"\xC2\x80\xC2\x9F", R"("\u{80}\u{9f}")"},               // C1 controls
      {"'\xC2\xA0\xE2\x82\xAC", "\"'\xC2\xA0\xE2\x82\xAC\""},  // printable text stays as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quoted(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace morvane::bundle_manager
