/*
 * Checks a downloaded archive against its manifest in a fixed order, stopping at the first
 * failure: digest, then key, then signature text, then the Ed25519 check. Each helper turns the
 * lower-level error into text that names which input was wrong. Its prefix keeps the hex decoder's
 * or library's own message after it, so callers see both.
 */
#include "crypto/verify_bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "crypto/white_space.h"

namespace morvane::crypto {
namespace {

// Only ASCII letters matter: no other character lower-cases into a hexadecimal digit.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char so that bytes above 0x7F reach std::tolower as non-negative
  // values, as it requires.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Unlike the digest and signature, the key text is not trimmed. Its length is checked after
// decoding, so 62 hex digits give the 32-byte error and never reach the curve check.
std::expected<VerifyingKey, std::string> embedded_key(std::string_view public_key_hex) {
  auto bytes = hex_decode(public_key_hex);
  if (!bytes) return std::unexpected("Invalid embedded public key: " + bytes.error());
  if (bytes->size() != kEd25519KeySize) {
    return std::unexpected("Embedded public key must be 32 bytes");
  }
  PublicKey key{};
  std::ranges::copy(*bytes, key.begin());
  auto verifying_key = VerifyingKey::from_bytes(key);
  if (!verifying_key) {
    return std::unexpected("Invalid Ed25519 public key: " + verifying_key.error());
  }
  return verifying_key;
}

std::expected<Signature, std::string> decode_signature(std::string_view text) {
  // Trimming comes first, so any position in a decoder error counts from the first non-space
  // character.
  auto bytes = hex_decode(trim_white_space(text));
  if (!bytes) return std::unexpected("Invalid signature hex: " + bytes.error());
  if (bytes->size() != kEd25519SignatureSize) {
    return std::unexpected("Signature must be 64 bytes");
  }
  Signature signature{};
  std::ranges::copy(*bytes, signature.begin());
  return signature;
}

}  // namespace

std::expected<void, std::string> verify_bundle(std::span<const std::byte> archive,
                                               std::string_view sha256, std::string_view signature,
                                               std::string_view public_key_hex) {
  const auto actual = sha256_hex(archive);
  if (ascii_lower(trim_white_space(sha256)) != actual) {
    // The message quotes the manifest text as received, untrimmed and in its own case, beside the
    // lower-case computed digest.
    return std::unexpected(fmt::format("SHA-256 mismatch (expected {}, got {})", sha256, actual));
  }
  const auto key = embedded_key(public_key_hex);
  if (!key) return std::unexpected(key.error());
  const auto decoded = decode_signature(signature);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto verified = key->verify(archive, *decoded); !verified) {
    return std::unexpected("Ed25519 verification failed: " + verified.error());
  }
  return {};
}

std::expected<void, std::string> verify_bundle(std::string_view archive, std::string_view sha256,
                                               std::string_view signature,
                                               std::string_view public_key_hex) {
  return verify_bundle(std::as_bytes(std::span(archive)), sha256, signature, public_key_hex);
}

}  // namespace morvane::crypto
