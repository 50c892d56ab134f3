#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "morvane/config.h"

namespace morvane::crypto {

// Whether `archive` is the one a manifest describes: its SHA-256 must equal the `sha256` text
// (hexadecimal, any case, white space around it ignored) and `signature` (hexadecimal) must be an
// Ed25519 signature of the whole archive by `public_key_hex`. The digest is checked first, so a
// damaged download reads as a digest mismatch. The key is decoded on every call.
std::expected<void, std::string> verify_bundle(
    std::span<const std::byte> archive, std::string_view sha256, std::string_view signature,
    std::string_view public_key_hex = config::kPublicKeyHex);
std::expected<void, std::string> verify_bundle(
    std::string_view archive, std::string_view sha256, std::string_view signature,
    std::string_view public_key_hex = config::kPublicKeyHex);

}  // namespace morvane::crypto
