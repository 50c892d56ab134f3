#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "crypto/ed25519.h"

namespace morvane::bundle_tool {

// Saves `key` as an unencrypted PKCS#8 PEM file readable by its owner only. An existing file is
// never overwritten: losing a signing key would strand every launcher that trusts it.
std::expected<void, std::string> write_private_key(const std::filesystem::path& path,
                                                   const crypto::PrivateKey& key);

// Reads a PEM private key written by write_private_key (or by OpenSSL); it must be Ed25519.
std::expected<crypto::PrivateKey, std::string> read_private_key(const std::filesystem::path& path);

}  // namespace morvane::bundle_tool
