/*
 * Wraps OpenSSL's Ed25519 support through the EVP interface: key generation, deriving a public
 * key, signing, and a VerifyingKey that validates a raw public key before building the handle it
 * verifies with. Raw key and signature bytes travel as std::byte arrays and are reinterpreted as
 * unsigned char for OpenSSL. Each OpenSSL object is held in a unique_ptr with its own free
 * function, so every early return releases it. Failures come back as strings from
 * take_openssl_error, each with a context label.
 */
#include "crypto/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "crypto/openssl_error.h"

namespace morvane::crypto {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using BnContextPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

const unsigned char* bytes_of(std::span<const std::byte> bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// public_key_of and sign rebuild the OpenSSL key from raw bytes on every call; no handle is kept
// between calls.
std::expected<KeyPtr, std::string> private_key_handle(const PrivateKey& private_key) {
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(private_key),
                                          private_key.size()),
             EVP_PKEY_free);
  if (!key) return std::unexpected(take_openssl_error("invalid private key"));
  return key;
}

std::expected<PublicKey, std::string> raw_public_key(EVP_PKEY* key) {
  PublicKey public_key{};
  // length goes in as the buffer capacity and comes back as the number of bytes written; anything
  // other than a full key is refused.
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(public_key.data()),
                                  &length) != 1 ||
      length != public_key.size()) {
    return std::unexpected(take_openssl_error("cannot read the public key"));
  }
  return public_key;
}

// The decoding rules of RFC 8032 section 5.1.3. The library only finds a bad key while checking
// a signature, where it would look like a bad signature; a wrongly built launcher must be told
// apart from a forged bundle.
std::expected<void, std::string> check_point_encoding(const PublicKey& key) {
  std::array<unsigned char, kEd25519KeySize> y_bytes{};
  for (std::size_t i = 0; i < key.size(); ++i) y_bytes[i] = std::to_integer<unsigned char>(key[i]);
  // The top bit of the last byte holds x's parity; clearing it leaves y as a little-endian number.
  const bool x_is_odd = (y_bytes.back() & 0x80) != 0;
  y_bytes.back() &= 0x7F;

  BnContextPtr context(BN_CTX_new(), BN_CTX_free);
  if (!context) return std::unexpected(take_openssl_error("out of memory"));
  BN_CTX* ctx = context.get();
  // Every BN_CTX_get after this start is released by the single BN_CTX_end below, which is why the
  // checks set ok and problem instead of returning early.
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* x2 = BN_CTX_get(ctx);
  BIGNUM* half = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  // p = 2^255 - 19 and d = -121665 / 121666 (mod p); the point's x^2 = (y^2 - 1) / (d y^2 + 1).
  bool ok = t != nullptr && BN_set_bit(p, 255) == 1 && BN_sub_word(p, 19) == 1 &&
            BN_set_word(t, 121666) == 1 && BN_mod_inverse(d, t, p, ctx) != nullptr &&
            BN_mul_word(d, 121665) == 1 && BN_nnmod(d, d, p, ctx) == 1 && BN_sub(d, p, d) == 1 &&
            BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr;
  std::string problem;
  // y must already be reduced: a value in [p, 2^255) would encode the same y as y - p.
  if (ok && BN_cmp(y, p) >= 0) problem = "non-canonical point encoding";
  if (ok && problem.empty()) {
    ok = BN_mod_sqr(t, y, p, ctx) == 1 && BN_mod_sub(u, t, BN_value_one(), p, ctx) == 1 &&
         BN_mod_mul(v, d, t, p, ctx) == 1 && BN_mod_add(v, v, BN_value_one(), p, ctx) == 1 &&
         BN_mod_inverse(v, v, p, ctx) != nullptr && BN_mod_mul(x2, u, v, p, ctx) == 1;
  }
  if (ok && problem.empty()) {
    // x2 = 0 allows only x = 0, whose parity bit must then be clear.
    if (BN_is_zero(x2) == 1) {
      if (x_is_odd) problem = "non-canonical point encoding";
    } else {
      // Euler's criterion: x2 has a square root exactly when x2^((p-1)/2) = 1; p is odd, so
      // (p-1)/2 is p shifted right by one.
      ok = BN_rshift1(half, p) == 1 && BN_mod_exp(t, x2, half, p, ctx) == 1;
      if (ok && BN_is_one(t) != 1) problem = "not a point on the curve";
    }
  }
  BN_CTX_end(ctx);
  // Any failed BN step ends here, whichever step it was, with the "out of memory" label.
  if (!ok) return std::unexpected(take_openssl_error("out of memory"));
  if (!problem.empty()) return std::unexpected(std::move(problem));
  return {};
}

}  // namespace

std::expected<KeyPair, std::string> generate_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return std::unexpected(take_openssl_error("key generation failed"));
  KeyPair pair{};
  std::size_t length = pair.private_key.size();
  if (EVP_PKEY_get_raw_private_key(
          key.get(), reinterpret_cast<unsigned char*>(pair.private_key.data()), &length) != 1 ||
      length != pair.private_key.size()) {
    return std::unexpected(take_openssl_error("cannot read the private key"));
  }
  auto public_key = raw_public_key(key.get());
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  pair.public_key = *public_key;
  return pair;
}

std::expected<PublicKey, std::string> public_key_of(const PrivateKey& private_key) {
  auto key = private_key_handle(private_key);
  if (!key) return std::unexpected(std::move(key.error()));
  return raw_public_key(key->get());
}

std::expected<Signature, std::string> sign(std::span<const std::byte> message,
                                           const PrivateKey& private_key) {
  auto key = private_key_handle(private_key);
  if (!key) return std::unexpected(std::move(key.error()));
  DigestContextPtr context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Signature signature{};
  std::size_t length = signature.size();
  // Ed25519 takes no separate digest, so the init call passes null for it and the whole message
  // goes through one one-shot call.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes_of(message), message.size()) != 1 ||
      length != signature.size()) {
    return std::unexpected(take_openssl_error("signing failed"));
  }
  return signature;
}

void VerifyingKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

// Running the point check first makes a malformed key fail here with its own message, before any
// signature is checked.
std::expected<VerifyingKey, std::string> VerifyingKey::from_bytes(const PublicKey& key) {
  if (auto checked = check_point_encoding(key); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  EVP_PKEY* handle =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(key), key.size());
  if (handle == nullptr) return std::unexpected(take_openssl_error("invalid public key"));
  return VerifyingKey(handle);
}

std::expected<void, std::string> VerifyingKey::verify(std::span<const std::byte> message,
                                                      const Signature& signature) const {
  DigestContextPtr context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Any result other than 1, whether an internal error or a real mismatch, is reported as a
  // signature mismatch.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(), bytes_of(message),
                       message.size()) != 1) {
    return std::unexpected(take_openssl_error("signature mismatch"));
  }
  return {};
}

}  // namespace morvane::crypto
