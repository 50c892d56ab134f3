/*
 * Checks the Ed25519 wrappers against RFC 8032 and Wycheproof vectors loaded from JSON. Each
 * verification runs through verify_bundle, so the digest step and key decoding take part too. Key
 * derivation and signing must match the vectors byte for byte. Further tests cover a round trip
 * with freshly generated keys and the exact rejection texts for public keys that are not valid
 * point encodings.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "crypto/verify_bundle.h"
#include "support/temp_dir.h"

namespace morvane::crypto {
namespace {

// Parses a JSON vector file from the shared test data directory, found relative to
// MORVANE_SOURCE_DIR; a missing or malformed file throws and so fails the test.
nlohmann::json read_vectors(std::string_view name) {
  return nlohmann::json::parse(morvane::testing::read_file(
      std::string(MORVANE_SOURCE_DIR "/../shared/testdata/ed25519/") + std::string(name)));
}

std::vector<std::byte> decoded(std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) throw std::runtime_error(bytes.error());
  return *bytes;
}

// Fixed-size form for keys: throws unless the hex holds exactly N bytes, so a short or long vector
// is never silently padded or cut.
template <std::size_t N>
std::array<std::byte, N> decoded_array(std::string_view hex) {
  const auto bytes = decoded(hex);
  if (bytes.size() != N) throw std::runtime_error("wrong length");
  std::array<std::byte, N> out{};
  std::ranges::copy(bytes, out.begin());
  return out;
}

// A vector goes through the bundle check the way a download would: the message is the archive,
// its digest comes along as the manifest's, the vector's key stands in for the built-in one.
std::expected<void, std::string> verify_as_bundle(std::string_view message_hex,
                                                  std::string_view signature_hex,
                                                  std::string_view public_key_hex) {
  const auto message = decoded(message_hex);
  // sha256_hex(message) is the very digest verify_bundle computes, so the digest step always
  // passes here and a failure can only come from the key, the signature text or the Ed25519 check
  // itself.
  return verify_bundle(message, sha256_hex(message), signature_hex, public_key_hex);
}

TEST(Ed25519VectorsTest, Rfc8032VerifiesAndSignsByteForByte) {
  const auto vectors = read_vectors("rfc8032_ed25519_vectors.json").at("vectors");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const auto name = v.at("name").get<std::string>();
    SCOPED_TRACE(name);
    const auto message_hex = v.at("message").get<std::string>();
    const auto signature_hex = v.at("signature").get<std::string>();
    const auto public_hex = v.at("public_key").get<std::string>();

    const auto verified = verify_as_bundle(message_hex, signature_hex, public_hex);
    EXPECT_TRUE(verified.has_value()) << verified.error();

    // The vector's secret key is the 32-byte private key; deriving the public key and signing must
    // reproduce the vector exactly, since Ed25519 signing is deterministic.
    const auto secret = decoded_array<kEd25519KeySize>(v.at("secret_key").get<std::string>());
    const auto derived = public_key_of(secret);
    ASSERT_TRUE(derived.has_value()) << derived.error();
    // hex_encode writes lower case, so this comparison needs the vector file to use lower-case hex
    // as well.
    EXPECT_EQ(hex_encode(*derived), public_hex);
    const auto signature = sign(decoded(message_hex), secret);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(hex_encode(*signature), signature_hex);
  }
}

TEST(Ed25519VectorsTest, WycheproofResultsHold) {
  const auto suite = read_vectors("wycheproof_ed25519_test.json");
  int seen = 0;
  for (const auto& group : suite.at("testGroups")) {
    const auto public_hex = group.at("publicKey").at("pk").get<std::string>();
    for (const auto& test : group.at("tests")) {
      ++seen;
      const auto id = test.at("tcId").get<int>();
      const auto expected = test.at("result").get<std::string>();
      SCOPED_TRACE(::testing::Message()
                   << "tcId " << id << " (" << test.at("comment").get<std::string>() << ")");
      const auto result = verify_as_bundle(test.at("msg").get<std::string>(),
                                           test.at("sig").get<std::string>(), public_hex);
      // Only the valid and invalid outcomes are asserted; an acceptable case passes whichever way
      // verification goes, and any other result text fails the test.
      if (expected == "valid") {
        EXPECT_TRUE(result.has_value()) << result.error();
      } else if (expected == "invalid") {
        EXPECT_FALSE(result.has_value());
      } else {
        EXPECT_EQ(expected, "acceptable");
      }
    }
  }
  // Counting every case guards against a suite that parsed but whose groups or tests were skipped.
  EXPECT_EQ(seen, suite.at("numberOfTests").get<int>());
}

TEST(Ed25519Test, GeneratedKeysSignAndVerify) {
  const auto first = generate_key();
  const auto second = generate_key();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // Two keys drawn from the random source must differ; equal keys would mean the source repeated
  // itself.
  EXPECT_NE(first->private_key, second->private_key);

  const auto derived = public_key_of(first->private_key);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(*derived, first->public_key);

  const std::string_view text = "engine bundle";
  const auto message = std::as_bytes(std::span(text));
  const auto signature = sign(message, first->private_key);
  ASSERT_TRUE(signature.has_value());

  const auto own = VerifyingKey::from_bytes(first->public_key);
  const auto other = VerifyingKey::from_bytes(second->public_key);
  ASSERT_TRUE(own.has_value() && other.has_value());
  EXPECT_TRUE(own->verify(message, *signature).has_value());
  // Verifying with the other key must fail with a non-empty reason, either the library's or the
  // fallback text.
  const auto wrong_key = other->verify(message, *signature);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_FALSE(wrong_key.error().empty());
}

TEST(Ed25519Test, RejectsKeysThatAreNoCurvePoint) {
  struct Case {
    std::string_view name;
    std::string_view key_hex;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000",
       "not a point on the curve"},
      {"y = p is not reduced", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "non-canonical point encoding"},
      {"x = 0 with its sign bit set",
       "0100000000000000000000000000000000000000000000000000000000000080",
       "non-canonical point encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = VerifyingKey::from_bytes(decoded_array<kEd25519KeySize>(c.key_hex));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), c.error);
  }
  // The neutral point (x = 0, y = 1) is a point; whether it can sign is the verifier's concern.
  EXPECT_TRUE(VerifyingKey::from_bytes(
                  decoded_array<kEd25519KeySize>(
                      "0100000000000000000000000000000000000000000000000000000000000000"))
                  .has_value());
}

}  // namespace
}  // namespace morvane::crypto
