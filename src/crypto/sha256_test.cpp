#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "crypto/hex.h"
#include "crypto/verify_bundle.h"
#include "support/temp_dir.h"

namespace morvane::crypto {
namespace {

struct Vector {
  std::size_t bits = 0;
  std::string message_hex;
  std::string digest;
};

// NIST CAVP response files: blocks of "Len = <bits>", "Msg = <hex>", "MD = <hex>". The empty
// message is written as "Msg = 00", so the length comes from Len.
std::vector<Vector> read_cavp(std::string_view name) {
  std::istringstream lines(morvane::testing::read_file(
      std::string(MORVANE_SOURCE_DIR "/../shared/testdata/sha256/") + std::string(name)));
  std::vector<Vector> vectors;
  Vector current;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Len = ")) current.bits = std::stoul(line.substr(6));
    if (line.starts_with("Msg = ")) current.message_hex = line.substr(6, current.bits / 4);
    if (line.starts_with("MD = ")) {
      current.digest = line.substr(5);
      vectors.push_back(current);
      current = {};
    }
  }
  return vectors;
}

std::vector<std::byte> decoded(std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) throw std::runtime_error(bytes.error());
  return *bytes;
}

TEST(Sha256Test, NistShortAndLongMessages) {
  for (const auto* file : {"nist_cavp_SHA256ShortMsg.rsp", "nist_cavp_SHA256LongMsg.rsp"}) {
    const auto vectors = read_cavp(file);
    ASSERT_GT(vectors.size(), 60U) << file;
    for (const auto& v : vectors) {
      SCOPED_TRACE(::testing::Message() << file << " Len = " << v.bits);
      ASSERT_EQ(v.bits % 8, 0U);
      EXPECT_EQ(sha256_hex(decoded(v.message_hex)), v.digest);
    }
  }
}

TEST(Sha256Test, TextAndByteFormsAgree) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view()), sha256_hex(std::span<const std::byte>()));
}

// The bundle check compares against the same digests: a few vectors through its digest step. A
// digest that matches moves the check on to the (here unusable) key, which proves it matched.
TEST(Sha256Test, BundleDigestCheckAcceptsNistDigests) {
  const auto vectors = read_cavp("nist_cavp_SHA256ShortMsg.rsp");
  for (const std::size_t index : {std::size_t{0}, std::size_t{1}, vectors.size() - 1}) {
    const auto& v = vectors.at(index);
    SCOPED_TRACE(v.bits);
    const auto result = verify_bundle(decoded(v.message_hex), v.digest, "", "not a key");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Invalid embedded public key:")) << result.error();
  }
}

}  // namespace
}  // namespace morvane::crypto
