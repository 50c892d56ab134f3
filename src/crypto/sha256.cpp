#include "crypto/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <new>

#include "crypto/hex.h"

namespace morvane::crypto {

std::string sha256_hex(std::span<const std::byte> bytes) {
  std::array<std::byte, 32> digest{};
  // With the default provider SHA-256 can only fail to allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 nullptr, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  return hex_encode(digest);
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::as_bytes(std::span(bytes)));
}

}  // namespace morvane::crypto
