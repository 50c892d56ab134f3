#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct evp_pkey_st;

namespace morvane::crypto {

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using PublicKey = std::array<std::byte, kEd25519KeySize>;
// The 32-byte private key of RFC 8032, from which the signing scalar and the public key derive.
using PrivateKey = std::array<std::byte, kEd25519KeySize>;
using Signature = std::array<std::byte, kEd25519SignatureSize>;

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key;
};

// A fresh key pair from the system's random source.
std::expected<KeyPair, std::string> generate_key();

std::expected<PublicKey, std::string> public_key_of(const PrivateKey& private_key);

// RFC 8032 Ed25519 signature over the whole message.
std::expected<Signature, std::string> sign(std::span<const std::byte> message,
                                           const PrivateKey& private_key);

// A public key that decodes to a point of the curve, ready to check signatures.
class VerifyingKey {
 public:
  // Fails when `key` is not the canonical encoding of a curve point.
  static std::expected<VerifyingKey, std::string> from_bytes(const PublicKey& key);

  // Fails with the library's reason, or "signature mismatch" when it gives none.
  std::expected<void, std::string> verify(std::span<const std::byte> message,
                                          const Signature& signature) const;

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  explicit VerifyingKey(evp_pkey_st* key) : key_(key) {}

  std::unique_ptr<evp_pkey_st, Free> key_;
};

}  // namespace morvane::crypto
