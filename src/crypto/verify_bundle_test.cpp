/*
 * Tests verify_bundle with a key pair generated afresh for each test and a fixed archive string
 * signed with it. The cases check that the manifest texts may vary in case and in the white space
 * around them, and that the empty archive gets no special treatment. Each bad input must yield its
 * exact error, in the order digest, key, signature. A signature must cover only the archive it was
 * made for, and the built-in key must be the default.
 */
#include "crypto/verify_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"

namespace morvane::crypto {
namespace {

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A signing key of our own, and an archive signed with it the way the publisher signs bundles.
class VerifyBundleTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp ends the test before its body runs; keys_ must be filled before signature_of
  // reads the private key.
  void SetUp() override {
    auto pair = generate_key();
    ASSERT_TRUE(pair.has_value()) << pair.error();
    keys_ = *pair;
    public_hex_ = hex_encode(keys_.public_key);
    digest_ = sha256_hex(archive_);
    signature_ = signature_of(archive_);
  }

  // Throws rather than asserting because gtest's ASSERT macros only work in functions returning
  // void.
  std::string signature_of(std::string_view archive) const {
    const auto signature = sign(std::as_bytes(std::span(archive)), keys_.private_key);
    if (!signature) throw std::runtime_error(signature.error());
    return hex_encode(*signature);
  }

  std::expected<void, std::string> verify(std::string_view archive, std::string_view sha256,
                                          std::string_view signature) const {
    return verify_bundle(archive, sha256, signature, public_hex_);
  }

  KeyPair keys_{};
  std::string public_hex_;
  std::string archive_ = "PK\x03\x04 pretend this is a zip archive";
  std::string digest_;
  std::string signature_;
};

TEST_F(VerifyBundleTest, AcceptsTheManifestTextsInTheirUsualVariants) {
  struct Case {
    std::string_view name;
    std::string sha256;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"plain", digest_, signature_},
      {"upper-case digest", upper(digest_), signature_},
      {"digest with trailing line feed", digest_ + "\n", signature_},
      {"digest in Unicode spaces", "\u00A0\u3000" + digest_ + "\u2028", signature_},
      {"signature with spaces around", digest_, "  " + signature_ + " \t"},
      {"upper-case signature", digest_, upper(signature_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify(archive_, c.sha256, c.signature);
    EXPECT_TRUE(result.has_value()) << result.error();
  }
}

TEST_F(VerifyBundleTest, EmptyArchiveIsCheckedLikeAnyOther) {
  // The empty archive's own signature passes, while the fixture's signature of the non-empty
  // archive fails over empty bytes.
  EXPECT_TRUE(verify("", sha256_hex(std::string_view()), signature_of("")).has_value());
  EXPECT_FALSE(verify("", sha256_hex(std::string_view()), signature_).has_value());
}

TEST_F(VerifyBundleTest, FailuresInOrderOfTheChecks) {
  std::string off_by_one = upper(digest_);
  // Upper-cases the digest and swaps the digit at index 10 between A and B, so the text differs
  // from the computed digest in exactly one digit, whatever that digit was.
  off_by_one[10] = off_by_one[10] == 'A' ? 'B' : 'A';
  const std::string far_key = "0200000000000000000000000000000000000000000000000000000000000000";
  struct Case {
    std::string_view name;
    std::string sha256;
    std::string signature;
    std::string key;
    std::string error;
  };
  // Cases follow the check order of digest, key, then signature text; where several inputs are
  // broken at once, the earliest check names the fault.
  const std::vector<Case> cases = {
      // The manifest's text is quoted as received; the computed digest is lower case.
      {"one digit off", off_by_one, signature_, public_hex_,
       "SHA-256 mismatch (expected " + off_by_one + ", got " + digest_ + ")"},
      {"digest too short", digest_.substr(1), signature_, public_hex_,
       "SHA-256 mismatch (expected " + digest_.substr(1) + ", got " + digest_ + ")"},
      {"digest checked before a broken key and signature", " " + off_by_one, "xyz", "nope",
       "SHA-256 mismatch (expected  " + off_by_one + ", got " + digest_ + ")"},
      {"key not hexadecimal", digest_, signature_, "zz" + public_hex_.substr(2),
       "Invalid embedded public key: Invalid character 'z' at position 0"},
      {"key of odd length", digest_, signature_, public_hex_.substr(1),
       "Invalid embedded public key: Odd number of digits"},
      {"key of 31 bytes", digest_, signature_, public_hex_.substr(2),
       "Embedded public key must be 32 bytes"},
      {"key no curve point", digest_, signature_, far_key,
       "Invalid Ed25519 public key: not a point on the curve"},
      {"key checked before the signature", digest_, "xyz", far_key,
       "Invalid Ed25519 public key: not a point on the curve"},
      {"signature of 127 digits", digest_, signature_.substr(1), public_hex_,
       "Invalid signature hex: Odd number of digits"},
      {"signature with a stray letter, position counted after trimming", digest_,
       "  " + signature_.substr(0, 5) + "g" + signature_.substr(6), public_hex_,
       "Invalid signature hex: Invalid character 'g' at position 5"},
      {"signature of 63 bytes", digest_, signature_.substr(2), public_hex_,
       "Signature must be 64 bytes"},
      {"signature of 65 bytes", digest_, signature_ + "00", public_hex_,
       "Signature must be 64 bytes"},
      {"empty signature", digest_, "", public_hex_, "Signature must be 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls verify_bundle directly rather than the fixture's verify, so each case can supply its
    // own key text.
    const auto result = verify_bundle(archive_, c.sha256, c.signature, c.key);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(VerifyBundleTest, SignatureMustCoverThisVeryArchive) {
  const std::string other = archive_ + " and more";
  std::string flipped = signature_;
  // Changes only the first digit, keeping the signature 64 bytes of valid hex so that it reaches
  // the Ed25519 check.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  struct Case {
    std::string_view name;
    std::string archive;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"signature made for another archive", archive_, signature_of(other)},
      {"archive changed after signing, digest updated", other, signature_},
      {"one bit of the signature changed", archive_, flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest is recomputed for each archive, so every case can fail only at the signature
    // check.
    const auto result = verify(c.archive, sha256_hex(c.archive), c.signature);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Ed25519 verification failed: ")) << result.error();
    // The error must carry a reason after the prefix, either the library's or the fallback text.
    EXPECT_GT(result.error().size(), std::string_view("Ed25519 verification failed: ").size());
  }
}

TEST_F(VerifyBundleTest, BuiltInKeyIsTheDefault) {
  // Our throwaway key is not the launcher's, so its signature cannot pass the default check;
  // naming the built-in key explicitly gives the same answer.
  const auto implicit = verify_bundle(archive_, digest_, signature_);
  // Passing config::kPublicKeyHex by name must give the same outcome, word for word, as the
  // default argument.
  const auto explicit_key = verify_bundle(archive_, digest_, signature_, config::kPublicKeyHex);
  ASSERT_FALSE(implicit.has_value());
  EXPECT_TRUE(implicit.error().starts_with("Ed25519 verification failed: ")) << implicit.error();
  ASSERT_FALSE(explicit_key.has_value());
  EXPECT_EQ(implicit.error(), explicit_key.error());
}

TEST_F(VerifyBundleTest, ByteAndTextFormsAgree) {
  // The byte overload given the same inputs must accept, as the text overload does through verify.
  const auto bytes = std::as_bytes(std::span(archive_));
  EXPECT_TRUE(verify_bundle(bytes, digest_, signature_, public_hex_).has_value());
}

}  // namespace
}  // namespace morvane::crypto
