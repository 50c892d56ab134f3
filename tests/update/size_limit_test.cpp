// The archive size limit at its edge: exactly 1 GiB is taken, one byte more is refused before
// anything reaches the disk. Each case holds a gigabyte in memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <set>

#include "bundle_manager/ota_update.h"
#include "crypto/hex.h"
#include "publisher.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace morvane::bundle_manager {
namespace {

namespace fs = std::filesystem;
using morvane::testing::HttpsServer;
using morvane::testing::install_by_hand;
using morvane::testing::NoProxies;
using morvane::testing::pattern_bytes;
using morvane::testing::ProgressLog;
using morvane::testing::Route;
using morvane::testing::TempHome;

constexpr std::uint64_t kLimit = std::uint64_t{1} << 30;

// SHA-256 of the first `size` bytes of the test server's pattern, without holding them at once.
std::string pattern_sha256(std::uint64_t size) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  constexpr std::size_t kBlock = std::size_t{251} * 4096;  // whole periods of the pattern
  const std::string block = pattern_bytes(0, kBlock);
  for (std::uint64_t done = 0; done < size; done += kBlock) {
    EVP_DigestUpdate(context.get(), block.data(), std::min<std::uint64_t>(kBlock, size - done));
  }
  std::array<std::byte, 32> digest{};
  EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(digest.data()), nullptr);
  return crypto::hex_encode(digest);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(SizeLimitTest, ExactlyTheLimitIsTakenAndOneByteMoreIsRefused) {
  // Archives may come from a plain-HTTP mirror, which serves a gigabyte far faster than TLS.
  const NoProxies no_proxies;
  HttpsServer manifest_host;
  HttpsServer mirror({.scheme = HttpsServer::Scheme::kHttp});
  const std::string wrong_digest(64, '0');
  struct Case {
    std::string name;
    std::uint64_t size;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"exactly the limit, length announced", kLimit, false},
      {"exactly the limit, no length", kLimit, true},
      {"one byte more, length announced", kLimit + 1, false},
      {"one byte more, no length", kLimit + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempHome home;
    install_by_hand("1.0.0");
    mirror.set_route("/engine.zip", Route{.pattern_size = c.size, .chunked = c.chunked});
    // A digest that cannot match: a full, intact gigabyte shows as the digest the launcher
    // computed, and no signature work is needed to prove the bytes were taken.
    const OtaManifest manifest{.version = "2.0.0",
                               .url = mirror.url("/engine.zip"),
                               .sha256 = wrong_digest,
                               .signature = std::string(128, '0')};
    manifest_host.set_route("/manifest.json", Route{.body = *manifest.to_text()});
    ProgressLog progress;
    ::testing::internal::CaptureStdout();

    const auto bundle = ensure_bundle("1.0.0", progress.callback(),
                                      {.manifest_url = manifest_host.url("/manifest.json"),
                                       .extra_ca_pem = manifest_host.ca_pem(),
                                       .public_key_hex = std::string(64, '0')});

    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->version, "1.0.0");
    const auto& reports = progress.reports();
    ASSERT_GE(reports.size(), 2U);
    const std::optional<std::uint64_t> total =
        c.chunked ? std::nullopt : std::optional<std::uint64_t>(c.size);
    EXPECT_EQ(reports[1], OtaProgress(progress::Downloading{.received = 0, .total = total}));
    if (c.size == kLimit) {
      EXPECT_THAT(log,
                  ::testing::HasSubstr("OTA update skipped, running cached v1.0.0: "
                                       "SHA-256 mismatch (expected " +
                                       wrong_digest + ", got " + pattern_sha256(kLimit) + ")\n"));
      ASSERT_GE(reports.size(), 4U);
      EXPECT_EQ(reports[reports.size() - 2],
                OtaProgress(progress::Downloading{.received = kLimit, .total = total}));
      EXPECT_EQ(reports.back(), OtaProgress(progress::Installing{}));
    } else {
      EXPECT_THAT(log, ::testing::HasSubstr("OTA update skipped, running cached v1.0.0: "
                                            "bundle exceeds maximum size\n"));
      for (const auto& report : reports) {
        EXPECT_FALSE(std::holds_alternative<progress::Installing>(report));
        if (const auto* downloading = std::get_if<progress::Downloading>(&report)) {
          EXPECT_LE(downloading->received, kLimit);
        }
      }
    }
    EXPECT_EQ(names_in(home.data_dir() / "bundles"), std::set<std::string>{"v1.0.0"});
  }
}

}  // namespace
}  // namespace morvane::bundle_manager
